#pragma once
// The datagram launchers on one local network tell each other what they can
// serve with. Plain ASCII lines ending in LF, at most kMaxAnnouncementBytes:
//
//   VARNHOLT-LAN/1 announce
//   release <name>                 letters, digits, '.', '_', '-'; 1..64
//   port <n>                       the object server's port, 1..65535
//   objects <count> <list digest>  SHA-256 of the "/objects" listing
//   <sha256>                       as many of the digests as fit, sorted
//
// or only the first line with "query" instead of "announce": a request that
// every launcher sharing on the network answers with its announcement. An
// announcement is a hint: whatever it names is fetched and kept only once its
// bytes match the signed manifest's digest. When not every digest fits, the
// rest are read from the sender's "/objects" listing, which must match the
// list digest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt {

constexpr size_t kMaxAnnouncementBytes = 1400;  // one datagram without fragments on Ethernet

struct Announcement {
  enum class Kind { announce, query };
  Kind kind = Kind::announce;
  std::string release;
  uint16_t port = 0;
  uint64_t object_count = 0;
  std::string list_digest;           // 64 lower-case hex digits
  std::vector<std::string> objects;  // sorted; all of them or the first that fit

  bool complete() const { return objects.size() == object_count; }
  bool operator==(const Announcement&) const = default;
};

// The "/objects" listing of sorted digests (one per line, each ending in LF)
// and its SHA-256, which an announcement carries as its list digest.
std::string object_listing(const std::vector<std::string>& sorted_digests);
std::string object_list_digest(const std::vector<std::string>& sorted_digests);

// An announcement of `sorted_digests` (which gives the count and the list
// digest) for `release` on `port`.
Announcement make_announcement(const std::string& release, uint16_t port,
                               const std::vector<std::string>& sorted_digests);

// The datagram; digests that would pass the size limit are left out (the
// count and the list digest still cover them). False, with a reason, for a
// record that cannot be sent: a bad release name, port or digest, more digests
// listed than counted, or digests out of order.
bool encode_announcement(const Announcement& a, std::string& out, std::string* error_out = nullptr);
// False, with a reason, for anything that is not exactly a datagram of the
// form above: oversized, another version or kind, a missing, repeated or
// malformed line, more digests than counted, digests out of order.
bool decode_announcement(std::string_view bytes, Announcement& out, std::string* error_out = nullptr);

}  // namespace varnholt
