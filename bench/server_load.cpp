// Load against the demo server on 127.0.0.1, bounded in time:
//   server_load --port P --pid PID[,PID...] [--seconds 30] [--fast 1000] [--auth 50] [--slow 200]
//               [--path /api/multiplayer/world] [--no-json] [--settle S] [--threads 8]
// - `fast` keep-alive clients poll `path` back to back; every answer must be a
//   200 with a JSON object holding "world_boss" (or any 200 with --no-json);
// - `auth` clients each register once, then sign in every 6 s on a fresh
//   connection and drop the session (sign-out is local to the launcher);
// - `slow` clients send one header byte every 2 s and reconnect when cut off.
// The fast clients share `threads` epoll loops; an answer is checked without
// building a document, so the loops stay far from being the limit of the run.
// Clients come from many 127.x.y.z source addresses, a few per address, as
// they would from the internet. Prints key value lines: requests per second,
// p50/p99 latency, errors, and the server's peak RSS and open descriptors
// (sampled from /proc/PID; summed over several server processes). With
// --settle S it also gives the servers' RSS before the load and S seconds
// after the last client left.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;

// With no pids, nothing is sampled from /proc and the server figures are left out of the report.
// With json set, a 200 still counts as an error unless its body passes world_answer.
struct Config {
  int port = 0, seconds = 30, fast = 1000, auth = 50, slow = 200, settle = 0, threads = 8;
  std::vector<int> pids;
  std::string path = "/api/multiplayer/world";
  bool json = true;
};

// Client threads raise these at the same time, hence atomics. A failed registration or sign-in
// counts twice, in g_auth_err and through error() in g_errors.
std::atomic<long> g_errors{0}, g_reconnects{0}, g_slow_cut{0}, g_auth_ok{0}, g_auth_err{0};
std::mutex g_error_mutex;
std::string g_first_error;

// Every call is counted, but only the first message is kept, so a flood of equal failures costs
// one line of output. The string needs the mutex because any client thread may get here first.
void error(const std::string& what) {
  ++g_errors;
  std::lock_guard<std::mutex> lock(g_error_mutex);
  if (g_first_error.empty()) g_first_error = what;
}

sockaddr_in address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// 127.<group>.<n / per + 1>.<n % per + 1>-style source addresses, `per` clients each.
std::string source_for(int group, int n, int per) {
  const int host = n / per;
  return "127." + std::to_string(group) + "." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1);
}

// Returns a descriptor the caller must close, or -1. A nonblocking socket may come back with its
// handshake still running (EINPROGRESS); the caller then waits for it to become writable and reads
// SO_ERROR for the outcome.
int open_socket(const std::string& source, int port, bool nonblocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  // Without this, Nagle's algorithm could hold a small write back until earlier data is
  // acknowledged, which would distort latencies and bunch up the slow clients' single bytes.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Port 0 lets the kernel pick a free source port. The bind has to come before connect, or the
  // kernel would choose the source address itself.
  sockaddr_in src = address(source, 0);
  sockaddr_in dst = address("127.0.0.1", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.1 answer at the front of `in`: status, body and whether the
// server closes after it; false while incomplete.
bool take_response(std::string& in, int& status, std::string& body, bool& closes) {
  const size_t end = in.find("\r\n\r\n");
  // While the answer is incomplete, `in` and the output arguments stay untouched, so the caller
  // just appends more bytes and calls again.
  if (end == std::string::npos) return false;
  std::string head = in.substr(0, end);
  // Header names are case-insensitive. Only the copy is lowered, and the body keeps its case.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t length = 0;
  const size_t cl = head.find("\r\ncontent-length:");
  // 17 is the length of the searched text including its line break, so parsing starts just after
  // the colon; strtoul skips the blank. Without the header the body is taken as empty.
  if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  if (in.size() < end + 4 + length) return false;
  // The status code follows the nine characters of "HTTP/1.1 ".
  status = std::atoi(in.c_str() + 9);
  closes = head.find("\r\nconnection: close") != std::string::npos;
  body = in.substr(end + 4, length);
  // Only the bytes of this answer go; whatever came after them stays for the next call.
  in.erase(0, end + 4 + length);
  return true;
}

// Whether `body` is a JSON object with a "world_boss" member, read as events
// (no document is built: one per answer would cost the client more than the
// server spends on it).
class WorldAnswerCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool found = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // depth_ counts open objects and arrays together, so it is 1 directly inside the top object. The
  // comma expression updates it and returns true, which tells the parser to go on.
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return depth_++ > 0; }  // an array at the top is no answer
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    // The depth test accepts the name only as a member of the top object: in
    // {"a":{"world_boss":1}} the key arrives at depth 2 and is passed over.
    if (depth_ == 1 && k == "world_boss") found = true;
    return true;
  }
  // Returning false makes sax_parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
};

// Both conditions are needed: the key may be seen before a later syntax error, and a valid
// document such as a bare number has no key at all.
bool world_answer(const std::string& body) {
  WorldAnswerCheck check;
  return nlohmann::json::sax_parse(body, &check) && check.found;
}

// A connection is first `connecting`, then `waiting` while its one request is unanswered. `in`
// gathers a partial answer across reads, and `source` is kept so that a reconnect comes from the
// same address.
struct FastConn {
  int fd = -1;
  std::string source, in;
  bool connecting = false, waiting = false;
  Clock::time_point sent;
};

// Keep-alive pollers on one epoll loop; latencies in microseconds.
void fast_clients(const Config& cfg, int first, int count, Clock::time_point end, std::vector<uint32_t>& lat) {
  // The text is the same for each request, so it is built once. HTTP/1.1 keeps the connection open
  // unless a side asks to close it, so no Connection header is sent.
  const std::string request = "GET " + cfg.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<FastConn> conns(static_cast<size_t>(count));
  // Starts a connection for slot i and clears what the previous one left. The event carries the
  // slot's index, which stays valid when the descriptor changes. EPOLLOUT is asked for because
  // writability marks the end of the handshake.
  auto connect_one = [&](size_t i) {
    FastConn& c = conns[i];
    c.fd = open_socket(c.source, cfg.port, true);
    c.in.clear();
    c.waiting = false;
    if (c.fd < 0) return error("connect: " + std::string(std::strerror(errno)));
    c.connecting = true;
    epoll_event ev{EPOLLOUT | EPOLLIN, {}};
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  };
  // Closing the descriptor also takes it out of the epoll set, as it has no duplicates, so no
  // EPOLL_CTL_DEL is needed before connect_one adds the new one.
  auto drop = [&](size_t i) {
    if (conns[i].fd >= 0) close(conns[i].fd);
    conns[i].fd = -1;
  };
  // The clock is read before send, so the latency includes the call itself. A partial send is
  // treated like a failed one: the rest is not retried, the connection is replaced.
  auto send_request = [&](size_t i) {
    FastConn& c = conns[i];
    c.sent = Clock::now();
    c.waiting = true;
    if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      error("send");
      drop(i);
      connect_one(i);
    }
  };
  for (int i = 0; i < count; ++i) {
    // Numbering by first + i continues across the threads, so each loop takes its own part of one
    // common range of source addresses.
    conns[static_cast<size_t>(i)].source = source_for(1, first + i, 8);
    connect_one(static_cast<size_t>(i));
  }
  std::vector<epoll_event> events(256);
  char buf[16384];
  while (Clock::now() < end) {
    // The 100 ms limit lets the end time and the 5 s check below run even when no socket has
    // anything to report.
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    // One reading serves the whole batch, so the time spent handling earlier events is not added
    // to the latency of later ones.
    const auto now = Clock::now();
    for (int k = 0; k < n; ++k) {
      const size_t i = events[k].data.u64;
      FastConn& c = conns[i];
      if (c.fd < 0) continue;
      if (c.connecting) {
        // A nonblocking connect reports its result here; the socket becomes writable on failure as
        // well as on success.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          error("connect: " + std::string(std::strerror(err)));
          drop(i);
          connect_one(i);
          continue;
        }
        c.connecting = false;
        // A connected socket is nearly always writable, so keeping EPOLLOUT would wake this
        // level-triggered loop without pause.
        epoll_event ev{EPOLLIN, {}};
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        send_request(i);
        continue;
      }
      bool closed = false;
      // Reads until the socket is empty. A close only sets a flag, so an answer that arrived
      // together with the close is still taken below.
      while (true) {
        const ssize_t r = recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
          c.in.append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        break;
      }
      int status = 0;
      std::string body;
      bool closes = false;
      if (c.waiting && take_response(c.in, status, body, closes)) {
        c.waiting = false;
        // The entries in `lat` are also the request count of the report. An answer with a wrong
        // status or body is entered too, besides being counted as an error.
        if (c.sent < end) lat.push_back(static_cast<uint32_t>(
                              std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent).count()));
        if (status != 200) {
          error("status " + std::to_string(status));
        } else if (cfg.json) {
          if (!world_answer(body)) error("not a world answer");
        }
        if (closes || closed) {
          ++g_reconnects;
          drop(i);
          connect_one(i);
        } else {
          send_request(i);
        }
      } else if (closed) {
        if (c.waiting) error("closed before the answer");
        ++g_reconnects;
        drop(i);
        connect_one(i);
      }
    }
    // Silent connections raise no event, so they have to be looked for after each wait.
    for (size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].fd >= 0 && conns[i].waiting && now - conns[i].sent > std::chrono::seconds(5)) {
        error("no answer within 5 s");
        drop(i);
        connect_one(i);
      }
    }
  }
  // A request still unanswered at the end time is dropped without a latency entry or an error.
  for (size_t i = 0; i < conns.size(); ++i) drop(i);
  close(ep);
}

// One blocking exchange on a fresh connection; the status, or -1.
int exchange(int port, const std::string& source, const std::string& request, std::string& body) {
  int fd = open_socket(source, port, false);
  if (fd < 0) return -1;
  // The 15 s limit applies to each recv, not to the whole exchange; an answer arriving in pieces
  // may take longer.
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int status = -1;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string in;
    char buf[4096];
    bool closes = false;
    // `body` is written only when a complete answer arrives, so callers must check the status
    // before relying on it.
    while (!take_response(in, status, body, closes)) {
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        status = -1;
        break;
      }
      in.append(buf, static_cast<size_t>(r));
    }
  }
  close(fd);
  return status;
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void auth_client(const Config& cfg, int n, Clock::time_point start, Clock::time_point end,
                 std::vector<uint32_t>& lat) {
  const std::string source = source_for(2, n, 1);
  // The process id and client number keep user names apart within a run and between runs with
  // different process ids.
  const std::string user = "bench" + std::to_string(getpid()) + "_" + std::to_string(n);
  const std::string creds = R"({"password":"Slaptas#123","username":")" + user + "\"}";
  std::string body;
  // substr(1) drops the opening brace of creds so that its members follow the email in a single
  // object.
  const int reg = exchange(cfg.port, source, post("/api/auth/register", R"({"email":"b@v.lt",)" + creds.substr(1)), body);
  if (reg != 200) {
    ++g_auth_err;
    return error("register: " + std::to_string(reg) + " " + body);
  }
  // Spread the clients over the 6 s period.
  auto next = start + std::chrono::milliseconds(6000 * n / std::max(1, cfg.auth));
  // `next` moves by the plan, not by when an exchange finished, so a slow answer does not shift
  // later sign-ins. Of 50 clients, number 25 starts 3 s in; in a 30 s run it signs in at 3, 9, 15,
  // 21 and 27 s.
  while (next < end) {
    std::this_thread::sleep_until(next);
    next += std::chrono::seconds(6);
    const auto t0 = Clock::now();
    const int status = exchange(cfg.port, source, post("/api/auth/login", creds), body);
    // Failed and timed-out sign-ins are entered as well, so they show in the percentiles.
    lat.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
    // The false argument turns off exceptions: unreadable text gives a discarded value, which
    // fails is_object() below.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (status == 200 && doc.is_object() && doc.value("token", std::string()).size() == 64) {
      ++g_auth_ok;
    } else {
      ++g_auth_err;
      error("login: " + std::to_string(status) + " " + body.substr(0, 80));
    }
  }
}

// Slow clients: one header byte every 2 s each; a connection the server cuts
// off is opened again at once.
void slow_clients(const Config& cfg, Clock::time_point end) {
  // No blank line ever follows, so the request stays unfinished. Once the text is used up, its
  // last character, a space, is sent again and again as more of the header value.
  const std::string head = "GET /api/multiplayer/world HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: ";
  struct Slow {
    int fd = -1;
    size_t sent = 0;
  };
  std::vector<Slow> conns(static_cast<size_t>(cfg.slow));
  auto open_one = [&](size_t i) {
    conns[i].fd = open_socket(source_for(3, static_cast<int>(i), 8), cfg.port, false);
    conns[i].sent = 0;
  };
  for (size_t i = 0; i < conns.size(); ++i) open_one(i);
  while (Clock::now() < end) {
    const auto round = Clock::now();
    for (size_t i = 0; i < conns.size(); ++i) {
      Slow& c = conns[i];
      char sink[512];
      // The tests run in order: no socket, closed by the server, byte not accepted. An open
      // connection with nothing to read makes recv return -1, not 0, and goes on to the send. Any
      // bytes received are thrown away.
      const bool cut = c.fd < 0 || recv(c.fd, sink, sizeof sink, MSG_DONTWAIT) == 0 ||
                       send(c.fd, &head[std::min(c.sent, head.size() - 1)], 1, MSG_NOSIGNAL) != 1;
      if (cut) {
        // Only a connection that had been open counts as cut off; a slot whose socket could not be
        // opened is just tried again.
        if (c.fd >= 0) {
          close(c.fd);
          ++g_slow_cut;
        }
        open_one(i);
      } else {
        ++c.sent;
      }
    }
    // The pause is measured from the start of the round, so the time spent on the sends is part of
    // the 2 s.
    std::this_thread::sleep_until(std::min(end, round + std::chrono::seconds(2)));
  }
  for (auto& c : conns) {
    if (c.fd >= 0) close(c.fd);
  }
}

// `key` must include the colon, as in "VmRSS:", and match the start of a line. atol skips the
// padding and stops before the unit. Gives -1 when the process is gone or has no such line.
long proc_value(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// Each entry of the directory is one open descriptor; "." and ".." are skipped. Gives -1 when the
// directory cannot be opened.
int open_descriptors(int pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

double percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    // Moves i past the value it takes. A missing value reads as an empty string, hence 0, which
    // the limits below then adjust: --seconds without a number runs for 1 s.
    auto val = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (k == "--port") cfg.port = std::atoi(val().c_str());
    else if (k == "--pid") {
      const std::string list = val();
      for (size_t at = 0; at < list.size();) {
        // The last entry has no comma, so its end is the list's size and the step past it ends the
        // loop. In "12,,34" the empty middle part reads as 0 and is left out.
        const size_t comma = std::min(list.find(',', at), list.size());
        if (const int pid = std::atoi(list.substr(at, comma - at).c_str()); pid > 0) cfg.pids.push_back(pid);
        at = comma + 1;
      }
    } else if (k == "--settle") cfg.settle = std::clamp(std::atoi(val().c_str()), 0, 600);
    else if (k == "--seconds") cfg.seconds = std::clamp(std::atoi(val().c_str()), 1, 300);
    else if (k == "--fast") cfg.fast = std::clamp(std::atoi(val().c_str()), 0, 5000);
    else if (k == "--auth") cfg.auth = std::clamp(std::atoi(val().c_str()), 0, 500);
    else if (k == "--slow") cfg.slow = std::clamp(std::atoi(val().c_str()), 0, 2000);
    else if (k == "--threads") cfg.threads = std::clamp(std::atoi(val().c_str()), 1, 64);
    else if (k == "--path") cfg.path = val();
    else if (k == "--no-json") cfg.json = false;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (cfg.port <= 0) {
    std::fprintf(stderr, "usage: server_load --port P [--pid PID] [--seconds S] [--fast N] [--auth N] [--slow N]\n");
    return 2;
  }
  // Each client holds a descriptor, and the default 1250 clients exceed the common soft limit of
  // 1024, so the soft limit is raised to the hard one.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // A process that cannot be read adds 0, so its -1 does not lower the sum.
  auto total = [&](const char* key) {
    long sum = 0;
    for (int pid : cfg.pids) sum += std::max(0L, proc_value(pid, key));
    return sum;
  };
  const long rss_before = total("VmRSS:");
  const auto start = Clock::now();
  // The slow clients take their workers first; the timed phase starts after.
  std::thread slow([&] { slow_clients(cfg, start + std::chrono::seconds(cfg.seconds + 2)); });
  // This wait matches the 2 s added to the slow clients' end time, so they stay until about the
  // end of the timed phase.
  std::this_thread::sleep_for(std::chrono::seconds(cfg.slow > 0 ? 2 : 0));
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(cfg.seconds);
  const int threads = std::min(cfg.threads, std::max(1, cfg.fast));
  // Each thread fills its own list, so no lock is needed. The outer vectors get their full size
  // before any thread starts, because growing them later would move lists in use.
  std::vector<std::vector<uint32_t>> fast_lat(static_cast<size_t>(threads)), auth_lat(static_cast<size_t>(cfg.auth));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads && cfg.fast > 0; ++t) {
    // Multiplying before dividing spreads the remainder: 10 clients on 3 threads split at 0, 3, 6
    // and 10, with none lost or taken twice.
    const int first = cfg.fast * t / threads, last = cfg.fast * (t + 1) / threads;
    pool.emplace_back([&, t, first, last] { fast_clients(cfg, first, last - first, end, fast_lat[size_t(t)]); });
  }
  for (int a = 0; a < cfg.auth; ++a) {
    pool.emplace_back([&, a] { auth_client(cfg, a, t0, end, auth_lat[size_t(a)]); });
  }
  int peak_fds = 0;
  long peak_threads = 0;
  // The main thread samples four times a second; a peak between two samples is not seen.
  while (Clock::now() < end) {
    int fds = 0;
    for (int pid : cfg.pids) fds += std::max(0, open_descriptors(pid));
    peak_fds = std::max(peak_fds, fds);
    peak_threads = std::max(peak_threads, total("Threads:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // All lists and messages are read after these joins, which is why they need no locks from here
  // on.
  for (auto& t : pool) t.join();
  slow.join();
  const double secs = std::chrono::duration<double>(end - t0).count();
  // Percentiles of single threads cannot be combined into one for the whole run, so the raw values
  // are merged first.
  std::vector<uint32_t> all, auth_all;
  for (auto& v : fast_lat) all.insert(all.end(), v.begin(), v.end());
  for (auto& v : auth_lat) auth_all.insert(auth_all.end(), v.begin(), v.end());
  std::printf("requests %zu\nrequests_per_s %.0f\np50_ms %.2f\np99_ms %.2f\nmax_ms %.2f\n", all.size(),
              static_cast<double>(all.size()) / secs, percentile(all, 0.50), percentile(all, 0.99),
              percentile(all, 1.0));
  std::printf("errors %ld\nreconnects %ld\n", g_errors.load(), g_reconnects.load());
  std::printf("sign_ins_ok %ld\nsign_ins_failed %ld\nsign_in_p50_ms %.1f\nsign_in_p99_ms %.1f\n", g_auth_ok.load(),
              g_auth_err.load(), percentile(auth_all, 0.5), percentile(auth_all, 0.99));
  std::printf("slow_clients_cut_off %ld\n", g_slow_cut.load());
  if (!cfg.pids.empty()) {
    // VmHWM is the kernel's own high-water mark since the process started, so it may date from
    // before this load.
    std::printf("server_peak_rss_kib %ld\nserver_peak_fds %d\nserver_peak_threads %ld\n", total("VmHWM:"), peak_fds,
                peak_threads);
  }
  if (!cfg.pids.empty() && cfg.settle > 0) {
    // Every client connection is closed by now; the servers' idle timers run.
    std::this_thread::sleep_for(std::chrono::seconds(cfg.settle));
    std::printf("server_rss_before_kib %ld\nserver_rss_after_kib %ld\nserver_threads_after %ld\n", rss_before,
                total("VmRSS:"), total("Threads:"));
  }
  if (!g_first_error.empty()) std::printf("first_error %s\n", g_first_error.c_str());
  // Client errors do not change the exit status; a caller has to read the printed counts.
  return 0;
}
