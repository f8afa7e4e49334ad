// Feeds arbitrary server bytes through the chunk reader and the client's message handling,
// as a publishing client in the middle of its set-up; with an odd first byte the bytes are
// read as HTTP tunnel responses.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "rtmp/rtmp_client.h"
#include "rtmp/rtmp_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    RTMP_LogSetCallback([](int, const char*, va_list) {});
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 65536) return 0;  // stays within one socket buffer
  const bool tunnel = (data[0] & 1) != 0;
  ++data;
  --size;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int big = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fds[1], data + sent, size - sent, MSG_DONTWAIT);
    if (n <= 0) break;
    sent += n;
  }
  shutdown(fds[1], SHUT_WR);  // end of input after the data

  RtmpClientPtr r = RTMP_NewClient();
  RTMP_SetDefaults(r.get());
  RTMP_ApplyUrl(r.get(), "rtmp://127.0.0.1/live/stream");
  RTMP_MarkPublisher(r.get());
  r->sb.socket = fds[0];
  r->send_acks = true;
  timeval tv{0, 100000};  // answers go unread: never block on them
  setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (tunnel) {
    r->http_client_id = "/fuzz";
    r->http_unacked = 1;
  }
  r->pending.push_back({"connect", 1});
  r->pending.push_back({"createStream", 2});
  r->pending.push_back({"publish", 3});
  RTMP_Message msg;
  while (RTMP_HasSocket(r.get()) && RTMP_ReadPacket(r.get(), &msg)) {
    if (msg.complete()) RTMP_ClientPacket(r.get(), &msg);
  }
  RTMP_Close(r.get());
  RTMP_Free(std::move(r));
  close(fds[1]);
  return 0;
}
