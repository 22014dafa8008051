#include "support/nginx_posix.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "net/http_client.h"
#include "support/helpers.h"

extern char** environ;

namespace varnholt::test {

namespace {

int free_loopback_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace

NginxSite::NginxSite(const std::filesystem::path& work, const std::filesystem::path& root)
    : work_(work), port_(free_loopback_port()) {
  std::filesystem::create_directories(work / "tmp");
  const std::string w = work.string();
  write_file(work / "nginx.conf",
             "daemon off; master_process off; user root; error_log " + w + "/error.log; pid " + w +
                 "/nginx.pid;\nevents {}\nhttp {\n  include /etc/nginx/mime.types;\n  access_log off;\n"
                 "  client_body_temp_path " + w + "/tmp;\n  server {\n    listen 127.0.0.1:" +
                 std::to_string(port_) + ";\n    root " + root.string() +
                 ";\n"
                 "    location /objects/ { add_header Cache-Control \"public, max-age=31536000, immutable\"; }\n"
                 "    location /api/ { default_type application/json; add_header Cache-Control \"no-cache\"; }\n"
                 "  }\n}\n");
  std::vector<std::string> args = {"/usr/sbin/nginx", "-p", w, "-c", (work / "nginx.conf").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = 0;
    return;
  }
  up_ = wait_until([&] { return http_get_string(base() + "/", "", 500).status != 0; });
}

NginxSite::~NginxSite() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string NginxSite::error_log() const { return read_file(work_ / "error.log"); }

}  // namespace varnholt::test
