/*
 * Drives a media kit found by class name at run time, or a file player when the kit's player class
 * is missing. The constructor makes that choice once, and playback control then goes either to
 * fallbackPlayer or, as named messages, to kitPlayer. Reports come back to one callback object:
 * kit messages enter through Send, which unpacks their arguments, and file player reports enter
 * through the delegate overrides. The reports handled here run under the callback's mutex, so a
 * listener must not destroy the player from within one.
 */
#include "plugins/qiv_live_ios_pelmor_player_bgm_player.h"

#include "logging/log_printf.h"

namespace avcore {
namespace {

constexpr char kFile[] = "qiv_live_ios_pelmor_player_bgm_player";
#define PP_LOG(sev, ...) \
  LogPrintf(rtc::sev, "QivLiveiOSPelmorPlayerBGMPlayer", kFile, __LINE__, __VA_ARGS__)

constexpr char kPlayerClass[] = "QivPlayer";
constexpr char kSettingsClass[] = "QivPlayerGlobalSettings";
constexpr char kUrlSourceClass[] = "KjdUrlSource";
// Selectors are matched as exact text, and a message the target does not answer is skipped without
// an error, so a changed spelling here would silently leave the output format unforced.
constexpr char kForceFormat[] = "forceAudioRendingFormat:fmt:channels:sample_rate:";
constexpr char kStatusChanged[] = "onPlayerStatusChanged:oldStatus:newStatus:";
constexpr char kErrorReport[] = "onError:errorModel:";
constexpr char kPositionUpdate[] = "onCurrentPositionUpdate:position:";
constexpr char kRenderingFrame[] = "onRenderingFrame:";
const char* const kSessionMessages[] = {"setActive:error:", "setCategory:withOptions:error:",
                                        "setCategory:mode:routeSharingPolicy:options:error:"};

constexpr int64_t kFrameTypeAudio = 2;
constexpr int32_t kPcmFormatS16 = 1;
constexpr int32_t kKitBytesPerSampleFrame = 4;  // 16-bit stereo
// Kit statuses with the file player's meanings: playing, paused, stopped, completed.
constexpr int64_t kFirstReportedStatus = 3;
constexpr int64_t kLastReportedStatus = 6;

platform::RuntimeValue Integer(int64_t value) {
  platform::RuntimeValue v;
  v.integer = value;
  return v;
}

platform::RuntimeValue Object(std::shared_ptr<platform::RuntimeObject> object) {
  platform::RuntimeValue v;
  v.object = std::move(object);
  return v;
}

// Sends `selector` to `object` when it answers it.
void SendIfAnswered(const std::shared_ptr<platform::RuntimeObject>& object,
                    const std::string& selector, const platform::RuntimeArgs& args) {
  if (object && object->RespondsTo(selector)) object->Send(selector, args);
}

// With too few arguments this returns false and leaves value untouched, so Send ignores a short
// message instead of reading past its end.
bool Arg(const platform::RuntimeArgs& args, size_t i, platform::RuntimeValue* value) {
  if (i >= args.size()) return false;
  *value = args[i];
  return true;
}

}  // namespace

PelmorPlayerCallback::PelmorPlayerCallback() { PP_LOG(kLogDebug, "PlayerCallback init"); }

PelmorPlayerCallback::~PelmorPlayerCallback() {
  PP_LOG(kLogDebug, "PlayerCallback dealloc");
  setSource(nullptr);
}

void PelmorPlayerCallback::setSource(QivLiveiOSPelmorPlayerBGMPlayer* source) {
  std::lock_guard<std::mutex> hold(mutex_);
  mSource = source;
}

// Only onRenderingFrame and onPlayerStatusChanged read this flag; the other reports go on until
// setSource(nullptr) clears the source.
void PelmorPlayerCallback::stop() {
  PP_LOG(kLogDebug, "PlayerCallback stop");
  enabled = false;
}

// The raw pointer stays valid only while mutex_ is held: the source keeps the listener alive, and
// its destructor has to get through setSource, which takes the mutex, before its members go.
BGMPlayerListener* PelmorPlayerCallback::ListenerLocked() const {
  return mSource != nullptr ? mSource->listener().get() : nullptr;
}

platform::MethodKind PelmorPlayerCallback::Method(const std::string& selector) const {
  if (selector == kRenderingFrame) return platform::MethodKind::kResult;
  if (selector == kStatusChanged || selector == kErrorReport || selector == kPositionUpdate) {
    return platform::MethodKind::kNoResult;
  }
  for (const char* message : kSessionMessages) {
    if (selector == message) return platform::MethodKind::kResult;
  }
  return platform::MethodKind::kNone;
}

// Argument positions follow the parts of the selector, with the sender first: the new status is
// argument 2 of its message, the error model argument 1. A selector not handled here gets an empty
// value.
platform::RuntimeValue PelmorPlayerCallback::Send(const std::string& selector,
                                                  const platform::RuntimeArgs& args) {
  platform::RuntimeValue a;
  platform::RuntimeValue b;
  platform::RuntimeValue c;
  if (selector == kRenderingFrame) {
    return Integer(Arg(args, 0, &a) && onRenderingFrame(a.object) ? 1 : 0);
  }
  if (selector == kStatusChanged) {
    if (Arg(args, 2, &c)) onPlayerStatusChanged(static_cast<int32_t>(c.integer));
  } else if (selector == kErrorReport) {
    if (Arg(args, 1, &b)) onError(b.object);
  } else if (selector == kPositionUpdate) {
    if (Arg(args, 0, &a) && Arg(args, 1, &b)) onCurrentPositionUpdate(a.object, b.integer);
  } else if (Method(selector) == platform::MethodKind::kResult) {
    return Integer(1);  // the audio-session delegate accepts every request
  }
  return platform::RuntimeValue();
}

int32_t PelmorPlayerCallback::getValue(const std::shared_ptr<platform::RuntimeObject>& object,
                                       const std::string& selector) {
  if (!object || object->Method(selector) != platform::MethodKind::kResult) return 0;
  return static_cast<int32_t>(object->Send(selector, {}).integer);
}

std::string PelmorPlayerCallback::getStringValue(
    const std::shared_ptr<platform::RuntimeObject>& object, const std::string& selector) {
  if (!object || object->Method(selector) != platform::MethodKind::kResult) return std::string();
  return object->Send(selector, {}).text;
}

bool PelmorPlayerCallback::onRenderingFrame(const std::shared_ptr<platform::RuntimeObject>& frame) {
  std::lock_guard<std::mutex> hold(mutex_);
  BGMPlayerListener* listener = ListenerLocked();
  // A null frame makes the first getValue return 0, which is not kFrameTypeAudio, so frame->Method
  // is reached only with a real object. Keep that test in front.
  if (listener == nullptr || getValue(frame, "frameType") != kFrameTypeAudio ||
      getValue(frame, "audio_data_lineNum") != 1 ||
      frame->Method("audio_data") != platform::MethodKind::kResult) {
    return false;
  }
  // audio_data gives a pointer to an array of plane pointers, so both levels are checked for null.
  // The samples are passed on without a copy.
  const auto* planes = static_cast<const uint8_t* const*>(frame->Send("audio_data", {}).pointer);
  const uint8_t* plane = planes != nullptr ? planes[0] : nullptr;
  if (plane == nullptr || !enabled) return false;
  return listener->OnAudioData(
      plane, getValue(frame, "audio_format"), getValue(frame, "audio_nb_samples"),
      getValue(frame, "audio_channels"), getValue(frame, "audio_sample_rate"),
      getValue(frame, "audio_data_lineSize"));
}

void PelmorPlayerCallback::onPlayerStatusChanged(int32_t new_status) {
  std::lock_guard<std::mutex> hold(mutex_);
  BGMPlayerListener* listener = ListenerLocked();
  // Statuses 3 to 6 pass; others, such as 2 or 7, are dropped, because only this range shares its
  // meanings with the file player's states.
  if (listener != nullptr && enabled && new_status >= kFirstReportedStatus &&
      new_status <= kLastReportedStatus) {
    listener->OnStatusChanged(new_status);
  }
}

void PelmorPlayerCallback::onCurrentPositionUpdate(
    const std::shared_ptr<platform::RuntimeObject>& player, int64_t position) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (BGMPlayerListener* listener = ListenerLocked()) {
    // The message brings only the position, so the duration is read back from the player that sent
    // it; a null player gives 0.
    listener->OnProgress(static_cast<int32_t>(position), getValue(player, "duration"));
  }
}

void PelmorPlayerCallback::onError(const std::shared_ptr<platform::RuntimeObject>& error_model) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (BGMPlayerListener* listener = ListenerLocked()) {
    listener->OnError(getValue(error_model, "code"), getStringValue(error_model, "message"),
                      getStringValue(error_model, "requestId"));
  }
}

void PelmorPlayerCallback::onPlayError(int32_t code, const std::string& errMsg) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (BGMPlayerListener* listener = ListenerLocked()) listener->OnError(code, errMsg, "");
}

void PelmorPlayerCallback::onPcmFrame(const uint8_t* data, int32_t dataSize) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (BGMPlayerListener* listener = ListenerLocked()) {
    // This report carries no format, so the kit's fixed one is used: 4096 bytes / 4 = 1024 sample
    // frames of stereo at 44100 Hz.
    listener->OnAudioData(data, kPcmFormatS16, dataSize / kKitBytesPerSampleFrame,
                          QivLiveiOSPelmorPlayerBGMPlayer::kKitChannels,
                          QivLiveiOSPelmorPlayerBGMPlayer::kKitSampleRate, dataSize);
  }
}

void PelmorPlayerCallback::onPlayStateChange(int32_t state) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (BGMPlayerListener* listener = ListenerLocked()) listener->OnStatusChanged(state);
}

void PelmorPlayerCallback::onPlayProgress(int64_t position_ms, int64_t duration_ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (BGMPlayerListener* listener = ListenerLocked()) {
    listener->OnProgress(static_cast<int32_t>(position_ms), duration_ms);
  }
}

QivLiveiOSPelmorPlayerBGMPlayer::QivLiveiOSPelmorPlayerBGMPlayer(
    std::shared_ptr<BGMPlayerListener> listener, int32_t sample_rate, int32_t channel_count)
    : listener_(std::move(listener)),
      sampleRate(sample_rate),
      channels(channel_count),
      callback(std::make_shared<PelmorPlayerCallback>()) {
  callback->setSource(this);
  auto player_class = platform::LookupClass(kPlayerClass);
  auto settings_class = platform::LookupClass(kSettingsClass);
  // The two players exclude each other: without the class only fallbackPlayer is set, and the null
  // kitPlayer turns every SendToKit into a no-op.
  if (!player_class) {
    fallbackPlayer = AudioMusicPlayer::Create();
    fallbackPlayer->setDelegate(callback);
    return;
  }
  SendIfAnswered(player_class, "setAudioSessionDelegate:", {Object(callback)});
  if (settings_class && settings_class->Method(kForceFormat) != platform::MethodKind::kNone) {
    platform::RuntimeValue format;
    format.text = "s16";
    // The values follow the parts of the selector: 1 for on, s16, 2 channels, 44100 Hz. The rate
    // and channel count given to the constructor are not used here; they reach only the file
    // player's startPlay.
    settings_class->Send(kForceFormat,
                         {Integer(1), format, Integer(kKitChannels), Integer(kKitSampleRate)});
  }
  // The class-level messages go out before the instance exists, so the session delegate and the
  // format are requested before any player is created.
  kitPlayer = player_class->NewInstance();
  SendIfAnswered(kitPlayer, "setDelegate:", {Object(callback)});
  SendIfAnswered(kitPlayer, "setRenderingDelegate:", {Object(callback)});
}

QivLiveiOSPelmorPlayerBGMPlayer::~QivLiveiOSPelmorPlayerBGMPlayer() {
  callback->stop();
  // Kit threads and the main run loop may still report: none reaches this player any more.
  callback->setSource(nullptr);
  if (fallbackPlayer) fallbackPlayer->uninitPlay();
}

void QivLiveiOSPelmorPlayerBGMPlayer::SendToKit(const std::string& selector,
                                                const platform::RuntimeArgs& args) {
  SendIfAnswered(kitPlayer, selector, args);
}

void QivLiveiOSPelmorPlayerBGMPlayer::SetAutoPlay(bool auto_play) {
  // Has an effect only with the kit; beside the file player there is no kitPlayer and the message
  // is dropped.
  SendToKit("setAutoPlay:", {Integer(auto_play ? 1 : 0)});
}

void QivLiveiOSPelmorPlayerBGMPlayer::SetUrlSource(const std::string& url) {
  PP_LOG(kLogDebug, "setUrlSource %s", MaskMusicUrl(url).c_str());
  if (fallbackPlayer) {
    fallbackPlayer->setUrl(url);
    return;
  }
  auto source_class = platform::LookupClass(kUrlSourceClass);
  if (!source_class || !kitPlayer) return;
  std::shared_ptr<platform::RuntimeObject> source = source_class->NewInstance();
  if (source && source->RespondsTo("urlWithString:")) {
    platform::RuntimeValue text;
    text.text = url;
    source = source->Send("urlWithString:", {text}).object;
  } else {
    source = nullptr;
  }
  // The message goes out even when no source could be built, and then carries a null object.
  SendToKit("setUrlSource:", {Object(source)});
}

void QivLiveiOSPelmorPlayerBGMPlayer::Prepare() {
  if (fallbackPlayer) return fallbackPlayer->startPlay(sampleRate, channels);
  SendToKit("prepare");
  // The kit is muted because its PCM goes to the listener; unmuted, it would also play the music
  // itself.
  SendToKit("setMuted:", {Integer(1)});
}

void QivLiveiOSPelmorPlayerBGMPlayer::Start() {
  if (fallbackPlayer) return fallbackPlayer->startPlay(sampleRate, channels);
  SendToKit("start");
}

void QivLiveiOSPelmorPlayerBGMPlayer::Pause() {
  if (fallbackPlayer) return fallbackPlayer->pausePlay();
  SendToKit("pause");
}

void QivLiveiOSPelmorPlayerBGMPlayer::Resume() {
  if (fallbackPlayer) return fallbackPlayer->resumePlay();
  // The kit is resumed with the same message that starts it.
  SendToKit("start");
}

void QivLiveiOSPelmorPlayerBGMPlayer::Stop() {
  if (fallbackPlayer) return fallbackPlayer->stopPlay();
  SendToKit("stop");
}

void QivLiveiOSPelmorPlayerBGMPlayer::SetLoop(bool loop) {
  if (fallbackPlayer) return fallbackPlayer->setLoop(loop);
  SendToKit("setLoop:", {Integer(loop ? 1 : 0)});
}

}  // namespace avcore
