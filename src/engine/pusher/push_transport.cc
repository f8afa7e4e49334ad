// The RTMP and lumo pusher plugins driven through a push: initialisation requests built from
// the engine's configuration, start, stop, release and reconnect.
#include "engine/pusher/push_transport.h"

#include <memory>
#include <string>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/pusher_init_req.h"
#include "core/ex_event_msg.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "logging/log_printf.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_canvas_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_render_plugin.h"

namespace engine {
namespace {

using internal::HasScheme;
using internal::kEngineFile;
using internal::kEngineTag;
using internal::kSchemeLumo;
using internal::kSchemeRtmp;

// Drives the RTMP and lumo pusher plugins through a push and pauses the video stages while the
// carrying connection is down. An initialisation creates the plugin if the engine holds none and
// copies the engine's configuration into a request. A start or reconnect then names that plugin
// the carrier, and a stop clears it. Events from the plugins meet the carrier id and sequence
// boundary under one mutex, and those that pass switch the hold in render, canvas and encoder.
// Settings must therefore be final before initialisation, and the carrier set before the plugin
// can raise events.
constexpr int kPushLine = 4460;
constexpr int32_t kMinGopFrameLimit = 100;
constexpr int32_t kLumoSampleRate = 44100;
constexpr int32_t kLumoMaxRaisedSampleRate = 44099;

// FollowEvent switches on the RTMP codes alone, so lumo events are understood only while these
// values stay equal.
static_assert(avcore::kLumoEventPushStarted == avcore::kRtmpEventPushStarted &&
                  avcore::kLumoEventPushStopped == avcore::kRtmpEventPushStopped &&
                  avcore::kLumoEventConnectionLost == avcore::kRtmpEventConnectionLost &&
                  avcore::kLumoEventReconnectStart == avcore::kRtmpEventReconnectStart &&
                  avcore::kLumoEventReconnectSuccess == avcore::kRtmpEventReconnectSuccess &&
                  avcore::kLumoEventReconnectFailed == avcore::kRtmpEventReconnectFailed,
              "both transports raise the same push events");

// The text goes in as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void Log(rtc::Severity severity, int line, const char* text) {
  LogPrintf(severity, kEngineTag, kEngineFile, line, "%s", text);
}
void LogResult(rtc::Severity severity, int line, const char* text, int32_t result) {
  LogPrintf(severity, kEngineTag, kEngineFile, line, "%s%d", text, result);
}

// The encoder's id for key-frame requests; -1 without one.
int32_t EncoderId(const EngineParts& engine) {
  const std::shared_ptr<avcore::VideoEncoderPlugin> encoder = engine.VideoEncoder();
  return encoder ? encoder->id() : -1;
}

}  // namespace

// make_rtmp_ must leave the plugin in the engine's holder, because it is fetched again and used at
// once. The configuration is taken by reference, so the two frame values written here stay in the
// engine after the call.
int32_t PushTransport::InitRtmp() {
  if (!engine_.RtmpPusher()) make_rtmp_();
  const std::shared_ptr<avcore::RtmpPusherPlugin> rtmp = engine_.RtmpPusher();
  avcore::LivePusherConfig& config = engine_.EngineConfig();
  const int32_t gop = config.fps * config.videoGOPSize;
  // The limit is at least 100 and otherwise one above the GOP length: 25 fps with a GOP size of 2
  // gives 50, so 100; 30 fps with 4 gives 120, so 121.
  config.gopFrameLimit = gop < kMinGopFrameLimit ? kMinGopFrameLimit : gop + 1;
  // Both queue limits of the request read this value, so at 25 fps each is 25 frames.
  config.pusherFps = config.fps;
  avcore::PusherInitReq request;
  request.sendDataTimeout = config.sendDataTimeout;
  request.connectRetryCount = config.connectRetryCount;
  request.connectRetryInterval = config.connectRetryInterval;
  request.audioOnly = config.audioOnly;
  request.ptsMaxDiff = config.ptsMaxDiff;
  request.maxSendTimeouts = config.pusherParam0;
  // More than a second of video waiting is dropped back to a key frame: a longer queue on a
  // narrow link only adds delay that the viewer never gets back.
  request.maxVideoQueue = config.pusherFps;
  request.keepVideoQueue = config.pusherFps;
  request.tuningValue3 = config.monitorParam0;
  request.tuningValue4 = config.monitorParam3;
  request.hevc = avcore::PushesHevc(config) ? 1 : 0;
  const int32_t result = rtmp->Init(request);
  // Set on each initialisation, so a plugin kept from an earlier push learns the id of the encoder
  // held now.
  rtmp->SetVideoEncoderPluginId(EncoderId(engine_));
  LogResult(rtc::kLogInfo, kPushLine, "InitRtmp result", result);
  return result;
}

int32_t PushTransport::StartRtmp() {
  const std::shared_ptr<avcore::RtmpPusherPlugin> rtmp = engine_.RtmpPusher();
  if (!rtmp) return 0;
  // Comes before Start, since an event raised while starting would otherwise be dropped as foreign
  // or as older than the boundary.
  SetCarrier(rtmp->id());
  const int32_t result = rtmp->Start(engine_.PushUrl());
  LogResult(rtc::kLogInfo, kPushLine, "StartRtmp, result=", result);
  return result;
}

int32_t PushTransport::StopRtmp() {
  const std::shared_ptr<avcore::RtmpPusherPlugin> rtmp = engine_.RtmpPusher();
  if (!rtmp) return 0;
  const int32_t result = rtmp->StopWorking();
  rtmp->Reset();
  // Cleared only after the plugin has stopped; this also lifts a hold left by a lost connection,
  // so the next push does not begin with held stages.
  SetCarrier(-1);
  LogResult(rtc::kLogInfo, kPushLine, "StopRtmp, result=", result);
  return result;
}

int32_t PushTransport::UninitRtmp() {
  const std::shared_ptr<avcore::RtmpPusherPlugin> rtmp = engine_.RtmpPusher();
  if (!rtmp) return 0;
  const int32_t result = rtmp->Uninit();
  LogResult(rtc::kLogInfo, kPushLine, "unInitRtmp, result=", result);
  return result;
}

std::shared_ptr<avcore::PluginInterface> PushTransport::Plugin(bool lumo) const {
  if (lumo) return engine_.LumoPusher();
  return engine_.RtmpPusher();
}

// Rates up to 44099 become 44100, so 16000 is raised while 44100 and 48000 stay. Call it before
// InitLumo, which copies the rate into its request. The configuration and the audio process output
// change together, so the announced rate matches the audio produced.
void PushTransport::RaiseLumoSampleRate() {
  avcore::LivePusherConfig& config = engine_.EngineConfig();
  if (config.audioSample > kLumoMaxRaisedSampleRate) return;
  config.audioSample = kLumoSampleRate;
  if (const std::shared_ptr<avcore::AudioProcessPlugin2> process = engine_.AudioProcess()) {
    process->ChangeOutAudioFormat(kLumoSampleRate, config.audioChannel);
  }
}

int32_t PushTransport::InitLumo() {
  Log(rtc::kLogInfo, kPushLine, "InitLumo");
  if (!engine_.LumoPusher()) make_lumo_();
  const std::shared_ptr<avcore::LumoPusherPlugin> lumo = engine_.LumoPusher();
  const avcore::LivePusherConfig& config = engine_.EngineConfig();
  avcore::PusherInitReq request;
  request.sendDataTimeout = config.sendDataTimeout;
  request.connectRetryCount = config.connectRetryCount;
  request.connectRetryInterval = config.connectRetryInterval;
  request.audioOnly = config.audioOnly;
  request.ptsMaxDiff = config.ptsMaxDiff;
  request.maxSendTimeouts = config.pusherParam0;
  request.maxVideoQueue = config.gopFrameLimit;
  request.keepVideoQueue = config.pusherFps;
  request.tuningValue3 = config.monitorParam0;
  request.tuningValue4 = config.monitorParam3;
  request.audioSampleRate = config.audioSample;
  request.audioChannels = config.audioChannel;
  request.audioBitrate = config.audioBitrate;
  request.fps = config.fps;
  request.width = config.videoEncodingWidht;
  request.height = config.videoEncodingHeight;
  // The configured value is scaled by 1024: 1500 becomes 1536000.
  request.maxVideoBitrate = config.maxBitrate * 1024;
  request.hevc = avcore::PushesHevc(config) ? 1 : 0;
  // The address travels in the request here, whereas StartRtmp hands it to Start; a changed push
  // address needs a new InitLumo or a Reconnect.
  request.url = engine_.PushUrl();
  lumo->SetVideoEncoderPluginId(EncoderId(engine_));
  return lumo->Init(request);
}

int32_t PushTransport::StartLumo() {
  Log(rtc::kLogInfo, kPushLine, "startLumo");
  const std::shared_ptr<avcore::LumoPusherPlugin> lumo = engine_.LumoPusher();
  if (!lumo) return 0;
  SetCarrier(lumo->id());
  const int32_t result = lumo->Start("");
  LogResult(rtc::kLogVerbose, kPushLine, "startLumo return result ", result);
  return result;
}

int32_t PushTransport::StopLumo() {
  Log(rtc::kLogInfo, kPushLine, "StopLumo");
  const std::shared_ptr<avcore::LumoPusherPlugin> lumo = engine_.LumoPusher();
  if (!lumo) return 0;
  lumo->PrepareStop();
  const int32_t result = lumo->Stop();
  // The carrier stays set through PrepareStop and Stop, so events raised by them are still
  // followed; then any hold is ended.
  SetCarrier(-1);
  LogResult(rtc::kLogVerbose, kPushLine, "StopLumo return result ", result);
  return result;
}

int32_t PushTransport::UninitLumo() {
  Log(rtc::kLogInfo, kPushLine, "UninitLumo");
  const std::shared_ptr<avcore::LumoPusherPlugin> lumo = engine_.LumoPusher();
  if (!lumo) return 0;
  const int32_t result = lumo->Uninit();
  LogResult(rtc::kLogVerbose, kPushLine, "UninitLumo return result ", result);
  return result;
}

// A result of 0 can also mean that the scheme is unknown or its plugin is not held, so it does not
// prove that a reconnect began.
int32_t PushTransport::Reconnect(const std::string& url) {
  if (HasScheme(url, kSchemeRtmp)) {
    if (const std::shared_ptr<avcore::RtmpPusherPlugin> rtmp = engine_.RtmpPusher()) {
      // Moves the boundary past notices of the old connection. An existing hold stays until the
      // plugin reports a start, a success or a stop.
      SetCarrier(rtmp->id());
      return rtmp->Reconnect(url);
    }
  } else if (HasScheme(url, kSchemeLumo)) {
    if (const std::shared_ptr<avcore::LumoPusherPlugin> lumo = engine_.LumoPusher()) {
      SetCarrier(lumo->id());
      return lumo->Reconnect(url);
    }
  }
  return 0;
}

// Changing the id, the boundary and the hold under one lock keeps a concurrent FollowEvent from
// seeing a new carrier with an old boundary.
void PushTransport::SetCarrier(int32_t plugin_id) {
  std::lock_guard<std::mutex> lock(hold_mutex_);
  carrier_id_ = plugin_id;
  // Notices made before now belong to an earlier push, whenever they arrive.
  last_event_sequence_ = avcore::NextEventNotifySequence();
  if (plugin_id < 0) HoldVideoOutput(false);
}

void PushTransport::FollowEvent(const avcore::EventNotifyReq& event) {
  bool held;
  switch (event.code) {
    case avcore::kRtmpEventConnectionLost:
    case avcore::kRtmpEventReconnectStart:
    case avcore::kRtmpEventReconnectFailed:
      held = true;
      break;
    case avcore::kRtmpEventPushStarted:
    case avcore::kRtmpEventReconnectSuccess:
    case avcore::kRtmpEventPushStopped:
      held = false;
      break;
    default:
      // Other codes leave before the lock and do not move the boundary.
      return;
  }
  std::lock_guard<std::mutex> lock(hold_mutex_);
  // Suppose a loss has sequence 11 and the success 12. If 12 arrives first, it releases the stages
  // and sets the boundary to 12, and the late 11 is then dropped.
  if (event.source != carrier_id_ || event.sequence < last_event_sequence_) return;
  last_event_sequence_ = event.sequence;
  // Called with the lock still held, so two threads cannot interleave their changes and leave the
  // stages unlike.
  HoldVideoOutput(held);
}

void PushTransport::HoldVideoOutput(bool held) {
  const std::shared_ptr<avcore::VideoRenderPlugin> render = engine_.VideoRender();
  const std::shared_ptr<avcore::VideoCanvasPlugin> canvas = engine_.VideoCanvas();
  const std::shared_ptr<avcore::VideoEncoderPlugin> encoder = engine_.VideoEncoder();
  // The drawing stages let go last: a frame they then send finds the encoder taking frames.
  if (held && render) render->SetOutputHeld(true);
  // Holding runs from render through canvas to encoder, so the sources of frames stop before the
  // encoder does; stages the engine lacks are skipped.
  if (held && canvas) canvas->SetOutputHeld(true);
  if (encoder) encoder->SetOutputHeld(held);
  if (!held && canvas) canvas->SetOutputHeld(false);
  if (!held && render) render->SetOutputHeld(false);
}

}  // namespace engine
