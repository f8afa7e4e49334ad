// Feeds arbitrary bytes as H.264 and H.265 frames to the parameter-set reader and builds the
// sequence headers and SEI units from what it accepts.
#include <cstddef>
#include <cstdint>

#include "rtmp/rtmp_pusher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const int32_t n = static_cast<int32_t>(size);
  static constexpr uint8_t kAvc[2] = {7, 8};
  static constexpr uint8_t kHevc[3] = {32, 33, 34};
  avcore::ParamSetView sets[3];
  if (avcore::ReadParamSets(data, n, false, kAvc, 2, sets) < 0) {
    avcore::AvcSequenceHeader(sets[0], sets[1]);
  }
  if (avcore::ReadParamSets(data, n, true, kHevc, 3, sets) < 0) {
    avcore::HevcSequenceHeader(sets[0], sets[1], sets[2]);
  }
  if (n >= 1 && n <= avcore::kRtmpMaxSeiSize) avcore::SeiNalUnit(data, n, (data[0] & 1) != 0);
  return 0;
}
