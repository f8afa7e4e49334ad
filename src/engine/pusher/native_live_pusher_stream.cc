// Stream mode: the host supplies the media. InitStream builds the graph
//   [audio device ->] audio process -> audio encoder -> pusher
//   custom video -> [canvas] -> [render] -> [sharpen] -> video encoder -> pusher
// (a bracketed plugin only under its conditions), and the preview and push operations rewire
// it as the render or canvas plugin joins. The push transports are camera mode's.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/media_frame.h"
#include "common/pusher_support/common_params.h"
#include "common/pusher_support/event_monitor.h"
#include "common/rtcore/rtc_base/rollback_guard.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "core/serial_task_queue.h"
#include "crash/crash_manager.h"
#include "engine/pusher/bitrate_monitor.h"
#include "engine/pusher/native_live_pusher.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "logging/log_printf.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/custom_video_plugin.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_canvas_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_render_plugin.h"
#include "plugins/video_sharp_process_plugin.h"

namespace engine {
namespace {

using internal::HasScheme;
using internal::kEngineFile;
using internal::kEngineTag;
using internal::kSchemeLumo;
using internal::kSchemeRtmp;

// One line number and one location string per operation, shared by its log lines and its queue
// call.
constexpr int kInitLine = 4960;
constexpr int kPreviewLine = 5018;
constexpr int kPushLine = 5022;
constexpr int kStopPreviewLine = 5469;
constexpr int kStopPushLine = 5493;
constexpr int kDestroyLine = 5564;
constexpr char kInitLocation[] = "native_live_pusher.cpp:4960";
constexpr char kPreviewLocation[] = "native_live_pusher.cpp:5018";
constexpr char kPushLocation[] = "native_live_pusher.cpp:5022";
constexpr char kStopPreviewLocation[] = "native_live_pusher.cpp:5469";
constexpr char kStopPushLocation[] = "native_live_pusher.cpp:5493";
constexpr char kDestroyLocation[] = "native_live_pusher.cpp:5564";

constexpr int32_t kMainStreamId = 0;
constexpr int32_t kMainStreamFps = 25;
constexpr int32_t kTextureFormat = 15;
constexpr int32_t kAudioProfile23 = 23;
constexpr int32_t kAudioProfile23Rate = 44100;

// The text is passed as an argument to "%s", so a percent sign in it is not taken for a format.
void Log(rtc::Severity severity, int line, const char* text) {
  LogPrintf(severity, kEngineTag, kEngineFile, line, "%s", text);
}
void LogResult(rtc::Severity severity, int line, const char* text, int32_t result) {
  LogPrintf(severity, kEngineTag, kEngineFile, line, "%s%d", text, result);
}

// Runs `body` on `queue` and returns its result; -1 when the queue no longer runs it.
int32_t Invoke(avcore::SerialTaskQueue& queue, const char* name, const char* location,
               const std::function<int32_t()>& body) {
  int32_t result = -1;
  // The body writes to a local variable by reference, which relies on InvokeInternal not returning
  // before the body has run.
  queue.InvokeInternal(rtc::Location(name, location), [&] { result = body(); });
  return result;
}

}  // namespace

// Sets up stream mode on the caller's thread, unlike the preview and push operations, which run on
// the engine queue. The configuration is settled first, then the plugins are made and linked as
// far as the encoders, then the optional render and audio device follow. initialized_ becomes true
// only near the end, so an exit on an audio failure leaves the engine uninitialised.
int32_t NativeLivePusher::InitStream(const avcore::LivePusherConfig& config,
                                     avcore::LivePusherEventCallback callback, void* user_data) {
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kInitLine, "InitStream sdk version=%s",
            GetSDKVersion().c_str());
  if (!callback) {
    Log(rtc::kLogError, kInitLine, "InitStream initial with empty callback");
    return kErrInvalidParam;
  }
  if (initialized_) {
    Log(rtc::kLogError, kInitLine, "InitVideoStream return invalid state");
    return kErrInvalidState;
  }
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kInitLine, "InitStream config=%s",
            avcore::DumpLivePusherConfig(config).c_str());
  // Registered before any plugin is made, so events posted during the set-up have a receiver.
  InitEventNotify(callback, user_data);
  *config_ = config;
  InitCloudConfig(avcore::SDKCommonConfig::GetInstance()->GetPackageName());
  // Profile 23 is tied to 44100: a configuration asking for 48000 with it is corrected here,
  // before the audio process plugin is created with that rate.
  if (config_->audioEncoderProfile == kAudioProfile23 &&
      config_->audioSample != kAudioProfile23Rate) {
    config_->audioSample = kAudioProfile23Rate;
  }
  SetEncodingSize(config_->width, config_->height);
  ApplyQualityMode(config_->qualityMode);
  bitrate_monitor_->SetConfig(config_);
  if (!crash_manager_) crash_manager_ = std::make_shared<avcore::CrashManager>();
  crash_manager_->Init();

  Log(rtc::kLogVerbose, kInitLine, "create all plugin");
  MakePlugin(&audio_process_, avcore::kAudioProcessPluginId);
  MakePlugin(&custom_video_, avcore::kCustomVideoPluginId);
  MakePlugin(&audio_encoder_, avcore::kAudioEncoderPluginId);
  MakePlugin(&video_encoder_, avcore::kVideoEncoderPluginId);
  // The later operations test the holder video_sharp_ and not this setting, so whether the plugin
  // was made here decides how the chain is wired from now on.
  if (config_->useSharpForScreenPush) {
    MakePlugin(&video_sharp_, avcore::kVideoSharpProcessPluginId);
  }
  // The graph ends at the encoders for now; the links to a transport are made when a push starts.
  micro_core_.LinkSourceDest(audio_process_, audio_encoder_, nullptr);
  if (video_sharp_) {
    micro_core_.LinkSourceDest(custom_video_, video_sharp_, nullptr);
    micro_core_.LinkSourceDest(video_sharp_, video_encoder_, nullptr);
  } else {
    micro_core_.LinkSourceDest(custom_video_, video_encoder_, nullptr);
  }

  int32_t result = 0;
  avcore::CustomVideoStreamInfo stream;
  stream.width = config_->width;
  stream.height = config_->height;
  // The stride equals the width, which means rows without padding.
  stream.stride = config_->width;
  stream.fps = kMainStreamFps;
  stream.rotation = config_->orientaion;
  stream.format = config_->videoFormat;
  // Stays -1 unless the render branch below creates a texture.
  stream.textureId = -1;
  stream.x = 0.5f;
  stream.y = 0.5f;
  stream.w = 0.3f;
  stream.h = 0.3f;
  stream.adjust = true;
  // A host that wants the shared GL context needs the render before any preview, so it is made and
  // initialised here. StartPreviewStream then finds it in place and only hands over the window and
  // size.
  if (config_->requireGLSharedContext && !video_render_ && !config_->audioOnly) {
    MakePlugin(&video_render_, avcore::kVideoRenderPluginId);
    RouteVideoThroughRender();
    InitVideoRender(true);
    if (config_->videoFormat == avcore::kImageFormatTexture2D ||
        config_->videoFormat == avcore::kImageFormatTextureOES) {
      uint32_t texture = 0;
      result = video_render_->CreateTexture(kTextureFormat, &texture);
      // The texture id travels to the custom video plugin inside this description.
      stream.textureId = static_cast<int32_t>(texture);
    }
  }
  // Has to come after the render branch, which may still change the texture id in the description.
  custom_video_->InitReq(kMainStreamId, stream);
  audio_process_->Create(config_->audioSample, config_->audioChannel);

  // The audio device is made only if the host does not supply the sound itself.
  if (!config_->audioFromExternal) {
    MakePlugin(&audio_device_, avcore::kAudioDevicePluginId);
    result = InitAudioCapture();
    if (result != 0) {
      UninitAudioCapture();
      LogResult(rtc::kLogError, kInitLine, "InitStream InitAudioCapture return ", result);
      return result;
    }
    result = StartAudioCapture(true, true);
    if (result != 0) {
      StopAudioCapture();
      LogResult(rtc::kLogError, kInitLine, "InitStream startAudioCapture(playout only) return ",
                result);
      return result;
    }
    // Linked only after the device has started, so a failed start leaves no link behind.
    micro_core_.LinkSourceDest(audio_device_, audio_process_, nullptr);
  }

  state_ = kStateInitialized;
  restarting_ = false;
  stream_mode_ = true;
  PostExEvent(kEventInitialized, 0, 0, 0, 0, 0, 0, "", "");
  // The event is delivered on the engine queue: it reaches the host before this returns.
  task_queue_->InvokeInternal(rtc::Location("InitStream", kInitLocation), [] {});
  initialized_ = true;
  StartTick();
  LogResult(rtc::kLogVerbose, kInitLine, "InitStream return ", result);
  return result;
}

// Puts the render behind the custom video plugin, which requires video_render_ to exist. With a
// sharpener the chain becomes custom, render, sharpener, and the sharpener's link to the encoder
// stays. Without one the render is not linked to the encoder here.
void NativeLivePusher::RouteVideoThroughRender() {
  if (video_sharp_) {
    micro_core_.UnLinkSourceDest(custom_video_, video_sharp_, nullptr);
    micro_core_.LinkSourceDest(custom_video_, video_render_, nullptr);
    micro_core_.LinkSourceDest(video_render_, video_sharp_, nullptr);
  } else {
    micro_core_.UnLinkSourceDest(custom_video_, video_encoder_, nullptr);
    // The link from the render to the encoder is left to StartPushStreamInternal, so a preview
    // alone feeds no encoder.
    micro_core_.LinkSourceDest(custom_video_, video_render_, nullptr);
  }
}

// Brings the render into the chain and starts it, with or without a visible preview. All of it
// runs on the engine queue while the caller waits for the result.
int32_t NativeLivePusher::StartPreviewStream(void* view, int32_t width, int32_t height,
                                             bool preview) {
  const auto body = [this, view, width, height, preview] {
    // Accepted only from kStateInitialized. A push moves the engine to kStatePreviewing as well,
    // so a preview asked for after a push has started is refused.
    if (!initialized_ || state_ != kStateInitialized) {
      Log(rtc::kLogError, kPreviewLine, "StartPreviewStream return invalid state");
      return kErrInvalidState;
    }
    // Nothing has to be rendered, but the state must still move on, because stopping and the
    // statistics require kStatePreviewing.
    if (config_->audioOnly) {
      state_ = kStatePreviewing;
      return 0;
    }
    if (!video_render_) MakePlugin(&video_render_, avcore::kVideoRenderPluginId);
    // After InitStream's own rewiring these links exist already and are refused as
    // duplicates.
    RouteVideoThroughRender();
    preview_view_ = view;
    preview_width_ = width;
    preview_height_ = height;
    // InitStream may have initialised the render before any window was known, so the window and
    // size are handed over now.
    if (render_inited_ == 1) {
      if (view) video_render_->SetDisplayWindow(view, 0);
      // Widened before the multiplication so that large sizes cannot overflow; a zero width or
      // height leaves the render's size alone.
      if (static_cast<int64_t>(width) * height > 0)
        video_render_->ScreenSizeDoChange(width, height);
    }
    int32_t result = 0;
    // Without a preview the render is still initialised, since the chain now leads through it, and
    // the started event is posted from here.
    if (preview) {
      result = StartPreviewInternal();
    } else {
      result = InitVideoRender(view != nullptr);
      state_ = kStatePreviewing;
      PostExEvent(kEventPreviewStarted, 0, 0, 0, 0, 0, 0, "", "");
    }
    if (result != 0) return MapResult(result);
    state_ = kStatePreviewing;
    return 0;
  };
  return Invoke(*task_queue_, "StartPreviewStream", kPreviewLocation, body);
}

// The null check comes before the string is built, as constructing a std::string from null is
// undefined. The work itself runs on the engine queue.
int32_t NativeLivePusher::StartPushStream(const char* url) {
  if (!url) {
    Log(rtc::kLogError, kPushLine, "StartPushStream return invalid param");
    return kErrInvalidParam;
  }
  return Invoke(*task_queue_, "StartPushStream", kPushLocation,
                [this, target = std::string(url)] { return StartPushStreamInternal(target); });
}

// Starts a push in a fixed order: the transport is initialised, the encoders and the transport are
// started, the plugins are linked and only then is the push marked as running. Each resource that
// needs undoing is registered with the rollback guard, so a later failure can release what came
// before.
int32_t NativeLivePusher::StartPushStreamInternal(const std::string& url) {
  RTC_DCHECK_RUN_ON(task_queue_);
  if (!initialized_) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kPushLine,
              "StartPushStream return invalid state: init=%d, pushing=%d", initialized_ ? 1 : 0,
              pushing_ ? 1 : 0);
    return kErrInvalidState;
  }
  if (pushing_) {
    Log(rtc::kLogError, kPushLine, "StartPushStream return already pushing");
    return kErrAlreadyPushing;
  }
  RollbackGuard rollback;
  Log(rtc::kLogVerbose, kPushLine,
      "StartPushStream send LivePusherStartPushStreamReq -> [live pusher]");
  // Kept in a member because stopping and the statistics read the scheme from it again.
  push_url_ = url;
  const bool lumo = HasScheme(push_url_, kSchemeLumo);
  // Without this check a push of another scheme would report success with no transport.
  if (!lumo && !HasScheme(push_url_, kSchemeRtmp)) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kPushLine, "url is not rtmp or lumo: %s",
              rtc::LoggableUrl(push_url_).c_str());
    return kErrInvalidParam;
  }
  int32_t result;
  if (lumo) {
    transport_.RaiseLumoSampleRate();
    result = transport_.InitLumo();
    if (result != 0) {
      transport_.UninitLumo();
      LogResult(rtc::kLogError, kPushLine, "StartPushStream return ", result);
      return MapResult(result);
    }
    // Registered only after a successful initialisation; the failure path above has already undone
    // its own attempt.
    rollback.Add([this] { transport_.UninitLumo(); });
  } else {
    result = transport_.InitRtmp();
    if (result != 0) {
      transport_.UninitRtmp();
      LogResult(rtc::kLogVerbose, kPushLine, "StartPushStream UnInitRtmp result=", result);
      return MapResult(result);
    }
    rollback.Add([this] { transport_.UninitRtmp(); });
  }
  int32_t running = 0;
  // The count in running is filled here and handed on to SettleStart at the end. Returning early
  // leaves the clean-up to the rollback guard.
  result = StartEncodersAndTransport(lumo, "StartPushStream return ", rollback, &running);
  if (result != 0) return result;
  const std::shared_ptr<avcore::PluginInterface> transport = transport_.Plugin(lumo);

  if (!config_->videoOnly) {
    // A stop unlinks the processed audio from the encoder: without this a second push would
    // carry no sound. Refused as a duplicate on the first push.
    micro_core_.LinkSourceDest(audio_process_, audio_encoder_, nullptr);
    micro_core_.LinkSourceDest(audio_encoder_, transport, nullptr);
  }
  if (!config_->audioOnly) {
    if (video_render_) {
      // With a sharpener the render already feeds it through RouteVideoThroughRender. A second
      // link straight to the encoder would deliver each picture twice.
      if (!video_sharp_) micro_core_.LinkSourceDest(video_render_, video_encoder_, nullptr);
    } else if (config_->orientaion != 0 && !config_->screenPush) {
      // The canvas is used only when no render is in the chain, the orientation is not 0 and this
      // is not a screen push. In the other cases without a render the direct link from InitStream
      // stays in use.
      MakePlugin(&video_canvas_, avcore::kVideoCanvasPluginId);
      InitVideoCanvas();
      if (video_sharp_) {
        // The direct link is cut first, otherwise the sharpener would receive each picture both
        // around the canvas and through it. The branch below does the same for the encoder.
        micro_core_.UnLinkSourceDest(custom_video_, video_sharp_, nullptr);
        micro_core_.LinkSourceDest(custom_video_, video_canvas_, nullptr);
        micro_core_.LinkSourceDest(video_canvas_, video_sharp_, nullptr);
      } else {
        micro_core_.UnLinkSourceDest(custom_video_, video_encoder_, nullptr);
        micro_core_.LinkSourceDest(custom_video_, video_canvas_, nullptr);
        micro_core_.LinkSourceDest(video_canvas_, video_encoder_, nullptr);
      }
    }
    // A stop unlinks the sharpener from the encoder; the first push finds the link in place.
    if (video_sharp_) micro_core_.LinkSourceDest(video_sharp_, video_encoder_, nullptr);
    // The encoder is joined to the transport only once the links in front of it are in place.
    micro_core_.LinkSourceDest(video_encoder_, transport, nullptr);
    AttachPusher(lumo);
  }
  pushing_ = true;
  // StopPushStream requires this state, so a push that was started without a preview can be
  // stopped too.
  state_ = kStatePreviewing;
  result = SettleStart(running, rollback);
  LogResult(rtc::kLogVerbose, kPushLine, "StartPushStream return ", result);
  return result;
}

// Accepted whenever the state is kStatePreviewing, which a push alone also sets, and run on the
// engine queue.
int32_t NativeLivePusher::StopPreviewStream() {
  Log(rtc::kLogVerbose, kStopPreviewLine, "StopPreviewStream");
  return Invoke(*task_queue_, "StopPreviewStream", kStopPreviewLocation, [this] {
    if (!initialized_ || state_ != kStatePreviewing) {
      Log(rtc::kLogWarning, kStopPreviewLine, "StopPreviewStream return invalid param");
      return kErrInvalidState;
    }
    const int32_t result = MapResult(StopPreviewInternal());
    restarting_ = false;
    LogResult(rtc::kLogVerbose, kStopPreviewLine, "StopPreviewStream return ", result);
    return result;
  });
}

// Refused unless the engine is initialised, in the previewing state and pushing. The real work is
// done by StopPushStreamInternal.
int32_t NativeLivePusher::StopPushStream() {
  Log(rtc::kLogVerbose, kStopPushLine, "StopPushStream");
  return Invoke(*task_queue_, "StopPushStream", kStopPushLocation, [this] {
    if (!initialized_ || state_ != kStatePreviewing || !pushing_) {
      Log(rtc::kLogError, kStopPushLine, "StopPushStream return invalid state");
      return kErrInvalidState;
    }
    Log(rtc::kLogVerbose, kStopPushLine,
        "StopPushStream send LivePusherStopPushStreamReq -> [live pusher]");
    // The stop to carry out is passed as a member function, so the announcing code runs stream
    // mode's own version. Any non-zero result reaches the host as -1.
    if (StopPushAnnounced(&NativeLivePusher::StopPushStreamInternal) != 0) {
      Log(rtc::kLogError, kStopPushLine, "StopPushStream return post msg failed");
      return -1;
    }
    Log(rtc::kLogVerbose, kStopPushLine, "StopPushStream success");
    return 0;
  });
}

// Takes the push apart from the front: the links are cut first so that no more media flows into
// the encoders, then the encoders are shut down, and the transport goes after them. Cutting later
// would let frames arrive at plugins that are already down.
int32_t NativeLivePusher::StopPushStreamInternal() {
  RTC_DCHECK_RUN_ON(task_queue_);
  Log(rtc::kLogVerbose, kStopPushLine, "stopPush");
  // Passes if either pushing_ or a stored URL shows that a push was begun, so it is less strict
  // than StopPushStream.
  if (state_ != kStatePreviewing || (!pushing_ && push_url_.empty())) {
    Log(rtc::kLogError, kStopPushLine, "stopPush return invalid state");
    return kErrInvalidState;
  }
  // Restored by StartPushStreamInternal on the next push.
  if (!AudioOff()) micro_core_.UnLinkSourceDest(audio_process_, audio_encoder_, nullptr);
  if (!VideoOff()) {
    // With neither render nor canvas the direct link from the custom video plugin is left alone,
    // because starting a push has no step that would restore it.
    if (video_render_) {
      Log(rtc::kLogVerbose, kStopPushLine, "stopPush unlink [custom] x [video render]");
      std::shared_ptr<avcore::PluginInterface> last = video_render_;
      // The last stage before the encoder is the sharpener if there is one, else the render. Only
      // that link is cut; the custom video plugin still feeds the render, so a running preview
      // goes on.
      if (video_sharp_) last = video_sharp_;
      micro_core_.UnLinkSourceDest(last, video_encoder_, nullptr);
    } else if (video_canvas_) {
      Log(rtc::kLogVerbose, kStopPushLine, "stopPush unlink  [custom] x [video canvas]");
      // The canvas is shut down further below, so every link around it is cut here; the next push
      // makes them again.
      micro_core_.UnLinkSourceDest(custom_video_, video_canvas_, nullptr);
      if (video_sharp_) {
        micro_core_.UnLinkSourceDest(video_canvas_, video_sharp_, nullptr);
        micro_core_.UnLinkSourceDest(video_sharp_, video_encoder_, nullptr);
      } else {
        micro_core_.UnLinkSourceDest(video_canvas_, video_encoder_, nullptr);
      }
    }
  }
  const bool rtmp = HasScheme(push_url_, kSchemeRtmp);
  const bool lumo = HasScheme(push_url_, kSchemeLumo);
  // Any scheme other than RTMP selects the lumo plugin. The result may be null, which the next
  // check allows for.
  const std::shared_ptr<avcore::PluginInterface> transport = transport_.Plugin(!rtmp);
  if (transport) {
    if (!AudioOff()) micro_core_.UnLinkSourceDest(audio_encoder_, transport, nullptr);
    if (!VideoOff()) micro_core_.UnLinkSourceDest(video_encoder_, transport, nullptr);
  }
  int32_t result = 0;
  if (!AudioOff()) result = UninitAudioEncoder();
  if (!VideoOff()) {
    result = UninitVideoEncoder();
    UninitVideoCanvas();
  }
  if (rtmp && rtmp_pusher_) {
    // A failed stop is only logged and the shutdown goes on; the value returned comes from the
    // uninitialisation that follows.
    const int32_t stopped = transport_.StopRtmp();
    if (stopped != 0) LogResult(rtc::kLogError, kStopPushLine, "stopPushRtmp return ", stopped);
    result = transport_.UninitRtmp();
  } else if (lumo && lumo_pusher_) {
    const int32_t stopped = transport_.StopLumo();
    if (stopped != 0) LogResult(rtc::kLogError, kStopPushLine, "stopLumo return ", stopped);
    result = transport_.UninitLumo();
  }
  if (custom_video_) internal::QuiescePlugin(custom_video_.get());
  if (audio_process_) internal::QuiescePlugin(audio_process_.get());
  bitrate_monitor_->DetachPushers();
  // Cleared whatever the result was, so a failed clean-up does not make the next StartPushStream
  // report that a push is already running.
  pushing_ = false;
  paused_ = false;
  LogResult(rtc::kLogVerbose, kStopPushLine, "stopPush return ", result);
  return result;
}

// Stops a running push, cuts the remaining links and puts the engine back to kStateCreated.
// Because of that state a second call ends at the check below. Refusals are only logged, as
// nothing is returned to the caller.
void NativeLivePusher::DestroyStream() {
  Invoke(*task_queue_, "DestroyStream", kDestroyLocation, [this] {
    if (!initialized_) {
      Log(rtc::kLogError, kDestroyLine, "DestroyStream return invalid state");
      return 0;
    }
    Log(rtc::kLogInfo, kDestroyLine, "DestroyStream");
    if (state_ == 0 || state_ == kStateCreated) {
      Log(rtc::kLogError, kDestroyLine, "uninit return invalid state");
      return 0;
    }
    // This already runs on the engine queue and StopPushStream invokes on the same queue, so it
    // relies on a nested call being carried out in place.
    if (pushing_) StopPushStream();
    // The video chain from the custom video plugin on: through the render plugin or the
    // canvas (or straight on), then through the sharpener when there is one.
    std::vector<std::shared_ptr<avcore::PluginInterface>> stages;
    if (video_render_) {
      stages.push_back(video_render_);
    } else {
      // The custom video plugin stays in the list even when a canvas follows. Without a render or
      // sharpener but with a canvas, the links cut are custom to canvas, custom to encoder and
      // canvas to encoder.
      stages.push_back(custom_video_);
    }
    if (video_canvas_) stages.push_back(video_canvas_);
    if (video_render_) micro_core_.UnLinkSourceDest(custom_video_, video_render_, nullptr);
    if (video_canvas_) micro_core_.UnLinkSourceDest(custom_video_, video_canvas_, nullptr);
    // Covers each wiring that the preview and push operations can have left, so some of these
    // links may not exist; the results are not looked at.
    for (const auto& stage : stages) {
      if (video_sharp_) {
        micro_core_.UnLinkSourceDest(stage, video_sharp_, nullptr);
        micro_core_.UnLinkSourceDest(video_sharp_, video_encoder_, nullptr);
      } else {
        micro_core_.UnLinkSourceDest(stage, video_encoder_, nullptr);
      }
    }
    // Needed when no push was stopped just before, since the link made by InitStream is then still
    // in place.
    micro_core_.UnLinkSourceDest(audio_process_, audio_encoder_, nullptr);
    // InitStream makes a new manager when it finds this holder empty.
    crash_manager_.reset();
    state_ = kStateCreated;
    return 0;
  });
}

}  // namespace engine
