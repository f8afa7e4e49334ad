// Engine events: each arrives on the engine queue through the event gate and goes to its
// family's handler, which moves the push and music states, calls the host's delegate, writes the
// debug line and sends the report of the event.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "api/morvo_live_pusher_core.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "common/pusher_records/live_pusher_callback_data.h"
#include "common/rtcore/rtc_base/json_value.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/native_live_pusher.h"
#include "morvo/morvo_live_push_config.h"

namespace {

// The push-delay SEI message is repeated over this many frames.
constexpr int32_t kDelaySeiRepeatCount = 10;

// Engine event codes the dispatch names.
enum : uint32_t {
  // The high half of a code decides its fate if no handler claims it: OnErrorEvent turns unclaimed
  // 0x3001 codes into system errors and 0x3002 codes into SDK errors, while unclaimed 0xf003 codes
  // are ignored.
  kEvFirstPreviewFrame = 0x10004001,
  kEvCaptureErrorFirst = 0x10005000,
  kEvCaptureErrorLast = 0x10005006,
  kEvMusicStartError = 0x30010500,
  kEvMusicOpenFailed = 0x30010501,
  kEvMusicDownloadTimeout = 0x30010502,
  kEvRtmpServiceOom = 0x30010901,
  kEvNetworkPoor = 0x30020301,
  kEvNetworkStillPoor = 0x30020305,
  kEvPushSetupUrl = 0x30020902,
  kEvPushConnectError = 0x30020903,
  kEvPushConnectStream = 0x30020904,
  kEvReconnectFailed = 0x30020906,
  kEvSendTimeout = 0x30020907,
  kEvStartPushTimeout = 0x30020908,
  kEvFallBackToRtmp = 0x3002090a,
  kEvPreviewStarted = 0xf0030202,
  kEvPreviewStopped = 0xf0030203,
  kEvPushPaused = 0xf0030204,
  kEvPushResumed = 0xf0030205,
  kEvPushRestarted = 0xf0030206,
  kEvBitrateAdjusted = 0xf0030209,
  kEvFpsAdjusted = 0xf003020a,
  kEvScreenEncoderBitrate = 0xf003020e,
  kEvMusicStarting = 0xf0030300,
  kEvMusicOpened = 0xf0030301,
  kEvMusicStopped = 0xf0030302,
  kEvMusicPaused = 0xf0030303,
  kEvMusicResumed = 0xf0030304,
  kEvMusicCompleted = 0xf0030305,
  kEvMusicProgress = 0xf0030306,
  kEvPushStarted = 0xf0030901,
  kEvPushStopped = 0xf0030902,
  kEvConnectionRecovered = 0xf0030904,
  kEvReconnectStarted = 0xf0030905,
  kEvReconnectSucceeded = 0xf0030906,
  kEvFramesDropped = 0xf0030907,
  kEvFirstFrameSent = 0xf0030908,
  kEvSeiSent = 0xf0030909,
  kEvConnectionLost = 0xf003090a,
  kEvPushDelay = 0xf003090b,
  kEvCrashRecorded = 0xf003090c,
  kEvEventMonitor = 0xf003090d,
  kEvMediaInfoDue = 0xf003090e,
};

// The text points to a string literal, which lives as long as the program, so ErrorText can hand
// the pointer out without a copy.
struct ErrorTextEntry {
  uint32_t code;
  const char* text;
};

// Matched by exact code, so the order of the rows has no meaning. A code may be handled by name
// and still have no row: 0x30010500 and 0x30020305 get the fallback text.
constexpr ErrorTextEntry kErrorTexts[] = {
    {0x10005000, "live pusher capture start tag"},
    {0x10005001, "capture invalid state."},
    {0x10005002, "capture init faled."},
    {0x10005003, "capture camera open failed."},
    {0x10005004, "capture mic open failed."},
    {0x10005005, "capture audio start fail."},
    {0x10005006, "capture video start fail."},
    {0x30010000, "live pusher system start tag"},
    {0x30010200, "live pusher native live push tag"},
    {0x30010300, "live pusher service start tag"},
    {0x30010400, "capture service start tag"},
    {0x30010900, "rtmp service start tag"},
    {0x30010901, "rtmp service oom."},
    {0x30020000, "live pusher sdk start tag"},
    {0x30020200, "live pusher sdk native live push start tag"},
    {0x30020300, "live pusher start tag"},
    {0x30020301, "live pusher network too poor."},
    {0x30020302, "live pusher bitrate_control fail."},
    {0x30020303, "live pusher low performance."},
    {0x30020900, "live pusher push start tag"},
    {0x30020901, "push invalid state."},
    {0x30020902, "push setup url."},
    {0x30020903, "push connect error."},
    {0x30020904, "push connect stream."},
    {0x30020905, "push invalid url."},
    {0x30020906, "push reconnect fail."},
    {0x30020907, "send data timeout."},
    {0x30020908, "start push timeout"},
};

// Report parameters are pairs of strings. Codes are passed as int32_t, so they show in signed
// decimal: 0x30020903 becomes 805439747.
std::string EventNum(int64_t value) { return std::to_string(value); }

}  // namespace

// The result is never null and is not the caller's to free. Success events such as 0xf0030901 are
// looked up as well, and simply get the fallback text that their handlers then leave unused.
const char* MorvoLivePusherCore::ErrorText(uint32_t code) {
  for (const ErrorTextEntry& entry : kErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  return "unknown system error";
}

// The exchange sets the flag and returns its former value in one step, so only the call that finds
// it false writes the report. A push-started event or a connect failure sets the flag too, which
// silences this until it is false again.
void MorvoLivePusherCore::StartReportedOnce() {
  if (!start_push_report_result_.exchange(true)) {
    reporter_.Report(kPusherReportEvent, {{"value", "startPushSuccess"}});
  }
}

void MorvoLivePusherCore::ConnectFailure(uint32_t code, const MorvoLivePushError& error) {
  pusherTypeChangedWithStatus(MorvoLivePushStatusError);
  // The delegate is loaded once into a local, so the null test and the call see the same pointer
  // even if the host changes the delegate in between.
  if (auto* delegate = network_delegate_.load()) delegate->onConnectFail(host_, error);
  reporter_.ErrorReport(static_cast<int32_t>(code), error.errorDescription);
  AddDebugLog("CallBack - RTMP Connect Error");
  // Marks this start as already reported, so a first frame or a reconnect that comes later does
  // not add startPushSuccess after startPushFailed.
  start_push_report_result_ = true;
  reporter_.Report(kPusherReportError, {{"errCode", EventNum(static_cast<int32_t>(code))},
                                        {"value", "startPushFailed"},
                                        {"errMsg", error.errorDescription}});
}

// The system flag picks the delegate method, the wording of the debug line and the report value
// together. Unlike ConnectFailure, this leaves start_push_report_result_ alone.
void MorvoLivePusherCore::SystemOrSdkError(uint32_t code, const MorvoLivePushError& error,
                                           bool system) {
  pusherTypeChangedWithStatus(MorvoLivePushStatusError);
  if (auto* delegate = error_delegate_.load()) {
    if (system) {
      delegate->onSystemError(host_, error);
    } else {
      delegate->onSDKError(host_, error);
    }
  }
  reporter_.ErrorReport(static_cast<int32_t>(code), error.errorDescription);
  // The longest line has 24 characters of text and 8 hex digits, 32 in all, so 64 leaves room for
  // the terminator and some growth.
  char line[64];
  snprintf(line, sizeof(line), "CallBack - %s Error:%x", system ? "System" : "SDK", code);
  AddDebugLog(line);
  reporter_.Report(kPusherReportError, {{"errCode", EventNum(static_cast<int32_t>(code))},
                                        {"value", system ? "systemError" : "sdkError"},
                                        {"errMsg", error.errorDescription}});
}

// The queue is looked up by event code, and only if there is an engine; the check comes before any
// handler touches the states.
void MorvoLivePusherCore::DeliverEngineEvent(int32_t event,
                                             const avcore::LivePusherCallbackData& data) {
  RTC_DCHECK_RUN_ON_IF_SET(
      native_pusher_ ? native_pusher_->EventQueue(static_cast<uint32_t>(event)).get() : nullptr);
  OnEngineEvent(event, data);
}

// Each family's handler answers whether the event was one of its own; what none of them takes is
// an error of the capture, system or SDK families.
void MorvoLivePusherCore::OnEngineEvent(int32_t event, const avcore::LivePusherCallbackData& data) {
  // Codes with the top bit set, such as 0xf0030901, arrive as negative int32_t values. The cast
  // restores the bits that the enum, the text table and the range tests compare with, while the
  // error keeps the signed form for the host.
  const uint32_t code = static_cast<uint32_t>(event);
  MorvoLivePushError error;
  error.errorCode = event;
  error.errorDescription = ErrorText(code);
  // The chain stops at the first handler that answers true. A handler that acts on a code but
  // answers false would let the event run on, in the end to OnErrorEvent, where a 0x3001 or 0x3002
  // code would also be reported as an error.
  if (OnPushEvent(code, error, data) || OnPreviewEvent(code) || OnMusicEvent(code, data) ||
      OnNetworkEvent(code, error, data) || OnStatisticsEvent(code, data)) {
    return;
  }
  OnErrorEvent(code, error);
}

// Where a case moves the state, it does so before it calls the delegate, so the host is called
// with the new state in place. A missing delegate skips only the call; the state, debug line and
// report go ahead.
bool MorvoLivePusherCore::OnPushEvent(uint32_t code, const MorvoLivePushError& error,
                                      const avcore::LivePusherCallbackData& data) {
  MorvoLivePusherInfoDelegate* info = info_delegate_.load();
  switch (code) {
    // These five codes belong to the 0x3001 and 0x3002 families, so without these cases the host
    // would get onSystemError or onSDKError instead of onConnectFail.
    case kEvRtmpServiceOom:
    case kEvPushSetupUrl:
    case kEvPushConnectError:
    case kEvPushConnectStream:
    case kEvStartPushTimeout:
      ConnectFailure(code, error);
      return true;
    // The code is in the 0x3002 family, but the fallback is no failure here: the push state stays
    // as it is and no error goes to the host.
    case kEvFallBackToRtmp:
      vyxDownToRTMP();
      return true;
    case kEvPushStarted:
      pusherTypeChangedWithStatus(MorvoLivePushStatusPushing);
      if (info) info->onPushStarted(host_);
      AddDebugLog("CallBack - Push Started");
      // Sent without a look at the flag, unlike StartReportedOnce. Setting the flag afterwards
      // keeps the first frame of the same push from reporting the start a second time.
      reporter_.Report(kPusherReportEvent, {{"value", "startPushSuccess"}});
      start_push_report_result_ = true;
      return true;
    case kEvFirstFrameSent:
      sendStartPushReport(data.value1, data.value2);
      AddDebugLog("CallBack - Send First Frame Success");
      StartReportedOnce();
      return true;
    case kEvPushStopped:
      // Nothing about the push reaches the host after its stop: a reconnect notice still
      // counting down goes too.
      destoryCountDownTimer();
      // A stopped push falls back to Previewing, not to Initialized; that further step belongs to
      // the preview's own stop event in OnPreviewEvent.
      pusherTypeChangedWithStatus(MorvoLivePushStatusPreviewing);
      if (info) info->onPushStoped(host_);
      AddDebugLog("Callback - Push Stoped");
      reporter_.Report(kPusherReportEvent, {{"value", "stopPushSuccess"}});
      return true;
    case kEvPushPaused:
      // The event settles the state only if a pause is still under way. If the state has moved on
      // meanwhile, a late event leaves it alone and the host is not called, but the debug line and
      // report are still written.
      if (status_monitor_->getPusherIsPausing()) {
        pusherTypeChangedWithStatus(MorvoLivePushStatusPaused);
        if (info) info->onPushPaused(host_);
      }
      AddDebugLog("Callback - Push Paused");
      reporter_.Report(kPusherReportEvent, {{"value", "onPause"}});
      return true;
    case kEvPushResumed:
      if (status_monitor_->getPusherIsResuming()) {
        // A pause may have been taken with or without a running push, so the resume asks isPushing
        // which of the two states to return to.
        pusherTypeChangedWithStatus(isPushing() ? MorvoLivePushStatusPushing
                                                : MorvoLivePushStatusPreviewing);
        if (info) info->onPushResumed(host_);
      }
      AddDebugLog("CallBack - Push Resumed");
      reporter_.Report(kPusherReportEvent, {{"value", "onResume"}});
      return true;
    case kEvPushRestarted:
      pusherTypeChangedWithStatus(MorvoLivePushStatusPushing);
      if (info) info->onPushRestart(host_);
      AddDebugLog("allBack - Push Restarted");
      reporter_.Report(kPusherReportEvent, {{"value", "onRestart"}});
      return true;
    default:
      return false;
  }
}

bool MorvoLivePusherCore::OnPreviewEvent(uint32_t code) {
  MorvoLivePusherInfoDelegate* info = info_delegate_.load();
  switch (code) {
    // Only passed on to the host; the preview state moves with the started and stopped events, not
    // with the first frame.
    case kEvFirstPreviewFrame:
      if (info) info->onFirstFramePreviewed(host_);
      AddDebugLog("CallBack - First Frame Capture Success");
      return true;
    case kEvPreviewStarted:
      getAllWatermarks();
      // The viewless preview of a push started without one starts while the push is starting:
      // Previewing would hide that push, which its own events settle.
      status_monitor_->setPushStatusUnless(MorvoLivePushStatusPushStarting,
                                           MorvoLivePushStatusPreviewing);
      if (info) info->onPreviewStarted(host_);
      AddDebugLog("CallBack - Preview Started");
      return true;
    case kEvPreviewStopped:
      pusherTypeChangedWithStatus(MorvoLivePushStatusInitialized);
      if (info) info->onPreviewStoped(host_);
      AddDebugLog("CallBack - Preview Stoped");
      return true;
    default:
      return false;
  }
}

// Failures, a download timeout and normal completion all end in Idle, while a stop ends in
// Stopped. The state moves before the delegate is called, so a host that starts the next track
// from onCompleted is checked against Idle.
bool MorvoLivePusherCore::OnMusicEvent(uint32_t code, const avcore::LivePusherCallbackData& data) {
  MorvoLivePusherBGMDelegate* bgm = bgm_delegate_.load();
  switch (code) {
    // The host gets onOpenFailed for both codes; only the debug line tells them apart.
    case kEvMusicStartError:
    case kEvMusicOpenFailed:
      bgmTypeChangedWithStatus(MorvoLiveBGMStatusIdle);
      if (bgm) bgm->onOpenFailed(host_);
      AddDebugLog(code == kEvMusicStartError ? "CallBack - BGM Start Error"
                                             : "CallBack - BGM Open Fail");
      return true;
    case kEvMusicDownloadTimeout:
      bgmTypeChangedWithStatus(MorvoLiveBGMStatusIdle);
      if (bgm) bgm->onDownloadTimeout(host_);
      AddDebugLog("CallBack - BGM Download Timeout");
      return true;
    // The state is left alone here because the music can still fail to open; it becomes Playing
    // with kEvMusicOpened.
    case kEvMusicStarting:
      AddDebugLog("CallBack - BGM Start");
      return true;
    case kEvMusicOpened:
    case kEvMusicResumed:
      bgmTypeChangedWithStatus(MorvoLiveBGMStatusPlaying);
      if (bgm) {
        if (code == kEvMusicOpened) {
          bgm->onStarted(host_);
        } else {
          bgm->onResumed(host_);
        }
      }
      AddDebugLog(code == kEvMusicOpened ? "CallBack - BGM Open Success" : "CallBack - BGM Resume");
      return true;
    case kEvMusicStopped:
      bgmTypeChangedWithStatus(MorvoLiveBGMStatusStopped);
      if (bgm) bgm->onStoped(host_);
      AddDebugLog("CallBack - BGM Stop");
      return true;
    case kEvMusicPaused:
      bgmTypeChangedWithStatus(MorvoLiveBGMStatusPaused);
      if (bgm) bgm->onPaused(host_);
      AddDebugLog("CallBack - BGM Pause");
      return true;
    case kEvMusicCompleted:
      bgmTypeChangedWithStatus(MorvoLiveBGMStatusIdle);
      if (bgm) bgm->onCompleted(host_);
      AddDebugLog("CallBack - BGM Complete");
      return true;
    case kEvMusicProgress:
      if (bgm) bgm->onProgress(host_, static_cast<int64_t>(data.value1), data.value2);
      return true;
    default:
      return false;
  }
}

// The reconnect codes are tried first. Of the events handled in this method itself, only the send
// timeout moves the push state; poor, lost and recovered connections leave it as it was.
bool MorvoLivePusherCore::OnNetworkEvent(uint32_t code, const MorvoLivePushError& error,
                                         const avcore::LivePusherCallbackData& data) {
  if (OnReconnectEvent(code, error)) return true;
  MorvoLivePusherNetworkDelegate* network = network_delegate_.load();
  const int32_t event = static_cast<int32_t>(code);
  switch (code) {
    case kEvNetworkPoor:
      if (network) network->onNetworkPoor(host_);
      reporter_.ErrorReport(event, error.errorDescription);
      AddDebugLog("CallBack - Network Poor Warn");
      reporter_.Report(kPusherReportEvent, {{"value", "networkPoor"}});
      return true;
    // The follow-up warning shares the networkPoor report value with the first one, but calls
    // neither the host nor ErrorReport again.
    case kEvNetworkStillPoor:
      AddDebugLog("CallBack - Network still Poor Warn");
      reporter_.Report(kPusherReportEvent, {{"value", "networkPoor"}});
      return true;
    case kEvSendTimeout:
      pusherTypeChangedWithStatus(MorvoLivePushStatusError);
      if (network) network->onSendDataTimeout(host_);
      reporter_.ErrorReport(event, error.errorDescription);
      AddDebugLog("CallBack - Send Data Timeout");
      reporter_.Report(kPusherReportError, {{"errCode", EventNum(event)},
                                            {"value", "sendDataTimeout"},
                                            {"errMsg", error.errorDescription}});
      return true;
    case kEvConnectionLost:
      if (network) network->onConnectionLost(host_);
      AddDebugLog("CallBack - Connection Lost");
      reporter_.Report(kPusherReportError, {{"value", "connectionLost"}});
      return true;
    case kEvConnectionRecovered:
      if (network) network->onConnectRecovery(host_);
      AddDebugLog("CallBack - Network Recovery");
      reporter_.Report(kPusherReportEvent, {{"value", "networkRecovery"}});
      return true;
    case kEvFramesDropped:
      AddDebugLog("CallBack - Drop Frame");
      if (network) network->onPacketsLost(host_);
      // The values are not taken in numeric order: the names receive value1, value3, value2 and
      // value4. Keep each name with its value when changing this list.
      reporter_.Report(kPusherReportEvent, {{"value", "dropFrame"},
                                            {"apiubbd", EventNum(data.value1)},
                                            {"vpiubbd", EventNum(data.value3)},
                                            {"apiubad", EventNum(data.value2)},
                                            {"vpiubad", EventNum(data.value4)}});
      return true;
    case kEvSeiSent:
      if (network) network->onSendSeiMessage(host_);
      AddDebugLog("ACallBack - Send SEI Message");
      return true;
    default:
      return false;
  }
}

bool MorvoLivePusherCore::OnReconnectEvent(uint32_t code, const MorvoLivePushError& error) {
  MorvoLivePusherNetworkDelegate* network = network_delegate_.load();
  const int32_t event = static_cast<int32_t>(code);
  switch (code) {
    case kEvReconnectFailed:
      pusherTypeChangedWithStatus(MorvoLivePushStatusError);
      // Dropped before the host is told of the failure, so that a notice still counting down
      // cannot follow onReconnectError.
      destoryCountDownTimer();
      if (network) network->onReconnectError(host_, error);
      reporter_.ErrorReport(event, error.errorDescription);
      AddDebugLog("CallBack - Reconnect Fail");
      reporter_.Report(kPusherReportError, {{"value", "reconnectFailed"},
                                            {"errCode", EventNum(event)},
                                            {"errMsg", error.errorDescription}});
      return true;
    case kEvReconnectStarted:
      // The flag holds back only the call to the host. The debug line and report are written for
      // each start, so they can show more reconnects than the host heard of.
      if (need_send_reconnect_start_ && network) network->onReconnectStart(host_);
      AddDebugLog("CallBack - Reconnect Start");
      reporter_.Report(kPusherReportEvent, {{"value", "reconnectStart"}});
      return true;
    case kEvReconnectSucceeded:
      // The state is settled first, and the answer decides whether the host hears of the
      // reconnect; the debug line and report follow either way.
      if (SettleReconnectedStatus()) sendReconnectInfoDelegate();
      AddDebugLog("ACallBack - Reconnect Success");
      reporter_.Report(kPusherReportEvent, {{"value", "reconnectSuccess"}});
      StartReportedOnce();
      return true;
    default:
      return false;
  }
}

// Moves the push state after a reconnect and returns whether the host should be told. With an
// engine that is not paused, Error becomes Pushing and the answer is true; Previewing stays and
// the answer is false. Without a state monitor the answer is false.
bool MorvoLivePusherCore::SettleReconnectedStatus() {
  if (!status_monitor_) return false;
  // A push that was paused before it was asked to reconnect stays paused, its camera too.
  const int64_t reconnected = native_pusher_ && native_pusher_->IsPaused()
                                  ? MorvoLivePushStatusPaused
                                  : MorvoLivePushStatusPushing;
  bool told = true;
  // The choice is made inside the update, from the status handed in, and returning that status
  // keeps it. Reading the state first and setting it later would leave a gap in which a new stop
  // or pause could be overwritten with Pushing.
  status_monitor_->updatePushStatus([&](int64_t status) {
    switch (status) {
      case MorvoLivePushStatusPushStopping:
      case MorvoLivePushStatusPreviewing:
        // A push that is stopping or has stopped hears no more of its link.
        told = false;
        return status;
      case MorvoLivePushStatusPausing:
      case MorvoLivePushStatusPaused:
      case MorvoLivePushStatusResuming:
        // The link came back under a pause, or a pause or resume under way: that settles the
        // state, and the camera stays as the pause left it.
        told = true;
        return status;
      default:
        told = true;
        return reconnected;
    }
  });
  return told;
}

// Asked last, just before OnErrorEvent. No case in this method sets the push or music state or
// calls a delegate itself.
bool MorvoLivePusherCore::OnStatisticsEvent(uint32_t code,
                                            const avcore::LivePusherCallbackData& data) {
  switch (code) {
    case kEvBitrateAdjusted:
      sendBitrateChangeReport(data.value1, data.value2);
      AddDebugLog("CallBack - Adjust Bitrate");
      return true;
    case kEvScreenEncoderBitrate:
      updateScreenEncoderBitrate(data.value1);
      return true;
    case kEvFpsAdjusted:
      AddDebugLog("CallBack - Change FPS");
      reporter_.Report(kPusherReportEvent, {{"value", "adjustFps"},
                                            {"oldFps", EventNum(data.value1)},
                                            {"newFps", EventNum(data.value2)}});
      return true;
    case kEvPushDelay:
      // All four delays go into the report, but only the total goes into the stream: a value1 of
      // 1200 gives the message {"gdelay":1200}. It passes the same length and state checks as a
      // message from the host.
      reporter_.Report(kPusherReportEvent, {{"value", "pushDelayInfo"},
                                            {"totalDelay", EventNum(data.value1)},
                                            {"captureDelay", EventNum(data.value2)},
                                            {"encoderDelay", EventNum(data.value3)},
                                            {"sendDelay", EventNum(data.value4)}});
      // The measured delay also travels in the stream, as an SEI message.
      sendMessageInternal("{\"gdelay\":" + EventNum(data.value1) + "}", kDelaySeiRepeatCount, 0,
                          false, true);
      return true;
    case kEvCrashRecorded: {
      // The engine hands over a NUL-terminated array it allocated with new[].
      char* text = reinterpret_cast<char*>(static_cast<intptr_t>(data.value6));
      std::map<std::string, std::string> params = {{"value", "sdkCrash"}};
      // With a null pointer the crash is still reported, only without crashTime.
      if (text) params["crashTime"] = text;
      reporter_.Report(kPusherReportEvent, params);
      // The map holds its own copy of the text, so the array can go once the report is made. The
      // address in data.value6 is dead from here on and must not be read or freed again.
      delete[] text;
      return true;
    }
    case kEvEventMonitor:
      EventMonitorReport(data);
      return true;
    case kEvMediaInfoDue:
      reportMediaInfo();
      return true;
    default:
      return false;
  }
}

// Sorts what no handler claimed: 0x30010300 shifts to 0x3001 and is a system error, 0x30020302
// shifts to 0x3002 and is an SDK error. A code outside the three groups is ignored.
void MorvoLivePusherCore::OnErrorEvent(uint32_t code, const MorvoLivePushError& error) {
  const uint32_t family = code >> 16;
  // Capture errors need an exact range because their high half, 0x1000, is shared with
  // kEvFirstPreviewFrame, which is no error.
  if (code >= kEvCaptureErrorFirst && code <= kEvCaptureErrorLast) {
    SystemOrSdkError(code, error, false);
  } else if (family == 0x3001) {
    SystemOrSdkError(code, error, true);
  } else if (family == 0x3002) {
    SystemOrSdkError(code, error, false);
  }
}

void MorvoLivePusherCore::EventMonitorReport(const avcore::LivePusherCallbackData& data) {
  // The type is in the low 32 bits; the mask drops the rest, so 0x500000002 gives type 2 and the
  // error group. Types other than 1, 2 and 3 go to the action group.
  const int32_t type = static_cast<int32_t>(data.value6 & 0xffffffff);
  const int64_t group = type == 1   ? kPusherReportEvent
                        : type == 2 ? kPusherReportError
                        : type == 3 ? kPusherReportBiz
                                    : kPusherReportAction;
  // Without a value there is no report, whatever text2 holds.
  if (data.text1.empty()) return;
  std::map<std::string, std::string> params = {{"value", data.text1}};
  if (!data.text2.empty()) {
    JsonValue* root = JsonParseText(data.text2.c_str());
    // Only a JSON object adds parameters; with another kind of value, such as an array, the report
    // goes out with text1 alone.
    if (JsonObject* object = JsonValueAsObject(root)) {
      for (size_t i = 0; i < object->count; ++i) {
        const JsonValue* member = object->values[i];
        // Strings are taken as they are, since writing them as JSON would add quotes; other
        // members become JSON text. So {"a":"x","b":5} gives a=x and b=5. A member called "value"
        // replaces text1, and a repeated name keeps its last value.
        if (member->type == kJsonString) {
          params[object->names[i]] = member->u.text;
        } else if (char* text = JsonWriteToText(member)) {
          params[object->names[i]] = text;
          JsonFreeText(text);
        }
      }
    }
    // The parameters are copies by now, so the tree can be freed before the report is sent.
    JsonValueFree(root);
  }
  reporter_.Report(group, params);
}
