// Small helpers both encoder adapters (the platform and the software encoder) use: the SSRC of
// the format parameters, the first picture id, and the error event.
#ifndef COMMON_VIDEO_VIDEO_ENCODER_ENCODER_ADAPTER_HELPERS_H_
#define COMMON_VIDEO_VIDEO_ENCODER_ENCODER_ADAPTER_HELPERS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "common/video/video_encoder/video_encoder.h"

namespace avbase {

// The "ssrc" format parameter: decimal text of at most 10 digits that fits 32 bits; anything
// else gives 0 (no exception, no wrap).
uint32_t ParseSsrcParameter(const std::string& text);

// A first picture id in [0, 32767]: one xorshift64* step seeded with the monotonic clock, so two
// encoders started in a row begin far apart.
uint16_t SeedPictureId();

// The error event an adapter raises: its implementation name and the two codes.
std::shared_ptr<VideoEncoderEventError> MakeErrorEvent(const std::string& implementation_name,
                                                       int32_t major, int32_t minor);

}  // namespace avbase

#endif  // COMMON_VIDEO_VIDEO_ENCODER_ENCODER_ADAPTER_HELPERS_H_
