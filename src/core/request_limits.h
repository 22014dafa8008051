#pragma once
// What each request of the backend may cost: the largest answer it reads into
// memory, its time-outs, and the flags that end it early. A server, broken or
// hostile, can make a request fail, never exhaust memory or hold a thread.
#include <atomic>
#include <cstdint>

#include "net/http_client.h"

namespace varnholt {

constexpr uint64_t kManifestMaxBytes = 256 * kMiB;  // room for 500,000 entries
constexpr uint64_t kWorldFeedMaxBytes = 1 * kMiB;
constexpr uint64_t kPatchNotesMaxBytes = 1 * kMiB;
constexpr uint64_t kBannerMaxBytes = 8 * kMiB;
// Banners are fetched only for the notes whose banner the interface can show
// (the first 33), and all of one fetch together read at most kBannersMaxBytes.
constexpr int32_t kBannerNotesShown = 33;
constexpr uint64_t kBannersMaxBytes = 32 * kMiB;
constexpr uint64_t kAccountAnswerMaxBytes = 64 * kKiB;
// The new launcher of a self-update: far above any launcher, still a bound
// on what a server can make the launcher write.
constexpr uint64_t kLauncherDownloadMaxBytes = 512 * kMiB;

inline HttpOptions request_options(int timeout_ms, uint64_t max_body_bytes, const std::atomic<bool>* cancel,
                                   const std::atomic<bool>* stop, int deadline_ms = 0) {
  HttpOptions o;
  o.timeout_ms = timeout_ms;
  o.max_body_bytes = max_body_bytes;
  o.cancel = cancel;
  o.stop = stop;
  o.deadline_ms = deadline_ms;
  return o;
}

}  // namespace varnholt
