/*
 * Reads and writes RTP packets in their wire bytes and keeps decoded copies of the header fields
 * beside the buffer. The layout is fixed header, CSRCs, extension block, payload, padding;
 * payload_offset_, payload_size_ and padding_size_ mark the borders. Parsing checks the caller's
 * bytes first and copies them in afterwards. Building follows the layout because each part is
 * placed right behind the one before: CSRCs are checked to come first, new extensions are refused
 * once payload or padding exists, and setting the payload drops the padding.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet.h"

#include <algorithm>
#include <cstring>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extension_map.h"

namespace rtcore_qos {
namespace rtp {
namespace {
constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint8_t kPaddingBit = 0x20;
constexpr size_t kMaxCsrcs = 15;
// The length nibble of a one-byte element stores the length minus one, so it covers 1 to 16.
constexpr size_t kMaxElementLength = 16;
}  // namespace

// buffer_ is sized from capacity_, so capacity_ must stay declared before it in the class. Slot
// types can be filled before Clear because Clear resets just their offsets and lengths.
Packet::Packet(const RtpHeaderExtensionMap* extensions, size_t capacity, int fec_mode)
    : capacity_(std::max(capacity, kFixedHeaderSize)), buffer_(capacity_), fec_mode_(fec_mode) {
  if (extensions != nullptr) IdentifyExtensions(*extensions);
  Clear();
}

Packet::Packet(const RtpHeaderExtensionMap* extensions, int fec_mode)
    : Packet(extensions, kDefaultCapacity, fec_mode) {}

Packet::Packet(const Packet& other) = default;
Packet& Packet::operator=(const Packet& other) = default;
Packet::~Packet() = default;

void Packet::IdentifyExtensions(const RtpHeaderExtensionMap& extensions) {
  // Slot i belongs to id i + 1, since id 0 is a padding byte on the wire and needs no slot.
  for (int i = 0; i < kMaxExtensionId; ++i) extension_entries_[i].type = extensions.GetType(i + 1);
}

void Packet::Clear() {
  marker_ = false;
  payload_type_ = 0;
  sequence_number_ = 0;
  timestamp_ = 0;
  ssrc_ = 0;
  payload_offset_ = kFixedHeaderSize;
  payload_size_ = 0;
  padding_size_ = 0;
  extensions_size_ = 0;
  for (ExtensionSlot& slot : extension_entries_) {
    slot.offset = 0;
    slot.length = 0;
  }
  buffer_.SetSize(kFixedHeaderSize);
  uint8_t* data = buffer_.MutableData();
  std::memset(data, 0, kFixedHeaderSize);
  // Version 2 in the top two bits, with the padding, extension and CSRC count bits all 0.
  data[0] = 0x80;
}

bool Packet::Parse(const uint8_t* data, size_t size, bool header_only) {
  // ParseBuffer fills members as it goes and can fail halfway, so Clear wipes what it left. On
  // success its slot offsets, taken against data, also fit buffer_, which receives the same bytes
  // at the same positions.
  if (data == nullptr || !ParseBuffer(data, size, header_only)) {
    Clear();
    return false;
  }
  // A shared block is dropped (SetSize(0) copies nothing); a private one is reused.
  buffer_.SetSize(0);
  buffer_.SetSize(size);
  std::memcpy(buffer_.MutableData(), data, size);
  capacity_ = std::max(capacity_, size);
  return true;
}

bool Packet::ParseBuffer(const uint8_t* data, size_t size, bool header_only) {
  if (size < kFixedHeaderSize || (data[0] >> 6) != 2) return false;
  marker_ = (data[1] & 0x80) != 0;
  payload_type_ = data[1] & 0x7f;
  sequence_number_ = ReadBe16(data + 2);
  timestamp_ = ReadBe32(data + 4);
  ssrc_ = ReadBe32(data + 8);
  // The low four bits count CSRCs of 4 bytes each: a first byte of 0x82 gives 12 + 8 = 20.
  payload_offset_ = kFixedHeaderSize + 4u * (data[0] & 0x0f);
  if (size < payload_offset_) return false;

  padding_size_ = 0;
  // The last byte of a padded packet counts the padding including itself, so 0 cannot be valid.
  // With header_only the end may be cut off, and the last byte would then be no count.
  if ((data[0] & kPaddingBit) && !header_only) {
    padding_size_ = data[size - 1];
    if (padding_size_ == 0) {
      ZAMO_LOG(kLogWarning) << "error pad pkt: pad_len:0, ssrc:" << ssrc_
                            << ", sn:" << sequence_number_ << ", pt:" << int{payload_type_};
      return false;
    }
  }

  extensions_size_ = 0;
  for (ExtensionSlot& slot : extension_entries_) {
    slot.offset = 0;
    slot.length = 0;
  }
  if (data[0] & kExtensionBit) {
    // The 4-byte prefix holds the profile and the block length in 32-bit words, prefix excluded.
    // Without CSRCs, a length of 2 gives block_start 16, block_length 8 and a payload at 24.
    const size_t block_start = payload_offset_ + 4;
    if (size < block_start) return false;
    const size_t block_length = 4u * ReadBe16(data + payload_offset_ + 2);
    if (size - block_start < block_length) return false;
    const uint16_t profile = ReadBe16(data + payload_offset_);
    if (profile == kOneByteProfile) {
      // An element takes a header byte and at least one value byte, so a single byte left over
      // cannot hold one.
      while (extensions_size_ + 1u < block_length) {
        const uint8_t element = data[block_start + extensions_size_];
        const int id = element >> 4;
        if (id == 0) {
          ++extensions_size_;
          continue;
        }
        if (id == 15) break;
        // 0x32, for example, is id 3 with 2 + 1 = 3 value bytes.
        const size_t length = (element & 0x0f) + 1u;
        // An element running past the block ends the walk, but the packet is still accepted with
        // the elements found before it.
        if (extensions_size_ + 1u + length > block_length) {
          ZAMO_LOG(kLogWarning) << "Oversized rtp header extension.";
          break;
        }
        ExtensionSlot& slot = extension_entries_[id - 1];
        if (slot.length != 0) {
          ZAMO_LOG(kLogVerbose) << "Duplicate rtp header extension id " << id << ". Overwriting.";
        }
        // For a repeated id the last value wins. The offset counts from the packet start and skips
        // the element's header byte.
        slot.offset = static_cast<uint16_t>(block_start + extensions_size_ + 1);
        slot.length = static_cast<uint8_t>(length);
        extensions_size_ = static_cast<uint16_t>(extensions_size_ + 1 + length);
        ZAMO_LOG(kLogVerbose) << "Packet::ParseBuffer "
                              << " id " << id << " len " << length << " extension_entries["
                              << id - 1 << "] " << slot.offset << " extension_entries[" << id - 1
                              << "] " << int{slot.length};
      }
    } else {
      // Elements under another profile are not indexed, yet the block is still stepped over to
      // find the payload.
      ZAMO_LOG(kLogWarning) << "Unsupported rtp extension " << profile;
    }
    payload_offset_ = block_start + block_length;
  }

  if (size >= payload_offset_ + padding_size_ || header_only) {
    // With header only the padding was ignored, so size >= payload offset still holds here.
    payload_size_ = size - payload_offset_ - padding_size_;
    return true;
  }
  ZAMO_LOG(kLogWarning) << "error pad pkt: pad_len:" << int{padding_size_} << ", pkt_len:" << size
                        << ", ssrc:" << ssrc_ << ", sn:" << sequence_number_
                        << ", pt:" << int{payload_type_};
  return false;
}

std::vector<uint32_t> Packet::Csrcs() const {
  std::vector<uint32_t> csrcs;
  const uint8_t* data = buffer_.data();
  const size_t count = data[0] & 0x0f;
  for (size_t i = 0; i < count; ++i) csrcs.push_back(ReadBe32(data + 12 + 4 * i));
  return csrcs;
}

ByteView<const uint8_t> Packet::payload() const {
  // A ByteView is empty when its data is null, so a zero-length payload must not hand out a
  // pointer.
  if (payload_size_ == 0) return {};
  return {buffer_.data() + payload_offset_, payload_size_};
}

// The first slot with this type decides: if its id was not in the packet the result is empty, even
// when a later id has the same type.
ByteView<const uint8_t> Packet::FindExtension(RTPExtensionType type) const {
  for (const ExtensionSlot& slot : extension_entries_) {
    if (slot.type != type) continue;
    if (slot.offset == 0) return {};
    return {buffer_.data() + slot.offset, slot.length};
  }
  return {};
}

// Marker and payload type share byte 1, with the marker in the top bit, so each setter keeps the
// other's bits.
void Packet::SetMarker(bool marker) {
  marker_ = marker;
  uint8_t* byte = WriteAt(1);
  *byte = static_cast<uint8_t>(marker ? (*byte | 0x80) : (*byte & 0x7f));
}

void Packet::SetPayloadType(uint8_t payload_type) {
  RTC_DCHECK_LE(payload_type, 0x7f);
  payload_type_ = payload_type & 0x7f;
  uint8_t* byte = WriteAt(1);
  *byte = static_cast<uint8_t>((*byte & 0x80) | payload_type_);
}

void Packet::SetSequenceNumber(uint16_t sequence_number) {
  sequence_number_ = sequence_number;
  WriteBe16(WriteAt(2), sequence_number);
}

void Packet::SetTimestamp(uint32_t timestamp) {
  timestamp_ = timestamp;
  WriteBe32(WriteAt(4), timestamp);
}

void Packet::SetSsrc(uint32_t ssrc) {
  ssrc_ = ssrc;
  WriteBe32(WriteAt(8), ssrc);
}

void Packet::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  // With the three checks below, this proves that nothing follows the CSRC list, not even an empty
  // extension block, because changing the list moves everything behind it. An earlier list may be
  // replaced.
  RTC_CHECK_EQ(payload_offset_, kFixedHeaderSize + 4u * (buffer_.data()[0] & 0x0f));
  RTC_CHECK_EQ(extensions_size_, 0);
  RTC_CHECK_EQ(payload_size_, 0u);
  RTC_CHECK_EQ(padding_size_, 0);
  RTC_CHECK_LE(csrcs.size(), kMaxCsrcs);
  RTC_CHECK_LE(kFixedHeaderSize + 4 * csrcs.size(), capacity_);
  payload_offset_ = kFixedHeaderSize + 4 * csrcs.size();
  buffer_.SetSize(payload_offset_);
  uint8_t* data = buffer_.MutableData();
  // Two entries turn 0x80 into 0x82 and put payload_offset_ at 20.
  data[0] = static_cast<uint8_t>((data[0] & 0xf0) | csrcs.size());
  for (size_t i = 0; i < csrcs.size(); ++i) WriteBe32(data + 12 + 4 * i, csrcs[i]);
}

// Slot types are taken over too, as the copied extension block was laid out under the other
// packet's ids. The capacity grows if the headers need it, while fec_mode_ stays this packet's
// own.
void Packet::CopyHeader(const Packet& other) {
  marker_ = other.marker_;
  payload_type_ = other.payload_type_;
  sequence_number_ = other.sequence_number_;
  timestamp_ = other.timestamp_;
  ssrc_ = other.ssrc_;
  payload_offset_ = other.payload_offset_;
  std::copy(std::begin(other.extension_entries_), std::end(other.extension_entries_),
            extension_entries_);
  extensions_size_ = other.extensions_size_;
  capacity_ = std::max(capacity_, other.payload_offset_);
  buffer_.SetSize(payload_offset_);
  std::memcpy(buffer_.MutableData(), other.buffer_.data(), payload_offset_);
  payload_size_ = 0;
  padding_size_ = 0;
}

// Returns the place of a value already present, or appends an element. Reuse needs the same length
// but works even after the payload is set, because nothing moves. The bytes of a new value are not
// cleared here, so the caller has to write them all.
ByteView<uint8_t> Packet::ReserveExtension(int id, size_t length) {
  if (id < 1 || id > kMaxExtensionId || length < 1 || length > kMaxElementLength) return {};
  // Receivers end the element walk at id 15, so a value written under it would be lost.
  if (id == kMaxExtensionId) {
    ZAMO_LOG(kLogWarning) << "Can't add extension id 15: it ends the extension block.";
    return {};
  }
  ExtensionSlot& slot = extension_entries_[id - 1];
  if (slot.offset != 0) {
    if (slot.length == length) return {WriteAt(slot.offset), length};
    ZAMO_LOG(kLogError) << "Length mismatch for extension id " << id << " type " << slot.type
                        << ": expected " << int{slot.length} << ". received " << length;
    return {};
  }
  if (payload_size_ > 0) {
    ZAMO_LOG(kLogError) << "Can't add new extension id " << id << " after payload was set.";
    return {};
  }
  if (padding_size_ > 0) {
    ZAMO_LOG(kLogError) << "Can't add new extension id " << id << " after padding was set.";
    return {};
  }
  const size_t block_start = kFixedHeaderSize + 4u * (buffer_.data()[0] & 0x0f) + 4;
  // Bytes in use plus the new header byte and value, rounded up to whole words. A first value of 3
  // bytes gives (0 + 1 + 3 + 3) / 4 = 1 word; a second of 1 byte gives (4 + 1 + 1 + 3) / 4 = 2
  // words, the last 2 bytes being zero fill.
  const size_t words_after = (extensions_size_ + 1 + length + 3) / 4;
  // The zero fill up to the next word must fit too, or the buffer would grow past its capacity.
  if (block_start + 4 * words_after > capacity_) {
    ZAMO_LOG(kLogError) << "Extension cannot be registered: Not enough space left in buffer.";
    return {};
  }
  buffer_.SetSize(block_start + 4 * words_after);
  uint8_t* data = buffer_.MutableData();
  if (extensions_size_ == 0) {
    data[0] |= kExtensionBit;
    WriteBe16(data + block_start - 4, kOneByteProfile);
  }
  const size_t element = block_start + extensions_size_;
  data[element] = static_cast<uint8_t>(id << 4 | (length - 1));
  slot.offset = static_cast<uint16_t>(element + 1);
  slot.length = static_cast<uint8_t>(length);
  // The zero fill written below is not counted, so the next element starts right behind this one
  // and overwrites the fill.
  extensions_size_ = static_cast<uint16_t>(extensions_size_ + 1 + length);
  WriteBe16(data + block_start - 2, static_cast<uint16_t>(words_after));
  std::memset(data + block_start + extensions_size_, 0, 4 * words_after - extensions_size_);
  payload_offset_ = block_start + 4 * words_after;
  return {data + slot.offset, length};
}

ByteView<uint8_t> Packet::ReserveExtensionByType(RTPExtensionType type, size_t length) {
  for (int i = 0; i < kMaxExtensionId; ++i) {
    if (extension_entries_[i].type == type) return ReserveExtension(i + 1, length);
  }
  return {};
}

uint8_t* Packet::SetPayloadSize(size_t size) {
  // A refusal leaves payload, padding and buffer as they were.
  if (payload_offset_ + size > capacity_) {
    ZAMO_LOG(kLogWarning) << "Cannot set payload, not enough space in buffer.";
    return nullptr;
  }
  payload_size_ = size;
  buffer_.SetSize(payload_offset_ + size);
  uint8_t* data = buffer_.MutableData();
  // The buffer now ends with the payload: drop the padding with it so size() stays true.
  padding_size_ = 0;
  data[0] &= static_cast<uint8_t>(~kPaddingBit);
  return data + payload_offset_;
}

// If the second call refuses the size, the old payload is already gone and the packet stays
// without one.
uint8_t* Packet::AllocatePayload(size_t size) {
  SetPayloadSize(0);
  return SetPayloadSize(size);
}

// Calling it again replaces the padding, which is always placed right behind the payload. The
// limit of 255 comes from the one-byte count at the end.
bool Packet::SetPadding(size_t size, uint64_t* generator_state) {
  if (size > 255 || payload_offset_ + payload_size_ + size > capacity_) {
    ZAMO_LOG(kLogWarning) << "Cannot set padding size " << size << ", only "
                          << (capacity_ - payload_offset_ - payload_size_)
                          << " bytes left in buffer.";
    return false;
  }
  padding_size_ = static_cast<uint8_t>(size);
  buffer_.SetSize(payload_offset_ + payload_size_ + size);
  uint8_t* data = buffer_.MutableData();
  // The generator is not touched on this path, so generator_state may be null when size is 0.
  if (size == 0) {
    data[0] &= static_cast<uint8_t>(~kPaddingBit);
    return true;
  }
  uint8_t* padding = data + payload_offset_ + payload_size_;
  uint64_t state = *generator_state;
  // Fills all but the last byte: with size 4, three bytes come from the generator and the fourth
  // is 4. A state of 0 stays 0 and yields zero bytes, so varied padding needs a nonzero seed.
  for (size_t i = 0; i + 1 < size; ++i) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    padding[i] = static_cast<uint8_t>(state * 29);
  }
  *generator_state = state;
  padding[size - 1] = static_cast<uint8_t>(size);
  data[0] |= kPaddingBit;
  return true;
}

}  // namespace rtp
}  // namespace rtcore_qos
