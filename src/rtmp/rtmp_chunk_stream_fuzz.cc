// Feeds arbitrary server bytes through the chunk reader and the client's message handling,
// as a publishing client in the middle of its set-up; with an odd first byte the bytes are
// read as HTTP tunnel responses.
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "rtmp/rtmp_client.h"
#include "rtmp/rtmp_fuzz_feed.h"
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
  int writer = -1;
  const int reader = rtmp_fuzz::FeedServerBytes(data, size, &writer);
  if (reader < 0) return 0;

  RtmpClientPtr r = RTMP_NewClient();
  RTMP_SetDefaults(r.get());
  RTMP_ApplyUrl(r.get(), "rtmp://127.0.0.1/live/stream");
  RTMP_MarkPublisher(r.get());
  r->sb.socket = reader;
  r->send_acks = true;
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
  close(writer);
  return 0;
}
