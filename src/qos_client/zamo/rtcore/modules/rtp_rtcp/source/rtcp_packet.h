// The RTCP packet framework: the abstract packet with its writing contract, the common header
// reader and writer, the two feedback bases and the compound packet.
//
// Writing contract: Create writes at the caller's index into the caller's buffer; when the
// packet does not fit it first hands what the buffer holds to the callback (which then reuses
// the buffer from 0), and fails only when the packet cannot fit into an empty buffer.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_PACKET_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtcore_qos {
namespace rtcp {

class RtcpPacket {
 public:
  class PacketReadyCallback {
   public:
    // `data` is the start of the caller's buffer, `length` the bytes filled.
    virtual void OnPacketReady(uint8_t* data, size_t length) = 0;
    virtual ~PacketReadyCallback() = default;
  };

  static constexpr size_t kHeaderLength = 4;

  virtual ~RtcpPacket() = default;
  // Exact bytes Create writes, header included.
  virtual size_t BlockLength() const = 0;
  virtual bool Create(uint8_t* packet, size_t* index, size_t max_length,
                      PacketReadyCallback* callback) const = 0;

  // Writes from position 0 and delivers; false when nothing was written or it cannot fit.
  bool BuildExternalBuffer(uint8_t* buffer, size_t max_length, PacketReadyCallback* callback) const;

 protected:
  static bool FlushBuffer(uint8_t* packet, size_t* index, PacketReadyCallback* callback);
  // Flushes until BlockLength fits after the index; false when it never will.
  bool MakeRoom(uint8_t* packet, size_t* index, size_t max_length,
                PacketReadyCallback* callback) const;
  size_t LengthField() const { return (BlockLength() - kHeaderLength) / 4; }
  static void WriteHeader(uint8_t count_or_format, uint8_t packet_type, size_t length_in_words,
                          uint8_t* buffer, size_t* index);
  static void WriteHeader(uint8_t count_or_format, uint8_t packet_type, size_t length_in_words,
                          bool padding, uint8_t* buffer, size_t* index);
};

// One packet inside a received datagram; the payload points into the caller's buffer.
class CommonHeader {
 public:
  static constexpr size_t kHeaderSizeBytes = 4;

  // False (with a warning) for a truncated or malformed header.
  bool Parse(const uint8_t* buffer, size_t size);

  uint8_t type() const { return packet_type_; }
  uint8_t fmt() const { return count_or_format_; }
  uint8_t count() const { return count_or_format_; }
  size_t payload_size_bytes() const { return payload_size_; }
  const uint8_t* payload() const { return payload_; }
  size_t packet_size() const { return kHeaderSizeBytes + payload_size_ + padding_size_; }
  // The next packet of a compound datagram.
  const uint8_t* NextPacket() const { return payload_ + payload_size_ + padding_size_; }

 private:
  uint8_t packet_type_ = 0;
  uint8_t count_or_format_ = 0;
  uint8_t padding_size_ = 0;
  uint32_t payload_size_ = 0;
  const uint8_t* payload_ = nullptr;
};

// The sender and media SSRC block (8 bytes) that follows the header of every feedback packet.
class FeedbackPacket : public RtcpPacket {
 public:
  static constexpr size_t kCommonFeedbackLength = 8;

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  void SetMediaSsrc(uint32_t ssrc) { media_ssrc_ = ssrc; }
  uint32_t sender_ssrc() const { return sender_ssrc_; }
  uint32_t media_ssrc() const { return media_ssrc_; }

 protected:
  void ParseCommonFeedback(const uint8_t* payload);
  // Writes the 8 bytes; the caller advances its index.
  void CreateCommonFeedback(uint8_t* payload) const;

 private:
  uint32_t sender_ssrc_ = 0;
  uint32_t media_ssrc_ = 0;
};

// Transport-layer feedback (packet type 205).
class Rtpfb : public FeedbackPacket {
 public:
  static constexpr uint8_t kPacketType = 205;
};

// Payload-specific feedback (packet type 206).
class Psfb : public FeedbackPacket {
 public:
  static constexpr uint8_t kPacketType = 206;
};

// Packets written back to back; does not own them.
class CompoundPacket : public RtcpPacket {
 public:
  // Fatal for null.
  void Append(RtcpPacket* packet);
  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  std::vector<RtcpPacket*> appended_packets_;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_PACKET_H_
