#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#include "support/raw_socket.h"

namespace varnholt::test {

RawSocket raw_listen_loopback(int& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kNoSocket;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return kNoSocket;
  }
  port = ntohs(a.sin_port);
  return s;
}

bool raw_readable(RawSocket s, int ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

RawSocket raw_accept(RawSocket listener) {
  int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return c < 0 ? kNoSocket : c;
}

int raw_recv(RawSocket s, char* buffer, int size) {
  return static_cast<int>(::recv(static_cast<int>(s), buffer, static_cast<size_t>(size), 0));
}

bool raw_send_all(RawSocket s, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void raw_shutdown(RawSocket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }
void raw_close(RawSocket s) { ::close(static_cast<int>(s)); }

}  // namespace varnholt::test
