/*
 * Downloads one object from a neighbour and judges it by byte count and digest. Bad addresses and
 * arguments are turned away before any request. One range request for the whole object then feeds
 * the hasher and the file together, and the comparison comes once the file is closed. Failures
 * before that comparison keep the default outcome, `unavailable`.
 */
#include "lan/peer_source.h"

#include <fstream>
#include <system_error>

#include "lan/local_peer.h"
#include "core/update/verified_objects.h"
#include "net/sha256.h"

namespace varnholt {

PeerFetchResult fetch_from_peer(const std::string& address, uint16_t port, const std::string& sha256_hex,
                                uint64_t size, const std::filesystem::path& dest, const HttpOptions& options) {
  PeerFetchResult r;
  std::error_code ec;
  std::filesystem::remove(dest, ec);  // whatever it held is not the object
  // A zone cannot be written into a URL the same way on both platforms:
  // link-local IPv6 neighbours with a zone are not asked.
  if (!is_local_peer(address) || address.find('%') != std::string::npos) {
    r.error = "not on the local network";
    return r;
  }
  if (port == 0 || size == 0 || !is_sha256_hex(sha256_hex)) {
    r.error = "nothing to ask for";
    return r;
  }
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  const std::string url = "http://" + host + ":" + std::to_string(port) + "/objects/" + sha256_hex;
  HttpOptions asked = options;
  asked.follow_redirects = false;  // a neighbour cannot send this launcher to another host
  Sha256Hasher hasher;
  bool write_failed = false;
  bool ok = false;
  {
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) {
      r.error = "cannot write " + dest.filename().string();
      return r;
    }
    ok = http_get_range(
        url, 0, size,
        [&](const char* data, size_t n) {
          hasher.update(data, n);
          // Counted before the write, so a chunk the disk refused is still included.
          r.bytes += n;
          out.write(data, static_cast<std::streamsize>(n));
          if (!out) write_failed = true;
          return !write_failed;
        },
        asked, &r.error);
    // Closing flushes what the stream still buffers, so a full disk may show only here; Windows
    // also cannot delete the file while it is open.
    out.close();
    if (!out) write_failed = true;
  }
  if (!ok || write_failed) {
    std::filesystem::remove(dest, ec);
    // A failed write ends the transfer through the sink, so its own text replaces the HTTP error
    // that merely follows from it.
    if (write_failed || r.error.empty()) r.error = write_failed ? "write failed" : "no whole answer";
    return r;
  }
  if (r.bytes != size || hasher.finish_hex() != sha256_hex) {
    std::filesystem::remove(dest, ec);
    r.outcome = PeerFetchResult::Outcome::wrong_bytes;
    r.error = "bytes do not match the object's digest";
    return r;
  }
  r.outcome = PeerFetchResult::Outcome::ok;
  return r;
}

}  // namespace varnholt
