// The canvas plugin's set-up for a stream push without a render plugin: its own GL context,
// announced to the host, and an output of the encoding size in the encoder's input format.
#include <cstdint>

#include "engine/pusher/native_live_pusher.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "engine/records/live_pusher_config.h"
#include "logging/log_printf.h"
#include "plugins/video_canvas_plugin.h"

namespace engine {
namespace {

constexpr int kCanvasLine = 5640;
constexpr int32_t kCanvasFormatPixelBuffer = 3;
constexpr int32_t kCanvasFormatI420 = 5;

}  // namespace

int32_t NativeLivePusher::InitVideoCanvas() {
  if (!video_canvas_) {
    LogPrintf(rtc::kLogError, internal::kEngineTag, internal::kEngineFile, kCanvasLine,
              "InitVideoCanvas():input is error.");
    return kErrInvalidParam;
  }
  if (VideoOff() || render_inited_ == 1) return 0;
  platform::EglContext* context = video_canvas_->AttachGLContext(nullptr);
  if (!context) {
    LogPrintf(rtc::kLogError, internal::kEngineTag, internal::kEngineFile, kCanvasLine,
              "attach gl context attach gl context failure .");
    return -1;
  }
  PostExEvent(kEventRenderContextCreated, 0, 0, 0, 0, 0, reinterpret_cast<intptr_t>(context), "",
              "");
  const int32_t format = config_->encoderMode != 0 ? kCanvasFormatI420 : kCanvasFormatPixelBuffer;
  const int32_t result =
      video_canvas_->Initial(0, format, config_->videoEncodingWidht, config_->videoEncodingHeight);
  if (result != 0) {
    LogPrintf(rtc::kLogError, internal::kEngineTag, internal::kEngineFile, kCanvasLine,
              "initVideoCanavas failure %d", result);
    return result;
  }
  render_inited_ = 1;
  LogPrintf(rtc::kLogInfo, internal::kEngineTag, internal::kEngineFile, kCanvasLine,
            "initVideoCanavas success");
  return 0;
}

}  // namespace engine
