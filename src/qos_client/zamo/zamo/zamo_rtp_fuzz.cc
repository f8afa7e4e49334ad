// Hands arbitrary datagrams, split at 0xFF 0xFF, to an engine handle subscribed to one audio and
// one video stream. The first byte of each datagram picks RTP or RTCP, the media type and the
// estimation flag; RTP datagrams get the SSRC of one of the streams half of the time so that the
// length, extension and padding checks and the routed paths behind them see the bytes. Each
// input gets its own handle on a test clock that stands still, its call's worker queue and
// process threads running only when stepped, after each datagram: no state carries over from
// earlier inputs and nothing depends on thread timing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/call/call_object/call_threads.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/zamo/zamo_api.h"
#include "qos_client/zamo/zamo/zamo_handle.h"

namespace {

constexpr uint32_t kAudioSsrc = 0x1234;
constexpr uint32_t kVideoSsrc = 0x5678;

zamo_handle_s* CreateHandle(rtcore::Clock* clock, rtcore_qos::CallThreads* threads) {
  zamo_handle_s* handle = zamo_create_with_clock(clock, threads);
  zamo_sub_stream_t streams[2] = {};
  streams[0].ssrc = kAudioSsrc;
  streams[0].is_audio = 1;
  streams[0].pt = 111;
  streams[0].spl_rt = 48000;
  streams[0].chn_cnt = 2;
  std::snprintf(streams[0].codec, sizeof(streams[0].codec), "opus");
  streams[1].ssrc = kVideoSsrc;
  streams[1].pt = 100;
  streams[1].red_pt = 96;
  streams[1].fec_pt = 98;
  std::snprintf(streams[1].codec, sizeof(streams[1].codec), "H264");
  zamo_update_sub_streams(handle, streams, 2, kZamoStreamOpAll);
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The run holds the FEC field tables, so each input's handle takes them without building them
  // anew (a fifth of an input's time).
  static const bool tables = (rtcore_qos::InitGf16Tables(), true);
  (void)tables;
  rtcore::SimulatedClock clock(1000000);
  rtcore_qos::SteppedCallThreads threads(&clock);
  zamo_handle_s* handle = CreateHandle(&clock, &threads);
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    const bool split = i + 1 < size && data[i] == 0xff && data[i + 1] == 0xff;
    if (i < size && !split) continue;
    if (i > start) {
      const uint8_t selector = data[start];
      std::vector<uint8_t> datagram(data + start + 1, data + i);
      const zamo_packet_info_t info{selector % 3u, static_cast<uint8_t>((selector >> 4) & 1), 0};
      if (selector & 0x80) {
        zamo_add_rtcp(handle, datagram.data(), datagram.size(), &info);
      } else {
        if (datagram.size() >= 12 && (selector & 0x40)) {
          const uint32_t ssrc = (selector & 0x20) ? kVideoSsrc : kAudioSsrc;
          for (int b = 0; b < 4; ++b) datagram[8 + b] = static_cast<uint8_t>(ssrc >> (24 - 8 * b));
        }
        zamo_add_rtp(handle, datagram.data(), datagram.size(), &info);
      }
      threads.RunPending();
    }
    start = i + 2;
  }
  zamo_destroy(handle);
  return 0;
}
