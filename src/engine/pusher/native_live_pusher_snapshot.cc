// The video canvas of stream mode and the list of every plugin holder.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/pusher_records/live_pusher_config.h"
#include "engine/pusher/native_live_pusher.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "logging/log_printf.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/custom_video_plugin.h"
#include "plugins/live_player_plugin.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_canvas_plugin.h"
#include "plugins/video_detect_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_render_plugin.h"
#include "plugins/video_sharp_process_plugin.h"

namespace engine {
namespace {

using internal::kEngineFile;
using internal::kEngineTag;

constexpr int kCanvasLine = 3380;
// Canvas pixel formats: a BGRA pixel buffer for the platform encoder, I420 for ours.
constexpr int32_t kCanvasPixelBuffer = 3;
constexpr int32_t kCanvasI420 = 5;

}  // namespace

// Attaches the GL context, announces it to the host and then initialises the canvas. The plugin
// has to exist already: a missing one is refused with kErrInvalidParam even for an audio-only
// configuration, because that check comes first.
int32_t NativeLivePusher::InitVideoCanvas() {
  if (!video_canvas_) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kCanvasLine,
              "InitVideoCanvas():input is error.");
    return kErrInvalidParam;
  }
  // render_inited_ doubles as the guard against a second run, so a repeated call neither attaches
  // nor announces another context.
  if (config_->audioOnly || render_inited_ == 1) return 0;
  platform::EglContext* context = video_canvas_->AttachGLContext(nullptr);
  if (!context) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kCanvasLine,
              "attach gl context attach gl context failure .");
    return -1;
  }
  // Posted before Initial, so the host learns of the context even if the canvas then fails to
  // initialise.
  PostExEvent(kEventRenderContextCreated, 0, 0, 0, 0, 0, reinterpret_cast<intptr_t>(context), "",
              "");
  // encoderMode 0 asks for format 3; any other value asks for format 5.
  const int32_t result =
      video_canvas_->Initial(0, config_->encoderMode != 0 ? kCanvasI420 : kCanvasPixelBuffer,
                             config_->videoEncodingWidht, config_->videoEncodingHeight);
  if (result != 0) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kCanvasLine, "initVideoCanavas failure %d",
              result);
    return result;
  }
  // Set only on success: after a failure the next call goes through all the steps again.
  render_inited_ = 1;
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kCanvasLine, "initVideoCanavas success");
  return 0;
}

// Positions are fixed and an empty holder stays in the list as null, so index 8 is lumo_pusher_
// whether or not it is held. The entries are shared pointers, so the returned list keeps its
// plugins alive.
std::vector<std::shared_ptr<avcore::PluginInterface>> NativeLivePusher::GetPluginList() const {
  return {audio_device_,  audio_process_, live_player_,  audio_encoder_, video_capture_,
          video_encoder_, video_render_,  video_canvas_, lumo_pusher_,   custom_video_,
          rtmp_pusher_,   video_detect_,  video_sharp_};
}

}  // namespace engine
