/*
 * Walks a flat list of tag, length and value items inside a borrowed byte view. The constructor
 * strips the optional header, after which each lookup scans again from the first item, so calls
 * are independent and may come in any order. The single-item getters go through Find, while Count
 * and GetStrings run their own scans. A length that overruns the view ends a scan, because no
 * later item boundary can be known.
 */
#include "netsdk/signaling/nubo/tlv_reader.h"

namespace qivnet {
namespace nubo {

// Null data or size 0 both end as an empty view, so the scans never dereference a null pointer.
TLVReader::TLVReader(const uint8_t* data, size_t size, bool has_header)
    : data_(size > 0 ? data : nullptr), size_(data != nullptr ? size : 0) {
  if (has_header && size_ >= kTlvHeaderSize) {
    version_ = data_[0];
    kind_high_ = data_[1] >> 4;
    kind_ = data_[1] & 0x0F;
    message_id_ = static_cast<uint16_t>((data_[2] << 8) | data_[3]);
    data_ += kTlvHeaderSize;
    size_ -= kTlvHeaderSize;
  }
}

const uint8_t* TLVReader::Find(uint8_t tag, size_t n, size_t min_length, size_t* length) const {
  size_t pos = 0;
  // pos never passes size_, so this subtraction cannot wrap; writing it as pos + 3 <= size_ would
  // be equal, but the length checks below rely on the same form.
  while (size_ - pos >= kTlvItemHeaderSize) {
    const size_t item_length = (static_cast<size_t>(data_[pos + 1]) << 8) | data_[pos + 2];
    const size_t value = pos + kTlvItemHeaderSize;
    // Only complete items use up an occurrence. Length bytes 01 02 mean 258.
    if (data_[pos] == tag && item_length <= size_ - value) {
      if (n == 0) {
        // A short fixed-width item borrows the following bytes, never bytes past the view.
        if (min_length > size_ - value) return nullptr;
        *length = item_length;
        return data_ + value;
      }
      --n;
    }
    if (item_length > size_ - value) break;
    pos = value + item_length;
  }
  return nullptr;
}

// The declared length is ignored: item 01 00 01 12 followed by a byte 02 reads as 0x1202 at width
// 2. Width must not exceed 4, the size of the accumulator.
int TLVReader::GetFixed(uint8_t tag, size_t n, size_t width, uint32_t* value) const {
  size_t length = 0;
  const uint8_t* p = Find(tag, n, width, &length);
  if (p == nullptr) return kTlvNotFound;
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  *value = v;
  return kTlvFound;
}

int TLVReader::GetU8(uint8_t tag, uint8_t* value, size_t n) const {
  uint32_t v = 0;
  if (GetFixed(tag, n, 1, &v) != kTlvFound) return kTlvNotFound;
  *value = static_cast<uint8_t>(v);
  return kTlvFound;
}

int TLVReader::GetBool(uint8_t tag, bool* value, size_t n) const {
  uint32_t v = 0;
  if (GetFixed(tag, n, 1, &v) != kTlvFound) return kTlvNotFound;
  *value = v != 0;
  return kTlvFound;
}

int TLVReader::GetU16(uint8_t tag, uint16_t* value, size_t n) const {
  uint32_t v = 0;
  if (GetFixed(tag, n, 2, &v) != kTlvFound) return kTlvNotFound;
  *value = static_cast<uint16_t>(v);
  return kTlvFound;
}

int TLVReader::GetU32(uint8_t tag, uint32_t* value, size_t n) const {
  return GetFixed(tag, n, 4, value);
}

int TLVReader::GetBytes(uint8_t tag, rtc::BufferT<uint8_t>* out, size_t n) const {
  size_t length = 0;
  const uint8_t* p = Find(tag, n, 0, &length);
  if (p == nullptr) return kTlvNotFound;
  // A found but empty item still returns kTlvFound, with the output left as it was.
  if (length > 0) out->AppendData(p, length);
  return kTlvFound;
}

std::string TLVReader::GetString(uint8_t tag, size_t n) const {
  size_t length = 0;
  const uint8_t* p = Find(tag, n, 0, &length);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p), length);
}

size_t TLVReader::Count(uint8_t tag) const {
  size_t count = 0;
  size_t pos = 0;
  while (size_ - pos >= kTlvItemHeaderSize) {
    // Counted before the length check, so a truncated last item is included although Find would
    // not return it.
    if (data_[pos] == tag) ++count;
    const size_t next =
        pos + kTlvItemHeaderSize + ((static_cast<size_t>(data_[pos + 1]) << 8) | data_[pos + 2]);
    if (next > size_) break;
    pos = next;
  }
  return count;
}

std::vector<std::string> TLVReader::GetStrings(uint8_t tag) const {
  std::vector<std::string> values;
  size_t pos = 0;
  while (size_ - pos >= kTlvItemHeaderSize) {
    const size_t item_length = (static_cast<size_t>(data_[pos + 1]) << 8) | data_[pos + 2];
    const size_t value = pos + kTlvItemHeaderSize;
    // Checked before the tag, so unlike in Count a truncated item is left out.
    if (item_length > size_ - value) break;
    if (data_[pos] == tag) {
      values.emplace_back(reinterpret_cast<const char*>(data_ + value), item_length);
    }
    pos = value + item_length;
  }
  return values;
}

}  // namespace nubo
}  // namespace qivnet
