// Sample data of arbitrary bytes (the length prefixes come from the encoder's output) must
// never be read past its end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/video/utils/platform/nalu_rewriter.h"
#include "platform/video_compression/sample_buffer.h"

// The first byte steers the run: bit 0 marks a key frame, bit 1 selects HEVC, and the rest becomes
// the sample data in a single segment. The description's codec matches the codec type passed in,
// so the parameter set query does not turn input away early. The result is ignored because
// refusing malformed data is a valid outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool key = data[0] & 1;
  const bool hevc = data[0] & 2;
  std::vector<std::vector<uint8_t>> sets = {{0x67, 1, 2}, {0x68, 3}};
  auto format = std::make_shared<platform::VideoFormatDescription>(
      hevc ? platform::kVideoCodecTypeHevc : platform::kVideoCodecTypeH264, 16, 16, sets);
  std::vector<std::vector<uint8_t>> segments;
  segments.emplace_back(data + 1, data + size);
  platform::SampleBuffer sample(format,
                                std::make_shared<platform::BlockBuffer>(std::move(segments)),
                                platform::MakeMediaTime(0, 1000), platform::MakeMediaTime(0, 1000));
  rtc::Buffer out;
  std::unique_ptr<avbase::NalUnitIndex> index;
  avbase::RewriteSampleToAnnexB(&sample, key, &out, &index, hevc ? 4 : 3);
  return 0;
}
