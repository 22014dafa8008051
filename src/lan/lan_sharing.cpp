#include "lan/lan_sharing.h"

namespace varnholt {

LanSharing::LanSharing(const VerifiedObjects& objects, LanSharingOptions options)
    : server_(objects, std::move(options.server)), discovery_(objects, std::move(options.discovery)) {}

bool LanSharing::apply(bool enabled, const std::string& release, std::string* error_out) {
  if (!enabled) {
    discovery_.stop();
    server_.stop();
    release_.clear();
    return true;
  }
  // A new release is announced anew; the server and its port stay, and so do
  // the transfers it is serving.
  if (release != release_) discovery_.stop();
  if (discovery_.running() && server_.running()) return true;
  if ((!server_.running() && !server_.start(error_out)) ||
      !discovery_.start(release, static_cast<uint16_t>(server_.port()), error_out)) {
    discovery_.stop();
    server_.stop();
    release_.clear();
    return false;
  }
  release_ = release;
  return true;
}

}  // namespace varnholt
