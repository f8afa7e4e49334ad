/*
 * Holds the shared real-time engine and drives it for the pusher and the players: engine setup,
 * joining a room and publishing, the mixed stream's settings and subscriptions to remote users.
 * State sits behind mu_; methods decide under the lock, copy what they need or collect engine
 * calls in a list, and reach the engine and the delegates after releasing it. The engine is set up
 * before a room is joined, and plays requested before the join wait in wait_for_join_for_sub_.
 * Teardown leaves the room while the engine is still set, then drops the engine.
 */
#include "api/interactive/morvo_rtc_engine_proxy.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

#include "api/interactive/morvo_rtc_engine_proxy_log.h"
#include "api/services/morvo_live_assist_tools.h"
#include "api/services/morvo_live_host.h"
#include "morvo/morvo_live_push_config.h"
#include "morvo/morvo_live_transcoding_config.h"
#include "platform/system/paths.h"

namespace {

// Time from publishToRTCRoom to the check on whether the join was answered.
constexpr int64_t kStartCheckDelayMs = 10000;
// Track passed for a user in another channel while video is paused; the subscription itself stays.
constexpr uint64_t kNoVideoTrack = 0;
constexpr int64_t kPlayingSubscribeState = 3;
constexpr uint64_t kMixTaskProfile = 15;

std::mutex g_instance_mu;
// A function-local static is built at first use, so it does not depend on the order in which
// source files initialise their globals.
std::shared_ptr<MorvoRTCEngineProxy>& Instance() {
  static std::shared_ptr<MorvoRTCEngineProxy> instance;
  return instance;
}

// The seams are read only while a proxy is constructed; setting one later has no effect on the
// proxy that already exists.
std::mutex g_seams_mu;
MorvoPushReporter::Sink& ReportSinkSeam() {
  static MorvoPushReporter::Sink sink;
  return sink;
}
MorvoTimerFactory& TimerFactorySeam() {
  static MorvoTimerFactory factory;
  return factory;
}

}  // namespace

// ---- the instance ----

std::shared_ptr<MorvoRTCEngineProxy> MorvoRTCEngineProxy::sharedInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mu);
  if (!Instance()) Instance() = std::make_shared<MorvoRTCEngineProxy>();
  return Instance();
}

void MorvoRTCEngineProxy::freeInstance() {
  std::shared_ptr<MorvoRTCEngineProxy> instance;
  {
    std::lock_guard<std::mutex> lock(g_instance_mu);
    // Moved out under the lock and torn down after it, since the teardown calls the engine and
    // would otherwise block each sharedInstance() call meanwhile. A later sharedInstance() builds
    // a new proxy; holders of the old pointer keep one without an engine.
    instance = std::move(Instance());
    Instance().reset();
  }
  if (instance) instance->destoryRtcEngine();
}

bool MorvoRTCEngineProxy::HasInstanceForTesting() {
  std::lock_guard<std::mutex> lock(g_instance_mu);
  return Instance() != nullptr;
}

void MorvoRTCEngineProxy::SetReportSinkForTesting(MorvoPushReporter::Sink sink) {
  std::lock_guard<std::mutex> lock(g_seams_mu);
  ReportSinkSeam() = std::move(sink);
}

void MorvoRTCEngineProxy::SetTimerFactoryForTesting(MorvoTimerFactory factory) {
  std::lock_guard<std::mutex> lock(g_seams_mu);
  TimerFactorySeam() = std::move(factory);
}

MorvoRTCEngineProxy::MorvoRTCEngineProxy()
    : reporter_([](MorvoLivePushStatsInfo*) { return false; }) {
  std::lock_guard<std::mutex> lock(g_seams_mu);
  if (ReportSinkSeam()) reporter_.SetSinkForTesting(ReportSinkSeam());
  timer_factory_ = TimerFactorySeam();
  if (!timer_factory_) {
    timer_factory_ = [](int64_t interval_ms, std::function<void()> fire) {
      return MorvoStartThreadTimer(interval_ms, false, std::move(fire));
    };
  }
}

MorvoRTCEngineProxy::~MorvoRTCEngineProxy() {
  // The checks use the proxy: they stop first.
  std::vector<std::unique_ptr<MorvoRepeatingTimer>> checks;
  {
    std::lock_guard<std::mutex> lock(checks_mu_);
    checks.swap(start_checks_);
  }
  checks.clear();
}

// Waits for a delivery running on another thread, so after a reset to null the old pusher gets no
// more calls. A pusher may also call this from inside its own callback, because the gate does not
// wait for the calling thread.
void MorvoRTCEngineProxy::setPusherDelegate(MorvoRTCPusherDelegate* delegate) {
  pusher_gate_.Reset(delegate);
}

// Logs a missing engine, unlike Engine(), which serves the paths where having none is an ordinary
// case.
std::shared_ptr<QivRtcEngine> MorvoRTCEngineProxy::rtcEngine() {
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) PROXY_ERROR("RTC Engine is null");
  return engine;
}

void MorvoRTCEngineProxy::setRtcEngine(std::shared_ptr<QivRtcEngine> engine) {
  std::lock_guard<std::mutex> lock(mu_);
  rtc_engine_ = std::move(engine);
}

std::shared_ptr<QivRtcEngine> MorvoRTCEngineProxy::Engine() {
  std::lock_guard<std::mutex> lock(mu_);
  return rtc_engine_;
}

// Runs what a method collected under mu_. The caller must have released the lock, because Engine()
// takes it again and it is not recursive. The local pointer keeps the engine alive for the whole
// batch; without an engine the calls are dropped.
void MorvoRTCEngineProxy::RunEngineCalls(const EngineCalls& calls) {
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) return;
  for (const auto& call : calls) call(*engine);
}

// The entry stays open while body runs, so replacing the delegate from another thread waits for
// the delivery to end. Call it without mu_, since the pusher may turn round and use the proxy.
void MorvoRTCEngineProxy::TellPusher(const std::function<void(MorvoRTCPusherDelegate*)>& body) {
  MorvoRTCDeliveryGate<MorvoRTCPusherDelegate>::Entry entry(&pusher_gate_);
  if (entry.target()) body(entry.target());
}

// The record shares ownership of the gate, so the gate can be entered even after its player is
// gone; target() is then null and the notice is dropped.
void MorvoRTCEngineProxy::TellPlayer(const PlayInfo& info,
                                     const std::function<void(MorvoRTCPlayerDelegate*)>& body) {
  if (!info || !info->livePlayer) return;
  MorvoRTCPlayerGate::Entry entry(info->livePlayer.get());
  if (entry.target()) body(entry.target());
}

void MorvoRTCEngineProxy::Report(int64_t group, const MorvoPushReporter::Params& params) {
  reporter_.Report(group, params);
}

// ---- engine setup ----

void MorvoRTCEngineProxy::setupEngineWithConfig(
    const std::shared_ptr<MorvoLivePushConfig>& config) {
  std::string extras;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored even when an engine already exists: the JSON texts and the mixing request read
    // config_ later, while the engine settings below are made only at creation.
    config_ = config;
    extras = ExtrasJsonLocked();
  }
  QivRtcEngine::setLogDirPath(platform::CachesDirectory());
  if (Engine() || !config) return;
  // The extras are passed at creation, which is why they were built from the new configuration
  // beforehand.
  std::shared_ptr<QivRtcEngine> engine = QivRtcEngine::sharedInstance(this, extras);
  setRtcEngine(engine);
  if (!engine) return;
  engine->setChannelProfile(1);
  engine->setClientRole(0);
  // Remote streams are off by default; each play subscribes to its own user explicitly.
  engine->setDefaultSubscribeAllRemoteAudioStreams(false);
  engine->setDefaultSubscribeAllRemoteVideoStreams(false);
  PROXY_DEBUG("RTCSDK Version: %s", QivRtcEngine::getSdkVersion().c_str());
  engine->setAudioProfile(16, config->audioScene == 3 ? 0x300 : 0x200);
  engine->setAudioSessionOperationRestriction(config->audioSessionOperationRestriction);
  engine->registerAudioFrameObserver(this);
  engine->enableAudioFrameObserver(true, 0, nullptr);
  // Audio-only setup ends here, so video_encoder_configuration_ is not filled in and this setup
  // gives the encoder setters nothing to change.
  if (config->audioOnly) {
    engine->setAudioOnlyMode(true);
    return;
  }
  engine->setAudioOnlyMode(false);
  engine->registerVideoSampleObserver();
  QivRtcCameraCapturerConfiguration camera;
  camera.preference = 2;
  camera.cameraDirection = config->cameraType != 0 ? 1 : 0;
  engine->setCameraCapturerConfiguration(camera);
  auto encoder = std::make_shared<QivRtcVideoEncoderConfiguration>();
  const MorvoSize size = config->getPushResolution();
  encoder->dimensions = {size.width, size.height};
  encoder->frameRate = config->fps;
  encoder->bitrate = config->targetVideoBitrate();
  encoder->min_bitrate = config->minVideoBitrate();
  // A videoEncodeGop of 2 becomes 2000 here, while the mixed picture's videoGop takes the value
  // unscaled.
  encoder->keyFrameInterval = config->videoEncodeGop * 1000;
  encoder->mirrorMode = config->pushMirror ? 1 : 0;
  encoder->orientationMode = config->orientation == 0 ? 2 : 1;
  // Orientations 0, 1 and 2 become device modes 0, 1 and 3. Another value leaves the device mode
  // alone but still gets the encoder's orientation mode 1 from the line above.
  switch (config->orientation) {
    case 0:
      engine->setDeviceOrientationMode(0);
      break;
    case 1:
      engine->setDeviceOrientationMode(1);
      break;
    case 2:
      engine->setDeviceOrientationMode(3);
      break;
    default:
      break;
  }
  engine->setVideoEncoderConfiguration(*encoder);
  // Stored last: until now ReApplyEncoderConfiguration found nothing to change, and from here on
  // the setters build on what the engine was given.
  std::lock_guard<std::mutex> lock(mu_);
  video_encoder_configuration_ = encoder;
}

// Changes the stored configuration under mu_ and sends a copy afterwards, so one setter keeps what
// another has set: setPusherMirror(true) and then setTargetVideoBitrate(800) sends mirrorMode 1
// together with bitrate 800. Without a stored configuration the change is dropped, not remembered.
// `change` runs with the lock held and must not call back into the proxy.
void MorvoRTCEngineProxy::ReApplyEncoderConfiguration(
    std::function<void(QivRtcVideoEncoderConfiguration&)> change) {
  QivRtcVideoEncoderConfiguration copy;
  std::shared_ptr<QivRtcEngine> engine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!video_encoder_configuration_) return;
    change(*video_encoder_configuration_);
    copy = *video_encoder_configuration_;
    engine = rtc_engine_;
  }
  if (engine) engine->setVideoEncoderConfiguration(copy);
}

void MorvoRTCEngineProxy::setPusherMirror(bool mirror) {
  ReApplyEncoderConfiguration([mirror](auto& c) { c.mirrorMode = mirror ? 1 : 0; });
}

void MorvoRTCEngineProxy::changeVideotResolution(double width, double height) {
  ReApplyEncoderConfiguration([=](auto& c) { c.dimensions = {width, height}; });
}

void MorvoRTCEngineProxy::setTargetVideoBitrate(int32_t kbps) {
  ReApplyEncoderConfiguration([kbps](auto& c) { c.bitrate = kbps; });
}

void MorvoRTCEngineProxy::setMinVideoBitrate(int32_t kbps) {
  ReApplyEncoderConfiguration([kbps](auto& c) { c.min_bitrate = kbps; });
}

void MorvoRTCEngineProxy::destoryRtcEngine() {
  // Comes first because its unsubscribe and leave calls need rtc_engine_ to be set still.
  leaveRTCRoom();
  std::shared_ptr<QivRtcEngine> engine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the pointer out under the lock means that a second call finds no engine and does not
    // destroy it again.
    engine = std::move(rtc_engine_);
    rtc_engine_.reset();
  }
  if (!engine) return;
  engine->unregisterVideoSampleObserver();
  QivRtcEngine::destroy();
}

// ---- JSON texts ----

std::string MorvoRTCEngineProxy::qosJsonString() {
  std::lock_guard<std::mutex> lock(mu_);
  return QosJsonLocked();
}

std::string MorvoRTCEngineProxy::serializeJosnString() {
  std::lock_guard<std::mutex> lock(mu_);
  return ExtrasJsonLocked();
}

// Needs mu_ held. Automatic resolution gives 2 when on and 1 when off. The bitrate key is a
// bypass, so its sense is reversed: automatic bitrate gives 0 when on and 1 when off. A missing
// configuration counts as both off, giving 1 and 1.
std::string MorvoRTCEngineProxy::QosJsonLocked() const {
  const bool auto_resolution = config_ && config_->enableAutoResolution;
  const bool auto_bitrate = config_ && config_->enableAutoBitrate;
  return std::string("{\n  \"qos\" : {\n    \"qosVideoQualityFirst\" : ") +
         (auto_resolution ? "2" : "1") +
         ",\n    \"qosBypassBitrateControl\" : " + (auto_bitrate ? "0" : "1") + "\n  }\n}";
}

std::string MorvoRTCEngineProxy::ExtrasJsonLocked() const {
  // The second of each pair is a finished JSON fragment, joined below without quoting or escaping,
  // so a new text value has to bring its own quotes. Needs mu_ held, as config_ decides which
  // members follow these three.
  std::vector<std::pair<std::string, std::string>> members = {
      {"sdk_mode", "\"live\""},
      {"user_specified_start_mpu", "\"TRUE\""},
      {"user_specified_camera_source_flip", "\"TRUE\""},
  };
  if (config_) {
    members.emplace_back("user_specified_codec_type",
                         config_->videoEncoderMode != 0
                             ? "\"CODEC_TYPE_SOFTWARE_ENCODER_SOFTWARE_DECODER\""
                             : "\"CODEC_TYPE_HARDWARE_ENCODER_HARDWARE_DECODER\"");
    if (config_->pauseImg) {
      members.emplace_back("user_specified_dynamic_encoder", "1");
      members.emplace_back("extra_background_video_encoder_hardware_switch_software", "\"TRUE\"");
    }
  }
  std::string text = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    text += "  \"" + members[i].first + "\" : " + members[i].second;
    // JSON allows no comma after the last member.
    text += i + 1 < members.size() ? ",\n" : "\n";
  }
  return text + "}";
}

// ---- URL and join ----

std::optional<MorvoRTCEngineProxy::Credentials> MorvoRTCEngineProxy::dictionaryFromURL(
    const std::string& remainder) {
  // Splits what follows the URL's prefix: "room?userId=alice&token=a=" gives channelId "room",
  // userId "alice" and token "a=". With no question mark, or more than one, the result is nullopt.
  // Values are kept as written, and an empty room or a missing user is left for the caller to
  // check.
  const size_t question = remainder.find('?');
  if (question == std::string::npos || remainder.find('?', question + 1) != std::string::npos) {
    return std::nullopt;
  }
  Credentials result;
  result["channelId"] = remainder.substr(0, question);
  const std::string query = remainder.substr(question + 1);
  size_t start = 0;
  // An empty item, as after a trailing "&", has no "=" and is skipped. For "a=1&b=2", 7 characters
  // long, start goes 0, 4, 8 and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    start = end + 1;
    // Values may hold "=" (Base64 padding of a token): only the first one separates.
    const size_t equals = item.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = item.substr(0, equals);
    const std::string value = item.substr(equals + 1);
    // Both spellings land under one key, and the later one in the query wins. Keys not named here
    // are ignored.
    if (key == "sdkAppId" || key == "sdkappid") {
      result["sdkAppId"] = value;
    } else if (key == "userId" || key == "userid") {
      result["userId"] = value;
    } else if (key == "token" || key == "timestamp" || key == "nonce") {
      result[key] = value;
    }
  }
  return result;
}

// Stores the credentials, sends the quality settings, arms the start check and asks the engine to
// join. Returns -1 when the app, user or channel id is empty. A 0 says only that the attempt was
// started: the join is answered later, and without an engine it is the start check that reports
// the failure.
int32_t MorvoRTCEngineProxy::publishToRTCRoom(const Credentials& credentials) {
  auto get = [&](const char* key) {
    auto it = credentials.find(key);
    return it == credentials.end() ? std::string() : it->second;
  };
  QivRtcAuthInfo auth;
  std::string qos;
  std::shared_ptr<QivRtcEngine> engine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!rtc_auth_info_) rtc_auth_info_ = std::make_shared<QivRtcAuthInfo>();
    QivRtcAuthInfo& info = *rtc_auth_info_;
    info.channelId = get("channelId");
    info.gslb.clear();
    const std::string gateway = MorvoRtcGatewayUrl();
    if (!gateway.empty()) info.gslb.push_back(gateway);
    info.appId = get("sdkAppId");
    info.userId = get("userId");
    info.token = get("token");
    const std::string timestamp = get("timestamp");
    char* end = nullptr;
    const long long parsed = std::strtoll(timestamp.c_str(), &end, 10);
    // The whole text has to be a number: "12x" leaves end on the "x" and gives 0, as does an empty
    // or missing timestamp.
    info.timestamp = (!timestamp.empty() && end && *end == '\0') ? parsed : 0;
    info.nonce = get("nonce");
    current_user_id_ = info.userId;
    current_channel_id_ = info.channelId;
    current_app_id_ = info.appId;
    if (info.appId.empty() || info.userId.empty() || info.channelId.empty()) return -1;
    qos = QosJsonLocked();
    // Cleared before the join, so that the start check does not take an earlier join's answer for
    // this one's.
    call_back_join_channel_ = false;
    is_reconnect_ = false;
    // A copy, so the join can run without mu_ while the stored credentials remain open to change.
    auth = info;
    engine = rtc_engine_;
  }
  if (engine && !qos.empty()) engine->setParameter(qos);
  // The start check: a join that never reports back fails the push.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // `fired` limits the check to one run even if the timer fires again; it is shared because a
  // std::function copies what it captures. The raw `this` relies on the destructor stopping the
  // timers first.
  std::unique_ptr<MorvoRepeatingTimer> check = timer_factory_(kStartCheckDelayMs, [this, fired] {
    if (!fired->exchange(true)) checkJoinChannelOrMPUState();
  });
  {
    std::lock_guard<std::mutex> lock(checks_mu_);
    start_checks_.push_back(std::move(check));
  }
  PROXY_DEBUG("start joinChannel to rtc room");
  if (!engine) return 0;
  std::weak_ptr<QivRtcEngine> weak_engine = engine;
  std::weak_ptr<MorvoRTCEngineProxy> weak_self =
      Instance() && Instance().get() == this ? Instance() : std::shared_ptr<MorvoRTCEngineProxy>();
  engine->joinChannel(
      auth, auth.userId,
      [this, weak_self, weak_engine](int32_t error, const std::string&, const std::string&) {
        // Both are taken before any use of `this`: self keeps the proxy alive for the rest of the
        // callback, and an answer that arrives after the proxy or the engine has gone is dropped.
        std::shared_ptr<MorvoRTCEngineProxy> self = weak_self.lock();
        std::shared_ptr<QivRtcEngine> joined = weak_engine.lock();
        if (!self || !joined) return;
        // A failed join is reported and publishes nothing.
        if (error != 0) {
          Report(kPusherReportError,
                 {{"value", "joinChannelError"}, {"errCode", std::to_string(error)}});
          return;
        }
        PROXY_DEBUG("start publish to rtc room");
        if (int32_t r = joined->publishLocalVideoStream(true)) {
          PROXY_ERROR("publish local video stream to rtc room failed %d", r);
        }
        // Tried even when publishing the video has failed, so one stream can go out without the
        // other.
        if (int32_t r = joined->publishLocalAudioStream(true)) {
          PROXY_ERROR("publish local audio stream to rtc roo failed %d", r);
        }
      });
  return 0;
}

// Judges the push once the start delay is over. With no answer to the join, the failure is
// reported and the pusher gets -1. With the channel joined but live_trans_coding_state_ still 0,
// it is only reported. In other cases nothing happens. The flags are copied first so the pusher is
// called without mu_.
void MorvoRTCEngineProxy::checkJoinChannelOrMPUState() {
  bool answered;
  bool joined;
  uint64_t task_state;
  {
    std::lock_guard<std::mutex> lock(mu_);
    answered = call_back_join_channel_;
    joined = is_joined_channel_;
    task_state = live_trans_coding_state_;
  }
  if (!answered) {
    Report(kPusherReportError, {{"value", "joinChannelError"}});
    TellPusher([](MorvoRTCPusherDelegate* d) { d->onPushFailed(-1, "start push timeout"); });
  } else if (joined && task_state == 0) {
    Report(kPusherReportError, {{"value", "autoStartMPUError"}});
  }
}

// Empties the play and user lists under mu_ while collecting the matching engine calls, then runs
// those in order: unsubscribe other channels' users, unsubscribe this channel's users, stop
// publishing, leave. The leave has to stay last, since the calls before it concern the channel
// being left.
void MorvoRTCEngineProxy::leaveRTCRoom() {
  EngineCalls calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    wait_for_join_for_sub_.clear();
    for (const auto& [uid, channel] : remote_for_dest_channel_sub_) {
      // Captured by value because the map is cleared before the calls run; the renaming form is
      // needed as C++17 lambdas cannot capture structured bindings directly.
      calls.push_back([uid = uid, channel = channel](QivRtcEngine& e) {
        e.setRemoteViewConfig(nullptr, uid, kRtcMainVideoTrack);
        e.subscribeRemoteDestChannelStream(channel, uid, kRtcMainVideoTrack, false, false);
      });
    }
    remote_for_dest_channel_sub_.clear();
    for (const auto& user : available_to_subscribe_) {
      // Users who are online but not being played have no subscription to end.
      if (!user->hasSubscribe) continue;
      calls.push_back([uid = user->userId](QivRtcEngine& e) {
        e.setRemoteViewConfig(nullptr, uid, kRtcMainVideoTrack);
        e.subscribeRemoteMediaStream(uid, kRtcMainVideoTrack, false, false);
      });
      user->hasSubscribe = false;
    }
    available_to_subscribe_.clear();
    remote_user_play_infos_.clear();
    calls.push_back([](QivRtcEngine& e) {
      e.publishLocalAudioStream(false);
      e.publishLocalVideoStream(false);
      e.leaveChannel();
    });
    // Reset at once instead of on the engine's answer, so a play started from now on waits for the
    // next join.
    is_joined_channel_ = false;
    is_reconnect_ = false;
    live_trans_coding_state_ = 0;
  }
  RunEngineCalls(calls);
}

// Needs both the engine's word that it is in a call and the proxy's own joined flag. The engine is
// asked before mu_ is taken, so the lock is not held during an engine call.
bool MorvoRTCEngineProxy::isPushing() {
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine || !engine->isInCall()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return is_joined_channel_;
}

// ---- mixed stream ----

std::string MorvoRTCEngineProxy::getMPUTaskId() {
  std::lock_guard<std::mutex> lock(mu_);
  return TaskIdLocked();
}

// Needs mu_ held. The id depends only on the host and the current app, channel and user ids, so
// repeated updates within one push address the same task. App "7", channel "room" and user "me"
// give the stream "7_room_me_camera"; it is URL-encoded, placed under /live/, and the MD5 of that
// address follows "QV-".
std::string MorvoRTCEngineProxy::TaskIdLocked() const {
  const std::string stream =
      current_app_id_ + "_" + current_channel_id_ + "_" + current_user_id_ + "_camera";
  const std::string cdn =
      "rtmp://" + MorvoLiveHost() + "/live/" + MorvoLiveAssistTools::encodeURL(stream);
  return "QV-" + MorvoLiveAssistTools::stringMD5(cdn);
}

// A configuration selects mode 1 with a pane for each entry of mixStreams; null selects mode 0,
// the pusher's own picture alone. The request is built under mu_ because it reads config_ and the
// current ids, and is sent after the lock is released. Returns -4 when there is no engine or no
// joined channel.
int32_t MorvoRTCEngineProxy::setLiveMixTranscodingConfig(const MorvoLiveTranscodingConfig* t) {
  QivRtcLiveTranscodingParam param;
  std::string task_id;
  std::shared_ptr<QivRtcEngine> engine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (t) {
      param.mixMode = 1;
      auto mix = std::make_shared<QivRtcLiveTranscodingMixParam>();
      mix->taskProfile = kMixTaskProfile;
      auto encode = std::make_shared<QivRtcLiveTranscodingEncodeParam>();
      // Without a configuration the encoding parameters keep their own defaults.
      if (config_) {
        const MorvoSize size = config_->getPushResolution();
        encode->videoWidth = static_cast<int32_t>(size.width);
        encode->videoHeight = static_cast<int32_t>(size.height);
        encode->videoFramerate = static_cast<int32_t>(config_->fps);
        encode->videoBitrate = config_->targetVideoBitrate();
        encode->videoGop = static_cast<int32_t>(config_->videoEncodeGop);
        encode->audioSamplerate = static_cast<uint64_t>(config_->audioSampleRate);
        encode->audioBitrate = config_->audioBitrate;
        encode->audioChannels = static_cast<int32_t>(config_->audioChannel);
      }
      mix->encodeParam = encode;
      mix->cropMode = static_cast<uint64_t>(t->cropMode);
      mix->mediaProcessMode = 0;
      mix->backgroundColor = t->backgroundColor;
      for (const MorvoLiveMixStream& stream : t->mixStreams) {
        QivRtcLiveTranscodingPane pane;
        pane.x = stream.x;
        pane.y = stream.y;
        pane.zOrder = stream.zOrder;
        pane.width = stream.width;
        pane.height = stream.height;
        pane.userId = stream.userId;
        pane.sourceType = 0;
        PROXY_DEBUG("MIX user:%s, x:%d y:%d, width:%d height:%d", pane.userId.c_str(), pane.x,
                    pane.y, pane.width, pane.height);
        mix->users.push_back(pane);
      }
      param.mixParam = mix;
    } else {
      param.mixMode = 0;
      auto single = std::make_shared<QivRtcLiveTranscodingSingleParam>();
      single->sourceType = 0;
      single->streamType = 0;
      single->userId = current_user_id_;
      param.singleParam = single;
    }
    // Nothing can be sent without an engine and a joined channel.
    if (!rtc_engine_ || !is_joined_channel_) return -4;
    engine = rtc_engine_;
    task_id = TaskIdLocked();
  }
  PROXY_DEBUG("updatePublishLiveStreamWithTaskId , mode: %d", static_cast<int>(param.mixMode));
  engine->updatePublishLiveStreamWithTaskId(task_id, param);
  return 0;
}

// ---- remote users ----

QivVideoCanvas MorvoRTCEngineProxy::CanvasFor(const MorvoRTCRemoteUserPlayInfo& info) {
  QivVideoCanvas canvas;
  canvas.view = info.displayView;
  if (info.playConfig) {
    canvas.renderMode = info.playConfig->renderMode;
    // Set only to switch mirroring on; otherwise the canvas keeps its default mode.
    if (info.playConfig->mirror) canvas.mirrorMode = 1;
    canvas.rotationMode = info.playConfig->rotationMode;
  }
  return canvas;
}

// Needs mu_ held. Null means the user is not in the list of users available to subscribe to, which
// SubscribeRemoteUserLocked takes as not online yet.
std::shared_ptr<MorvoRTCUserInfo> MorvoRTCEngineProxy::FindUserLocked(
    const std::string& uid) const {
  for (const auto& user : available_to_subscribe_) {
    if (user->userId == uid) return user;
  }
  return nullptr;
}

// Needs mu_ held. Matches user and channel together, because the same user id may be played from
// another room. Empty ids match nothing.
MorvoRTCEngineProxy::PlayInfo MorvoRTCEngineProxy::FindPlayInfoLocked(
    const std::string& uid, const std::string& channel) const {
  if (uid.empty() || channel.empty()) return nullptr;
  for (const PlayInfo& info : remote_user_play_infos_) {
    if (info->userId == uid && info->channelId == channel) return info;
  }
  return nullptr;
}

// Finds a play from the user id alone, so the channel has to be worked out first: a subscription
// to another channel takes precedence, then the channel stored with the online user. Null when
// neither knows the user. Needs mu_ held.
MorvoRTCEngineProxy::PlayInfo MorvoRTCEngineProxy::PlayInfoForCallbackLocked(
    const std::string& uid) const {
  auto dest = remote_for_dest_channel_sub_.find(uid);
  if (dest != remote_for_dest_channel_sub_.end()) return FindPlayInfoLocked(uid, dest->second);
  std::shared_ptr<MorvoRTCUserInfo> user = FindUserLocked(uid);
  return user ? FindPlayInfoLocked(uid, user->channelId) : nullptr;
}

// Picks the kind of subscription. With "room" as the current channel, a play of "hall" goes
// through the other-channel call, and a play in "room" through the ordinary one, unless it names
// the pusher's own user, which is only logged. Needs mu_ held; the engine calls are appended for
// the caller to run after unlocking.
void MorvoRTCEngineProxy::StartRemoteUserPlayLocked(const std::string& channel,
                                                    const std::string& uid, EngineCalls* calls) {
  if (channel != current_channel_id_) {
    SubscribeDestChannelLocked(channel, uid, calls);
  } else if (uid == current_user_id_) {
    PROXY_ERROR("startPlayWithURL userid is equal to current user");
  } else {
    SubscribeRemoteUserLocked(uid, channel, FindPlayInfoLocked(uid, channel), calls);
  }
}

void MorvoRTCEngineProxy::SubscribeDestChannelLocked(const std::string& channel,
                                                     const std::string& uid, EngineCalls* calls) {
  // Keyed by user id, which is how a stop and PlayInfoForCallbackLocked later find the channel.
  remote_for_dest_channel_sub_[uid] = channel;
  calls->push_back([channel, uid](QivRtcEngine& e) {
    e.subscribeRemoteDestChannelStream(channel, uid, kRtcMainVideoTrack, true, true);
  });
}

void MorvoRTCEngineProxy::SubscribeRemoteUserLocked(const std::string& uid,
                                                    const std::string& channel,
                                                    const PlayInfo& info, EngineCalls* calls) {
  std::shared_ptr<MorvoRTCUserInfo> user = FindUserLocked(uid);
  if (!user) {
    // Not online yet: the online notice starts it.
    wait_for_join_for_sub_.emplace(uid, channel);
    return;
  }
  // Marks the user now, before the collected call runs, so a later stop or leave knows there is a
  // subscription to end.
  user->hasSubscribe = true;
  std::optional<QivVideoCanvas> canvas;
  // Copied by value because the call runs after mu_ is released, when the play info may already
  // have been replaced. Without a play info only the subscription is made.
  if (info) canvas = CanvasFor(*info);
  const std::string view_uid = info ? info->userId : uid;
  calls->push_back([uid, view_uid, canvas](QivRtcEngine& e) {
    // The view is bound before the stream is requested, so the first frame already has a canvas.
    if (canvas) e.setRemoteViewConfig(&*canvas, view_uid, kRtcMainVideoTrack);
    e.subscribeRemoteMediaStream(uid, kRtcMainVideoTrack, true, true);
  });
}

void MorvoRTCEngineProxy::startPlayWithPlayInfo(const PlayInfo& info) {
  if (!info) return;
  EngineCalls calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    PlayInfo old = FindPlayInfoLocked(info->userId, info->channelId);
    // The same user in the same channel replaces its record instead of adding a second, so lookups
    // find the newest view, configuration and player.
    if (old) {
      remote_user_play_infos_.erase(
          std::find(remote_user_play_infos_.begin(), remote_user_play_infos_.end(), old));
    }
    remote_user_play_infos_.push_back(info);
    // Before the join there is nothing to subscribe to, so the request is kept with the waiting
    // ones and calls stays empty.
    if (rtc_engine_ && is_joined_channel_) {
      StartRemoteUserPlayLocked(info->channelId, info->userId, &calls);
    } else {
      wait_for_join_for_sub_.emplace(info->userId, info->channelId);
    }
  }
  RunEngineCalls(calls);
}

void MorvoRTCEngineProxy::stopPlayWithPlayInfo(const PlayInfo& info) {
  if (!info) return;
  EngineCalls calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (rtc_engine_ && is_joined_channel_) {
      const std::string uid = info->userId;
      auto dest = remote_for_dest_channel_sub_.find(uid);
      if (dest != remote_for_dest_channel_sub_.end()) {
        calls.push_back([uid, channel = dest->second](QivRtcEngine& e) {
          e.setRemoteViewConfig(nullptr, uid, kRtcMainVideoTrack);
          e.subscribeRemoteDestChannelStream(channel, uid, kRtcMainVideoTrack, false, false);
        });
        remote_for_dest_channel_sub_.erase(dest);
      } else {
        std::shared_ptr<MorvoRTCUserInfo> user = FindUserLocked(uid);
        // A user who is online but not subscribed needs no engine call.
        if (user && user->hasSubscribe) {
          calls.push_back([uid](QivRtcEngine& e) {
            e.setRemoteViewConfig(nullptr, uid, kRtcMainVideoTrack);
            e.subscribeRemoteMediaStream(uid, kRtcMainVideoTrack, false, false);
          });
          user->hasSubscribe = false;
        }
        // Compares pointers, so a newer record for the same user and channel stays in the list.
        auto it = std::find(remote_user_play_infos_.begin(), remote_user_play_infos_.end(), info);
        if (it != remote_user_play_infos_.end()) remote_user_play_infos_.erase(it);
      }
    }
  }
  RunEngineCalls(calls);
  // Sent whether or not anything was subscribed, so the player hears the end of a play that was
  // still waiting for the join. It comes after the lock is released, since the host may start
  // another play from this callback.
  TellPlayer(info, [](MorvoRTCPlayerDelegate* p) { p->onPlayStoped(); });
}

void MorvoRTCEngineProxy::pauseAudioPlaying(const PlayInfo& info) {
  if (!info) return;
  std::shared_ptr<QivRtcEngine> engine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A pause before the join is dropped and not remembered for later.
    if (!is_joined_channel_) return;
    engine = rtc_engine_;
  }
  if (engine) engine->muteRemoteAudioPlaying(info->userId, true);
}

void MorvoRTCEngineProxy::resumeAudioPlaying(const PlayInfo& info) {
  if (!info) return;
  if (std::shared_ptr<QivRtcEngine> engine = Engine()) {
    engine->muteRemoteAudioPlaying(info->userId, false);
  }
}

void MorvoRTCEngineProxy::pauseVideoPlaying(const PlayInfo& info) { SetVideoPlaying(info, false); }

void MorvoRTCEngineProxy::resumeVideoPlaying(const PlayInfo& info) { SetVideoPlaying(info, true); }

// Stops or restarts the picture while the sound goes on. In the current channel the video flag
// follows `playing` and the audio flag stays true. For another channel both flags stay true and
// the track changes between the main one and none. The pusher's own user is skipped, as it is
// never subscribed to.
void MorvoRTCEngineProxy::SetVideoPlaying(const PlayInfo& info, bool playing) {
  if (!info) return;
  std::shared_ptr<QivRtcEngine> engine;
  std::string channel, user;
  {
    std::lock_guard<std::mutex> lock(mu_);
    engine = rtc_engine_;
    channel = current_channel_id_;
    user = current_user_id_;
  }
  if (!engine) return;
  if (info->channelId == channel) {
    if (info->userId != user) {
      engine->subscribeRemoteMediaStream(info->userId, kRtcMainVideoTrack, playing, true);
    }
  } else {
    engine->subscribeRemoteDestChannelStream(
        info->channelId, info->userId, playing ? kRtcMainVideoTrack : kNoVideoTrack, true, true);
  }
}

// The volume is passed without a user id, so it is not tied to the player that set it. With no
// engine the call does nothing and returns 0.
int32_t MorvoRTCEngineProxy::setPlayoutVolume(int64_t volume) {
  std::shared_ptr<QivRtcEngine> engine = Engine();
  return engine ? engine->setPlayoutVolume(volume) : 0;
}

int32_t MorvoRTCEngineProxy::snapshotVideo() {
  if (std::shared_ptr<QivRtcEngine> engine = Engine()) engine->snapshotVideo(std::string(), 1);
  return 0;
}

bool MorvoRTCEngineProxy::isJoinedChannelForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  return is_joined_channel_;
}

size_t MorvoRTCEngineProxy::availableUserCountForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  return available_to_subscribe_.size();
}

size_t MorvoRTCEngineProxy::playInfoCountForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  return remote_user_play_infos_.size();
}

// Gives 1 when audio and video both enter the playing state, 2 when both leave it, and 0
// otherwise. Audio going 1 to 3 with video 2 to 3 gives 1; audio going 1 to 3 while video was
// already at 3 gives 0. Old and new states of both streams therefore have to be held in the record
// before this is asked.
int MorvoRTCEngineProxy::PlayStatusChange(const MorvoRTCRemoteUserPlayInfo& r) {
  const int64_t p = kPlayingSubscribeState;
  if (r.audioOldSubscribeState != p && r.audioNewSubscribeState == p &&
      r.videoOldSubscribeState != p && r.videoNewSubscribeState == p) {
    return 1;
  }
  if (r.audioOldSubscribeState == p && r.audioNewSubscribeState != p &&
      r.videoOldSubscribeState == p && r.videoNewSubscribeState != p) {
    return 2;
  }
  return 0;
}
