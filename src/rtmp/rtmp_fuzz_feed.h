// For the RTMP client's fuzz targets: arbitrary "server" bytes behind a socket.
#ifndef RTMP_RTMP_FUZZ_FEED_H_
#define RTMP_RTMP_FUZZ_FEED_H_

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace rtmp_fuzz {

// A connected socket pair whose read end (returned) holds `data` followed by the end of input;
// the write end goes to `*writer` (the caller closes both). What the client sends back is never
// read, so its sends time out quickly instead of blocking. -1 when no pair could be made.
inline int FeedServerBytes(const uint8_t* data, size_t size, int* writer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  int big = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fds[1], data + sent, size - sent, MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  timeval tv{0, 100000};
  setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  *writer = fds[1];
  return fds[0];
}

}  // namespace rtmp_fuzz

#endif  // RTMP_RTMP_FUZZ_FEED_H_
