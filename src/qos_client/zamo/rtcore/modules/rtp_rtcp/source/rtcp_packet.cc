/*
 * Writes and reads the framing common to all RTCP packets. On the way out a packet makes room,
 * writes its header and then its body, advancing an index shared with the packets before it; a
 * full buffer goes to the callback and is filled again from 0. On the way in the common header is
 * validated against the bytes available, and payload and padding are separated so that a walk over
 * a compound datagram can step past both.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {

// The callback may run several times: during Create for each buffer that fills up, then once here
// for the rest.
bool RtcpPacket::BuildExternalBuffer(uint8_t* buffer, size_t max_length,
                                     PacketReadyCallback* callback) const {
  size_t index = 0;
  if (!Create(buffer, &index, max_length, callback)) return false;
  return FlushBuffer(buffer, &index, callback);
}

bool RtcpPacket::FlushBuffer(uint8_t* packet, size_t* index, PacketReadyCallback* callback) {
  // Without a callback the bytes could not be delivered: the packet does not fit.
  if (*index == 0 || callback == nullptr) return false;
  // The buffer is written again from the start afterwards, so the callback must use or copy the
  // bytes before it returns.
  callback->OnPacketReady(packet, *index);
  *index = 0;
  return true;
}

bool RtcpPacket::MakeRoom(uint8_t* packet, size_t* index, size_t max_length,
                          PacketReadyCallback* callback) const {
  // At most one flush succeeds, because a second pass finds the index at 0 and fails. With index
  // 1000, block 300 and maximum 1200, one flush makes it fit. With maximum 200 it fails, though
  // the earlier bytes are already delivered.
  while (*index + BlockLength() > max_length) {
    if (!FlushBuffer(packet, index, callback)) return false;
  }
  return true;
}

void RtcpPacket::WriteHeader(uint8_t count_or_format, uint8_t packet_type, size_t length_in_words,
                             uint8_t* buffer, size_t* index) {
  WriteHeader(count_or_format, packet_type, length_in_words, false, buffer, index);
}

void RtcpPacket::WriteHeader(uint8_t count_or_format, uint8_t packet_type, size_t length_in_words,
                             bool padding, uint8_t* buffer, size_t* index) {
  // The field has five bits; a larger value would spill into the padding and version bits.
  RTC_DCHECK_LT(count_or_format, 32);
  buffer[*index] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | count_or_format);
  buffer[*index + 1] = packet_type;
  WriteBe16(buffer + *index + 2, static_cast<uint16_t>(length_in_words));
  *index += kHeaderLength;
}

// Fields are filled in as checks pass, so the accessors are meaningful only after a true result.
bool CommonHeader::Parse(const uint8_t* buffer, size_t size) {
  if (size < kHeaderSizeBytes) {
    ZAMO_LOG(kLogWarning) << "Too little data (" << size << " byte" << (size == 1 ? "" : "s")
                          << ") remaining in buffer to parse RTCP header (4 bytes).";
    return false;
  }
  const int version = buffer[0] >> 6;
  if (version != 2) {
    ZAMO_LOG(kLogWarning) << "Invalid RTCP header: Version must be " << 2 << " but was " << version;
    return false;
  }
  count_or_format_ = buffer[0] & 0x1f;
  packet_type_ = buffer[1];
  // The length field counts 32-bit words after the header: 3 means 12 bytes.
  payload_size_ = ReadBe16(buffer + 2) * 4u;
  payload_ = buffer + kHeaderSizeBytes;
  padding_size_ = 0;
  // Must come before the padding count is read from the end of the payload. Extra bytes are fine,
  // since they belong to the next packet.
  if (size < kHeaderSizeBytes + payload_size_) {
    ZAMO_LOG(kLogWarning) << "Buffer too small (" << size
                          << " bytes) to fit an RtcpPacket with a header and " << payload_size_
                          << " bytes.";
    return false;
  }
  if ((buffer[0] & 0x20) == 0) return true;
  if (payload_size_ == 0) {
    ZAMO_LOG(kLogWarning) << "Invalid RTCP header: Padding bit set but 0 payload size specified.";
    return false;
  }
  // The last byte counts the padding including itself, which is why 0 is invalid.
  padding_size_ = payload_[payload_size_ - 1];
  if (padding_size_ == 0) {
    ZAMO_LOG(kLogWarning) << "Invalid RTCP header: Padding bit set but 0 padding size specified.";
    return false;
  }
  // Without this check the subtraction below would wrap around.
  if (padding_size_ > payload_size_) {
    ZAMO_LOG(kLogWarning) << "Invalid RTCP header: Too many padding bytes (" << int{padding_size_}
                          << ") for a packet payload size of " << payload_size_ << " bytes.";
    return false;
  }
  // For 12 payload bytes ending in 4, this leaves 8 of payload and 4 of padding, and NextPacket
  // still advances by all 12.
  payload_size_ -= padding_size_;
  return true;
}

// Reads 8 bytes unchecked, so the caller must have verified the payload size.
void FeedbackPacket::ParseCommonFeedback(const uint8_t* payload) {
  sender_ssrc_ = ReadBe32(payload);
  media_ssrc_ = ReadBe32(payload + 4);
}

void FeedbackPacket::CreateCommonFeedback(uint8_t* payload) const {
  WriteBe32(payload, sender_ssrc_);
  WriteBe32(payload + 4, media_ssrc_);
}

void CompoundPacket::Append(RtcpPacket* packet) {
  RTC_CHECK(packet);
  // Only the pointer is kept: the packet must outlive this object, and later changes to it show up
  // in the output.
  appended_packets_.push_back(packet);
}

size_t CompoundPacket::BlockLength() const {
  size_t length = 0;
  for (const RtcpPacket* packet : appended_packets_) length += packet->BlockLength();
  return length;
}

bool CompoundPacket::Create(uint8_t* packet, size_t* index, size_t max_length,
                            PacketReadyCallback* callback) const {
  for (const RtcpPacket* appended : appended_packets_) {
    // Each packet makes its own room, so the compound may be spread over several buffers. After a
    // failure, earlier packets may already be delivered or still be in the buffer.
    if (!appended->Create(packet, index, max_length, callback)) return false;
  }
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
