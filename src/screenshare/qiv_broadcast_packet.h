// The screen-share packet: a packed 64-byte header in native (little-endian) byte order and a
// payload. Its wire form is the header followed by `dataLenght` payload bytes, with no other
// framing. The class operations turn the platform's sample buffers into packets: raw video
// (NV12 or BGRA), 16-bit PCM audio and H.264 in Annex B form.
#ifndef SCREENSHARE_QIV_BROADCAST_PACKET_H_
#define SCREENSHARE_QIV_BROADCAST_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {
class SampleBuffer;
}

#pragma pack(push, 1)
struct qiv_broadcast_packet_t {
  uint64_t magic;
  uint32_t version;
  uint16_t dataType;  // 1 video, 2 application audio, 3 microphone audio
  uint16_t format;    // video: 0 BGRA, 3 NV12, 11 H.264 Annex B
  uint32_t width;
  uint32_t height;
  uint32_t strideY;
  uint32_t strideU;
  uint32_t strideV;
  uint32_t dataLenght;  // payload bytes (the field is spelt this way)
  uint32_t rotation;    // degrees
  uint16_t channels;
  uint16_t sampleRate;  // Hz, truncated to 16 bits
  uint16_t sampleSize;  // 16-bit samples in the payload, all channels together
  uint64_t pts;         // ms
  uint16_t videoEncoding;
  uint32_t videoEncodeCostMs;
};
#pragma pack(pop)
static_assert(sizeof(qiv_broadcast_packet_t) == 64, "the packet header is 64 bytes");

constexpr size_t kQivPacketHeaderSize = 64;
constexpr uint64_t kQivPacketMagic = 255;
constexpr uint32_t kQivPacketVersion = 1;
constexpr uint16_t kQivDataTypeVideo = 1;
constexpr uint16_t kQivDataTypeAppAudio = 2;
constexpr uint16_t kQivDataTypeMicAudio = 3;
constexpr uint16_t kQivFormatBGRA = 0;
constexpr uint16_t kQivFormatNV12 = 3;
constexpr uint16_t kQivFormatH264 = 11;

class QivBroadcastPacket {
 public:
  QivBroadcastPacket() : header{} {}

  // The wire form: 64 + dataLenght bytes (the payload copied only when present and announced).
  static std::vector<uint8_t> packetToNSData(const QivBroadcastPacket& packet);
  // The header from the first 64 bytes (a shorter input gives null); the payload is a copy of
  // the announced bytes that follow, as far as they are there.
  static std::unique_ptr<QivBroadcastPacket> packetWithNSData(const uint8_t* bytes, size_t length);
  // A complete wire form at `raw`: header and the announced payload behind it.
  static std::unique_ptr<QivBroadcastPacket> packetWithRawData(const uint8_t* raw);

  // Raw video of an image sample; null (after a log line) for an unsupported format or an
  // empty image.
  static std::unique_ptr<QivBroadcastPacket> packetWithSampleBuffer(
      const platform::SampleBuffer& sample);
  // 16-bit PCM of an audio sample, `type` 2 or 3; pts is the wall clock in ms.
  static std::unique_ptr<QivBroadcastPacket> audioPacketWithSampleBuffer(
      const platform::SampleBuffer& sample, uint16_t type);
  // Type 1: raw video; any other type: audio.
  static std::unique_ptr<QivBroadcastPacket> packetWithSampleBuffer(
      const platform::SampleBuffer& sample, uint16_t type);
  // An encoded picture in Annex B form (parameter sets first on a key frame).
  static std::unique_ptr<QivBroadcastPacket> h264PacketWithSampleBuffer(
      const platform::SampleBuffer& sample);
  // One sample of raw PCM as a signed 16-bit value: floats scaled by 32767 and clamped,
  // integers byte-swapped when big-endian.
  static int16_t getSampleWithRawData(const uint8_t* raw, size_t index, bool isFloat,
                                      bool isBigEndian);
  // Degrees for an image-orientation number (3: 180, 6: 270, 8: 90, else 0).
  static uint32_t RotationOfOrientation(int32_t orientation);

  bool isMatchedVersion() const;
  size_t packetSize() const { return data.size() + kQivPacketHeaderSize; }

  qiv_broadcast_packet_t header;
  std::vector<uint8_t> data;
};

// A header with magic and version set and everything else 0.
qiv_broadcast_packet_t QivEmptyPacketHeader();

// True when Annex B data holds an IDR slice (NAL unit type 5): a picture that decodes without
// the ones before it.
bool QivAnnexBHasIdr(const std::vector<uint8_t>& annexb);

// The NAL units of an encoded sample in Annex B form: on a key frame each parameter set
// behind a start code, then every length-prefixed unit of the data. False when the format
// description or the data cannot be read; a length running past the end ends the walk.
bool QivH264SampleToAnnexB(const platform::SampleBuffer& sample, bool is_keyframe,
                           std::vector<uint8_t>* annexb);

#endif  // SCREENSHARE_QIV_BROADCAST_PACKET_H_
