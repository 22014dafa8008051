#include "core/update/manifest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <nlohmann/json.hpp>

#include "core/json_events.h"
#include "platform/memory.h"

namespace varnholt {

namespace {

using Json = nlohmann::json;

// Events of the streaming reader, folded into a Manifest as they come.
class ManifestReader final : public nlohmann::json_sax<Json> {
 public:
  // `expected_entries`: room kept for "files" at its start, so that a large
  // list is not moved about while it grows.
  ManifestReader(Manifest& out, size_t expected_entries) : out_(out), expected_entries_(expected_entries) {}

  bool well_formed() const {
    if (!root_seen_object_) return false;
    for (bool bad : text_bad_) {
      if (bad) return false;
    }
    return !files_bad_;
  }

  bool null() override { return scalar(Kind::other); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t v) override {
    number_ = v < 0 ? 0 : static_cast<uint64_t>(v);
    negative_ = v < 0;
    return scalar(Kind::number);
  }
  bool number_unsigned(number_unsigned_t v) override {
    number_ = v;
    negative_ = false;
    return scalar(Kind::number);
  }
  bool number_float(number_float_t v, const string_t&) override {
    negative_ = v < 0;
    const double d = std::trunc(v);
    number_ = !(d > 0) ? 0
              : d >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                            : static_cast<uint64_t>(d);
    return scalar(Kind::number);
  }
  bool string(string_t& v) override {
    // Copied where it is kept, never moved: the parser then reuses its own
    // buffer for the next text, and each kept text holds just its length.
    text_ = &v;
    return scalar(Kind::text);
  }
  bool binary(binary_t&) override { return scalar(Kind::other); }

  bool start_object(std::size_t) override {
    open(Kind::object);
    depth_++;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      top_key_ = top_key_of(k);
    } else if (depth_ == 3 && in_files_array_) {
      entry_key_ = entry_key_of(k);
    } else if (depth_ == 3 && in_mirrors_array_) {
      mirror_key_ = k == "url" ? m_url : k == "weight" ? m_weight : m_other;
    }
    return true;
  }
  bool end_object() override {
    depth_--;
    if (depth_ == 2 && in_files_array_) {
      // One element done: its members count by their last occurrence.
      for (bool bad : entry_bad_) {
        if (bad) files_bad_ = true;
      }
      // The index is checked against its digest and size, or against neither
      // when the publisher named neither; anything in between names no index.
      if (chunks_sha256_bad_ || chunks_size_bad_ || entry_.chunks_sha256.empty() != !chunks_size_seen_) {
        entry_.chunks_url.clear();
        entry_.chunks_sha256.clear();
        entry_.chunks_size = 0;
      }
      files_.push_back(std::move(entry_));
    } else if (depth_ == 2 && in_mirrors_array_) {
      end_mirror();
    }
    return true;
  }
  bool start_array(std::size_t) override {
    open(Kind::array);
    depth_++;
    return true;
  }
  bool end_array() override {
    depth_--;
    if (depth_ == 1 && in_files_array_) {
      in_files_array_ = false;
      out_.files = std::move(files_);
      files_.clear();
    } else if (depth_ == 1 && in_mirrors_array_) {
      in_mirrors_array_ = false;
      out_.mirrors = std::move(mirrors_);
      mirrors_.clear();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { text, number, other, object, array };
  enum TopKey { k_launcher_version, k_client_version, k_asset_version, k_launcher_exe_url, k_files, k_mirrors, k_other };
  enum MirrorKey { m_url, m_weight, m_other };
  enum EntryKey { e_path, e_url, e_sha256, e_size, e_chunks_url, e_chunks_sha256, e_chunks_size, e_other };

  // Views, so that each comparison looks at the length first.
  static TopKey top_key_of(std::string_view k) {
    if (k == "launcher_version") return k_launcher_version;
    if (k == "client_version") return k_client_version;
    if (k == "asset_version") return k_asset_version;
    if (k == "launcher_exe_url") return k_launcher_exe_url;
    if (k == "files") return k_files;
    if (k == "mirrors") return k_mirrors;
    return k_other;
  }
  static EntryKey entry_key_of(std::string_view k) {
    if (k == "path") return e_path;
    if (k == "url") return e_url;
    if (k == "sha256") return e_sha256;
    if (k == "size") return e_size;
    if (k == "chunks_url") return e_chunks_url;
    if (k == "chunks_sha256") return e_chunks_sha256;
    if (k == "chunks_size") return e_chunks_size;
    return e_other;
  }

  // A value begins (scalar or container) at the current depth.
  void value_at_depth(Kind kind) {
    if (depth_ == 0) {
      root_seen_object_ = kind == Kind::object;
      return;
    }
    if (depth_ == 1) {
      if (!root_seen_object_) return;
      std::string* field[] = {&out_.launcher_version, &out_.client_version, &out_.asset_version,
                              &out_.launcher_exe_url};
      if (top_key_ <= k_launcher_exe_url) {
        // The last occurrence decides, as in a document.
        text_bad_[top_key_] = kind != Kind::text;
        if (kind == Kind::text) *field[top_key_] = *text_;
      } else if (top_key_ == k_files) {
        files_bad_ = false;
        out_.files.clear();
        files_.clear();
        in_files_array_ = kind == Kind::array;
        if (in_files_array_) files_.reserve(expected_entries_);
      } else if (top_key_ == k_mirrors) {
        // Optional: a value of another type only means "no mirrors".
        out_.mirrors.clear();
        mirrors_.clear();
        in_mirrors_array_ = kind == Kind::array;
      }
      return;
    }
    if (depth_ == 2 && in_mirrors_array_) {
      mirror_ = ManifestMirror{};
      mirror_ok_ = kind == Kind::object || kind == Kind::text;
      if (kind == Kind::text) {
        mirror_.url = *text_;
        end_mirror();  // a bare URL is the whole element
      }
      return;
    }
    if (depth_ == 3 && in_mirrors_array_) {
      if (mirror_key_ == m_url) {
        if (kind == Kind::text) mirror_.url = *text_;
        mirror_url_bad_ = kind != Kind::text;
      } else if (mirror_key_ == m_weight) {
        mirror_weight_bad_ = kind != Kind::number || negative_ || number_ < 1 || number_ > kMaxMirrorWeight;
        if (!mirror_weight_bad_) mirror_.weight = static_cast<uint32_t>(number_);
      }
      return;
    }
    if (depth_ == 2 && in_files_array_) {
      if (kind != Kind::object) files_bad_ = true;
      // Every element starts afresh: nothing of an earlier element (nor of an
      // earlier "files" value, nor stray values inside an element that is not
      // an object) carries into the next entry.
      start_entry();
      return;
    }
    if (depth_ == 3 && in_files_array_ && entry_key_ == e_chunks_url) {
      // An optional member: a value of another type only means "no index",
      // never a malformed manifest.
      entry_.chunks_url = kind == Kind::text ? *text_ : std::string();
      return;
    }
    if (depth_ == 3 && in_files_array_ && entry_key_ == e_chunks_sha256) {
      chunks_sha256_bad_ = kind != Kind::text;
      entry_.chunks_sha256 = kind == Kind::text ? std::move(*text_) : std::string();
      return;
    }
    if (depth_ == 3 && in_files_array_ && entry_key_ == e_chunks_size) {
      chunks_size_bad_ = kind != Kind::number || negative_;
      chunks_size_seen_ = true;
      entry_.chunks_size = kind == Kind::number ? number_ : 0;
      return;
    }
    if (depth_ == 3 && in_files_array_ && entry_key_ != e_other) {
      const bool want_number = entry_key_ == e_size;
      const bool ok = want_number ? kind == Kind::number : kind == Kind::text;
      entry_bad_[entry_key_] = !ok;
      if (ok) {
        if (entry_key_ == e_path) entry_.path = *text_;
        if (entry_key_ == e_url) entry_.url = *text_;
        if (entry_key_ == e_sha256) entry_.sha256 = *text_;
        if (entry_key_ == e_size) {
          entry_.size = number_;
          entry_.negative_size = negative_;
        }
      }
    }
  }
  // One element of "mirrors" done: kept when it names an http(s) base.
  void end_mirror() {
    const std::string& u = mirror_.url;
    const bool http = u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0;
    if (mirror_ok_ && !mirror_url_bad_ && !mirror_weight_bad_ && http && mirrors_.size() < kMaxMirrors) {
      mirrors_.push_back(std::move(mirror_));
    }
    mirror_ = ManifestMirror{};
    mirror_ok_ = mirror_url_bad_ = mirror_weight_bad_ = false;
  }
  void start_entry() {
    entry_ = ManifestEntry{};
    entry_bad_[0] = entry_bad_[1] = entry_bad_[2] = entry_bad_[3] = false;
    chunks_sha256_bad_ = chunks_size_bad_ = chunks_size_seen_ = false;
  }
  bool scalar(Kind kind) {
    value_at_depth(kind);
    return true;
  }
  void open(Kind kind) { value_at_depth(kind); }

  Manifest& out_;
  size_t expected_entries_ = 0;
  int depth_ = 0;
  bool root_seen_object_ = false;
  TopKey top_key_ = k_other;
  EntryKey entry_key_ = e_other;
  bool text_bad_[4] = {false, false, false, false};
  bool files_bad_ = false;
  bool in_files_array_ = false;
  std::vector<ManifestEntry> files_;
  ManifestEntry entry_;
  bool in_mirrors_array_ = false;
  MirrorKey mirror_key_ = m_other;
  std::vector<ManifestMirror> mirrors_;
  ManifestMirror mirror_;
  bool mirror_ok_ = false, mirror_url_bad_ = false, mirror_weight_bad_ = false;
  bool entry_bad_[4] = {false, false, false, false};
  bool chunks_sha256_bad_ = false, chunks_size_bad_ = false, chunks_size_seen_ = false;
  std::string* text_ = nullptr;
  uint64_t number_ = 0;
  bool negative_ = false;
};

}  // namespace

namespace {

template <class Behind>
bool read_manifest_text(const std::string& text, Manifest& out, Behind&& behind) {
  out = Manifest{};
  // Each entry is an object, and one that names a digest takes more than 80
  // bytes of text: the count of "{" so bounded leaves room for every entry
  // without reserving much more than the text could hold.
  const size_t braces = static_cast<size_t>(std::count(text.begin(), text.end(), '{'));
  ManifestReader reader(out, std::min(braces, text.size() / 80));
  bool parsed = false;
  try {
    parsed = read_json_events(text, reader, behind);
  } catch (const std::exception&) {
    parsed = false;  // out of memory
  }
  return parsed && reader.well_formed();
}

}  // namespace

bool read_manifest(const std::string& text, Manifest& out) {
  return read_manifest_text(text, out, [](const char*) {});
}

bool read_manifest_consuming(std::string& text, Manifest& out) {
  const char* const start = text.data();
  const bool ok = read_manifest_text(text, out, [&](const char* p) { give_back_pages(start, p); });
  std::string().swap(text);
  return ok;
}

}  // namespace varnholt
