/*
 * Parses numeric IPv4 and IPv6 text without the system resolver, so a host name is refused and not
 * looked up. Both public functions try the dotted quad first and then IPv6. parse_numeric_address
 * gives one sixteen-byte form for comparing addresses, while is_local_network_address tests the
 * parsed parts against the local ranges and handles a zone itself.
 */
#include "lan/local_address.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnholt {

namespace {

// Dotted quad, exactly four decimal parts of 0..255 without leading zeros
// (a leading zero reads as octal in some parsers; such text is refused).
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) value = value * 10 + unsigned(s[i++] - '0');
    const size_t len = i - start;
    // "0" passes, "01" and "256" do not. The loop above stops after three digits, so "1234" leaves
    // a "4" where a dot or the end must be.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

bool ipv4_is_local(const std::array<uint8_t, 4>& a) {
  // The mask 0xF0 keeps the high four bits of the second part, so 172.16 to 172.31 match and
  // 172.32 does not.
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text form: up to eight groups of 1..4 hex digits, one "::" for a
// run of zero groups, and an optional dotted-quad tail for the last two.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view s) {
  // Groups before the "::" collect in head and those after it in tail, since the length of the gap
  // is known only at the end.
  std::array<uint16_t, 8> head{}, tail{};
  size_t n_head = 0, n_tail = 0;
  bool gap = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = true;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  while (i < s.size()) {
    auto& groups = gap ? tail : head;
    size_t& n = gap ? n_tail : n_head;
    // A dotted-quad tail takes the place of two groups.
    const size_t next_colon = s.find(':', i);
    const std::string_view piece = s.substr(i, next_colon == std::string_view::npos ? s.size() - i : next_colon - i);
    if (next_colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(piece);
      // The quad fills two groups, so at most six may precede it.
      if (!v4 || n_head + n_tail + 2 > 8) return std::nullopt;
      groups[n++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[n++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      i = s.size();
      break;
    }
    // An empty piece is a colon too many, as in ":::1".
    if (piece.empty() || piece.size() > 4 || n_head + n_tail >= 8) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      const int h = hex_value(c);
      if (h < 0) return std::nullopt;
      value = value << 4 | unsigned(h);
    }
    groups[n++] = static_cast<uint16_t>(value);
    i += piece.size();
    if (i == s.size()) break;
    ++i;  // the colon
    if (i < s.size() && s[i] == ':') {
      if (gap) return std::nullopt;  // a second "::"
      gap = true;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  const size_t total = n_head + n_tail;
  // A "::" must stand for at least one group, so at most seven may be written beside it; without
  // it all eight are needed.
  if (gap ? total > 7 : total != 8) return std::nullopt;
  std::array<uint16_t, 8> out{};
  for (size_t k = 0; k < n_head; ++k) out[k] = head[k];
  // The tail is set against the right end: "fe80::1:2" has one head group and two tail groups,
  // which land in out[6] and out[7], with zeros between.
  for (size_t k = 0; k < n_tail; ++k) out[8 - n_tail + k] = tail[k];
  return out;
}

}  // namespace

std::optional<NumericAddress> parse_numeric_address(std::string_view text) {
  NumericAddress out;
  if (auto v4 = parse_ipv4(text)) {
    out.ipv4 = true;
    out.bytes[10] = out.bytes[11] = 0xFF;
    for (size_t k = 0; k < 4; ++k) out.bytes[12 + k] = (*v4)[k];
    return out;
  }
  auto v6 = parse_ipv6(text);
  if (!v6) return std::nullopt;
  for (size_t k = 0; k < 8; ++k) {
    out.bytes[2 * k] = static_cast<uint8_t>((*v6)[k] >> 8);
    out.bytes[2 * k + 1] = static_cast<uint8_t>((*v6)[k] & 0xFF);
  }
  const auto& g = *v6;
  out.ipv4 = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
  return out;
}

bool is_local_network_address(const std::string& text) {
  std::string_view s = text;
  if (auto v4 = parse_ipv4(s)) return ipv4_is_local(*v4);
  std::string_view zone;
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return false;
  }
  auto v6 = parse_ipv6(s);
  if (!v6) return false;
  const auto& g = *v6;
  // The top ten bits decide, which covers fe80 to febf.
  const bool link_local = (g[0] & 0xFFC0) == 0xFE80;
  // A zone settles the answer here, so a zone after ::1 or a unique local address makes it not
  // local.
  if (!zone.empty()) return link_local;
  if (link_local || (g[0] & 0xFE00) == 0xFC00) return true;
  const bool first_five_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  if (first_five_zero && g[5] == 0 && g[6] == 0 && g[7] == 1) return true;  // ::1
  if (first_five_zero && g[5] == 0xFFFF) {
    // Each group holds two IPv4 parts: c0a8 and 0105 become 192.168.1.5.
    return ipv4_is_local({uint8_t(g[6] >> 8), uint8_t(g[6] & 0xFF), uint8_t(g[7] >> 8), uint8_t(g[7] & 0xFF)});
  }
  return false;
}

}  // namespace varnholt
