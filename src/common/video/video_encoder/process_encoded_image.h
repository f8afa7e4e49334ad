// The frame path of GenericVideoEncoderCallback::OnEncodedImage, written over the encoded
// frame type so that it does not depend on that type's header:
//   1. a key frame is recorded (time and count);
//   2. H.264 sequence parameter sets get the frame's colour space in their VUI when asked;
//   3. Annex B becomes 4-byte length prefixes (flag bit 0), a trailer is cut off;
//   4. key frames are split into an information frame (type 3) with the parameter sets and
//      the picture (flag bit 1).
// `deliver` hands one frame to the receiver and returns its result (-1 without receiver).
// Frame needs: frame_type_, codec_type_, color_space_ (matrix(), primaries(), transfer(),
// range()), size_, Data(), MutableData() and the static
// CopyWithPayload(const Frame&, uint8_t* malloc'ed payload, int32_t size).
#ifndef COMMON_VIDEO_VIDEO_ENCODER_PROCESS_ENCODED_IMAGE_H_
#define COMMON_VIDEO_VIDEO_ENCODER_PROCESS_ENCODED_IMAGE_H_

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/logging.h"
#include "common/video/video_encoder/generic_encoder.h"

namespace avbase {

// A copy of `frame` over `size` bytes from `bytes`; null when the payload cannot be allocated.
template <typename Frame>
std::shared_ptr<Frame> CopyFrameWithBytes(const Frame& frame, const uint8_t* bytes, size_t size) {
  // Never copy into a failed or empty allocation.
  if (size == 0) return nullptr;
  uint8_t* payload = static_cast<uint8_t*>(std::malloc(size));
  if (!payload) return nullptr;
  std::memcpy(payload, bytes, size);
  return Frame::CopyWithPayload(frame, payload, static_cast<int32_t>(size));
}

template <typename Frame, typename Deliver>
int32_t ProcessEncodedImage(GenericVideoEncoderCallback* cb, std::shared_ptr<Frame> frame,
                            Deliver&& deliver) {
  if (!frame) return kVideoEncoderError;
  if (frame->frame_type_ == kEncodedFrameKey) cb->RecordKeyFrame();
  const size_t size = frame->size_ > 0 ? static_cast<size_t>(frame->size_) : 0;

  if (frame->Data() && size > 0 &&
      cb->WantsVuiRewrite(frame->codec_type_, frame->color_space_.matrix(),
                          frame->color_space_.range())) {
    rtcore::SpsColorSpace cs;
    cs.primaries = frame->color_space_.primaries();
    cs.transfer = frame->color_space_.transfer();
    cs.matrix = frame->color_space_.matrix();
    cs.range = frame->color_space_.range();
    std::vector<uint8_t> rewritten;
    if (cb->RewriteVui(frame->Data(), size, cs, &rewritten)) {
      // Without memory for the copy the frame goes on as the encoder made it.
      if (auto copy = CopyFrameWithBytes(*frame, rewritten.data(), rewritten.size())) {
        frame = copy;
      }
    }
  }

  if ((cb->flags() & GenericVideoEncoderCallback::kConvertToLengthPrefixes) &&
      frame->MutableData() && frame->size_ > 0) {
    size_t effective = 0;
    const size_t current = static_cast<size_t>(frame->size_);
    if (cb->ConvertToLengthPrefixes(frame->MutableData(), current, &effective) &&
        effective != current) {
      auto copy = CopyFrameWithBytes(*frame, frame->Data(), effective);
      if (!copy) return kVideoEncoderError;
      frame = copy;
    }
  }

  if ((cb->flags() & GenericVideoEncoderCallback::kSplitInfoFrame) &&
      frame->frame_type_ == kEncodedFrameKey && frame->Data() && frame->size_ > 0) {
    const size_t current = static_cast<size_t>(frame->size_);
    const size_t info_size =
        GenericVideoEncoderCallback::InfoFrameSize(frame->Data(), current, frame->codec_type_);
    if (info_size > 0) {
      auto info = CopyFrameWithBytes(*frame, frame->Data(), info_size);
      auto picture = CopyFrameWithBytes(*frame, frame->Data() + info_size, current - info_size);
      if (!info || !picture) return kVideoEncoderError;
      info->frame_type_ = kEncodedFrameInfo;
      if (deliver(info) != 0) {
        RTC_LOG_IF_ENABLED(kLogError, kGenericEncoderLogFile, __LINE__, ::rtc::kLogError)
            << "<Video:"
            << "encoder"
            << "> ["
            << "GenericEncoder"
            << ":" << static_cast<const void*>(cb) << "] "
            << "[Tag:"
            << "api"
            << "] "
            << "Send info frame failed";
      }
      return deliver(picture);
    }
  }
  return deliver(frame);
}

}  // namespace avbase

#endif  // COMMON_VIDEO_VIDEO_ENCODER_PROCESS_ENCODED_IMAGE_H_
