// Encoded media handed from the encoder plugins to the pusher plugins along plugin links.
// A packet owns its payload (malloc'ed, freed when the last reference to the packet goes),
// is created once by its producer and not modified after it is sent, except for the
// timestamp, which the pusher that takes it rebases in place.
#ifndef COMMON_PUSHER_RECORDS_PACKET_H_
#define COMMON_PUSHER_RECORDS_PACKET_H_

#include <cstdint>
#include <memory>

#include "core/plugin_data.h"

namespace avcore {

// Packet kinds. Bit 1 marks audio; among video kinds bit 2 marks a key frame and bit 3 a
// parameter-set frame.
constexpr int32_t kPacketKindVideoFrame = 1;
constexpr int32_t kPacketKindDefault = 2;
constexpr int32_t kPacketKindVideoKeyFrame = 5;
constexpr int32_t kPacketKindAudio = 6;
constexpr int32_t kPacketKindVideoParamSets = 9;
constexpr int32_t kPacketKindAudioConfig = 10;

inline bool IsAudioPacketKind(int32_t kind) { return (kind & 2) != 0; }
inline bool IsKeyFramePacketKind(int32_t kind) { return !IsAudioPacketKind(kind) && (kind & 4); }
inline bool IsParamSetPacketKind(int32_t kind) { return !IsAudioPacketKind(kind) && (kind & 8); }

// Codecs of a video packet.
constexpr int32_t kPacketCodecH264 = 1;
constexpr int32_t kPacketCodecHevc = 2;

class Packet : public PluginData {
 public:
  // Allocates `size` bytes, uninitialised. A negative size counts as 0; when the allocation
  // fails, payload is null and size 0, so a producer must check payload before copying.
  Packet(int size, PluginDataType type);
  ~Packet() override;

  bool param_sets_updated = false;  // receivers must refresh their decoder configuration
  int64_t timestamp = 0;            // video: dts in µs; audio: pts; pushers rebase it to ms
  int64_t dts = 0;                  // µs
  int64_t cts = 0;                  // (pts - dts) / 1000, ms
  uint8_t* payload = nullptr;
  int32_t size = 0;
  int32_t kind = kPacketKindDefault;
  std::shared_ptr<uint8_t> payload_owner;
};

class VideoPacket : public Packet {
 public:
  explicit VideoPacket(int size) : Packet(size, kPluginDataEncodedVideo) {}

  int32_t width = 0;
  int32_t height = 0;
  int32_t codec = kPacketCodecH264;
  int64_t pts_ms = 0;           // picture pts / 1000: wall-clock ms for camera and host streams
  int64_t capture_time_ms = 0;  // wall-clock ms the picture was captured; stream input: its pts
  // Wall-clock ms its rendering ended; stream input: how long after its pts it arrived.
  int64_t render_end_ms = 0;
  int64_t encoder_input_time = 0;   // wall-clock ms when queued to the encoder
  int64_t encoder_output_time = 0;  // wall-clock ms when the encoded frame came out
  int64_t encode_duration = 0;      // ms reported by the encoder
};

class AudioPacket : public Packet {
 public:
  explicit AudioPacket(int size) : Packet(size, kPluginDataEncodedAudio) {}

  int32_t audio_value = 0;
  int32_t sample_rate = 0;
  int32_t frame_value = 0;
  int32_t codec_tag = 0;
};

// Latency of a video packet as the pusher sends it, all in milliseconds.
struct VideoPacketDelays {
  int64_t pre_encode = 0;
  int64_t encode = 0;
  int64_t send = 0;
  int64_t total = 0;
};
VideoPacketDelays ComputeVideoPacketDelays(const VideoPacket& packet, int64_t now_ms);

}  // namespace avcore

#endif  // COMMON_PUSHER_RECORDS_PACKET_H_
