#pragma once
// An nginx the test starts on 127.0.0.1, serving a folder with the cache
// settings the README recommends for a published release tree.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace varnholt::test {

class NginxSite {
 public:
  // Starts nginx with its files under `work`, serving `root`; up() tells
  // whether it answers.
  NginxSite(const std::filesystem::path& work, const std::filesystem::path& root);
  ~NginxSite();
  NginxSite(const NginxSite&) = delete;
  NginxSite& operator=(const NginxSite&) = delete;
  bool up() const { return up_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string error_log() const;

 private:
  std::filesystem::path work_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool up_ = false;
};

}  // namespace varnholt::test
