// The real-time stack's view of a parsed sequence parameter set.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_SPS_PARSER_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_SPS_PARSER_H_

#include "common/rtcore/common_video/h264/sps_parser.h"

namespace rtcore_qos {

// The H.264 fields the encoder-side parser reads.
struct SpsRecord : rtcore::SpsFields {};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_SPS_PARSER_H_
