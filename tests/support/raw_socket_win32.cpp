#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "support/raw_socket.h"

namespace varnholt::test {

namespace {
void startup_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}
SOCKET sock(RawSocket s) { return static_cast<SOCKET>(s); }
}  // namespace

RawSocket raw_listen_loopback(int& port) {
  startup_once();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(a);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  port = ntohs(a.sin_port);
  return static_cast<RawSocket>(s);
}

bool raw_readable(RawSocket s, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock(s), &set);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, &set, nullptr, nullptr, &tv) > 0;
}

RawSocket raw_accept(RawSocket listener) {
  SOCKET c = ::accept(sock(listener), nullptr, nullptr);
  return c == INVALID_SOCKET ? kNoSocket : static_cast<RawSocket>(c);
}

int raw_recv(RawSocket s, char* buffer, int size) { return ::recv(sock(s), buffer, size, 0); }

bool raw_send_all(RawSocket s, const char* data, size_t size) {
  while (size > 0) {
    int n = ::send(sock(s), data, static_cast<int>(size), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void raw_shutdown(RawSocket s) { ::shutdown(sock(s), SD_BOTH); }
void raw_close(RawSocket s) { ::closesocket(sock(s)); }

}  // namespace varnholt::test
