// Hands arbitrary payloads to an audio and a video RTP receiver: the first byte picks the
// payload type, the second the padding length, the rest is the payload. Covers telephone
// events, RED stripping and every depacketizer the video receiver creates.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/codec_inst.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver.h"

namespace {

// Reads each delivered byte so that a sanitizer notices a pointer and length that leave the input.
// The volatile sum keeps the compiler from removing the loop, and an empty delivery with a null
// pointer reads nothing.
class NullSink : public rtcore_qos::RtpData {
 public:
  int32_t OnReceivedPayloadData(const uint8_t* payload, size_t length,
                                const rtcore_qos::RtCoreRTPHeader*) override {
    volatile uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = sum + payload[i];
    return 0;
  }
};

// snprintf cuts a long name and still terminates it.
void Register(rtcore_qos::RtpReceiver* receiver, int payload_type, const char* name, int freq) {
  rtcore_qos::CodecInst codec;
  codec.pltype = payload_type;
  snprintf(codec.plname, sizeof(codec.plname), "%s", name);
  codec.plfreq = freq;
  codec.channels = 1;
  receiver->RegisterReceivePayload(codec);
}

void RegisterVideo(rtcore_qos::RtpReceiver* receiver, int payload_type, const char* name,
                   rtcore_qos::VideoCodecType type) {
  rtcore_qos::VideoCodec codec;
  codec.plType = static_cast<uint8_t>(payload_type);
  snprintf(codec.plName, sizeof(codec.plName), "%s", name);
  codec.codecType = type;
  receiver->RegisterReceivePayload(codec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The payload type and padding length need one byte each; a payload of length 0 is allowed.
  if (size < 2) return 0;
  rtcore::SimulatedClock clock;  // one per input: the same input always sees the same time
  NullSink sink;
  // Each receiver has its own registry, as both register a type for "red". The sink and registries
  // are declared before the receivers, which keep raw pointers to them, and so are destroyed after
  // them.
  rtcore_qos::RTPPayloadRegistry audio_registry;
  rtcore_qos::RTPPayloadRegistry video_registry;
  std::unique_ptr<rtcore_qos::RtpReceiver> audio(
      rtcore_qos::RtpReceiver::CreateAudioReceiver(&clock, &sink, nullptr, &audio_registry));
  std::unique_ptr<rtcore_qos::RtpReceiver> video(
      rtcore_qos::RtpReceiver::CreateVideoReceiver(&clock, &sink, nullptr, &video_registry));
  Register(audio.get(), 0, "PCMU", 8000);
  Register(audio.get(), 101, "telephone-event", 8000);
  Register(audio.get(), 13, "CN", 8000);
  Register(audio.get(), 127, "red", 8000);
  RegisterVideo(video.get(), 96, "H264", rtcore_qos::kVideoCodecH264);
  RegisterVideo(video.get(), 98, "HEVC", rtcore_qos::kVideoCodecHEVC);
  RegisterVideo(video.get(), 100, "Generic", rtcore_qos::kVideoCodecGeneric);
  RegisterVideo(video.get(), 116, "red", rtcore_qos::kVideoCodecRED);

  rtcore_qos::RTPHeader header;
  // Payload types have 7 bits, so 0x65 and 0xE5 both select 101, the telephone events.
  header.payloadType = data[0] & 0x7F;
  // May be up to 255 and so exceed the payload, which exercises the limit on the data length.
  header.paddingLength = data[1];
  header.ssrc = 1;
  const uint8_t* payload = data + 2;
  const size_t length = size - 2;
  // Both receivers get the same bytes; a type that only one of them registered takes the other
  // through its refusal path.
  audio->IncomingRtpPacket(header, payload, length, rtcore_qos::PayloadUnion(), true);
  video->IncomingRtpPacket(header, payload, length, rtcore_qos::PayloadUnion(), true);
  return 0;
}
