/*
 * Builds a TLV message or a nested item list by appending to one growing buffer. The message
 * constructor writes the header first, and each Put call then adds a complete item or nothing, so
 * call order is wire order and written bytes are never revised.
 */
#include "netsdk/signaling/nubo/tlv_writer.h"

namespace qivnet {
namespace nubo {

// Size 0 with reserved capacity: the first append lands at offset 0.
TLVWriter::TLVWriter() : buffer_(size_t{0}, kInitialCapacity) {}

TLVWriter::TLVWriter(uint8_t kind, uint16_t message_id, uint8_t version)
    : buffer_(size_t{0}, kInitialCapacity) {
  version_ = version;
  kind_ = kind & 0x0F;
  message_id_ = message_id;
  const uint8_t header[kTlvHeaderSize] = {version, static_cast<uint8_t>(kind & 0x0F),
                                          static_cast<uint8_t>(message_id >> 8),
                                          static_cast<uint8_t>(message_id)};
  buffer_.AppendData(header, sizeof(header));
}

// Width must be at most 4, the value room in item. At width 2, 0xABCD is shifted by 8 and then 0,
// giving the bytes AB CD.
void TLVWriter::PutFixed(uint8_t tag, uint32_t value, size_t width) {
  uint8_t item[kTlvItemHeaderSize + 4] = {tag, 0, static_cast<uint8_t>(width)};
  for (size_t i = 0; i < width; ++i) {
    item[kTlvItemHeaderSize + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  }
  buffer_.AppendData(item, kTlvItemHeaderSize + width);
}

void TLVWriter::PutU8(uint8_t tag, uint8_t value) { PutFixed(tag, value, 1); }
void TLVWriter::PutU16(uint8_t tag, uint16_t value) { PutFixed(tag, value, 2); }
void TLVWriter::PutU32(uint8_t tag, uint32_t value) { PutFixed(tag, value, 4); }

void TLVWriter::PutBytes(uint8_t tag, const uint8_t* data, size_t length) {
  if (length == 0 || data == nullptr) return;
  // The length field holds 16 bits: a longer value would desynchronise every later item.
  if (length > kMaxValueLength) return;
  // A length of 258 is stored as 01 02. Both checks come before this point, so a rejected value
  // leaves no stray header.
  const uint8_t header[kTlvItemHeaderSize] = {tag, static_cast<uint8_t>(length >> 8),
                                              static_cast<uint8_t>(length)};
  buffer_.AppendData(header, sizeof(header));
  buffer_.AppendData(data, length);
}

void TLVWriter::PutBuffer(uint8_t tag, const rtc::BufferT<uint8_t>& buffer) {
  PutBytes(tag, buffer.data(), buffer.size());
}

}  // namespace nubo
}  // namespace qivnet
