/*
 * Decides whether a pusher or music call may go ahead, and whether a configuration may be used.
 * The state checks read pushStatus() or bgmStatus() when called and compare it with the states
 * that the operation accepts; nothing is cached, so an answer holds only for the moment it was
 * given. Most refusals pass through Fail or RefusePush, which log the reason and return false, so
 * a check can be written as "condition or refusal". Several checks compare statuses by order and
 * therefore depend on the order of the enumerators. The configuration check stops at its first
 * failing rule.
 */
#include "api/morvo_pusher_status_check.h"

#include "logging/log_printf.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/network/reachability.h"

// A macro so that __LINE__ is the line of the refusal helper or check that uses it; the tag and
// file names come from the constants below.
#define LOG_ERROR(...) LogPrintf(rtc::kLogError, kTag, kFile, __LINE__, __VA_ARGS__)

namespace {

constexpr char kTag[] = "MorvoPusherStatusCheck";
constexpr char kFile[] = "MorvoPusherStatusCheck";

constexpr char kPushOrPauseOrError[] = "MorvoLivePusher Current Status Is Push Or Pause Or Error";
constexpr char kNotInitOrPreviewed[] = "MorvoLivePusher Not Init Or Previewd";
constexpr char kBGMNotStarted[] = "MorvoLivePusher BGM Not Start";
constexpr char kTargetBitrateRange[] =
    "PushConfig TargetBitrate Value Illegality, Permissible Range:[100 5000]";

// Returns false every time, so that "condition || Fail(text)" logs only when the condition does
// not hold.
bool Fail(const char* text) {
  LOG_ERROR("%s", text);
  return false;
}

// Inclusive range test written so that a NaN fails it.
template <typename T>
bool InRange(T value, T low, T high) {
  return value >= low && value <= high;
}

}  // namespace

// Groups states for the log: a starting state reads like the state it leads to, so PushStarting
// and Pushing both give "Push". Any status without a case, Idle included, gives "None". The
// results are string literals, so the pointer stays valid.
const char* MorvoPusherStatusCheck::getCurrentStatusString() const {
  switch (pushStatus()) {
    case MorvoLivePushStatusInitialized:
      return "Initlized";
    case MorvoLivePushStatusPreviewStarting:
    case MorvoLivePushStatusPreviewing:
      return "Preview";
    case MorvoLivePushStatusPushStarting:
    case MorvoLivePushStatusPushing:
      return "Push";
    case MorvoLivePushStatusPushStopping:
      return "Stop";
    case MorvoLivePushStatusPausing:
    case MorvoLivePushStatusPaused:
      return "Pause";
    case MorvoLivePushStatusResuming:
      return "Resume";
    case MorvoLivePushStatusRestarting:
      return "Restart";
    case MorvoLivePushStatusError:
      return "Error";
    default:
      return "None";
  }
}

// Like Fail, but adds the status. It is read again here, so the log shows the status at logging
// time, which can differ from the one the check tested if it changed in between.
bool MorvoPusherStatusCheck::RefusePush(const char* text) const {
  LOG_ERROR("%s,Current Status:%s", text, getCurrentStatusString());
  return false;
}

bool MorvoPusherStatusCheck::checkPusherCanInit() const {
  // An ordered comparison: Initialized and every enumerator below it pass. A new status has to be
  // placed in the enumeration with this in mind.
  return pushStatus() <= MorvoLivePushStatusInitialized ||
         Fail("MorvoLivePusher Has Already Initialized");
}

bool MorvoPusherStatusCheck::checkPusherCanStartPreview() const {
  const int64_t s = pushStatus();
  // Previewing is accepted, so a repeated start passes, while PreviewStarting is refused until the
  // preview is up.
  return s == MorvoLivePushStatusInitialized || s == MorvoLivePushStatusPreviewing ||
         RefusePush(kPushOrPauseOrError);
}

bool MorvoPusherStatusCheck::checkPusherCanStopPreview() const {
  // Shares the start rule, so stopping also passes in Initialized, when no preview runs.
  return checkPusherCanStartPreview();
}

bool MorvoPusherStatusCheck::checkPusherCanStartPush(bool allow_preview_starting) const {
  const int64_t s = pushStatus();
  // The flag selects a different set of states, not just a wider one. Initialized passes with the
  // flag and is refused without it; Pushing is the reverse. This branch also refuses without
  // logging.
  if (allow_preview_starting) {
    return s == MorvoLivePushStatusInitialized || s == MorvoLivePushStatusPreviewStarting ||
           s == MorvoLivePushStatusPreviewing;
  }
  return s == MorvoLivePushStatusPreviewing || s == MorvoLivePushStatusPushing ||
         RefusePush("MorvoLivePusher Current Status Is Not Previewed");
}

bool MorvoPusherStatusCheck::checkPusherCanStopPush() const {
  const int64_t s = pushStatus();
  // Error is accepted so that a push that failed can still be stopped.
  return s == MorvoLivePushStatusPushing || s == MorvoLivePushStatusPaused ||
         s == MorvoLivePushStatusError ||
         RefusePush("MorvoLivePusher Current Status Is Not Pushing");
}

bool MorvoPusherStatusCheck::checkPusherCanReconnect() const {
  const int64_t s = pushStatus();
  return s == MorvoLivePushStatusPushing || s == MorvoLivePushStatusPaused ||
         s == MorvoLivePushStatusError ||
         RefusePush("MorvoLivePusher Current Status Is Not Push Or Error Or Pause");
}

bool MorvoPusherStatusCheck::checkPusherCanRestart() const {
  const int64_t s = pushStatus();
  // Narrower than checkPusherCanReconnect: a paused push can be reconnected but not restarted.
  return s == MorvoLivePushStatusPushing || s == MorvoLivePushStatusError ||
         RefusePush("MorvoLivePusher Current Status Is Not Push Or Error");
}

bool MorvoPusherStatusCheck::checkPusherCanPause() const {
  const int64_t s = pushStatus();
  // Paused is accepted, so pausing twice passes; Pausing, the step before it, is refused.
  return s == MorvoLivePushStatusPreviewing || s == MorvoLivePushStatusPushing ||
         s == MorvoLivePushStatusPaused ||
         RefusePush("MorvoLivePusher Current Status Is Not Push Or Preview");
}

bool MorvoPusherStatusCheck::checkPusherCanResume() const {
  // Exactly one state passes: a pause still in progress or a resume already running is refused.
  return pushStatus() == MorvoLivePushStatusPaused ||
         RefusePush("MorvoLivePusher Current Status Is Not Pause");
}

bool MorvoPusherStatusCheck::checkPusherCanSendSEI() const {
  return pushStatus() == MorvoLivePushStatusPushing ||
         RefusePush("MorvoLivePusher Current Status Is Not Push Or Preview");
}

bool MorvoPusherStatusCheck::checkPusherCanChangeParam() const {
  return pushStatus() != MorvoLivePushStatusIdle || RefusePush(kNotInitOrPreviewed);
}

bool MorvoPusherStatusCheck::checkPusherCanChangeCamera() const {
  // Also ordered: PreviewStarting and everything below it are refused, so moving an enumerator
  // across it changes which states may use the camera.
  return pushStatus() > MorvoLivePushStatusPreviewStarting || RefusePush(kNotInitOrPreviewed);
}

// A question and not a guard, so a false answer logs nothing. Every state except Pausing and
// Paused answers true, Idle included.
bool MorvoPusherStatusCheck::checkPusherNeedPauseInBackground() const {
  const int64_t s = pushStatus();
  return s != MorvoLivePushStatusPausing && s != MorvoLivePushStatusPaused;
}

bool MorvoPusherStatusCheck::checkPusherNeedResumeInBackground() const {
  return checkPusherNeedPauseInBackground();
}

bool MorvoPusherStatusCheck::getPusherIsResuming() const {
  return pushStatus() == MorvoLivePushStatusResuming;
}

bool MorvoPusherStatusCheck::getPusherIsPausing() const {
  return pushStatus() == MorvoLivePushStatusPausing;
}

bool MorvoPusherStatusCheck::getBGMIsPausing() const {
  return bgmStatus() == MorvoLiveBGMStatusPaused;
}

bool MorvoPusherStatusCheck::getBGMIsStoped() const {
  const int64_t s = bgmStatus();
  // Music that was never started counts as stopped.
  return s == MorvoLiveBGMStatusIdle || s == MorvoLiveBGMStatusStopped;
}

// The pusher's state is tested first, so its message wins when both tests fail. Callers work out
// condition before the call, which means bgmStatus() is read even when the pusher's state alone
// refuses.
bool MorvoPusherStatusCheck::BGMGuard(bool condition, const char* text) const {
  if (pushStatus() <= MorvoLivePushStatusPreviewStarting) return Fail("MorvoLivePusher Not Init");
  return condition || Fail(text);
}

// With a condition that is always true, only the pusher's state decides; music already playing
// does not prevent a start.
bool MorvoPusherStatusCheck::checkBGMCanStart() const { return BGMGuard(true, ""); }

bool MorvoPusherStatusCheck::checkBGMCanStop() const {
  // Only Idle is refused, so stopping music that is already stopped or paused passes.
  return BGMGuard(bgmStatus() != MorvoLiveBGMStatusIdle, kBGMNotStarted);
}

bool MorvoPusherStatusCheck::checkBGMCanPause() const {
  return BGMGuard(bgmStatus() == MorvoLiveBGMStatusPlaying, kBGMNotStarted);
}

bool MorvoPusherStatusCheck::checkBGMCanResume() const {
  return BGMGuard(bgmStatus() == MorvoLiveBGMStatusPaused, "MorvoLivePusher BGM Not Pause");
}

bool MorvoPusherStatusCheck::checkBGMCanChangeParam() const { return BGMGuard(true, ""); }

// Reports one problem at a time: the first rule broken is logged and ends the check. The ranges
// come before the comparisons between fields, so those work on values already known to be in
// range.
bool MorvoPusherStatusCheck::checkConfigValueLegitimate(const MorvoLivePushConfig* config) const {
  // A missing configuration reads as all zeros.
  if (!config) return Fail(kTargetBitrateRange);
  const MorvoLivePushConfig& c = *config;
  const int32_t target = c.targetVideoBitrate();
  const int32_t minimum = c.minVideoBitrate();
  const int32_t initial = c.initialVideoBitrate();
  if (!InRange(target, 100, 5000)) return Fail(kTargetBitrateRange);
  if (!InRange(minimum, 100, 5000)) {
    return Fail("PushConfig MinBitrate Value Illegality, Permissible Range:[100 5000]");
  }
  if (!InRange(initial, 100, 5000)) {
    return Fail("PushConfig InitialVideoBitrate Value Illegality, Permissible Range:[100 5000]");
  }
  // Each value can be in range and the set still fail: target 800 with minimum 1000 is refused
  // here. The initial bitrate is compared with the minimum alone, so it may lie above the target.
  if (target < minimum) {
    LOG_ERROR("PushConfig TargetBiterate:%d < MinBitrate:%d", target, minimum);
    return false;
  }
  if (initial < minimum) {
    LOG_ERROR("PushConfig InitialVideoBitrate:%d < Minbitrate:%d", initial, minimum);
    return false;
  }
  // Applies to video-only configurations too, unlike the sample rate and channel rules below.
  if (!InRange(c.audioBitrate, 10, 1000)) {
    return Fail("PushConfig AudioVideoBitrate Value Illegality, Permissible Range:[10 1000]");
  }
  // The engine's audio chain takes 10 ms blocks of 8 to 48 kHz, mono or stereo; any other
  // format fails its initialisation and would leave a pusher that cannot preview.
  if (!c.videoOnly && !InRange<int64_t>(c.audioSampleRate, 8000, 48000)) {
    return Fail("PushConfig AudioSampleRate Value Illegality, Permissible Range:[8000 48000]");
  }
  // The explicit int64_t converts all three arguments to one type; deduction would fail if the
  // field's type differed from that of the literals.
  if (!c.videoOnly && !InRange<int64_t>(c.audioChannel, 1, 2)) {
    return Fail("PushConfig AudioChannel Value Illegality, Permissible Range:[1 2]");
  }
  if (!InRange(c.connectRetryCount, 0, 100)) {
    return Fail("PushConfig ConnectRetryCount Value Illegality, Permissible Range:[0 100]");
  }
  // Written out because InRange includes both ends: 0 is refused here and 10000 accepted. The
  // negated form also refuses a NaN.
  if (!(c.connectRetryInterval > 0 && c.connectRetryInterval <= 10000)) {
    return Fail("PushConfig ConnectRetryInterval Value Illegality, Permissible Range:(0 10000]");
  }
  // Together with the next rule this also keeps fps at 1 or more.
  if (c.minFps < 1) return Fail("PushConfig MinFPS Value Illegality");
  if (c.minFps > c.fps) return Fail("PushConfig MinFPS > FPS");
  if (c.audioOnly && c.videoOnly) {
    return Fail("PushConfig AudioOnly And ViedeoOnly Just Allow One");
  }
  // With no watermarks the loop does nothing and the configuration passes; otherwise one bad entry
  // refuses the whole configuration.
  for (const MorvoLiveWatermark& entry : c.getAllWatermarks()) {
    // Read as floats, as the engine receives them.
    const float x = static_cast<float>(entry.watermarkCoordX);
    const float y = static_cast<float>(entry.watermarkCoordY);
    // Narrowing happens before the tests and can change the outcome: an x of 1.00000001 rounds to
    // 1 and passes, while a width of 1e-50 becomes 0 and is refused.
    const float width = static_cast<float>(entry.watermarkWidth);
    if (!InRange(x, 0.0f, 1.0f)) {
      return Fail("PushConfig Watermark Setting X Value Illegality, Permissible Range:[0 1]");
    }
    if (!InRange(y, 0.0f, 1.0f)) {
      return Fail("PushConfig Watermark Setting Y Value Illegality, Permissible Range:[0 1]");
    }
    if (!(width > 0 && width <= 1)) {
      return Fail("PushConfig Watermark Setting Width Value Illegality, Permissible Range:(0 1]");
    }
  }
  return true;
}

// Writes a log line and returns no answer, so it cannot hold up a call. The caller's tag serves as
// both the tag and the file name, which makes the line appear under the caller's name. No network
// is logged as an error, a working connection at debug level.
void MorvoPusherStatusCheck::checkCurrentNetwork(const platform::Reachability* reachability,
                                                 const char* tag) {
  if (!reachability) return;
  switch (reachability->CurrentReachabilityStatus()) {
    case platform::NetworkStatus::kNotReachable:
      LogPrintf(rtc::kLogError, tag, tag, __LINE__, "checkCurrentNetwork NO NETWORK");
      break;
    case platform::NetworkStatus::kReachableViaWWAN:
      LogPrintf(rtc::kLogDebug, tag, tag, __LINE__, "checkCurrentNetwork WWAN");
      break;
    case platform::NetworkStatus::kReachableViaWiFi:
      LogPrintf(rtc::kLogDebug, tag, tag, __LINE__, "checkCurrentNetwork WIFI");
      break;
  }
}
