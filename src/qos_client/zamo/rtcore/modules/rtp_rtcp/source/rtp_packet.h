// One RTP packet in wire form with its parsed header fields and an index of its one-byte
// header extensions. Built in order on the send side (header and CSRCs, extensions, payload,
// padding) or parsed from a datagram. Copies share the buffer; every write makes it private
// first. One thread at a time per packet.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/shared_byte_buffer.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"

namespace rtcore_qos {

class RtpHeaderExtensionMap;

// A view of bytes inside a packet; empty when data is null.
template <typename T>
struct ByteView {
  T* data = nullptr;
  size_t size = 0;
  bool empty() const { return data == nullptr; }
};

namespace rtp {

class Packet {
 public:
  static constexpr size_t kDefaultCapacity = 1500;
  static constexpr size_t kFixedHeaderSize = 12;
  static constexpr int kMaxExtensionId = 15;

  Packet(const RtpHeaderExtensionMap* extensions, size_t capacity, int fec_mode);
  Packet(const RtpHeaderExtensionMap* extensions, int fec_mode);
  Packet(const Packet& other);
  Packet& operator=(const Packet& other);
  virtual ~Packet();

  // Takes the slot types of ids 1..15 from the map; recorded offsets stay.
  void IdentifyExtensions(const RtpHeaderExtensionMap& extensions);
  // Header fields 0, no CSRC, extension, payload or padding; slot types stay.
  void Clear();

  // False for a datagram that is not a valid RTP packet; the packet is then cleared.
  // `header_only`: padding is ignored and the payload may be cut away.
  bool Parse(const uint8_t* data, size_t size, bool header_only = false);

  bool Marker() const { return marker_; }
  uint8_t PayloadType() const { return payload_type_; }
  uint16_t SequenceNumber() const { return sequence_number_; }
  uint32_t Timestamp() const { return timestamp_; }
  uint32_t Ssrc() const { return ssrc_; }
  std::vector<uint32_t> Csrcs() const;
  int fec_mode() const { return fec_mode_; }

  size_t headers_size() const { return payload_offset_; }
  size_t payload_size() const { return payload_size_; }
  size_t padding_size() const { return padding_size_; }
  size_t size() const { return payload_offset_ + payload_size_ + padding_size_; }
  size_t capacity() const { return capacity_; }
  const uint8_t* data() const { return buffer_.data(); }
  ByteView<const uint8_t> payload() const;
  const rtc::SharedByteBuffer& buffer() const { return buffer_; }

  // Raw value of the first slot of `type`; empty when absent.
  ByteView<const uint8_t> FindExtension(RTPExtensionType type) const;
  bool HasExtension(RTPExtensionType type) const { return !FindExtension(type).empty(); }

  template <typename Extension, typename... Values>
  bool GetExtension(Values... values) const {
    ByteView<const uint8_t> raw = FindExtension(Extension::kId);
    if (raw.empty()) return false;
    if constexpr (std::is_same_v<Extension, PictureIdForFecH264>) {
      return Extension::Parse(raw.data, raw.size, values..., fec_mode_);
    } else {
      return Extension::Parse(raw.data, raw.size, values...);
    }
  }

  template <typename Extension, typename... Values>
  bool SetExtension(const Values&... values) {
    size_t size;
    if constexpr (std::is_same_v<Extension, PictureIdForFecH264>) {
      size = Extension::ValueSize(values..., fec_mode_);
    } else {
      size = Extension::ValueSize(values...);
    }
    ByteView<uint8_t> raw = ReserveExtensionByType(Extension::kId, size);
    if (raw.empty()) return false;
    if constexpr (std::is_same_v<Extension, PictureIdForFecH264>) {
      return Extension::Write(raw.data, values..., fec_mode_);
    } else {
      return Extension::Write(raw.data, values...);
    }
  }

  void SetMarker(bool marker);
  void SetPayloadType(uint8_t payload_type);
  void SetSequenceNumber(uint16_t sequence_number);
  void SetTimestamp(uint32_t timestamp);
  void SetSsrc(uint32_t ssrc);
  // Only before any extension, payload or padding; at most 15 entries.
  void SetCsrcs(const std::vector<uint32_t>& csrcs);
  // Header fields, slots and extension block of `other`; no payload or padding.
  void CopyHeader(const Packet& other);

  // Writable value of `length` (1..16) bytes under `id` (1..14); empty when refused.
  ByteView<uint8_t> ReserveExtension(int id, size_t length);
  ByteView<uint8_t> ReserveExtensionByType(RTPExtensionType type, size_t length);

  // Writable payload of `size` bytes, null when it does not fit.
  uint8_t* SetPayloadSize(size_t size);
  // As SetPayloadSize, but a shared buffer is cloned with the header only.
  uint8_t* AllocatePayload(size_t size);
  // Appends `size` padding bytes drawn from the xorshift64* `generator_state`; the last one
  // holds the count. 0 removes the padding. False when it does not fit.
  bool SetPadding(size_t size, uint64_t* generator_state);

 private:
  struct ExtensionSlot {
    int type = kRtpExtensionNone;
    uint16_t offset = 0;  // 0: absent
    uint8_t length = 0;
  };

  bool ParseBuffer(const uint8_t* data, size_t size, bool header_only);
  uint8_t* WriteAt(size_t offset) { return buffer_.MutableData() + offset; }

  bool marker_ = false;
  uint8_t payload_type_ = 0;
  uint8_t padding_size_ = 0;
  uint16_t sequence_number_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_ = 0;
  size_t payload_offset_ = kFixedHeaderSize;
  size_t payload_size_ = 0;
  ExtensionSlot extension_entries_[kMaxExtensionId];
  uint16_t extensions_size_ = 0;
  size_t capacity_;
  rtc::SharedByteBuffer buffer_;
  int fec_mode_;
};

}  // namespace rtp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_H_
