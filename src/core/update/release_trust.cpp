/*
 * Decides whether a manifest offered by a server may be used: its bytes must be signed by a
 * trusted key, its release must not fall below a floor, and its expiry must lie in an allowed
 * window. `check_signed_release` fetches the signature, builds the floor from the stored records,
 * asks `judge_release` for the verdict and writes to disk only on acceptance. A streaming reader
 * picks out the release and expiry, while a separate byte scanner finds the expiry's place in the
 * text so that the content digest can leave it out. Both must agree on what a top-level member is,
 * or the digest would skip a different value from the one judged.
 */
#include "core/update/release_trust.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/request_limits.h"
#include "core/update/release_state.h"
#include "net/http_client.h"
#include "net/sha256.h"
#include "platform/files.h"

namespace varnholt {

namespace {

using Json = nlohmann::json;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_decode(const std::string& hex, std::string& out) {
  // `out` is written only on full success. Each pair of digits makes one byte, in either case:
  // "4f" is 4 * 16 + 15 = 79.
  if (hex.size() % 2 != 0) return false;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  out = std::move(bytes);
  return true;
}

std::string hex_encode(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that a byte of 0x80 or more still shifts down to an index of
  // 0 to 15.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

// Streaming reader of the manifest's top-level "release" and "expires"; the
// rest of the document is skipped. The last occurrence of a member decides.
class ReleaseMemberReader : public nlohmann::json_sax<Json> {
 public:
  // Keeps a reference, so the members must outlive the reader.
  explicit ReleaseMemberReader(ReleaseMembers& out) : out_(out) {}
  bool root_is_object() const { return root_object_; }

  bool null() override { return value(Kind::other); }
  bool boolean(bool) override { return value(Kind::other); }
  // The parser reports non-negative integers as unsigned, so a negative release ends up as `other`
  // and counts as not given.
  bool number_integer(number_integer_t v) override {
    if (v < 0) return value(Kind::other);
    number_ = static_cast<uint64_t>(v);
    return value(Kind::integer);
  }
  bool number_unsigned(number_unsigned_t v) override {
    number_ = v;
    return value(Kind::integer);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::other); }
  bool string(string_t& v) override {
    // The pointer is good only during this callback; `value` copies the text at once if it wants
    // it.
    text_ = &v;
    return value(Kind::text);
  }
  bool binary(binary_t&) override { return value(Kind::other); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) root_object_ = true;
    // The container is itself the value of the pending key, so this runs before the depth grows.
    // In {"release": {"release": 9}} the outer member is marked absent, and the inner key at depth
    // 2 is ignored.
    value(Kind::other);
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(Kind::other);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Depth 1 is inside the root object; keys of nested objects leave `member_` alone.
    if (depth_ == 1) member_ = k == "release" ? Member::release : k == "expires" ? Member::expires : Member::other;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { integer, text, other };
  enum class Member { release, expires, other };
  // Only a top-level key sets `member_`, and any value ends it.
  bool value(Kind kind) {
    if (member_ == Member::release) {
      // A later duplicate overwrites the earlier one even when its type is wrong: {"release": 5,
      // "release": "x"} ends with no release.
      out_.has_release = kind == Kind::integer;
      out_.release = out_.has_release ? number_ : 0;
    } else if (member_ == Member::expires) {
      out_.has_expires = kind == Kind::text;
      out_.expires = out_.has_expires ? *text_ : std::string();
    }
    member_ = Member::other;
    return true;
  }

  ReleaseMembers& out_;
  int depth_ = 0;
  bool root_object_ = false;
  Member member_ = Member::other;
  uint64_t number_ = 0;
  std::string* text_ = nullptr;
};

bool digits(const std::string& s, size_t pos, size_t count, int& out) {
  // The range is checked here, so callers may pass a position near or past the end. `out` is set
  // only on success.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

TrustAnchor trust_anchor_from_pems(const std::vector<std::string>& pems) {
  TrustAnchor anchor;
  // Follows from what was configured, not from what could be parsed. If no key parses, the anchor
  // is still required but empty, and `judge_release` refuses every manifest.
  anchor.required = !pems.empty();
  for (const std::string& pem : pems) {
    PublicKey k;
    if (parse_public_key_pem(pem, k)) anchor.keys.push_back(std::move(k));
  }
  return anchor;
}

std::string signature_file_text(const std::string& key_id, const std::string& signature) {
  // Mirrors `read_signature_file`, which expects 128 hex digits and so a signature of 64 bytes.
  return Json{{"key_id", key_id}, {"signature", hex_encode(signature)}}.dump() + "\n";
}

bool read_signature_file(const std::string& text, std::string& key_id, std::string& signature) {
  // The limit is applied before parsing, which bounds the work a large answer can cause.
  if (text.size() > kMaxSignatureFile) return false;
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  auto id = doc.find("key_id");
  auto sig = doc.find("signature");
  if (id == doc.end() || !id->is_string() || sig == doc.end() || !sig->is_string()) return false;
  std::string raw;
  if (sig->get_ref<const std::string&>().size() != 128 || !hex_decode(sig->get<std::string>(), raw)) return false;
  key_id = id->get<std::string>();
  signature = std::move(raw);
  // An empty id is refused because in a `ReleaseRecord` an empty key means any trusted key.
  return !key_id.empty();
}

bool read_release_members(const std::string& manifest, ReleaseMembers& out) {
  out = ReleaseMembers{};
  ReleaseMemberReader reader(out);
  bool parsed = false;
  try {
    // The strict flag makes anything left after the root value an error, and comments are refused.
    // On failure `out` may hold members read before the error, so it counts only when the result
    // is true.
    parsed = Json::sax_parse(manifest, &reader, Json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    parsed = false;
  }
  return parsed && reader.root_is_object();
}

bool parse_rfc3339(const std::string& s, std::chrono::sys_seconds& out) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The first call bounds itself; the length test must come next, because the separators are then
  // read by index. 19 is the length of "2030-01-01T00:30:00".
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return false;
  }
  size_t pos = 19;
  // A fraction needs at least one digit; its value is dropped, so the result is in whole seconds.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t first = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == first) return false;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The length is tested before the colon is read. An offset such as "+02:00" takes six
    // characters, hence the step of 6 below.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return false;
    }
    offset_minutes = (s[pos] == '+' ? 1 : -1) * (oh * 60 + om);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (":60") is accepted as the second before it ends.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return false;
  // The offset is subtracted to reach UTC: 2030-01-01T00:30:00+02:00 becomes 2029-12-31T22:30:00Z.
  out = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) - minutes(offset_minutes);
  return true;
}

std::string format_rfc3339_utc(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // Rounding down rather than toward zero keeps the time of day from going negative for dates
  // before 1970.
  const sys_days day_point = floor<days>(t);
  const year_month_day date(day_point);
  const hh_mm_ss<seconds> time(t - day_point);
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

namespace {

void skip_space(const std::string& s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Reads the JSON string at s[i] (a '"'), leaving i past its closing quote.
// `decoded` gets its text with escaped ASCII decoded; any other escaped
// character becomes 0xFF, which no name we look for holds.
bool read_string(const std::string& s, size_t& i, std::string* decoded) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"') return true;
    if (c != '\\') {
      if (decoded) decoded->push_back(c);
      continue;
    }
    if (i >= s.size()) return false;
    const char e = s[i++];
    if (e == 'u') {
      if (i + 4 > s.size()) return false;
      unsigned v = 0;
      for (int k = 0; k < 4; ++k) {
        const int h = hex_value(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<unsigned>(h);
      }
      i += 4;
      if (decoded) decoded->push_back(v < 0x80 ? static_cast<char>(v) : '\xFF');
    } else if (decoded) {
      // The two strings run in parallel: 'n' is at index 5 of the first, and a line feed is at
      // index 5 of the second.
      static const std::string kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      const size_t at = kFrom.find(e);
      decoded->push_back(at == std::string::npos ? '\xFF' : kTo[at]);
    }
  }
  return false;
}

// Leaves i past the JSON value at s[i]; containers are walked without
// recursion, so depth costs nothing.
bool skip_value(const std::string& s, size_t& i) {
  // Counts open containers. For [1,{"a":2}] it goes 1, 2, 1, 0 and the loop ends; a plain string
  // or number ends it after one pass. Brackets are counted but not matched by kind, since the
  // grammar is the JSON reader's task and `judge_release` runs that first.
  size_t depth = 0;
  do {
    skip_space(s, i);
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == '"') {
      if (!read_string(s, i, nullptr)) return false;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      // A closing bracket with nothing open means there is no value at this place.
      if (depth == 0) return false;
      --depth;
      ++i;
    } else if (c == ',' || c == ':') {
      if (depth == 0) return false;
      ++i;
    } else {
      // A number, true, false or null runs up to the next delimiter; its spelling is not checked.
      const size_t first = i;
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ':' && s[i] != '"' &&
             s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r' && s[i] != '{' && s[i] != '[') {
        ++i;
      }
      if (i == first) return false;
    }
  } while (depth > 0);
  return true;
}

}  // namespace

bool top_level_value_spans(const std::string& s, const std::string& name,
                           std::vector<std::pair<size_t, size_t>>& spans) {
  // Each span is a half-open byte range of the value alone, without the space around it: for
  // "expires" in {"expires":"x"} it is 11 to 14. Every occurrence is listed, in order. On failure,
  // spans found so far may remain.
  spans.clear();
  // A byte order mark before the object, as the JSON reader allows.
  size_t i = s.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  skip_space(s, i);
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  skip_space(s, i);
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    while (true) {
      std::string key;
      skip_space(s, i);
      if (!read_string(s, i, &key)) return false;
      skip_space(s, i);
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
      skip_space(s, i);
      const size_t first = i;
      if (!skip_value(s, i)) return false;
      if (key == name) spans.emplace_back(first, i);
      skip_space(s, i);
      if (i < s.size() && s[i] == ',') {
        // The next round demands a string, so a comma right before the closing brace fails.
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  skip_space(s, i);
  // The JSON reader ends its input at a NUL byte, whatever follows it.
  return i == s.size() || s[i] == '\0';
}

// Hashes every byte except the expiry values, so a manifest signed again with only a later expiry
// keeps its digest, while a change anywhere else, even in spacing, gives another.
// {"release":7,"expires":"A"} is hashed as {"release":7,"expires":}.
std::string release_content_digest(const std::string& manifest) {
  std::vector<std::pair<size_t, size_t>> spans;
  // If the text cannot be split, the list is emptied and the whole manifest is hashed below.
  if (!top_level_value_spans(manifest, "expires", spans)) spans.clear();
  Sha256Hasher h;
  size_t at = 0;
  for (const auto& [first, last] : spans) {
    h.update(manifest.data() + at, first - at);
    at = last;
  }
  h.update(manifest.data() + at, manifest.size() - at);
  return h.finish_hex();
}

bool verify_signed_manifest(const TrustAnchor& anchor, const std::string& manifest,
                            const std::string& signature_text, std::string& key_id, ReleaseMembers& members) {
  std::string id, signature;
  if (!read_signature_file(signature_text, id, signature)) return false;
  const PublicKey* key = nullptr;
  for (const PublicKey& k : anchor.keys) {
    if (k.key_id == id) key = &k;
  }
  // The signature covers the exact bytes and is checked before the manifest is parsed. The id only
  // selects the key; it proves nothing by itself.
  if (!key || !verify_signature(*key, manifest, signature)) return false;
  if (!read_release_members(manifest, members) || !members.has_release) return false;
  // Set only on success, unlike `members`, which may be filled when the result is false.
  key_id = id;
  return true;
}

ReleaseVerdict judge_release(const TrustAnchor& anchor, const std::string& manifest,
                             const std::string* signature_text, const ReleaseFloor& floor,
                             std::chrono::system_clock::time_point now, SignedRelease& out) {
  // Cleared first and then filled in steps: the key and number are there from the older-release
  // verdict onwards, the digest only after that test.
  out = SignedRelease{};
  std::string key_id, signature;
  if (!signature_text || !read_signature_file(*signature_text, key_id, signature)) {
    return ReleaseVerdict::bad_signature;
  }
  const PublicKey* key = nullptr;
  for (const PublicKey& k : anchor.keys) {
    if (k.key_id == key_id) key = &k;
  }
  if (!key || !verify_signature(*key, manifest, signature)) return ReleaseVerdict::bad_signature;

  ReleaseMembers members;
  if (!read_release_members(manifest, members)) return ReleaseVerdict::malformed;
  // A signed text that does not say which release it is was not signed as a
  // release: nothing shows it is not an older one.
  if (!members.has_release) return ReleaseVerdict::bad_signature;
  out.key_id = key_id;
  out.release = members.release;
  // An equal number passes, so the current release can be checked again and again.
  if (members.release < floor.release) return ReleaseVerdict::older_release;
  out.content_sha256 = release_content_digest(manifest);
  // With a floor of 7 and digest A known, 6 is older, 7 with A goes on, 7 with another digest is
  // reused, and 8 goes on. With no digest known, any 7 goes on.
  if (members.release == floor.release && !floor.content_digests.empty() &&
      std::find(floor.content_digests.begin(), floor.content_digests.end(), out.content_sha256) ==
          floor.content_digests.end()) {
    return ReleaseVerdict::reused_release;
  }
  std::chrono::sys_seconds expires;
  // Compared in seconds: a far expiry would overflow the clock's finer unit.
  const auto now_s = std::chrono::floor<std::chrono::seconds>(now);
  // A missing or unreadable expiry counts as expired. The parse stands before the comparison
  // because it is what sets `expires`.
  if (!members.has_expires || !parse_rfc3339(members.expires, expires) || now_s > expires + kExpirySkew) {
    return ReleaseVerdict::expired;
  }
  // The skew is granted at this end too, so a clock slightly behind the signer's does not refuse a
  // release given the full validity.
  if (expires > now_s + kMaxValidity + kExpirySkew) return ReleaseVerdict::expiry_too_far;
  return ReleaseVerdict::accepted;
}

ReleaseCheck check_signed_release(const TrustAnchor& anchor, const std::string& base_url,
                                  const std::string& manifest, const std::filesystem::path& config_dir,
                                  const std::filesystem::path& base_dir, const std::atomic<bool>* cancel,
                                  const std::atomic<bool>* stop) {
  ReleaseCheck check;
  const HttpResult sig = http_get_string(base_url + "/api/launcher/manifest.json.sig", "",
                                         request_options(10000, kMaxSignatureFile, cancel, stop, kSignatureDeadlineMs));
  // No answer, a server fault or a cancel is no verdict on the release; a
  // server that answers that there is no signature is.
  const bool answered = sig.ok || (sig.status >= 400 && sig.status < 500);
  // A 404 counts as an answer, so the judge gets no signature and returns `bad_signature`; a 503
  // ends here as unreachable. The flags are read after the request because a cancel may arrive
  // while it runs.
  if (!answered || (cancel && cancel->load()) || (stop && stop->load())) {
    check.verdict = ReleaseVerdict::unreachable;
    check.error = sig.error.empty() ? "HTTP " + std::to_string(sig.status) : sig.error;
    return check;
  }
  const std::string origin = server_origin(base_url);
  ReleaseState state;
  // The result is not looked at: when the state file cannot be read, the kept copy below can still
  // supply a floor.
  load_release_state(config_dir, state);
  ReleaseFloor floor = release_floor(state, origin, anchor);
  std::string kept_signature;
  const ReleaseRecord kept = kept_release(base_dir, anchor, &kept_signature);
  // The kept record passes the same origin and key tests as the stored ones, so a copy from
  // another server does not raise this floor.
  raise_floor(floor, kept, origin, anchor);

  SignedRelease accepted;
  check.verdict =
      judge_release(anchor, manifest, sig.ok ? &sig.body : nullptr, floor, std::chrono::system_clock::now(), accepted);
  // A refused manifest changes nothing on disk.
  if (check.verdict != ReleaseVerdict::accepted) return check;
  // The number an older launcher kept goes to the first server a release is
  // accepted from (until then it is the floor of every server).
  bool changed = adopt_unplaced_records(state, origin);
  // The call stands left of the || so that it runs even when adopting has already changed the
  // state.
  changed = record_release(state, origin, accepted) || changed;
  // A failed write does not alter the verdict; it is only reported beside it.
  if (changed && !store_release_state(config_dir, state)) check.state_not_stored = true;
  // The same origin and signature text mean this release is already kept, so repeating the check
  // writes nothing. A copy that failed its verification left `kept_signature` empty and is
  // therefore written anew.
  if ((kept.origin != origin || kept_signature != sig.body) &&
      !keep_accepted_release(base_dir, origin, manifest, sig.body)) {
    check.state_not_stored = true;
  }
  return check;
}

}  // namespace varnholt
