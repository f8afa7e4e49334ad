// Reads the first fields of H.264 and HEVC slice headers for the depacketizers: whether a
// slice starts a picture, and the picture size that "RCC" encoders write into the header of
// every non-I slice. Each call works on its own unescaped copy of one NAL unit (header
// included). Belongs to the depacketizer that owns it.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_H264_BITSTREAM_PARSER_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_H264_BITSTREAM_PARSER_H_

#include <cstddef>
#include <cstdint>

namespace rtcore_qos {

class H264BitstreamParser {
 public:
  H264BitstreamParser() = default;
  virtual ~H264BitstreamParser() = default;

  // Whether the stream carries the picture size in its non-I slice headers.
  void set_non_stand_rcc(bool non_stand_rcc) { non_stand_rcc_ = non_stand_rcc; }
  bool non_stand_rcc() const { return non_stand_rcc_; }

  // first_mb_in_slice is 0. An unreadable header counts as the start of a picture.
  bool IsFirstMBOfSlice(const uint8_t* data, size_t size) const;
  // first_slice_segment_in_pic_flag of an HEVC slice; an unreadable header gives true.
  bool IsFirstSliceOfH265Pic(const uint8_t* data, size_t size) const;
  // 0 on success, 1 when the header does not parse. Writes `width` and `height` only when the
  // header carries a size (non_stand_rcc set and not an I slice).
  int ParseWHInRCCSliceHeader(const uint8_t* data, size_t size, uint32_t* width,
                              uint32_t* height) const;

 private:
  bool non_stand_rcc_ = false;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_H264_BITSTREAM_PARSER_H_
