// varnholt_demo_server --content DIR [options]   (--help lists them)
// Serves DIR on 127.0.0.1 until SIGINT or SIGTERM.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "demo_server/demo_server.h"

namespace {

const char kUsage[] =
    "usage: varnholt_demo_server --content DIR [options]\n"
    "  --port N                        listening port on 127.0.0.1 (8787)\n"
    "  --db sqlite:FILE | postgresql://USER:PASSWORD@HOST:PORT/NAME\n"
    "                                  account database (sqlite:DIR/accounts.sqlite); instances\n"
    "                                  on one PostgreSQL database share accounts, sessions,\n"
    "                                  sign-in limits and the world\n"
    "  --db-connections N              PostgreSQL connections of the request handlers (8)\n"
    "  --public-url URL                start of every URL handed out (http://127.0.0.1:PORT)\n"
    "  --sign-key FILE                 release private key: serve a signed manifest\n"
    "  --pbkdf2-iterations N           password hashing work (210000)\n"
    "  --guest-session-hours N         guest sessions are removed after N hours (24)\n"
    "  --account-session-days N        account sessions are removed after N days (30)\n"
    "  --auth-attempts-per-minute N    sign-ins per client address, 0 = no limit (12)\n"
    "  --trusted-proxy ADDR            take the client address from X-Real-IP of this peer\n"
    "  --workers N                     connections served at once (512)\n"
    "  --max-connections-per-address N 0 = no cap (16)\n"
    "  --request-read-seconds N        a whole request must arrive within N s (10)\n";

bool to_int(const std::string& v, long min, long& out) {
  char* end = nullptr;
  out = std::strtol(v.c_str(), &end, 10);
  return !v.empty() && *end == '\0' && out >= min && out <= 1000000000L;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  varnholt::tools::DemoServerOptions opts;
  opts.port = 8787;
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--help" || i + 1 >= argc) {
      std::fputs(kUsage, k == "--help" ? stdout : stderr);
      return k == "--help" ? 0 : 2;
    }
    const std::string v = argv[i + 1];
    long n = 0;
    bool ok = true;
    if (k == "--content") opts.content = v;
    else if (k == "--db") opts.database = v;
    else if (k == "--public-url") opts.public_url = v;
    else if (k == "--sign-key") opts.sign_key = v;
    else if (k == "--trusted-proxy") opts.trusted_proxy = v;
    else if (k == "--port") ok = to_int(v, 0, n) && n <= 65535, opts.port = static_cast<int>(n);
    else if (k == "--db-connections") ok = to_int(v, 1, n) && n <= 1000, opts.database_connections = static_cast<int>(n);
    else if (k == "--pbkdf2-iterations") ok = to_int(v, 1, n), opts.pbkdf2_iterations = static_cast<int>(n);
    else if (k == "--guest-session-hours") ok = to_int(v, 1, n), opts.sessions.guest = hours(n);
    else if (k == "--account-session-days") ok = to_int(v, 1, n), opts.sessions.account = hours(24 * n);
    else if (k == "--auth-attempts-per-minute") ok = to_int(v, 0, n), opts.auth_attempts_per_minute = static_cast<int>(n);
    else if (k == "--workers") ok = to_int(v, 1, n) && n <= 100000, opts.guards.workers = static_cast<size_t>(n);
    else if (k == "--max-connections-per-address") ok = to_int(v, 0, n), opts.guards.max_connections_per_address = static_cast<int>(n);
    else if (k == "--request-read-seconds") ok = to_int(v, 1, n), opts.guards.request_read_limit = seconds(n);
    else {
      std::fprintf(stderr, "unknown option %s\n%s", k.c_str(), kUsage);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "bad value for %s: %s\n", k.c_str(), v.c_str());
      return 2;
    }
  }
  if (opts.content.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Each connection being served holds a descriptor: allow as many as the
  // system lets this process have.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  varnholt::tools::DemoServer server(opts);
  std::string err;
  if (!server.start(&err)) {
    std::fprintf(stderr, "demo server: %s\n", err.c_str());
    return 1;
  }
  std::printf("demo server: %s serving %s\n", server.base_url().c_str(), opts.content.string().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  std::printf("demo server: sent %llu bytes of client files\n",
              static_cast<unsigned long long>(server.client_bytes_sent()));
  return 0;
}
