// Reference-counted media packets of the network kit. Video and audio packets carry encoded
// frames between the network engine and the QoS plugin over a shared byte buffer; an RtpPacket
// holds one received RTP datagram and its parsed header. Contents are written by the producer
// before posting and only read afterwards; the counts are atomic.
#ifndef NETSDK_COMMON_PACKET_H_
#define NETSDK_COMMON_PACKET_H_

#include <cstdint>

#include "common/rtcore/rtc_base/media_buffer.h"

namespace qivnet {

// Codec ids.
constexpr int32_t kCodecH264 = 3;
constexpr int32_t kCodecHevc = 4;
constexpr int32_t kCodecOpus = 1000;
constexpr int32_t kCodecG722 = 1001;
constexpr int32_t kCodecAac = 1006;
constexpr int32_t kCodecPcm = 1007;

// The counting operations do nothing here; packets are made as
// avbase::ReferCountedObject<VideoPacket> or <AudioPacket>, which count.
class Packet : public avbase::ReferCountInterface {
 public:
  void AddRef() override {}
  int Release() override { return 0; }

  bool IsVideo() const { return codec == kCodecH264 || codec == kCodecHevc; }
  bool IsAudio() const {
    return codec == kCodecAac || codec == kCodecG722 || codec == kCodecOpus || codec == kCodecPcm;
  }

  avbase::ReferCountedObject<avbase::Buffer>* buffer = nullptr;
  int32_t codec = 0;
  int64_t times[3] = {0, 0, 0};  // ms, in the order they happen
  int64_t timestamp = -1;
  int64_t timestamp2 = -1;

 protected:
  Packet() = default;
  // A new owned buffer of `size` bytes (none for a size not above 0).
  explicit Packet(int32_t size);
  // The same, with `length` bytes copied in.
  Packet(const uint8_t* data, int32_t length);
  // Shares `shared` (takes a reference of its own).
  explicit Packet(avbase::ReferCountedObject<avbase::Buffer>* shared);
  ~Packet() override;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
};

class VideoPacket : public Packet {
 public:
  explicit VideoPacket(int32_t size) : Packet(size) {}
  VideoPacket(const uint8_t* data, int32_t length) : Packet(data, length) {}
  explicit VideoPacket(avbase::ReferCountedObject<avbase::Buffer>* shared) : Packet(shared) {}

  int32_t frame_type = 0;  // 5 for a key frame
  int32_t width = 0;
  int32_t height = 0;
  uint8_t temporal_index = 0;
  uint16_t picture_id = 0;
  uint8_t flags[4] = {0, 0, 0, 0};
  uint8_t byte_value = 0;
  uint8_t flag5 = 0;
  uint16_t value16_a = 0;
  uint8_t value128[16] = {0};
  uint16_t value16_b = 0;
  uint8_t tail_byte = 0;
};

class AudioPacket : public Packet {
 public:
  AudioPacket() = default;
  explicit AudioPacket(int32_t size) : Packet(size) {}
  AudioPacket(const uint8_t* data, int32_t length) : Packet(data, length) {}
  explicit AudioPacket(avbase::ReferCountedObject<avbase::Buffer>* shared) : Packet(shared) {}

  int64_t value64 = 0;
  int32_t value_a = -1;
  int32_t value_b = 2;
  int32_t marked = 0;  // set to 1 by the decoded-audio path for a frame it marks
  uint8_t byte_value = 0;
  uint16_t decoder_value = 0;      // filled by the audio decoder on received audio
  uint32_t encoded_timestamp = 0;  // samples: rate x media ms / 1000
  float ranking_score = 0;
  uint8_t ranking_level = 0;
  uint16_t tail_value = 0;
};

// Extension kinds of a parsed header.
constexpr int32_t kRtpExtNone = 0;
constexpr int32_t kRtpExtOneByte = 1;  // profile 0xBEDE
constexpr int32_t kRtpExtOther = 2;
constexpr int32_t kRtpExtAbcd = 3;  // profile 0xABCD

struct RtpHeader {
  RtpHeader() { Clear(); }
  void Clear();

  uint8_t version;
  uint8_t marker;
  uint8_t payload_type;
  uint32_t sequence_number;
  uint32_t timestamp;
  uint32_t ssrc;
  uint8_t csrc_count;
  uint32_t csrcs[15];
  int32_t extension_length;  // bytes of the extension block including its 4-byte head
  int32_t header_length;     // 12 + 4 x CSRC count
  uint8_t extension;
  int32_t extension_kind;
  bool has_element12;
  int64_t element12;
  bool has_element10;
  uint8_t element10;
  bool has_element14;
  uint32_t element14;
  bool has_element5;
  uint16_t element5;
  uint16_t abcd_values[4];
};

class RtpPacket : public avbase::ReferCountInterface {
 public:
  // Copies the datagram and parses it; `payload_valid` tells the outcome.
  RtpPacket(const uint8_t* bytes, int32_t length);

  void AddRef() override {}
  int Release() override { return 0; }

  // Parses the own data: 0 when a header parsed and a payload follows it, -1 otherwise.
  virtual int ParseHeader();
  // Parses `size` bytes into `header`: 0, or -1 (logged) when they hold no valid header.
  static int ParseHeader(RtpHeader* header, const uint8_t* data, int32_t size);

  int32_t size;
  uint8_t* data;
  int64_t value_a = 0;
  int64_t value_b = 0;
  RtpHeader header;
  bool payload_valid = false;
  int32_t value_c = 0;
  uint8_t byte_value = 0;
  uint8_t bwe = 0;  // bandwidth-estimation flag

 protected:
  ~RtpPacket() override;
  RtpPacket(const RtpPacket&) = delete;
  RtpPacket& operator=(const RtpPacket&) = delete;
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_PACKET_H_
