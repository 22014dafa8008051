// varnholt_demo_server --content DIR [--port N] [--db FILE]
// Serves DIR on 127.0.0.1 until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "demo_server/demo_server.h"

int main(int argc, char** argv) {
  varnholt::tools::DemoServerOptions opts;
  opts.port = 8787;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--content") opts.content = v;
    else if (k == "--port") opts.port = std::atoi(v.c_str());
    else if (k == "--db") opts.database = v;
    else if (k == "--pbkdf2-iterations") opts.pbkdf2_iterations = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (opts.content.empty()) {
    std::fprintf(stderr, "usage: varnholt_demo_server --content DIR [--port N] [--db FILE]\n");
    return 2;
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
  return 0;
}
