#pragma once
// The few socket calls the raw test server needs, one file per platform.
#include <cstdint>

namespace varnholt::test {

using RawSocket = intptr_t;
constexpr RawSocket kNoSocket = -1;

// A listening socket on 127.0.0.1 with a free port (written to `port`).
RawSocket raw_listen_loopback(int& port);
// True when `s` has something to read (or a connection to accept) within `ms`.
bool raw_readable(RawSocket s, int ms);
RawSocket raw_accept(RawSocket listener);
int raw_recv(RawSocket s, char* buffer, int size);  // <= 0 when closed or failed
bool raw_send_all(RawSocket s, const char* data, size_t size);
void raw_shutdown(RawSocket s);  // ends both directions, wakes a blocked peer
void raw_close(RawSocket s);

}  // namespace varnholt::test
