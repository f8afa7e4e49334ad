/*
 * Defines the shared parameter keys and maps an H.264 profile index to its profile_idc.
 */
#include "common/video/video_encoder/video_encoder.h"

namespace avbase {

const char kVideoEncoderParamStreamLabel[] = "stream_label";
const char kVideoEncoderParamSsrc[] = "ssrc";
const char kVideoEncoderParamH264InfiniteGop[] = "h264_infinite_gop";
const char kVideoEncoderParamEnableDynamic[] = "enable_dynamic";

int32_t H264ProfileIdcForIndex(int32_t profile_index) {
  switch (profile_index) {
    case 1:
    case 2:
      return 66;
    case 4:
    case 5:
      return 100;
    // Index 3 and the records' default index 0 both end here.
    default:
      return 77;
  }
}

}  // namespace avbase
