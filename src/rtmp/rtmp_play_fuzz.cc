// Feeds arbitrary server bytes to a playing client: the chunk reader, the set-up answers
// (secure token, stream id, play status) and the received media, metadata and aggregate
// messages, read back as tags. The first byte chooses whether playing has already started.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "rtmp/rtmp_client.h"
#include "rtmp/rtmp_fuzz_feed.h"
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
  int writer = -1;
  const int reader = rtmp_fuzz::FeedServerBytes(data, size, &writer);
  if (reader < 0) return 0;

  RtmpClientPtr r = RTMP_NewClient();
  RTMP_SetDefaults(r.get());
  RTMP_ApplyUrl(r.get(), "rtmp://127.0.0.1/live/stream live=1 playlist=1 token=key jtv=u");
  r->sb.socket = reader;
  r->send_acks = true;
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
  close(writer);
  return 0;
}
