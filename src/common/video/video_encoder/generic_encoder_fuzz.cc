// Fuzzes the payload steps of the generic encoder callback (VUI rewrite, trailer test,
// conversion to length prefixes, information-frame split) on exact-size copies of the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/logging.h"
#include "common/video/video_encoder/generic_encoder.h"

namespace {

class FuzzCallback : public avbase::GenericVideoEncoderCallback {
 public:
  FuzzCallback() : GenericVideoEncoderCallback(nullptr, 3, 1) {}
  int32_t OnEncodedImage(std::shared_ptr<avbase::EncodedVideoFrame>) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc::LogLine::SetStderrThreshold(rtc::kLogNone);
  FuzzCallback cb;
  std::vector<uint8_t> payload(data, data + size);

  rtcore::SpsColorSpace cs;
  cs.matrix = 1;
  cs.range = 2;
  std::vector<uint8_t> rewritten;
  if (cb.RewriteVui(payload.data(), payload.size(), cs, &rewritten)) payload.swap(rewritten);

  size_t effective = 0;
  if (cb.ConvertToLengthPrefixes(payload.data(), payload.size(), &effective)) {
    if (effective > payload.size()) __builtin_trap();
    for (int32_t codec : {avbase::kVideoCodecH264, avbase::kVideoCodecHevc}) {
      size_t info =
          avbase::GenericVideoEncoderCallback::InfoFrameSize(payload.data(), effective, codec);
      if (info >= effective && info != 0) __builtin_trap();
    }
  }
  return 0;
}
