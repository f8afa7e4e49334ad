// Decodes the "sprop-parameter-sets" format parameter of an H.264 payload type: an SPS and a
// PPS, each Base64 in strict form, separated by the first comma.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_H264_SPROP_PARAMETER_SETS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_H264_SPROP_PARAMETER_SETS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace rtcore_qos {
namespace video_coding {

class SpropParameterSets {
 public:
  // False (with a warning) when the separator or either part is invalid.
  bool Decode(const std::string& sprop);
  const std::vector<uint8_t>& sps_nalu() const { return sps_; }
  const std::vector<uint8_t>& pps_nalu() const { return pps_; }

 private:
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
};

}  // namespace video_coding
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_H264_SPROP_PARAMETER_SETS_H_
