// Received audio packets come from the network: a run of packets with arbitrary headers and
// payloads (PCM, comfort noise, telephone events, redundant audio), interleaved with output.
// Time is a test clock that moves 10 ms per output block, so a given input always takes the
// same path.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_jb.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_jb_test_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtcore_qos;
  rtcore::SimulatedClock clock(1000000);
  test::PcmTestDecoder decoder(16000, 1);
  AudioJb::Config config;
  std::unique_ptr<AudioJb> jb(AudioJb::Create(config, nullptr));
  jb->RegisterExternalDecoder(&decoder, 99, "pcm", 96);
  jb->RegisterPayloadType(13, SdpAudioFormat("CN", 16000, 1));
  jb->RegisterPayloadType(101, SdpAudioFormat("telephone-event", 16000, 1));
  jb->RegisterPayloadType(127, SdpAudioFormat("red", 16000, 1));
  jb->EnableNack(50);
  AudioFrame frame;
  // Each record: payload type selector, sequence number, timestamp, payload length, payload.
  while (size >= 8) {
    static const uint8_t kTypes[] = {96, 13, 101, 127};
    RTPHeader header;
    header.payloadType = kTypes[data[0] & 3];
    header.ssrc = (data[0] & 4) ? 1 : 2;
    header.sequenceNumber = static_cast<uint16_t>(data[1] | (data[2] << 8));
    header.timestamp = static_cast<uint32_t>(data[3] | (data[4] << 8) | (data[5] << 16));
    header.payload_type_frequency = 16000;
    const size_t length = data[6] * 4u;
    const int pulls = data[7] & 7;
    data += 8;
    size -= 8;
    const size_t n = length < size ? length : size;
    jb->InsertPacket(header, data, n, header.timestamp);
    data += n;
    size -= n;
    bool muted = false;
    for (int i = 0; i < pulls; ++i) {
      jb->GetAudio(&frame, &muted);
      clock.AdvanceTimeMilliseconds(10);
    }
  }
  return 0;
}
