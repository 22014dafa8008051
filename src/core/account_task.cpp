/*
 * Runs one backend account call at a time on a worker thread and hands its outcome to the polling
 * side. The flag running_ and the outcome change only under mutex_, while cancel_ is atomic so
 * that the backend call can read it without the lock.
 */
#include "core/account_task.h"

#include <algorithm>

#include "core/launcher_backend.h"

namespace varnholt {

AccountTask::~AccountTask() {
  // Cancelling first lets the join return early instead of sitting out a slow server.
  cancel();
  join();
}

void AccountTask::join() {
  if (thread_.joinable()) thread_.join();
}

bool AccountTask::start(AccountRequestKind kind, const std::string& username, const std::string& email,
                        const std::string& password) {
  if (busy() || !backend_) return false;
  // A cancelled request that is still winding down is waited for here, so
  // two requests never overlap.
  join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    outcome_.reset();
  }
  cancel_ = false;
  // Assigning over a joinable std::thread ends the program, so the join above matters even after a
  // request that finished normally.
  thread_ = std::thread([this, kind, username, email, secret = password]() mutable {
    AccountOutcome out;
    switch (kind) {
      case AccountRequestKind::sign_in: out.ok = backend_->login_account(username, secret, &out.error, &cancel_); break;
      case AccountRequestKind::registration:
        out.ok = backend_->register_account(username, email, secret, &out.error, &cancel_);
        break;
      case AccountRequestKind::guest: out.ok = backend_->login_guest(&out.error, &cancel_); break;
    }
    std::fill(secret.begin(), secret.end(), '\0');
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock cancel() takes, so a late answer cannot appear after a cancel.
    if (cancel_.load()) return;  // cancel() has already ended the request
    running_ = false;
    outcome_ = std::move(out);
  });
  return true;
}

bool AccountTask::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::optional<AccountOutcome> AccountTask::take_outcome() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<AccountOutcome> out = std::move(outcome_);
  // A moved-from optional still holds a value; without the reset a second call would return an
  // emptied outcome.
  outcome_.reset();
  return out;
}

void AccountTask::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancel_ = true;
  running_ = false;
  outcome_.reset();
}

}  // namespace varnholt
