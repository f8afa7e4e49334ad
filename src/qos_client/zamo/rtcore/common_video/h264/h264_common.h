// The real-time stack's NAL-unit helpers: the shared Annex B start-code scan and
// emulation-prevention code under the stack's names, and the NAL unit types of the RTP
// payload formats.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_H264_COMMON_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_H264_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/rtc_base/buffer.h"

namespace rtcore_qos {
namespace H264 {

using rtcore::H264::FindNaluIndices;
using rtcore::H264::kAud;
using rtcore::H264::kIdr;
using rtcore::H264::kPps;
using rtcore::H264::kSei;
using rtcore::H264::kSlice;
using rtcore::H264::kSps;
using rtcore::H264::NaluIndex;
using rtcore::H264::NaluType;
using rtcore::H264::ParseNaluType;

// RFC 6184 packet types carried in the NAL header's type field.
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;

inline std::vector<uint8_t> UnescapeRbsp(const uint8_t* data, size_t length) {
  return rtcore::H264::ParseRbsp(data, length);
}

inline void EscapeRbsp(const uint8_t* data, size_t length, rtc::Buffer* destination) {
  rtcore::H264::WriteRbsp(data, length, destination);
}

}  // namespace H264

namespace H265 {

// HEVC NAL unit types the payload formats act on.
enum NaluType : uint8_t {
  kTrailR = 1,
  kTsaN = 2,
  kStsaR = 5,
  kIdrWRadl = 19,
  kIdrNLp = 20,
  kVps = 32,
  kSps = 33,
  kPps = 34,
  kAggregationPacket = 48,
  kFragmentationUnit = 49,
};

constexpr size_t kNaluHeaderSize = 2;

// Bits 1 to 6 of the first header byte.
inline uint8_t ParseNaluType(uint8_t first_header_byte) { return (first_header_byte >> 1) & 0x3F; }

}  // namespace H265
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_H264_COMMON_H_
