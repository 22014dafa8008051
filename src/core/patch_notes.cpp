#include <algorithm>

#include "core/answer_readers.h"
#include "core/json_read.h"
#include "core/launcher_backend.h"
#include "core/request_limits.h"
#include "net/http_client.h"

namespace varnholt {

namespace {

// Last path segment of the URL without its query; "" without any "/".
std::string banner_file_of(const std::string& url) {
  size_t slash = url.rfind('/');
  if (url.empty() || slash == std::string::npos) return {};
  std::string name = url.substr(slash + 1);
  size_t q = name.find('?');
  if (q != std::string::npos) name.resize(q);
  return name;
}

}  // namespace

bool read_patch_notes(const std::string& body, std::vector<PatchNoteItem>& notes) {
  notes.clear();
  try {
    Json doc = Json::parse(body);
    if (!doc.is_object()) return false;
    auto list = doc.find("notes");
    if (list == doc.end() || !list->is_array()) return false;
    for (const Json& e : *list) {
      PatchNoteItem item;
      item.version = json_string_or(e, "version", "");
      item.date = json_string_or(e, "date", "");
      item.title = json_string_or(e, "title", "");
      item.tag = json_string_or(e, "tag", "UPDATE");
      std::string plain = json_string_or(e, "banner_url", "");
      item.banner_url = json_string_or(e, "banner_png_url", plain);
      item.banner_file = banner_file_of(item.banner_url);
      auto hl = e.find("highlights");
      if (hl != e.end() && hl->is_array()) {
        for (const Json& h : *hl) {
          if (h.is_string()) item.highlights.push_back(h.get<std::string>());
        }
      }
      notes.push_back(std::move(item));
    }
  } catch (const std::exception&) {
    return false;  // one bad note discards the whole answer
  }
  return true;
}

void LauncherBackend::fetch_patch_notes(const std::string& base_url) {
  HttpResult r = http_get_string(base_url + "/api/launcher/patch-notes", "",
                                 request_options(8000, kPatchNotesMaxBytes, &cancel_requested, &stop_requested));
  std::vector<PatchNoteItem> notes;
  if (!r.ok || !read_patch_notes(r.body, notes)) {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.patch_notes_failed = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.patch_notes = notes;
    snapshot.patch_notes_failed = false;
  }
  // The notes past those the interface shows a banner for get none, and the
  // banners together stay within one budget: a long list of notes costs no
  // more traffic or memory than a short one. A banner larger than what is
  // left of the budget is refused like an oversized one.
  const int32_t count = static_cast<int32_t>(std::min<size_t>(notes.size(), kBannerNotesShown));
  uint64_t budget = kBannersMaxBytes;
  for (int32_t i = 0; i < count && budget > 0; ++i) {
    if (stop_requested.load() || cancel_requested.load()) break;
    const std::string& url = notes[static_cast<size_t>(i)].banner_url;
    if (url.size() < 4 || url.find(".png") == std::string::npos) continue;
    std::vector<uint8_t> bytes;
    const uint64_t cap = std::min(kBannerMaxBytes, budget);
    if (!http_get_bytes(url, bytes, request_options(10000, cap, &cancel_requested, &stop_requested))) continue;
    budget -= std::min<uint64_t>(budget, bytes.size());
    std::lock_guard<std::mutex> lock(mutex);
    pending_banners.push_back(PendingBanner{i, std::move(bytes)});
  }
}

std::vector<PendingBanner> LauncherBackend::take_pending_banners() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<PendingBanner> out = std::move(pending_banners);
  pending_banners.clear();
  return out;
}

}  // namespace varnholt
