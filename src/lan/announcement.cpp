/*
 * Builds, writes and reads a small line-based text message that is either a query of one line or
 * an announcement of a release, a port and a set of object digests. make_announcement fills the
 * struct, encode_announcement checks it and turns it into text, and decode_announcement applies
 * matching rules on the way back. The count and the list digest describe the whole set, while the
 * digests listed may be only its beginning, as many as fit the size limit. Digests have to be
 * sorted before they enter, because the list digest depends on their order.
 */
#include "lan/announcement.h"

#include <algorithm>
#include <charconv>

#include "core/update/verified_objects.h"
#include "net/sha256.h"

namespace varnholt {

namespace {

constexpr std::string_view kMagic = "VARNHOLT-LAN/1 ";
constexpr size_t kMaxReleaseName = 64;

// Returns false so that callers can write `return fail(...)`; error_out may be null.
bool fail(std::string* error_out, const char* why) {
  if (error_out) *error_out = why;
  return false;
}

// Spaces and line feeds are excluded, so a name cannot break the line format.
bool is_release_name(std::string_view s) {
  return !s.empty() && s.size() <= kMaxReleaseName && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
         });
}

// A decimal number without sign or leading zero that fits `T`.
template <typename T>
bool parse_number(std::string_view s, T& out) {
  // Twenty digits is the length of the largest 64-bit value. Refusing leading zeros leaves each
  // number one spelling: "0" passes, "080" does not.
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // from_chars reports a value too large for `T`: for uint16_t, 65535 passes and 65536 fails.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool sorted_unique(const std::vector<std::string>& v) {
  // Looks for a neighbour pair that does not strictly rise, so a repeated digest fails too; an
  // empty list passes.
  return std::adjacent_find(v.begin(), v.end(), [](const auto& a, const auto& b) { return a >= b; }) == v.end();
}

}  // namespace

std::string object_listing(const std::vector<std::string>& sorted_digests) {
  std::string out;
  // 64 hex digits and a line feed for each digest.
  out.reserve(sorted_digests.size() * 65);
  for (const auto& d : sorted_digests) {
    out += d;
    out += '\n';
  }
  return out;
}

// Hashes the exact bytes of object_listing, the last line feed included; a change to the order or
// separator there changes every list digest.
std::string object_list_digest(const std::vector<std::string>& sorted_digests) {
  Sha256Hasher h;
  const std::string listing = object_listing(sorted_digests);
  h.update(listing.data(), listing.size());
  return h.finish_hex();
}

// The order is not checked here; encode_announcement refuses digests that are out of order.
Announcement make_announcement(const std::string& release, uint16_t port,
                               const std::vector<std::string>& sorted_digests) {
  Announcement a;
  a.release = release;
  a.port = port;
  a.object_count = sorted_digests.size();
  a.list_digest = object_list_digest(sorted_digests);
  a.objects = sorted_digests;
  return a;
}

bool encode_announcement(const Announcement& a, std::string& out, std::string* error_out) {
  out.clear();
  if (a.kind == Announcement::Kind::query) {
    out = std::string(kMagic) + "query\n";
    return true;
  }
  if (!is_release_name(a.release)) return fail(error_out, "bad release name");
  if (a.port == 0) return fail(error_out, "no port");
  if (!is_sha256_hex(a.list_digest)) return fail(error_out, "bad list digest");
  if (a.objects.size() > a.object_count) return fail(error_out, "more digests listed than counted");
  if (!std::all_of(a.objects.begin(), a.objects.end(), is_sha256_hex)) return fail(error_out, "bad digest");
  if (!sorted_unique(a.objects)) return fail(error_out, "digests out of order");
  out = std::string(kMagic) + "announce\nrelease " + a.release + "\nport " + std::to_string(a.port) + "\nobjects " +
        std::to_string(a.object_count) + " " + a.list_digest + "\n";
  // Only the header is measured here. Digests that do not fit are left out below, which is no
  // error.
  if (out.size() > kMaxAnnouncementBytes) return fail(error_out, "too long");
  for (const auto& d : a.objects) {
    // Each digest takes 65 bytes: with 200 bytes left, three go in and the rest are dropped.
    // object_count still gives the full number, so a reader can tell the list is partial.
    if (out.size() + d.size() + 1 > kMaxAnnouncementBytes) break;
    out += d;
    out += '\n';
  }
  return true;
}

bool decode_announcement(std::string_view bytes, Announcement& out, std::string* error_out) {
  // Nothing from an earlier message survives. After a failure `out` may hold the fields read so
  // far, so use it only when true is returned.
  out = Announcement{};
  if (bytes.size() > kMaxAnnouncementBytes) return fail(error_out, "too long");
  // Refuses a message cut off in mid-line. It also means the find below always succeeds; npos + 1
  // would wrap to 0 and restart the loop.
  if (bytes.empty() || bytes.back() != '\n') return fail(error_out, "not ended by a line feed");
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < bytes.size();) {
    const size_t end = bytes.find('\n', start);
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  for (auto line : lines) {
    // Carriage returns fail here, so lines ended by CR LF are refused. Bytes from 0x80 up fail
    // whether char is signed or not.
    if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
      return fail(error_out, "not printable ASCII");
    }
  }
  if (lines[0].substr(0, kMagic.size()) != kMagic) return fail(error_out, "not an announcement of this version");
  const std::string_view kind = lines[0].substr(kMagic.size());
  if (kind == "query") {
    if (lines.size() != 1) return fail(error_out, "a query holds one line");
    out.kind = Announcement::Kind::query;
    return true;
  }
  if (kind != "announce") return fail(error_out, "unknown kind");
  if (lines.size() < 4) return fail(error_out, "missing lines");
  auto field = [](std::string_view line, std::string_view name, std::string_view& value) {
    // Wants the name, one space and at least one more character: "port 80" gives "80", while "port
    // " is refused.
    if (line.size() <= name.size() + 1 || line.substr(0, name.size()) != name || line[name.size()] != ' ') {
      return false;
    }
    value = line.substr(name.size() + 1);
    return true;
  };
  std::string_view value;
  if (!field(lines[1], "release", value) || !is_release_name(value)) return fail(error_out, "bad release line");
  out.release = std::string(value);
  if (!field(lines[2], "port", value) || !parse_number(value, out.port) || out.port == 0) {
    return fail(error_out, "bad port line");
  }
  if (!field(lines[3], "objects", value)) return fail(error_out, "bad objects line");
  const size_t space = value.find(' ');
  if (space == std::string_view::npos || !parse_number(value.substr(0, space), out.object_count)) {
    return fail(error_out, "bad object count");
  }
  // Everything after the first space is taken, so an extra field on the line fails the digest
  // check.
  out.list_digest = std::string(value.substr(space + 1));
  if (!is_sha256_hex(out.list_digest)) return fail(error_out, "bad list digest");
  for (size_t i = 4; i < lines.size(); ++i) {
    std::string d(lines[i]);
    if (!is_sha256_hex(d)) return fail(error_out, "bad digest line");
    out.objects.push_back(std::move(d));
  }
  // Fewer digests than counted is normal, since the writer stops at the size limit.
  if (out.objects.size() > out.object_count) return fail(error_out, "more digests listed than counted");
  if (!sorted_unique(out.objects)) return fail(error_out, "digests out of order or repeated");
  return true;
}

}  // namespace varnholt
