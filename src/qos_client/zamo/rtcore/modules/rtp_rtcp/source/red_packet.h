// A repair packet wrapped in RED as the FEC generators return it: the media RTP header with
// the RED payload type, one RED block header byte, then the repair packet.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RED_PACKET_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RED_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace rtcore_qos {

class RedPacket {
 public:
  explicit RedPacket(size_t length) : data_(new uint8_t[length]()), length_(length) {}

  // Copies `header_length` bytes of an RTP header with its payload type set to `payload_type`
  // (marker kept).
  void CreateHeader(const uint8_t* rtp_header, size_t header_length, int red_payload_type,
                    int payload_type) {
    memcpy(data_.get(), rtp_header, header_length);
    data_[1] = static_cast<uint8_t>((data_[1] & 0x80) | (red_payload_type & 0x7F));
    data_[header_length] = static_cast<uint8_t>(payload_type & 0x7F);
    header_length_ = header_length + 1;
  }
  void SetSeqNum(uint16_t seq) {
    data_[2] = static_cast<uint8_t>(seq >> 8);
    data_[3] = static_cast<uint8_t>(seq);
  }
  void ClearMarkerBit() { data_[1] &= 0x7F; }
  // Appends the payload after the header; `length` must fill the packet.
  void AssignPayload(const uint8_t* payload, size_t length) {
    memcpy(data_.get() + header_length_, payload, length);
  }
  uint8_t* data() const { return data_.get(); }
  size_t length() const { return length_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t length_;
  size_t header_length_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RED_PACKET_H_
