/*
 * Stores the width alignment and input format for the getters; releasing only logs, so both values
 * stay readable until the next Init replaces them.
 */
#include "plugins/image_filter.h"

#include "logging/log_printf.h"

namespace avcore {
namespace {
constexpr char kTag[] = "video_encoder";
constexpr char kFile[] = "image_filter.cc";
}  // namespace

int32_t ImageFilter::Init(int32_t width_alignment, int32_t input_format) {
  LogPrintf(rtc::kLogError, kTag, kFile, __LINE__, "image filter init");
  width_alignment_ = width_alignment;
  input_format_ = input_format;
  return 0;
}

void ImageFilter::Release() { LogPrintf(rtc::kLogError, kTag, kFile, __LINE__, "release"); }

}  // namespace avcore
