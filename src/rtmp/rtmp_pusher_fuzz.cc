// Feeds arbitrary bytes as an encoded video frame to the NAL unit splitter, takes H.264 and
// H.265 parameter sets from what it finds and builds the frame body, the sequence headers and
// SEI units from them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtmp/rtmp_pusher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const int32_t n = static_cast<int32_t>(size);
  std::vector<avcore::NalUnitView> units;
  const avcore::NalByteForm form = avcore::SplitNalUnits(data, n, &units);
  size_t total = 0;
  for (const avcore::NalUnitView& unit : units) {
    // Every unit lies inside the input and is not empty.
    if (unit.size < 1 || unit.data < data || unit.data + unit.size > data + size) __builtin_trap();
    total += 4 + static_cast<size_t>(unit.size);
  }
  if ((form == avcore::NalByteForm::kNone) != units.empty()) __builtin_trap();
  if (form == avcore::NalByteForm::kLengthPrefixed && total != size) __builtin_trap();
  if (avcore::LengthPrefixedUnits(units).size() != total) __builtin_trap();
  auto view = [](const std::vector<uint8_t>& unit) {
    return avcore::NalUnitView{unit.data(), static_cast<int32_t>(unit.size())};
  };
  avcore::VideoParamSets avc, hevc;
  if (avcore::TakeParamSets(units, false, &avc) > 0 && avc.Complete(false)) {
    avcore::AvcSequenceHeader(view(avc.sps), view(avc.pps));
  }
  if (avcore::TakeParamSets(units, true, &hevc) > 0 && hevc.Complete(true)) {
    avcore::HevcSequenceHeader(view(hevc.vps), view(hevc.sps), view(hevc.pps));
  }
  if (n >= 1 && n <= avcore::kRtmpMaxSeiSize) avcore::SeiNalUnit(data, n, (data[0] & 1) != 0);
  return 0;
}
