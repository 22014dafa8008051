#include "lan/backend_link.h"

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "core/update/verified_objects.h"
#include "lan/local_peer.h"
#include "net/http_client.h"

namespace varnholt {

namespace {

using Clock = std::chrono::steady_clock;

// What one neighbour holds, read from its "/objects" listing when its
// announcement could not name every digest.
using Holdings = std::shared_ptr<const std::unordered_set<std::string>>;

struct Shared {
  Shared(const VerifiedObjects& objects, LanSharingOptions options) : sharing(objects, std::move(options)) {}
  LanSharing sharing;
  std::mutex mutex;                         // guards what follows
  std::optional<Clock::time_point> since;   // discovery running since
  std::string release;                      // announced since then
  // Listings read, by neighbour address, port and list digest.
  std::map<std::tuple<std::string, uint16_t, std::string>, Holdings> listings;
};

// The digests of a listing that matches the announcement's count and list
// digest; none for anything else.
Holdings read_listing(const std::string& base_url, const Announcement& a) {
  HttpOptions o;
  o.timeout_ms = 3000;
  o.deadline_ms = 10000;
  o.max_body_bytes = a.object_count * 65 + 1;
  o.follow_redirects = false;  // a neighbour cannot send this launcher elsewhere
  const HttpResult r = http_get_string(base_url + "/objects", "", o);
  if (!r.ok || r.status != 200) return nullptr;
  std::vector<std::string> digests;
  for (size_t start = 0; start < r.body.size();) {
    const size_t end = r.body.find('\n', start);
    if (end == std::string::npos) return nullptr;
    digests.push_back(r.body.substr(start, end - start));
    start = end + 1;
  }
  if (digests.size() != a.object_count || object_list_digest(digests) != a.list_digest) return nullptr;
  return std::make_shared<const std::unordered_set<std::string>>(digests.begin(), digests.end());
}

std::vector<Source> heard_sources(Shared& s) {
  std::optional<Clock::time_point> since;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    since = s.since;
  }
  if (!since) return {};
  // Answers to the query sent at the start come within a moment; a cycle
  // that begins right after sharing starts waits for them.
  const Clock::time_point answers_by = *since + kFirstAnswersWait;
  while (Clock::now() < answers_by) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<Source> out;
  for (const HeardPeer& p : s.sharing.discovery().peers()) {
    // Numeric addresses on this machine's own networks only, without an IPv6
    // zone (which a URL cannot carry the same way on both platforms).
    if (!is_local_peer(p.address) || p.address.find('%') != std::string::npos) continue;
    const Announcement& a = p.announcement;
    if (a.object_count == 0) continue;
    const std::string host = p.address.find(':') != std::string::npos ? "[" + p.address + "]" : p.address;
    Source source;
    source.kind = SourceKind::peer;
    source.base_url = "http://" + host + ":" + std::to_string(a.port);
    if (a.complete()) {
      source.holds = std::make_shared<const std::unordered_set<std::string>>(a.objects.begin(), a.objects.end());
    } else {
      const auto key = std::make_tuple(p.address, a.port, a.list_digest);
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (auto it = s.listings.find(key); it != s.listings.end()) source.holds = it->second;
      }
      if (!source.holds) {
        source.holds = read_listing(source.base_url, a);
        if (!source.holds) continue;  // it cannot say what it holds: not asked
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.listings.size() >= 256) s.listings.clear();
        s.listings[key] = source.holds;
      }
    }
    out.push_back(std::move(source));
  }
  return out;
}

}  // namespace

std::string announced_release_name(const std::string& asset_version) {
  std::string out;
  for (char c : asset_version) {
    if (out.size() == 64) break;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out += kept ? c : '_';
  }
  return out.empty() ? "0" : out;
}

void attach_lan_sharing(LauncherBackend& backend, LanSharingOptions options) {
  auto shared = std::make_shared<Shared>(backend.verified_objects, std::move(options));
  Shared* s = shared.get();
  backend.lan.apply = [s](const LanWanted& wanted) {
    const bool ok = s->sharing.apply(wanted.enabled, announced_release_name(wanted.release));
    s->sharing.set_game_running(wanted.game_running);
    s->sharing.set_upload_rate(wanted.upload_bytes_per_second);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!ok || !wanted.enabled) {
      s->since.reset();
      s->listings.clear();
    } else if (!s->since || s->release != wanted.release) {
      s->since = Clock::now();  // a new release restarts discovery
      s->release = wanted.release;
    }
    return ok;
  };
  backend.lan.peers = [s] { return heard_sources(*s); };
  backend.lan.owner = std::move(shared);
}

}  // namespace varnholt
