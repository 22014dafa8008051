#pragma once
// Fetching one content-addressed object from a neighbour's object server. A
// neighbour is never trusted: the bytes are hashed as they arrive and the
// file is left in place only when they are exactly the object the manifest
// names (its size and SHA-256).
#include <cstdint>
#include <filesystem>
#include <string>

#include "net/http_client.h"

namespace varnholt {

struct PeerFetchResult {
  enum class Outcome {
    ok,           // `dest` holds the object
    unavailable,  // no answer, refused, cut short or not on the local network: try elsewhere
    wrong_bytes,  // the peer sent other bytes than the object: demote it
  };
  Outcome outcome = Outcome::unavailable;
  uint64_t bytes = 0;  // received from the peer, kept or not
  std::string error;
};

// Fetches the object `sha256_hex` of `size` bytes from the server at
// `address` (a numeric address on the local network; anything else is not
// contacted) and `port` into `dest`. On any outcome but ok, `dest` is removed.
PeerFetchResult fetch_from_peer(const std::string& address, uint16_t port, const std::string& sha256_hex,
                                uint64_t size, const std::filesystem::path& dest, const HttpOptions& options);

}  // namespace varnholt
