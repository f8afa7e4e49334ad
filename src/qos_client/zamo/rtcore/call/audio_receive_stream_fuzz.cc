// Hands arbitrary datagrams, split at 0xFF 0xFF, to one audio receive stream: each datagram goes
// through the demuxer as RTP when it parses as a packet of the stream's SSRC (forced, so that
// the RED, RTX and jitter-buffer paths see the bytes), and to the RTCP handler otherwise. A
// pull after every datagram drives the jitter buffer's decisions. Time is a test clock that
// moves 10 ms per datagram, so a given input always takes the same path.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/call/audio_receive_stream.h"
#include "qos_client/zamo/rtcore/call/rtp_stream_receiver_controller.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"

namespace {
constexpr uint32_t kSsrc = 0x1234;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtcore_qos;
  rtcore::SimulatedClock clock(1000000);
  EngineConfig engine_config;
  RtpStreamReceiverController demuxer;
  AudioReceiveStreamConfig config;
  config.remote_ssrc = kSsrc;
  config.engine_config = &engine_config;
  config.clock = &clock;
  config.nack_history_ms = 1000;
  config.decoder_map = {{111, SdpAudioFormat("opus", 48000, 2)},
                        {13, SdpAudioFormat("CN", 8000, 1)},
                        {100, SdpAudioFormat("red", 8000, 1)}};
  AudioReceiveStream stream(&demuxer, nullptr, config);
  AudioFrame frame;
  bool muted = false;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    const bool split = i + 1 < size && data[i] == 0xff && data[i + 1] == 0xff;
    if (i < size && !split) continue;
    std::vector<uint8_t> datagram(data + start, data + i);
    if (datagram.size() >= 12) {
      datagram[8] = 0;
      datagram[9] = 0;
      datagram[10] = kSsrc >> 8;
      datagram[11] = kSsrc & 0xff;
    }
    RtpPacketReceived packet(4);
    if (packet.Parse(datagram.data(), datagram.size())) {
      demuxer.OnRtpPacket(packet);
    } else {
      stream.DeliverRtcp(data + start, i - start);
    }
    stream.Process();
    stream.GetAudioFrame(&frame, &muted);
    clock.AdvanceTimeMilliseconds(10);
    start = i + 2;
    ++i;
  }
  stream.GetStats();
  return 0;
}
