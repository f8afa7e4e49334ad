// Reads the quantiser of the last slice from encoded H.264 access units. Keeps the last
// SPS and PPS it saw and parses slice headers up to slice_qp_delta. Not thread-safe: it
// belongs to the encoder output path that feeds it.
#ifndef COMMON_RTCORE_COMMON_VIDEO_H264_H264_BITSTREAM_PARSER_H_
#define COMMON_RTCORE_COMMON_VIDEO_H264_H264_BITSTREAM_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/rtcore/common_video/h264/pps_parser.h"
#include "common/rtcore/common_video/h264/sps_parser.h"

namespace rtcore {

class H264BitstreamParser {
 public:
  // Results of ParseNonParameterSetNalu.
  enum Result : int32_t { kOk = 0, kInvalidStream = 1, kUnsupportedStream = 2 };

  H264BitstreamParser() = default;
  virtual ~H264BitstreamParser() = default;

  // Parses every NAL unit of one Annex B buffer; false at the first one that fails.
  bool ParseBitstream(const uint8_t* buffer, size_t size);
  bool GetLastSliceQp(int* qp) const;

  // Slice header of one NAL unit (`source` starts with its header byte).
  Result ParseNonParameterSetNalu(const uint8_t* source, size_t source_length, uint8_t nalu_type);

  const std::optional<SpsFields>& sps() const { return sps_; }
  const std::optional<PpsFields>& pps() const { return pps_; }
  bool is_idr() const { return is_idr_; }
  uint32_t idr_pic_id() const { return idr_pic_id_; }
  int32_t frame_num() const { return frame_num_; }
  bool long_term_marking() const { return long_term_marking_; }

 private:
  bool ParseSlice(const uint8_t* slice, size_t length);

  std::optional<SpsFields> sps_;
  std::optional<PpsFields> pps_;
  std::optional<int32_t> last_slice_qp_delta_;
  bool is_idr_ = false;
  uint32_t idr_pic_id_ = 0;
  int32_t frame_num_ = -1;
  bool long_term_marking_ = false;
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_COMMON_VIDEO_H264_H264_BITSTREAM_PARSER_H_
