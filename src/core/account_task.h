#pragma once
// One account request (sign-in, registration or a guest session) run on a
// worker thread, so the window keeps drawing and pumping its messages while
// the server is slow or silent. The window starts it, polls for the outcome
// once per frame and can cancel it; a cancelled request's outcome is dropped.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace varnholt {

class LauncherBackend;

enum class AccountRequestKind { sign_in, registration, guest };

struct AccountOutcome {
  bool ok = false;
  std::string error;  // the backend's message when not ok
};

class AccountTask {
 public:
  explicit AccountTask(LauncherBackend* backend = nullptr) : backend_(backend) {}
  ~AccountTask();  // cancels a request still running and waits for its thread
  AccountTask(const AccountTask&) = delete;
  AccountTask& operator=(const AccountTask&) = delete;

  void set_backend(LauncherBackend* backend) { backend_ = backend; }
  // Starts a request; false (nothing started) while another one runs. The
  // password is copied for the request and wiped from the copy after it.
  bool start(AccountRequestKind kind, const std::string& username, const std::string& email,
             const std::string& password);
  // A request runs and its outcome has not been taken yet.
  bool busy() const;
  // The outcome once the request has ended, handed out once.
  std::optional<AccountOutcome> take_outcome();
  // Ends the running request as soon as the transfer notices (within tens
  // of milliseconds); nothing it answers is applied, and no outcome is given.
  void cancel();

 private:
  void join();

  LauncherBackend* backend_;
  std::thread thread_;
  std::atomic<bool> cancel_{false};
  mutable std::mutex mutex_;
  bool running_ = false;
  std::optional<AccountOutcome> outcome_;
};

}  // namespace varnholt
