/*
 * Reads and writes messages made of a 4-byte header and tagged items, with multi-byte fields in
 * big-endian order. The reader unpacks the header once and then walks the items afresh for each
 * lookup, keeping no position between calls. The writer appends to one growing buffer and adds the
 * header only when PutHeader is called, so that call must come before the first item.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tlv_codec.h"

#include <algorithm>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace fenk_a {
namespace {
constexpr size_t kItemHeaderSize = 3;
constexpr size_t kInitialCapacity = 128;
}  // namespace

TLVReader::TLVReader(const uint8_t* data, size_t size) : items_(data), items_size_(size) {
  // Shorter input keeps the default header fields, and no lookup can succeed on it, as an item
  // with a value byte needs 4 bytes.
  if (size >= kHeaderSize) {
    version_ = data[0];
    nibble_ = data[1] >> 4;
    msg_type_ = data[1] & 0x0f;
    msg_id_ = rtcore_qos::ReadBe16(data + 2);
    items_ = data + kHeaderSize;
    items_size_ = size - kHeaderSize;
  }
}

int TLVReader::GetU8(uint8_t tag, uint8_t* value, int index) const {
  int seen = 0;
  size_t offset = 0;
  while (items_size_ - offset >= kItemHeaderSize) {
    const uint8_t item_tag = items_[offset];
    const size_t length = rtcore_qos::ReadBe16(items_ + offset + 1);
    if (item_tag == tag && seen++ == index) {
      // The value byte must lie inside the area.
      if (offset + kItemHeaderSize >= items_size_) return 1;
      *value = items_[offset + kItemHeaderSize];
      return 0;
    }
    offset += kItemHeaderSize + length;
    // Keeps offset below items_size_, so the unsigned subtraction in the loop condition cannot
    // wrap when a length points past the end.
    if (offset >= items_size_) break;
  }
  return 1;
}

TLVWriter::TLVWriter() { buffer_.EnsureCapacity(kInitialCapacity); }

void TLVWriter::PutHeader() {
  uint8_t header[kHeaderSize] = {version_, static_cast<uint8_t>(nibble_ << 4 | msg_type_)};
  rtcore_qos::WriteBe16(header + 2, msg_id_);
  buffer_.AppendData(header, kHeaderSize);
}

void TLVWriter::PutItemHeader(uint8_t tag, uint16_t length) {
  uint8_t header[kItemHeaderSize] = {tag};
  rtcore_qos::WriteBe16(header + 1, length);
  buffer_.AppendData(header, kItemHeaderSize);
}

void TLVWriter::PutU8(uint8_t tag, uint8_t value) {
  PutItemHeader(tag, 1);
  buffer_.AppendData(&value, 1);
}

void TLVWriter::PutU32(uint8_t tag, uint32_t value) {
  PutItemHeader(tag, 4);
  uint8_t bytes[4];
  rtcore_qos::WriteBe32(bytes, value);
  buffer_.AppendData(bytes, 4);
}

void TLVWriter::PutBytes(uint8_t tag, const uint8_t* data, size_t length) {
  if (length == 0) return;
  // The length field is 16 bits: a longer value would desynchronise every later item.
  length = std::min<size_t>(length, 0xffff);
  PutItemHeader(tag, static_cast<uint16_t>(length));
  buffer_.AppendData(data, length);
}

void TLVWriter::PutString(uint8_t tag, const std::string& text) {
  PutBytes(tag, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace fenk_a
