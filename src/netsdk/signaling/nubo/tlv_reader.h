// Reads one signaling TLV message or nested item list without copying it. Items are found by
// tag and occurrence (n counts from 0 in order of appearance); unknown tags are skipped by
// their length. A value that runs past the end of the input is never returned. The reader
// views the caller's bytes, which must outlive it.
#ifndef NETSDK_SIGNALING_NUBO_TLV_READER_H_
#define NETSDK_SIGNALING_NUBO_TLV_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/buffer.h"
#include "netsdk/signaling/nubo/tlv_header.h"

namespace qivnet {
namespace nubo {

// Results of the item readers.
constexpr int kTlvFound = 0;
constexpr int kTlvNotFound = 1;

class TLVReader : public TLVHeader {
 public:
  // With `has_header` and at least 4 bytes the header fields come from bytes 0-3 and items
  // follow; otherwise the header keeps its defaults and the whole input is the item list.
  TLVReader(const uint8_t* data, size_t size, bool has_header);
  virtual ~TLVReader() = default;

  // Each returns kTlvFound with the output set, or kTlvNotFound with it untouched. The
  // fixed-width readers take the first 1, 2 or 4 value bytes whatever the item's length.
  int GetU8(uint8_t tag, uint8_t* value, size_t n = 0) const;
  int GetBool(uint8_t tag, bool* value, size_t n = 0) const;
  int GetU16(uint8_t tag, uint16_t* value, size_t n = 0) const;
  int GetU32(uint8_t tag, uint32_t* value, size_t n = 0) const;
  // Appends the whole value to `out`.
  int GetBytes(uint8_t tag, rtc::BufferT<uint8_t>* out, size_t n = 0) const;
  // The value as text; empty when not found.
  std::string GetString(uint8_t tag, size_t n = 0) const;
  // Items with this tag whose header fits, complete or not.
  size_t Count(uint8_t tag) const;
  // The values of every complete item with this tag, in order, read in one pass (reading them
  // one by one occurrence costs a scan each: quadratic in the item count).
  std::vector<std::string> GetStrings(uint8_t tag) const;

  const uint8_t* items() const { return data_; }
  size_t items_size() const { return size_; }

 private:
  // The n-th item with `tag` whose value holds at least `min_length` bytes within the view;
  // null when there is none. `length` receives the value's declared length.
  const uint8_t* Find(uint8_t tag, size_t n, size_t min_length, size_t* length) const;
  int GetFixed(uint8_t tag, size_t n, size_t width, uint32_t* value) const;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_TLV_READER_H_
