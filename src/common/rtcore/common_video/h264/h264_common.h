// Annex B helpers of H.264: find NAL units behind start codes, read the NAL unit type, and
// remove or insert emulation-prevention bytes.
#ifndef COMMON_RTCORE_COMMON_VIDEO_H264_H264_COMMON_H_
#define COMMON_RTCORE_COMMON_VIDEO_H264_H264_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/buffer.h"

namespace rtcore {
namespace H264 {

// NAL unit types named by the tools.
enum NaluType : uint8_t {
  kSlice = 1,
  kIdr = 5,
  kSei = 6,
  kSps = 7,
  kPps = 8,
  kAud = 9,
  kPrefix = 14,
  kSubsetSps = 15,
  kExtSlice20 = 20,
  kExtSlice21 = 21,
};

// Slice types after the modulo 5 of slice_type.
enum SliceType : uint32_t { kP = 0, kB = 1, kI = 2, kSp = 3, kSi = 4 };

struct NaluIndex {
  size_t start_offset;          // first byte of the start code
  size_t payload_start_offset;  // first byte after the start code (the NAL header)
  size_t payload_size;          // up to the next start code or the end of the buffer
};

std::vector<NaluIndex> FindNaluIndices(const uint8_t* buffer, size_t buffer_size);

inline uint8_t ParseNaluType(uint8_t header) { return header & 0x1F; }

// Copy of `data` with every emulation-prevention byte (the 03 of 00 00 03) removed.
std::vector<uint8_t> ParseRbsp(const uint8_t* data, size_t length);

// Appends `bytes` to `destination`, inserting 03 wherever two zero bytes would be followed
// by a byte of value 0 to 3.
void WriteRbsp(const uint8_t* bytes, size_t length, rtc::Buffer* destination);

}  // namespace H264
}  // namespace rtcore

#endif  // COMMON_RTCORE_COMMON_VIDEO_H264_H264_COMMON_H_
