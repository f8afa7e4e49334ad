// Immediate camera and picture controls of the engine: camera switch, focus, zoom, exposure
// and torch, microphone mute, the two mirrors, the video bitrate bounds, the output resolution
// and the screen-push mark. Each checks the engine state, records the value in the
// configuration where it has a field, and forwards it to the plugin that applies it. They run
// on the caller's thread and raise no event.
#include <memory>

#include "common/pusher_records/live_pusher_config.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/bitrate_monitor.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "engine/pusher/native_live_pusher.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "logging/log_printf.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/custom_video_plugin.h"
#include "plugins/video_canvas_plugin.h"
#include "plugins/video_detect_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_render_plugin.h"

namespace engine {
namespace {

using internal::kEngineFile;
using internal::kEngineTag;

constexpr int kCameraLine = 3420;
constexpr int kAudioLine = 3510;
constexpr int kMirrorLine = 3560;
constexpr int kBitrateLine = 3610;
constexpr int kResolutionLine = 3680;
constexpr char kResolutionLocation[] = "native_live_pusher.cpp:3680";

}  // namespace

bool NativeLivePusher::CameraControlAllowed(const char* name, bool any_state) {
  if (!initialized_ || (!any_state && state_ != kStatePreviewing)) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kCameraLine, "%s invalid state", name);
    return false;
  }
  return !config_->audioOnly;
}

int32_t NativeLivePusher::RunCameraOperation(const char* name, int32_t type, float value,
                                             float value2, bool flag) {
  avcore::CameraOperationParam param;
  param.type = type;
  param.value = value;
  param.value2 = value2;
  param.flag = flag;
  const int32_t result = video_capture_ ? video_capture_->CameraOperation(param) : 0;
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kCameraLine, "%s return %d", name, result);
  return result;
}

int32_t NativeLivePusher::SwitchCamera() {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kCameraLine, "SwitchCamera");
  if (!CameraControlAllowed("SwitchCamera", false)) return kErrInvalidState;
  config_->cameraPosition = 1 - config_->cameraPosition;
  return RunCameraOperation("SwitchCamera", avcore::kCameraOpSwitch, 0, 0, false);
}

int32_t NativeLivePusher::SetCameraAutoFocus(bool auto_focus) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kCameraLine, "SetCameraAutoFocus autoFocus=%d",
            auto_focus);
  if (!CameraControlAllowed("SetCameraAutoFocus", false)) return kErrInvalidState;
  config_->autoFocus = auto_focus;
  return RunCameraOperation("SetCameraAutoFocus", avcore::kCameraOpAutoFocus, 0, 0, auto_focus);
}

int32_t NativeLivePusher::SetCameraFocusOnPoint(bool auto_focus, float x, float y) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kCameraLine,
            "SetCameraFocusOnPoint() x=%f, y=%f, autoFocus=%d", x, y, auto_focus);
  if (!CameraControlAllowed("SetCameraFocusOnPoint", false)) return kErrInvalidState;
  return RunCameraOperation("SetCameraFocusOnPoint", avcore::kCameraOpFocusPoint, x, y, auto_focus);
}

int32_t NativeLivePusher::SetCameraZoom(float zoom) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kCameraLine, "SetCameraZoom zoom=%f", zoom);
  if (!CameraControlAllowed("SetCameraZoom", true)) return kErrInvalidState;
  return RunCameraOperation("SetCameraZoom", avcore::kCameraOpZoom, zoom, 0, false);
}

int32_t NativeLivePusher::SetCameraExposure(float exposure) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kCameraLine, "SetCameraExposure exposure=%f",
            exposure);
  if (!CameraControlAllowed("SetCameraExposure", false)) return kErrInvalidState;
  return RunCameraOperation("SetCameraExposure", avcore::kCameraOpExposure, exposure, 0, false);
}

int32_t NativeLivePusher::SetFlash(bool flash) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kCameraLine, "SetFlash flash=%d", flash);
  if (!CameraControlAllowed("SetFlash", false)) return kErrInvalidState;
  config_->flash = flash;
  return RunCameraOperation("SetFlash", avcore::kCameraOpFlash, 0, 0, flash);
}

float NativeLivePusher::ReadCamera(const char* name,
                                   float (avcore::CaptureVideoPlugin::*getter)()) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kCameraLine, "%s", name);
  if (!CameraControlAllowed(name, false) || !video_capture_) return 0.0f;
  return (video_capture_.get()->*getter)();
}

float NativeLivePusher::GetCameraMaxZoom() {
  return ReadCamera("GetCameraMaxZoom", &avcore::CaptureVideoPlugin::GetCameraMaxZoomFactor);
}
float NativeLivePusher::GetCameraExposure() {
  return ReadCamera("GetCameraExposure", &avcore::CaptureVideoPlugin::GetCurrentExposure);
}
float NativeLivePusher::GetCameraMinExposure() {
  return ReadCamera("GetCameraMinExposure", &avcore::CaptureVideoPlugin::GetMinExposure);
}
float NativeLivePusher::GetCameraMaxExposure() {
  return ReadCamera("GetCameraMaxExposure", &avcore::CaptureVideoPlugin::GetMaxExposure);
}

int32_t NativeLivePusher::SetMute(bool mute) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kAudioLine, "SetMute mute=%d", mute);
  if (!IsPreviewing()) {
    LogPrintf(rtc::kLogWarning, kEngineTag, kEngineFile, kAudioLine,
              "SetMute return invalid param");
    return kErrInvalidState;
  }
  if (config_->videoOnly) return kErrInvalidState;
  int32_t result = 0;
  if (audio_device_) {
    avcore::AudioParamReq request;
    request.value = mute ? 1 : 0;
    result = audio_device_->ParamReq(request);
  }
  if (audio_process_) {
    config_->mute = mute;
    audio_process_->SetMute(mute);
  }
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kAudioLine, "SetMute() return %d", result);
  return result;
}

// The mirrors and the bitrate bounds are the configuration's, which the render's set-up and
// the monitor's ticks read on the engine queue: they are set there, after what the queue holds
// (queued, not waited for: a host may call from a thread the queue's work stops and joins).

void NativeLivePusher::SetPushMirror(bool mirror) {
  SetMirror("SetPushMirror", mirror, &avcore::LivePusherConfig::pushMirror,
            &avcore::VideoRenderPlugin::SwitchOutputMirror);
}

void NativeLivePusher::SetPreviewMirror(bool mirror) {
  SetMirror("SetPreviewMirror", mirror, &avcore::LivePusherConfig::previewMirror,
            &avcore::VideoRenderPlugin::SwitchPreviewMirror);
}

void NativeLivePusher::SetMirror(const char* name, bool mirror,
                                 bool avcore::LivePusherConfig::*flag,
                                 int32_t (avcore::VideoRenderPlugin::*toggle)()) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kMirrorLine, "%s mirror=%d", name, mirror);
  RunOnQueue(name, false, [this, name, mirror, flag, toggle] {
    if (!IsPreviewing() || !video_render_) {
      LogPrintf(rtc::kLogWarning, kEngineTag, kEngineFile, kMirrorLine, "%s return invalid param",
                name);
      return 0;
    }
    if (config_->audioOnly) return 0;
    int32_t result = 0;
    // The render plugin toggles: call it only when the stored flag changes.
    if ((*config_).*flag != mirror) {
      (*config_).*flag = mirror;
      result = ((*video_render_).*toggle)();
    }
    LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kMirrorLine, "%s result %d", name, result);
    return 0;
  });
}

// On the engine queue, as the monitor's ticks that read the bounds.
void NativeLivePusher::SetBitrateBounds(const char* name, int32_t max_kbps, int32_t min_kbps) {
  if (!IsPreviewing() || !pushing_) {
    LogPrintf(rtc::kLogWarning, kEngineTag, kEngineFile, kBitrateLine, "%s return invalid param",
              name);
    return;
  }
  if (config_->audioOnly) return;
  config_->maxBitrate = max_kbps;
  config_->minBitrate = min_kbps;
  const int32_t result =
      video_encoder_ ? video_encoder_->UpdateConfigReq((max_kbps + min_kbps) / 2, max_kbps) : 0;
  bitrate_monitor_->SetConfig(config_);
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kBitrateLine, "%s result %d", name, result);
}

void NativeLivePusher::SetMaxVideoBitrate(int32_t kbps) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kBitrateLine,
            "SetMaxVideoBitrate maxBitrate=%d", kbps);
  RunOnQueue("SetMaxVideoBitrate", false, [this, kbps] {
    SetBitrateBounds("SetMaxVideoBitrate", kbps, config_->minBitrate);
    return 0;
  });
}

void NativeLivePusher::SetMinVideoBitrate(int32_t kbps) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kBitrateLine,
            "SetMinVideoBitrate() minBitrate=%d", kbps);
  RunOnQueue("SetMinVideoBitrate", false, [this, kbps] {
    SetBitrateBounds("SetMinVideoBitrate", config_->maxBitrate, kbps);
    return 0;
  });
}

void NativeLivePusher::ChangeCustomVideoResolution(int32_t width, int32_t height) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kResolutionLine,
            "ChangeCustomVideoResolution width=%d, height=%d", width, height);
  if (!initialized_ || (state_ != kStateInitialized && state_ != kStatePreviewing)) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kResolutionLine,
              "ChangeCustomVideoResolution invalid state");
    return;
  }
  if (!custom_video_) return;
  if (width < 0 || height < 0) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kResolutionLine,
              "ChangeResolution invalied param");
    return;
  }
  custom_video_->UpdateResolution(0, width, height);
}

void NativeLivePusher::ChangeResolution(int32_t width, int32_t height) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kResolutionLine,
            "ChangeResolution width=%d, height=%d", width, height);
  if (!initialized_ || (state_ != kStateInitialized && state_ != kStatePreviewing)) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kResolutionLine,
              "ChangeResolution invalid state");
    return;
  }
  if (width < 0 || height < 0) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kResolutionLine,
              "ChangeResolution invalied param");
    return;
  }
  // On the engine queue, which reads the size (render and encoder set-up, host frames): stream
  // mode changes it from whichever thread the host feeds pictures on.
  task_queue_->InvokeInternal(rtc::Location("ChangeResolution", kResolutionLocation), [&] {
    config_->width = width;
    config_->height = height;
    SetEncodingSize(width, height);
    // The quality mode's bitrates are those of the new size, as after a resolution step, or the
    // push would go on at the old size's bitrate. A custom mode has no table entry: the host's
    // bitrates stay.
    ApplyQualityMode(config_->qualityMode);
    KeepEncoderBitrateInRange();
    if (video_render_) {
      // Frames queued at the old size are dropped.
      internal::QuiescePlugin(video_render_.get());
      video_render_->SetOutputResolution(width, height);
    }
    if (video_detect_) video_detect_->UpdateResolution(width, height);
    if (video_canvas_) video_canvas_->SetOutputSize(width, height);
  });
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kResolutionLine, "ChangeResolution return");
}

void NativeLivePusher::SetIosScreenPusherFlag() {
  if (!initialized_) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kResolutionLine,
              "SetIosScreenPusherFlag invalid state");
    return;
  }
  config_->screenPush = true;
  if (extern_video_info_) return;
  extern_video_info_ =
      std::make_shared<avcore::ExternVideoPacketInfo>(config_->fps, config_->maxBitrate);
  bitrate_monitor_->SetExternVideoPacketInfo(extern_video_info_);
}

}  // namespace engine
