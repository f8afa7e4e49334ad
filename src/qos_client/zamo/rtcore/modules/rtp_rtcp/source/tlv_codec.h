// The small type-length-value codec of the SNFS packet: a 4-byte message header (version,
// message type, message id) followed by items of tag (u8), length (u16) and value.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TLV_CODEC_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TLV_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/rtcore/rtc_base/buffer.h"

namespace fenk_a {

class TLVHeader {
 public:
  static constexpr size_t kHeaderSize = 4;
  static constexpr uint8_t kVersion = 2;

  virtual ~TLVHeader() = default;

  uint8_t version() const { return version_; }
  uint8_t nibble() const { return nibble_; }
  uint8_t msg_type() const { return msg_type_; }
  uint16_t msg_id() const { return msg_id_; }
  void set_msg_type(uint8_t type) { msg_type_ = type & 0x0f; }
  void set_msg_id(uint16_t id) { msg_id_ = id; }

 protected:
  uint8_t version_ = kVersion;
  uint8_t nibble_ = 0;
  uint8_t msg_type_ = 0;
  uint16_t msg_id_ = 0;
};

// Reads over the caller's bytes, which must outlive the reader.
class TLVReader : public TLVHeader {
 public:
  TLVReader(const uint8_t* data, size_t size);

  // The first byte of the value of the index-th item with `tag`: 0 when found, 1 otherwise
  // (`value` unchanged). A value outside the area counts as not found.
  int GetU8(uint8_t tag, uint8_t* value, int index = 0) const;

 private:
  const uint8_t* items_;
  size_t items_size_;
};

class TLVWriter : public TLVHeader {
 public:
  TLVWriter();

  void PutHeader();
  void PutU8(uint8_t tag, uint8_t value);
  void PutU32(uint8_t tag, uint32_t value);
  // Nothing at all for length 0.
  void PutBytes(uint8_t tag, const uint8_t* data, size_t length);
  void PutString(uint8_t tag, const std::string& text);

  const uint8_t* data() const { return buffer_.data(); }
  size_t size() const { return buffer_.size(); }

 private:
  void PutItemHeader(uint8_t tag, uint16_t length);

  rtc::Buffer buffer_;
};

}  // namespace fenk_a

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TLV_CODEC_H_
