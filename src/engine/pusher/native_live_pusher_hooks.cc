// The engine's small host hooks: the preview display mode, the host's raw-audio observer, the
// clearing of the event user pointer, and two process-wide forwarders to the common parameters
// that work without an engine.
#include <map>
#include <memory>
#include <string>

#include "common/pusher_records/audio_data_observer_callback.h"
#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_support/common_params.h"
#include "engine/pusher/native_live_pusher.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "logging/log_printf.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/video_render_plugin.h"

namespace engine {
namespace {

using internal::kEngineFile;
using internal::kEngineTag;

constexpr int kDisplayModeLine = 5410;

}  // namespace

// The mode is taken only while previewing; otherwise an error is logged and the stored mode stays.
// No range check is made here, so any value is stored and passed on.
void NativeLivePusher::SetDisplayMode(int32_t mode) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kDisplayModeLine, "SetDisplayMode mode=%d",
            mode);
  if (!IsPreviewing()) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kDisplayModeLine,
              "SetDisplayMode return invalid state");
    return;
  }
  // An audio-only pusher has no picture to arrange, so the call ends silently: neither the error
  // nor the success line is logged.
  if (config_->audioOnly) return;
  config_->displayMode = mode;
  if (video_render_) video_render_->SetDisplayMode(mode);
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kDisplayModeLine, "SetDisplayMode success");
}

// Returns 0 even when there is no audio device yet; the observer is then just kept in the member.
int32_t NativeLivePusher::SetAudioDataObserver(
    avcore::AudioDataObserverCallback::CallbackFn callback, void* user) {
  // One observer object is made and then reused, so a later call swaps the callback and user
  // pointer inside it, and whoever already holds the object reaches the new pair.
  if (!audio_data_observer_) {
    audio_data_observer_ = std::make_shared<avcore::AudioDataObserverCallback>();
  }
  audio_data_observer_->SetCallback(callback, user);
  if (audio_device_) audio_device_->RegisterAudioDataObserver(audio_data_observer_);
  return 0;
}

// Only the pointer is cleared, not the callback; PostExEvent delivers nothing to the host
// afterwards.
void NativeLivePusher::ResetUserDataPtr() { user_data_ = nullptr; }

void NativeLivePusher::SetCacheLogPath(const std::string& path) {
  avcore::CommonParams::GetInstance()->SetCacheLogPath(path);
}

void NativeLivePusher::SetCommonParams(const std::map<std::string, std::string>& params) {
  avcore::CommonParams::GetInstance()->SetCommonParams(params);
}

}  // namespace engine
