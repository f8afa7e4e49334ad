// Fuzzes the frame path of the generic encoder callback (VUI rewrite, trailer test,
// conversion to length prefixes, information-frame split), step by step on exact-size copies
// of the input and whole through OnEncodedImage on encoded frames over the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/color_space.h"
#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/video/video_encoder/generic_encoder.h"

namespace {

// Reads every byte of each delivered frame, so that the sanitizers see a payload shorter than
// its size.
class CheckingSink : public avbase::VideoEncoderCallback {
 public:
  int32_t OnEncodedImage(std::shared_ptr<avbase::EncodedVideoFrame> frame) override {
    if (!frame || frame->size_ < 0 || (frame->size_ > 0 && !frame->Data())) __builtin_trap();
    uint32_t sum = 0;
    for (int32_t i = 0; i < frame->size_; ++i) sum += frame->Data()[i];
    return sum == 0xFFFFFFFFu ? 1 : 0;
  }
  void OnEncoderEvent(std::shared_ptr<avbase::VideoEncoderEventBase>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc::LogLine::SetStderrThreshold(rtc::kLogNone);
  avbase::GenericVideoEncoderCallback cb(nullptr, 3, 1);
  std::vector<uint8_t> payload(data, data + size);

  avbase::ColorSpace cs;
  cs.SetMatrix(1);
  cs.SetRange(2);
  rtc::Buffer rewritten;
  if (cb.RewriteVui(payload.data(), payload.size(), cs, &rewritten)) {
    payload.assign(rewritten.data(), rewritten.data() + rewritten.size());
  }

  size_t effective = 0;
  if (cb.ConvertToLengthPrefixes(payload.data(), payload.size(), &effective)) {
    if (effective > payload.size()) __builtin_trap();
    for (int32_t codec : {avbase::kVideoCodecH264, avbase::kVideoCodecHevc}) {
      size_t info =
          avbase::GenericVideoEncoderCallback::InfoFrameSize(payload.data(), effective, codec);
      if (info >= effective && info != 0) __builtin_trap();
    }
  }

  // The whole path: the first byte picks the frame type and codec, the rest is the payload.
  if (size == 0) return 0;
  CheckingSink sink;
  avbase::GenericVideoEncoderCallback whole(&sink, 3, 1);
  uint8_t* frame_payload = size > 1 ? static_cast<uint8_t*>(std::malloc(size - 1)) : nullptr;
  if (frame_payload) std::memcpy(frame_payload, data + 1, size - 1);
  const int32_t type = (data[0] & 1) ? avbase::kEncodedFrameKey : avbase::kEncodedFrameDelta;
  const int32_t codec = (data[0] & 2) ? avbase::kVideoCodecHevc : avbase::kVideoCodecH264;
  auto frame = std::make_shared<avbase::EncodedVideoFrame>(
      frame_payload, frame_payload ? static_cast<int32_t>(size - 1) : 0, 16, 16, 1, 0, 0, type, 0,
      codec);
  frame->color_space_.SetMatrix((data[0] & 4) ? 1 : 2);
  whole.OnEncodedImage(frame);
  return 0;
}
