// Feeds arbitrary server bytes to a playing client: the chunk reader, the set-up answers
// (secure token, stream id, play status) and the received media, metadata and aggregate
// messages, read back as tags. The first byte chooses whether playing has already started.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "rtmp/rtmp_client.h"
#include "rtmp/rtmp_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    RTMP_LogSetCallback([](int, const char* format, va_list args) {
      char text[512];
      vsnprintf(text, sizeof(text), format, args);  // still format every line
    });
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 65536) return 0;  // stays within one socket buffer
  const bool playing = (data[0] & 1) != 0;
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
  RTMP_ApplyUrl(r.get(), "rtmp://127.0.0.1/live/stream live=1 playlist=1 token=key jtv=u");
  r->sb.socket = fds[0];
  r->send_acks = true;
  timeval tv{0, 100000};  // answers go unread: never block on them
  setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  r->pending.push_back({"connect", 1});
  r->pending.push_back({"createStream", 2});
  r->pending.push_back({"play", 3});
  if (playing) {
    r->playing = true;
    r->stream_id = 1;
  } else {
    RTMP_AwaitPublishing(r.get(), 0);
  }
  RtmpMediaTag tag;
  while (RTMP_ReadTag(r.get(), &tag) == 1) {
  }
  RTMP_Close(r.get());
  RTMP_Free(std::move(r));
  close(fds[1]);
  return 0;
}
