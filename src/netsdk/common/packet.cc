/*
 * Implements buffer ownership for media packets and the parsing of RTP datagrams. A Packet either
 * makes its own zeroed buffer or shares one, and its destructor gives back one reference in both
 * cases. An RtpPacket copies the datagram, then parses the copy: the static parser fills the
 * header, and the member parser decides whether a payload follows. Each length is checked against
 * the bytes left before the data behind it is read.
 */
#include "netsdk/common/packet.h"

#include <stdlib.h>
#include <string.h>

#include "common/rtcore/rtc_base/safe_mem_copy.h"
#include "netsdk/common/netsdk_logger.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "rtp.cc";
constexpr int kFixedHeaderSize = 12;

uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Bytes are widened to unsigned before shifting, since a first byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t ReadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Returns null for a size not above 0 or a failed allocation, so the constructors and destructor
// test buffer before using it.
avbase::ReferCountedObject<avbase::Buffer>* NewOwnedBuffer(int32_t size) {
  if (size <= 0) return nullptr;
  auto* block = static_cast<uint8_t*>(calloc(static_cast<size_t>(size), 1));
  if (block == nullptr) return nullptr;
  return avbase::NewBuffer(block, static_cast<uint32_t>(size));
}

// Walks a one-byte-profile element list of `length` bytes; never reads past it.
void ParseOneByteElements(RtpHeader* header, const uint8_t* p, int32_t length) {
  int32_t pos = 0;
  while (pos < length) {
    const uint8_t head = p[pos];
    // A zero byte is padding and takes one step, with no length of its own.
    if (head == 0) {
      ++pos;
      continue;
    }
    const int id = head >> 4;
    // The low nibble is the value length minus one: head 0xE2 is id 14 with 3 value bytes.
    const int len = head & 0x0F;
    int64_t value = 0;
    // A value cut short by the block end stays 0 rather than reading past the data.
    if (len <= 3 && pos + 1 + len + 1 <= length) {
      uint32_t raw = 0;
      for (int i = 0; i <= len; ++i) raw = (raw << 8) | p[pos + 1 + i];
      // Only a four-byte value is sign-extended, so FF FF FF FF becomes -1 while a single FF stays
      // 255.
      value = len == 3 ? static_cast<int64_t>(static_cast<int32_t>(raw)) : raw;
    }
    // The presence flag is set even when the value was too long or cut short and reads 0. If an id
    // repeats, the last one wins.
    switch (id) {
      case 5:
        header->has_element5 = true;
        header->element5 = static_cast<uint16_t>(value);
        break;
      case 10:
        header->has_element10 = true;
        header->element10 = static_cast<uint8_t>(value);
        break;
      case 12:
        header->has_element12 = true;
        header->element12 = value;
        break;
      case 14:
        header->has_element14 = true;
        header->element14 = static_cast<uint32_t>(value);
        break;
      default:
        break;
    }
    // Steps over the head and len + 1 value bytes: head 0x37 moves on by 9.
    pos += len + 2;
  }
}

}  // namespace

Packet::Packet(int32_t size) : buffer(NewOwnedBuffer(size)) {}

// Null data with a positive length leaves the buffer zeroed.
Packet::Packet(const uint8_t* data, int32_t length) : buffer(NewOwnedBuffer(length)) {
  if (buffer != nullptr && data != nullptr) {
    SafeMemCopy(buffer->data(), buffer->capacity(), data, static_cast<uint32_t>(length));
  }
}

Packet::Packet(avbase::ReferCountedObject<avbase::Buffer>* shared) : buffer(shared) {
  // Matches the Release in the destructor, so the sharer keeps its own reference.
  if (buffer != nullptr) buffer->AddRef();
}

Packet::~Packet() {
  if (buffer != nullptr) buffer->Release();
}

// Zeroing raw memory works because the fields are plain numbers and flags; a member with a
// constructor would be overwritten.
void RtpHeader::Clear() { memset(this, 0, sizeof(*this)); }

RtpPacket::RtpPacket(const uint8_t* bytes, int32_t length)
    : size(length > 0 ? length : 0), data(nullptr) {
  if (size > 0) {
    data = new uint8_t[size];
    if (bytes != nullptr) {
      memcpy(data, bytes, static_cast<size_t>(size));
    } else {
      memset(data, 0, static_cast<size_t>(size));
    }
  }
  // Virtual dispatch from a constructor reaches this class's own parse, as intended.
  RtpPacket::ParseHeader();
}

RtpPacket::~RtpPacket() { delete[] data; }

int RtpPacket::ParseHeader() {
  if (ParseHeader(&header, data, size) != 0) {
    NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "failed to parse header ret %d\n", -1);
    return -1;
  }
  // Compare in 64 bits: the two lengths come from the datagram.
  if (static_cast<int64_t>(header.header_length) + header.extension_length < size) {
    // Needs at least one byte past the headers: 12 header bytes in a 12-byte datagram count as
    // empty.
    payload_valid = true;
    return 0;
  }
  NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "payload is empty headerSize %d length %d\n",
             header.header_length + header.extension_length, size);
  return -1;
}

int RtpPacket::ParseHeader(RtpHeader* header, const uint8_t* p, int32_t size) {
  if (header == nullptr) return -1;
  // Clearing first keeps values from an earlier parse out of a reused header.
  header->Clear();
  if (p == nullptr || size < kFixedHeaderSize) {
    NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr,
               "ParseHeader failed because of error data size: size %d\n", size);
    return -1;
  }
  header->version = p[0] >> 6;
  if (header->version != 2) {
    NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "ParseHeader failed: version %d\n",
               header->version);
    return -1;
  }
  header->csrc_count = p[0] & 0x0F;
  header->extension = (p[0] >> 4) & 0x01;
  header->payload_type = p[1] & 0x7F;
  header->marker = p[1] >> 7;
  header->sequence_number = ReadBe16(p + 2);
  header->timestamp = ReadBe32(p + 4);
  header->ssrc = ReadBe32(p + 8);
  // The count is four bits, so it is at most 15, which fits csrcs and gives at most 72 bytes.
  const int32_t header_length = kFixedHeaderSize + 4 * header->csrc_count;
  if (header_length > size) {
    NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr,
               "ParseHeader failed because of error data size : size %d numCSRCS %d\n", size,
               header->csrc_count);
    return -1;
  }
  for (int i = 0; i < header->csrc_count; ++i) header->csrcs[i] = ReadBe32(p + 12 + 4 * i);
  header->header_length = header_length;
  if (!header->extension) return 0;

  // An extension block cut short by the end of the data is a failure: reading its head or
  // its elements would run past the datagram.
  const uint8_t* block = p + header_length;
  const int32_t remaining = size - header_length;
  if (remaining < 4) return -1;
  const uint16_t profile = ReadBe16(block);
  const int32_t words = ReadBe16(block + 2);
  // The stated word count leaves out the 4-byte head: 2 words make 12 bytes.
  header->extension_length = 4 * words + 4;
  if (header->extension_length > remaining) return -1;
  if (profile == 0xBEDE) {
    header->extension_kind = kRtpExtOneByte;
    ParseOneByteElements(header, block + 4, 4 * words);
  } else if (profile == 0xABCD) {
    header->extension_kind = kRtpExtAbcd;
    // The reads below end at block byte 9. Lengths are multiples of 4, so this takes two words or
    // more; with fewer the values stay 0.
    if (header->extension_length >= 10) {
      // Values are not stored in wire order: bytes 4-5 go to index 2, 6-7 to index 3 and 8-9 to
      // index 1. Index 0 stays 0.
      header->abcd_values[1] = ReadBe16(block + 8);
      header->abcd_values[3] = ReadBe16(block + 6);
      header->abcd_values[2] = ReadBe16(block + 4);
    }
  } else {
    header->extension_kind = kRtpExtOther;
  }
  return 0;
}

}  // namespace qivnet
