// Hands arbitrary datagrams, split at 0xFF 0xFF, to a call holding one audio and one video
// receive stream. The first byte of each datagram picks RTP or RTCP, the media type and the
// estimation-only flags; RTP datagrams get the SSRC of one of the streams half of the time so
// that the routed paths see the bytes too. Each input gets its own call on a test clock that
// stands still, with the pacer off its own thread and a worker queue and process threads that
// run only when stepped, after each datagram: no state carries over from earlier inputs and
// nothing depends on thread timing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/call/audio_receive_stream.h"
#include "qos_client/zamo/rtcore/call/call_object/call.h"
#include "qos_client/zamo/rtcore/call/call_object/call_threads.h"
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/video/video_receive_stream.h"

namespace {

using namespace rtcore_qos;  // NOLINT

constexpr uint32_t kAudioSsrc = 0x1234;
constexpr uint32_t kVideoSsrc = 0x5678;

constexpr int kPacerOffThread = 2;

struct Fixture {
  Fixture() {
    Call::Config config;
    config.engine_config = &engine_config;
    config.clock = &clock;
    config.pacer_mode = kPacerOffThread;
    config.threads = &threads;
    controller = std::make_shared<RtpTransportControllerSend>(
        &clock, nullptr, config.start_bitrate_bps, config.min_bitrate_bps, config.max_bitrate_bps,
        &engine_config, config.protocol_version);
    call.reset(Call::Create(config, controller, nullptr));
    AudioReceiveStreamConfig audio;
    audio.remote_ssrc = kAudioSsrc;
    audio.engine_config = &engine_config;
    audio.decoder_map = {{111, SdpAudioFormat("opus", 48000, 2)}};
    audio.extensions = {{kUriTransportSequenceNumber, 3}};
    audio_stream = call->CreateAudioReceiveStream(audio);
    VideoReceiveStreamConfig video;
    video.remote_ssrc = kVideoSsrc;
    video.decoders = {{100, "H264", {}}};
    video.extensions = {{kUriTransportSequenceNumber, 3}};
    video_stream = call->CreateVideoReceiveStream(std::move(video));
  }
  // The call leaves its receive streams to whoever created them.
  ~Fixture() {
    if (video_stream) call->DestroyVideoReceiveStream(video_stream);
    if (audio_stream) call->DestroyAudioReceiveStream(audio_stream);
  }
  rtcore::SimulatedClock clock{1000000};
  SteppedCallThreads threads{&clock};
  EngineConfig engine_config;
  std::shared_ptr<RtpTransportControllerSend> controller;
  std::unique_ptr<Call> call;
  AudioReceiveStream* audio_stream = nullptr;
  VideoReceiveStream* video_stream = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The run holds the FEC field tables, so each input's call takes them without building them
  // anew (a fifth of an input's time).
  static const bool tables = (InitGf16Tables(), true);
  (void)tables;
  Fixture fixture;
  Call* call = fixture.call.get();
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    const bool split = i + 1 < size && data[i] == 0xff && data[i + 1] == 0xff;
    if (i < size && !split) continue;
    if (i > start) {
      const uint8_t selector = data[start];
      std::vector<uint8_t> datagram(data + start + 1, data + i);
      const int media_type = selector % 3;
      if (selector & 0x80) {
        call->DeliverRtcp(media_type, datagram.data(), datagram.size());
      } else {
        if (datagram.size() >= 12 && (selector & 0x40)) {
          const uint32_t ssrc = (selector & 0x20) ? kVideoSsrc : kAudioSsrc;
          for (int b = 0; b < 4; ++b) datagram[8 + b] = static_cast<uint8_t>(ssrc >> (24 - 8 * b));
        }
        call->DeliverRtp(media_type, datagram.data(), datagram.size(), -1, selector & 0x10,
                         selector & 0x08);
      }
      fixture.threads.RunPending();
    }
    start = i + 2;
  }
  return 0;
}
