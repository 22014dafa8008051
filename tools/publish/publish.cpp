// Writes a static release tree that any web server or CDN can host at the
// launcher's server address:
//   publish --client DIR --base-url URL --out DIR
//           [--launcher EXE --launcher-version V] [--notes FILE --banners DIR]
//           [--client-version V] [--asset-version V]
//           [--sign-key FILE [--release N] [--valid-days N]] [--mirror URL[,WEIGHT]]...
//   publish --resign --out DIR --sign-key FILE [--valid-days N]
//   publish --new-key DIR
// Produces OUT/objects/... (client files, the launcher and the chunk index of
// every client file of 4 MiB or more, each stored once under a name made of
// its SHA-256; one found there is kept only when its bytes have that digest),
// OUT/banners/...,
// OUT/api/launcher/patch-notes, and last OUT/api/launcher/manifest.json and,
// when signing, OUT/api/launcher/manifest.json.sig, each put in place by a
// rename. A mirror that copies the tree while a release is uploaded thus
// never serves a manifest naming files it does not have yet, and the files of
// the previous release stay for the players still fetching them.
//
// Each --mirror names the base URL of a copy of this tree elsewhere (its
// objects at URL/objects/...); the manifest lists them under "mirrors" (in
// the signed text), and launchers fetch from them too, checking every byte
// against the manifest's digests. A trailing ",N" (1 to 1000) is the
// mirror's weight: its share of the work among equals (1 by default).
//
// Signing records what was signed beside the key (signing/release_signing.h);
// --resign renews the expiry of exactly that release and nothing else, so
// whoever can write the served tree cannot have their changes signed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/update/manifest.h"
#include "core/update/release_trust.h"
#include "demo_server/manifest_builder.h"
#include "net/sha256.h"
#include "platform/files.h"
#include "signing/release_signing.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: publish --client DIR --base-url URL --out DIR [--launcher EXE --launcher-version V]\n"
               "               [--notes FILE --banners DIR] [--client-version V] [--asset-version V]\n"
               "               [--sign-key FILE [--release N] [--valid-days N]]\n"
               "               [--mirror URL[,WEIGHT]]... (a copy of the tree; WEIGHT 1-1000, default 1)\n"
               "       publish --resign --out DIR --sign-key FILE [--valid-days N]\n"
               "       publish --new-key DIR\n");
  return 2;
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// "URL" or "URL,WEIGHT" into {"url": "URL/", "weight": WEIGHT}: a mirror's
// base is a folder, so its URL ends with a slash.
bool parse_mirror(const std::string& arg, json& out) {
  std::string url = arg;
  uint64_t weight = 1;
  const size_t comma = arg.rfind(',');
  if (comma != std::string::npos && comma + 1 < arg.size() &&
      arg.find_first_not_of("0123456789", comma + 1) == std::string::npos) {
    url = arg.substr(0, comma);
    weight = 0;
    for (size_t i = comma + 1; i < arg.size() && weight <= varnholt::kMaxMirrorWeight; ++i) {
      weight = weight * 10 + static_cast<uint64_t>(arg[i] - '0');
    }
  }
  if (weight < 1 || weight > varnholt::kMaxMirrorWeight) return false;
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  if (url.find_first_of(" \t\r\n") != std::string::npos) return false;
  const size_t scheme_end = url.find("://") + 3;
  if (url.size() <= scheme_end || url[scheme_end] == '/') return false;  // no host
  if (url.back() != '/') url += '/';
  out = {{"url", url}, {"weight", weight}};
  return true;
}

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool parse_count(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// Where a file with this digest lives in the tree, relative to its root.
std::string object_path(const std::string& sha256) { return "objects/" + sha256.substr(0, 2) + "/" + sha256; }

// True when the object at `dest` is a regular file (not a link) holding the
// bytes of its name. Whoever can write the tree may have put anything there.
bool object_intact(const fs::path& dest, const std::string& sha256) {
  std::error_code ec;
  return fs::symlink_status(dest, ec).type() == fs::file_type::regular && varnholt::sha256_file_hex(dest) == sha256;
}

// Copies `from` to its object in `out` unless the object is already there
// with the right bytes (a wrong one is replaced); a copy in progress is never
// visible under the object's name.
bool store_object(const fs::path& from, const fs::path& out, const std::string& sha256) {
  const fs::path dest = out / object_path(sha256);
  std::error_code ec;
  if (object_intact(dest, sha256)) return true;
  fs::create_directories(dest.parent_path(), ec);
  fs::path temp = dest;
  temp += ".upload";
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  if (varnholt::sha256_file_hex(temp) != sha256 || !varnholt::replace_file(temp, dest)) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

// Stores a chunk index as the object of its digest, like the files.
bool store_text_object(const std::string& text, const fs::path& out, const std::string& sha256) {
  const fs::path dest = out / object_path(sha256);
  std::error_code ec;
  if (object_intact(dest, sha256)) return true;
  fs::create_directories(dest.parent_path(), ec);
  return varnholt::write_file_atomically(dest, text, false);
}

// The release of the manifest the tree holds now; 0 when none.
uint64_t previous_release(const fs::path& manifest_path) {
  json doc = json::parse(read_text(manifest_path), nullptr, false);
  if (!doc.is_object()) return 0;
  auto it = doc.find("release");
  return it != doc.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// The longest validity a launcher accepts, in days.
constexpr uint64_t kMaxValidDays = static_cast<uint64_t>(varnholt::kMaxValidity.count());

std::string expiry_in_days(uint64_t days) {
  using namespace std::chrono;
  return varnholt::format_rfc3339_utc(floor<seconds>(system_clock::now()) + hours(24 * days));
}

// Puts the manifest and then its signature in place, each by a rename.
bool write_release(const fs::path& out, const std::string& manifest, const std::string& signature_file) {
  const fs::path dir = out / "api" / "launcher";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!varnholt::write_file_atomically(dir / "manifest.json", manifest, false)) return false;
  return signature_file.empty() || varnholt::write_file_atomically(dir / "manifest.json.sig", signature_file, false);
}

// Renews the expiry of the release in `out`, which must be exactly the one
// this key last signed: its signature verifies with the key's public half,
// and its release and content are those of the record beside the key. Only
// the text of "expires" changes.
int renew(const fs::path& out, const fs::path& key, uint64_t valid_days) {
  const fs::path dir = out / "api" / "launcher";
  const fs::path manifest_path = dir / "manifest.json";
  std::string error;
  varnholt::PublicKey pub;
  if (!varnholt::tools::public_key_of_file(key, pub, &error)) {
    std::fprintf(stderr, "publish: %s\n", error.c_str());
    return 1;
  }
  varnholt::tools::SigningRecord record;
  if (!varnholt::tools::load_signing_record(key, record)) {
    std::fprintf(stderr,
                 "publish: no record of a release signed with this key (%s); publish the release with --sign-key "
                 "on this machine first, nothing renewed\n",
                 varnholt::tools::signing_record_path(key).string().c_str());
    return 1;
  }
  std::error_code ec;
  if (!fs::is_regular_file(manifest_path, ec)) {
    std::fprintf(stderr, "publish: %s holds no release to renew\n", manifest_path.string().c_str());
    return 1;
  }
  const std::string text = read_text(manifest_path);
  const std::string sig_text = read_text(dir / "manifest.json.sig");
  std::string key_id;
  varnholt::ReleaseMembers members;
  varnholt::TrustAnchor anchor;
  anchor.required = true;
  anchor.keys.push_back(pub);
  if (!varnholt::verify_signed_manifest(anchor, text, sig_text, key_id, members)) {
    std::fprintf(stderr,
                 "publish: %s does not carry a valid signature by key %s; it was changed after signing, nothing "
                 "renewed\n",
                 manifest_path.string().c_str(), pub.key_id.c_str());
    return 1;
  }
  if (members.release != record.release || varnholt::release_content_digest(text) != record.content_sha256) {
    std::fprintf(stderr,
                 "publish: %s (release %llu) is not the release this machine last signed (release %llu); nothing "
                 "renewed\n",
                 manifest_path.string().c_str(), static_cast<unsigned long long>(members.release),
                 static_cast<unsigned long long>(record.release));
    return 1;
  }
  std::vector<std::pair<size_t, size_t>> spans;
  if (!varnholt::top_level_value_spans(text, "expires", spans) || spans.size() != 1) {
    std::fprintf(stderr, "publish: %s has no single \"expires\" to renew\n", manifest_path.string().c_str());
    return 1;
  }
  const std::string expires = expiry_in_days(valid_days);
  const std::string renewed =
      text.substr(0, spans[0].first) + json(expires).dump() + text.substr(spans[0].second);
  std::string sig;
  if (!varnholt::tools::sign_release_text_with_file(key, renewed, sig, &error)) {
    std::fprintf(stderr, "publish: %s\n", error.c_str());
    return 1;
  }
  if (!write_release(out, renewed, sig)) {
    std::fprintf(stderr, "publish: cannot write the manifest\n");
    return 1;
  }
  std::printf("publish: release %llu renewed until %s\n", static_cast<unsigned long long>(members.release),
              expires.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> o;
  bool resign = false;
  json mirrors = json::array();
  static const std::set<std::string> known = {"--client",  "--base-url", "--out",        "--launcher",
                                              "--launcher-version", "--notes", "--banners", "--client-version",
                                              "--asset-version", "--sign-key", "--release", "--valid-days",
                                              "--new-key"};
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--resign") {
      resign = true;
    } else if (k == "--mirror" && i + 1 < argc) {
      json m;
      if (!parse_mirror(argv[++i], m)) {
        std::fprintf(stderr, "publish: --mirror takes an http(s) URL, optionally followed by ,WEIGHT (1 to %u)\n",
                     static_cast<unsigned>(varnholt::kMaxMirrorWeight));
        return 2;
      }
      mirrors.push_back(std::move(m));
    } else if (known.count(k) && i + 1 < argc) {
      o[k] = argv[++i];
    } else {
      std::fprintf(stderr, "publish: unknown or incomplete option %s\n", k.c_str());
      return usage();
    }
  }
  std::string error;

  if (o.count("--new-key")) {
    std::string id;
    if (!varnholt::tools::make_release_key_pair(o["--new-key"], &id, &error)) {
      std::fprintf(stderr, "publish: %s\n", error.c_str());
      return 1;
    }
    std::printf("publish: key %s: private %s (keep it off the server), public %s\n", id.c_str(),
                (fs::path(o["--new-key"]) / varnholt::tools::kPrivateKeyFile).string().c_str(),
                (fs::path(o["--new-key"]) / varnholt::tools::kPublicKeyFile).string().c_str());
    return 0;
  }

  uint64_t valid_days = 30;
  if (o.count("--valid-days") && (!parse_count(o["--valid-days"], valid_days) || valid_days == 0 ||
                                  valid_days > kMaxValidDays)) {
    std::fprintf(stderr, "publish: --valid-days takes a number of days from 1 to %llu (launchers refuse longer)\n",
                 static_cast<unsigned long long>(kMaxValidDays));
    return 2;
  }
  const bool signing = o.count("--sign-key") > 0;

  if (resign) {
    if (!o.count("--out") || !signing) return usage();
    return renew(o["--out"], o["--sign-key"], valid_days);
  }

  if (!o.count("--client") || !o.count("--base-url") || !o.count("--out")) return usage();
  const fs::path client = o["--client"], out = o["--out"];
  const std::string base = strip_slashes(o["--base-url"]);
  std::error_code ec;
  if (!fs::is_directory(client, ec)) {
    std::fprintf(stderr, "publish: %s is not a folder\n", client.string().c_str());
    return 1;
  }
  const fs::path manifest_path = out / "api" / "launcher" / "manifest.json";
  // A number once published stands for its content: the next release is
  // above the tree's and above the last one this key signed (the tree may
  // have been put back to an older release by someone without the key).
  uint64_t previous = previous_release(manifest_path);
  varnholt::tools::SigningRecord record;
  if (signing && varnholt::tools::load_signing_record(o["--sign-key"], record)) {
    previous = std::max(previous, record.release);
  }
  if (previous == UINT64_MAX) {
    std::fprintf(stderr, "publish: release %llu is the last number there is; no release can follow it\n",
                 static_cast<unsigned long long>(previous));
    return 1;
  }
  uint64_t release = previous + 1;
  if (o.count("--release") && (!parse_count(o["--release"], release) || release == 0)) {
    std::fprintf(stderr, "publish: --release takes a number from 1\n");
    return 2;
  }
  if (release <= previous) {
    std::fprintf(stderr,
                 "publish: release %llu is not above release %llu, which is already published; launchers would "
                 "refuse it or take it for the other\n",
                 static_cast<unsigned long long>(release), static_cast<unsigned long long>(previous));
    return 1;
  }

  varnholt::tools::FolderDigests digests;
  auto files = digests.scan(client);
  // Large files also get their chunk index, so a launcher holding an older
  // copy fetches only the chunks that changed.
  std::map<std::string, const varnholt::tools::FolderDigests::Entry*> chunk_index_of;  // by client path
  for (const auto& f : files) {
    std::string index;
    const bool stored = store_object(client / fs::path(f.path), out, f.sha256) &&
                        (f.chunk_index_sha256.empty() ||
                         (digests.chunk_index(f.chunk_index_sha256, index) &&
                          store_text_object(index, out, f.chunk_index_sha256)));
    if (!stored) {
      std::fprintf(stderr, "publish: cannot store %s\n", f.path.c_str());
      return 1;
    }
    if (!f.chunk_index_sha256.empty()) chunk_index_of[f.path] = &f;
  }
  varnholt::tools::LauncherBuild launcher;
  std::string launcher_sha;
  if (o.count("--launcher")) {
    launcher.exe = o["--launcher"];
    launcher.version = o.count("--launcher-version") ? o["--launcher-version"] : "1.0.1";
    launcher_sha = varnholt::sha256_file_hex(launcher.exe);
    if (launcher_sha.empty() || !store_object(launcher.exe, out, launcher_sha)) {
      std::fprintf(stderr, "publish: cannot read %s\n", launcher.exe.string().c_str());
      return 1;
    }
  }
  json manifest = varnholt::tools::build_manifest(
      files, base + "/files", launcher,
      launcher_sha.empty() ? std::string() : base + "/" + object_path(launcher_sha), launcher_sha,
      o.count("--client-version") ? o["--client-version"] : "1.0.0",
      o.count("--asset-version") ? o["--asset-version"] : "687");
  // Every file, the launcher too, is fetched from its object.
  for (json& e : manifest["files"]) {
    e["url"] = base + "/" + object_path(e["sha256"].get<std::string>());
    auto index = chunk_index_of.find(e["path"].get<std::string>());
    if (index == chunk_index_of.end()) continue;
    // The index's digest and size go into the manifest (and its signature),
    // so a launcher checks the index before it reads it.
    e["chunks_url"] = base + "/" + object_path(index->second->chunk_index_sha256);
    e["chunks_sha256"] = index->second->chunk_index_sha256;
    e["chunks_size"] = index->second->chunk_index_size;
  }
  if (mirrors.size() > varnholt::kMaxMirrors) {
    std::fprintf(stderr, "publish: at most %zu mirrors are read by launchers\n", varnholt::kMaxMirrors);
    return 2;
  }
  if (!mirrors.empty()) manifest["mirrors"] = mirrors;
  manifest["release"] = release;
  if (signing) manifest["expires"] = expiry_in_days(valid_days);

  json notes = {{"notes", json::array()}};
  if (o.count("--notes")) {
    try {
      json doc = json::parse(read_text(o["--notes"]));
      for (json n : doc.at("notes")) {
        if (n.contains("banner") && n["banner"].is_string()) {
          n["banner_png_url"] = base + "/banners/" + varnholt::tools::url_path(n["banner"].get<std::string>());
          n.erase("banner");
        }
        notes["notes"].push_back(n);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "publish: bad notes file: %s\n", e.what());
      return 1;
    }
  }
  if (o.count("--banners")) {
    fs::create_directories(out / "banners", ec);
    fs::copy(o["--banners"], out / "banners", fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  }
  fs::create_directories(out / "api" / "launcher", ec);
  bool ok = varnholt::write_file_atomically(out / "api" / "launcher" / "patch-notes", notes.dump(2), false);

  const std::string text = manifest.dump(2);
  std::string sig;
  if (signing && !varnholt::tools::sign_release_text_with_file(o["--sign-key"], text, sig, &error)) {
    std::fprintf(stderr, "publish: %s\n", error.c_str());
    return 1;
  }
  ok = write_release(out, text, sig) && ok;
  if (ok && signing &&
      !varnholt::tools::store_signing_record(o["--sign-key"], {release, varnholt::release_content_digest(text)})) {
    std::fprintf(stderr, "publish: cannot write %s; renewals of this release will be refused\n",
                 varnholt::tools::signing_record_path(o["--sign-key"]).string().c_str());
    ok = false;
  }
  std::printf("publish: release %llu, %zu files, manifest at %s/api/launcher/manifest.json%s\n",
              static_cast<unsigned long long>(release), files.size(), base.c_str(), signing ? " (signed)" : "");
  return ok ? 0 : 1;
}
