// Writes one signaling TLV message: a 4-byte header (message writers only) followed by items
// of tag (1 byte), big-endian length (2 bytes) and value. A nested writer holds a bare item
// list, added to its parent with PutBytes(tag, data(), size()). The buffer starts at 1200
// bytes and grows as far as the items need. Not thread-safe; one owner.
#ifndef NETSDK_SIGNALING_NUBO_TLV_WRITER_H_
#define NETSDK_SIGNALING_NUBO_TLV_WRITER_H_

#include <cstddef>
#include <cstdint>

#include "common/rtcore/rtc_base/buffer.h"
#include "netsdk/signaling/nubo/tlv_header.h"

namespace qivnet {
namespace nubo {

class TLVWriter : public TLVHeader {
 public:
  static constexpr size_t kInitialCapacity = 1200;
  static constexpr size_t kMaxValueLength = 0xFFFF;

  // A nested item list: no header is ever written.
  TLVWriter();
  // A whole message: writes version, kind & 0x0F and the message id at once.
  TLVWriter(uint8_t kind, uint16_t message_id, uint8_t version);
  virtual ~TLVWriter() = default;

  void PutU8(uint8_t tag, uint8_t value);
  void PutU16(uint8_t tag, uint16_t value);
  void PutU32(uint8_t tag, uint32_t value);
  // Nothing is written for length 0 or for a value longer than kMaxValueLength, which the
  // 16-bit length field cannot describe.
  void PutBytes(uint8_t tag, const uint8_t* data, size_t length);
  void PutBuffer(uint8_t tag, const rtc::BufferT<uint8_t>& buffer);

  // Everything written so far.
  const uint8_t* data() const { return buffer_.data(); }
  size_t size() const { return buffer_.size(); }
  const rtc::BufferT<uint8_t>& buffer() const { return buffer_; }

 private:
  void PutFixed(uint8_t tag, uint32_t value, size_t width);

  rtc::BufferT<uint8_t> buffer_;
};

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_TLV_WRITER_H_
