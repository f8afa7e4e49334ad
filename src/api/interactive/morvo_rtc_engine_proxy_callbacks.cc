// The engine's callbacks to the proxy: its own state, the pusher's and players' notices and
// the event reports they raise.
#include <algorithm>

#include "api/interactive/morvo_rtc_engine_proxy.h"
#include "api/interactive/morvo_rtc_engine_proxy_log.h"

namespace {

// The engine reports an expired push this way; the pusher fails the push.
constexpr int32_t kPushAuthFailedError = 0x2010205;

// The range takes in both ends, so 0x1010551 is quiet and 0x1010553 is not. A quiet error is still
// logged and reported by onOccurError; only the pusher's notice is left out.
bool IsQuietError(int32_t code) {
  return (code >= 0x1010550 && code <= 0x1010552) || code == 0x1030404;
}

}  // namespace

// Notes that the engine has answered before it looks at the result, so a failed join counts as
// answered too. Only result 0 goes on to the joined state, the pusher's notice and the waiting
// subscriptions.
void MorvoRTCEngineProxy::onJoinChannelResult(int32_t result, const std::string& channel,
                                              const std::string&, int32_t) {
  // Engine calls are collected while mu_ is held and run after it is released. mu_ is a plain
  // std::mutex, so an engine that called back into the proxy from inside such a call would
  // otherwise lock it twice on one thread.
  EngineCalls calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    call_back_join_channel_ = true;
    if (result != 0) return;
    is_joined_channel_ = true;
  }
  // Sent between the two locked blocks, so the delegate may call proxy methods that take mu_. The
  // waiting list is walked under a fresh lock and includes whatever was added meanwhile.
  TellPusher([](MorvoRTCPusherDelegate* d) { d->onPushStarted(); });
  {
    // Requests of other channels start now; those of this channel wait for the user.
    std::lock_guard<std::mutex> lock(mu_);
    // With alice waiting for "room" and bob for "elsewhere", a join of "room" subscribes bob and
    // leaves alice in the map until onRemoteUserOnLineNotify finds her there.
    for (auto it = wait_for_join_for_sub_.begin(); it != wait_for_join_for_sub_.end();) {
      if (it->second != channel) {
        SubscribeDestChannelLocked(it->second, it->first, &calls);
        // Erasing comes after the subscribe call because the call's arguments are read from this
        // entry; erase then hands back the next valid iterator.
        it = wait_for_join_for_sub_.erase(it);
      } else {
        ++it;
      }
    }
  }
  RunEngineCalls(calls);
}

// The result is only logged: a leave that failed still tells the pusher and clears the joined
// state. The notice goes out first and without the lock, so during onPushStoped the joined flag
// still has its old value.
void MorvoRTCEngineProxy::onLeaveChannelResult(int32_t result, QivRtcChannelStats) {
  PROXY_DEBUG("onLeaveChannelResult %d", result);
  TellPusher([](MorvoRTCPusherDelegate* d) { d->onPushStoped(); });
  std::lock_guard<std::mutex> lock(mu_);
  is_joined_channel_ = false;
}

void MorvoRTCEngineProxy::onRemoteUserOnLineNotify(const std::string& uid, int32_t) {
  PROXY_DEBUG("onRemoteUserOnLineNotify uid %s", uid.c_str());
  EngineCalls calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A repeated notice adds no second record, and a user subscribed through another channel is
    // not listed here at all.
    if (!remote_for_dest_channel_sub_.count(uid) && !FindUserLocked(uid)) {
      auto user = std::make_shared<MorvoRTCUserInfo>();
      user->userId = uid;
      available_to_subscribe_.push_back(user);
    }
    // A play requested before its user came online starts here. The channel is copied out of the
    // map entry, so the argument stays valid even if the call changes the waiting map.
    auto waiting = wait_for_join_for_sub_.find(uid);
    if (waiting != wait_for_join_for_sub_.end()) {
      const std::string channel = waiting->second;
      StartRemoteUserPlayLocked(channel, uid, &calls);
    }
  }
  RunEngineCalls(calls);
}

void MorvoRTCEngineProxy::onRemoteUserOffLineNotify(const std::string& uid, int64_t reason) {
  PROXY_DEBUG("onRemoteUserOffLineNotify uid %s reason %d", uid.c_str(), static_cast<int>(reason));
  PlayInfo info;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The player to tell is fixed before the list changes, so removing the record below cannot
    // alter who hears of the leave.
    info = PlayInfoForCallbackLocked(uid);
    if (!remote_for_dest_channel_sub_.count(uid)) {
      std::shared_ptr<MorvoRTCUserInfo> user = FindUserLocked(uid);
      // A record with a running subscription stays in the list. The erase needs the find to hit,
      // so it relies on FindUserLocked returning a pointer that this list holds.
      if (user && !user->hasSubscribe) {
        available_to_subscribe_.erase(
            std::find(available_to_subscribe_.begin(), available_to_subscribe_.end(), user));
      }
    }
  }
  TellPlayer(info, [reason](MorvoRTCPlayerDelegate* p) { p->onRemoteUserLeave(reason); });
}

// Binds the view for users of other channels only, whose tracks are announced after the
// subscription; a user of the joined channel has no entry in remote_for_dest_channel_sub_ and is
// passed over.
void MorvoRTCEngineProxy::onRemoteTrackAvailableNotify(const std::string& uid, int64_t, int64_t) {
  EngineCalls calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto dest = remote_for_dest_channel_sub_.find(uid);
    if (dest == remote_for_dest_channel_sub_.end()) return;
    PlayInfo info = FindPlayInfoLocked(uid, dest->second);
    if (!info) return;
    // The call runs after mu_ is released, so it carries its own copies of the uid and the canvas.
    // The address handed to the engine points at the copy inside the closure.
    calls.push_back([uid, canvas = CanvasFor(*info)](QivRtcEngine& e) {
      e.setRemoteViewConfig(&canvas, uid, kRtcMainVideoTrack);
    });
  }
  RunEngineCalls(calls);
}

// Serves both the audio and the video callback: it stores the new pair of states for one kind,
// then judges both kinds together to decide whether the play as a whole started or stopped.
void MorvoRTCEngineProxy::SubscribeStateChanged(bool audio, const std::string& uid,
                                                int64_t old_state, int64_t new_state,
                                                const std::string& channel) {
  PlayInfo info;
  int change = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto dest = remote_for_dest_channel_sub_.find(uid);
    if (dest != remote_for_dest_channel_sub_.end()) {
      // For a user subscribed through another channel the recorded channel decides, not the one
      // the engine passes in.
      info = FindPlayInfoLocked(uid, dest->second);
    } else {
      // This is also where a user of the joined channel gets its channelId. It happens even when
      // no play exists yet and the method returns just below.
      if (std::shared_ptr<MorvoRTCUserInfo> user = FindUserLocked(uid)) user->channelId = channel;
      info = FindPlayInfoLocked(uid, channel);
    }
    if (!info) return;
    if (audio) {
      info->audioNewSubscribeState = new_state;
      info->audioOldSubscribeState = old_state;
    } else {
      info->videoNewSubscribeState = new_state;
      info->videoOldSubscribeState = old_state;
    }
    // 1 means the play started and 2 that it stopped; other values raise nothing. If audio goes
    // from 1 to 3 while video has not, the answer is not 1; once video goes from 1 to 3 as well,
    // onPlayStarted follows.
    change = PlayStatusChange(*info);
  }
  if (change == 1) TellPlayer(info, [](MorvoRTCPlayerDelegate* p) { p->onPlayStarted(); });
  if (change == 2) TellPlayer(info, [](MorvoRTCPlayerDelegate* p) { p->onPlayStoped(); });
}

void MorvoRTCEngineProxy::onAudioSubscribeStateChanged(const std::string& uid, int64_t old_state,
                                                       int64_t new_state, int64_t,
                                                       const std::string& channel) {
  SubscribeStateChanged(true, uid, old_state, new_state, channel);
}

void MorvoRTCEngineProxy::onVideoSubscribeStateChanged(const std::string& uid, int64_t old_state,
                                                       int64_t new_state, int64_t,
                                                       const std::string& channel) {
  SubscribeStateChanged(false, uid, old_state, new_state, channel);
}

void MorvoRTCEngineProxy::onNetworkQualityChanged(const std::string& uid, int32_t up,
                                                  int32_t down) {
  // Reported for each user, before the check on the uid below. The values are printed as unsigned
  // numbers, so -1 would appear as 4294967295.
  Report(kPusherReportEvent, {{"value", "networkQualityChange"},
                              {"upQualityChange", std::to_string(static_cast<uint32_t>(up))},
                              {"downQualityChange", std::to_string(static_cast<uint32_t>(down))}});
  enum { kNone, kPoor, kRecovered, kLost } notice = kNone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (uid != current_user_id_) return;
    // is_weak_network_ limits the notices to one per episode: uplinks 3, 3, 1, 1 give one poor and
    // one recovery. Values outside 0 to 5, such as 6, change nothing.
    if (up >= 2 && up <= 4) {
      if (!is_weak_network_) {
        is_weak_network_ = true;
        notice = kPoor;
      }
    } else if (up == 0 || up == 1) {
      if (is_weak_network_) {
        is_weak_network_ = false;
        notice = kRecovered;
      }
    } else if (up == 5) {
      // This case has no latch: each 5 raises the notice again, and the weak flag keeps its value.
      // The run 3, 5, 1 therefore gives poor, lost and recovery.
      notice = kLost;
    }
  }
  if (notice == kPoor) TellPusher([](MorvoRTCPusherDelegate* d) { d->onNetworkPoor(); });
  if (notice == kRecovered) TellPusher([](MorvoRTCPusherDelegate* d) { d->onConnectRecovery(); });
  if (notice == kLost) TellPusher([](MorvoRTCPusherDelegate* d) { d->onConnectionLost(); });
}

void MorvoRTCEngineProxy::onConnectionLost() {
  TellPusher([](MorvoRTCPusherDelegate* d) { d->onConnectionLost(); });
}

// Passed straight on without touching is_reconnect_, which belongs to onConnectionStatusChange
// alone in these callbacks.
void MorvoRTCEngineProxy::onTryToReconnect() {
  TellPusher([](MorvoRTCPusherDelegate* d) { d->onReconnectStart(); });
}

void MorvoRTCEngineProxy::onConnectionRecovery() {
  TellPusher([](MorvoRTCPusherDelegate* d) { d->onConnectRecovery(); });
}

void MorvoRTCEngineProxy::onConnectionStatusChange(int32_t status, int32_t reason) {
  Report(kPusherReportEvent, {{"value", "connectionStateChange"},
                              {"status", std::to_string(status)},
                              {"reason", std::to_string(reason)}});
  enum { kNone, kStart, kSuccess, kLost } notice = kNone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A 3 counts as a successful reconnect only after a 4, so the first connection raises nothing
    // here. The run 3, 4, 4, 3 gives one start and one success.
    if (status == 3 && is_reconnect_) {
      is_reconnect_ = false;
      notice = kSuccess;
    } else if (status == 4 && !is_reconnect_) {
      is_reconnect_ = true;
      notice = kStart;
    } else if (status == 5) {
      // is_reconnect_ is left as it is, so a 3 that follows 4 and 5 still reports a successful
      // reconnect.
      notice = kLost;
    }
  }
  if (notice == kStart) TellPusher([](MorvoRTCPusherDelegate* d) { d->onReconnectStart(); });
  if (notice == kSuccess) TellPusher([](MorvoRTCPusherDelegate* d) { d->onReconnectSuccess(); });
  if (notice == kLost) TellPusher([](MorvoRTCPusherDelegate* d) { d->onConnectionLost(); });
}

// Two texts are in play: the engine's general description of the code and the message of this
// occurrence. The log and onError use the description, the report and onPushFailed the message.
void MorvoRTCEngineProxy::onOccurError(int32_t error, const std::string& message) {
  const std::string description = QivRtcEngine::getErrorDescription(error);
  PROXY_ERROR("MorvoRTCLivePusher onOccurError Error:%d, message: %s", error, description.c_str());
  Report(kPusherReportError,
         {{"value", "sdkError"}, {"errCode", std::to_string(error)}, {"errMsg", message}});
  // Placed after the log and the report, so quiet errors still show up in both.
  if (IsQuietError(error)) return;
  if (error == kPushAuthFailedError) {
    TellPusher([&](MorvoRTCPusherDelegate* d) { d->onPushFailed(error, message); });
  } else {
    TellPusher([&](MorvoRTCPusherDelegate* d) { d->onError(error, description); });
  }
}

void MorvoRTCEngineProxy::onPerformanceLow() {
  Report(kPusherReportEvent, {{"value", "lowPerformance"}});
}

void MorvoRTCEngineProxy::onPerformanceRecovery() {
  Report(kPusherReportEvent, {{"value", "performanceRecovery"}});
}

void MorvoRTCEngineProxy::onFirstRemoteVideoFrameDrawn(const std::string& uid, int64_t, int32_t,
                                                       int32_t, int32_t) {
  PlayInfo info;
  {
    std::lock_guard<std::mutex> lock(mu_);
    info = PlayInfoForCallbackLocked(uid);
  }
  TellPlayer(info, [](MorvoRTCPlayerDelegate* p) { p->onFirstFrameDrawn(); });
}

void MorvoRTCEngineProxy::onFirstLocalVideoFrameDrawn(int32_t, int32_t, int32_t) {
  PROXY_DEBUG("Callback Preview Started");
  // The first local frame stands for the start of the preview, so both notices come from this one
  // event, the start before the frame.
  TellPusher([](MorvoRTCPusherDelegate* d) {
    d->onPreviewStarted();
    d->onFirstFramePreviewed();
  });
}

bool MorvoRTCEngineProxy::onCaptureVideoSample(int64_t, const QivRtcVideoDataSample& sample) {
  bool used = false;
  // The closure writes into a local by reference, so the answer depends on it running before
  // TellPusher returns. When no delegate is called, the result stays false.
  TellPusher([&](MorvoRTCPusherDelegate* d) { used = d->onCaptureVideoSample(sample); });
  return used;
}

bool MorvoRTCEngineProxy::onCapturedAudioFrame(const QivRtcAudioFrame& frame) {
  TellPusher([&](MorvoRTCPusherDelegate* d) { d->onCapturedAudioFrame(frame); });
  return true;
}

void MorvoRTCEngineProxy::onAudioAccompanyStateChanged(int64_t state, int64_t error_code) {
  // An error outranks the state: any nonzero code is told as a failed opening, even when the state
  // is one of those mapped below.
  if (error_code != 0) {
    PROXY_ERROR("onAudioAccompanyStateChanged error %d", static_cast<int>(error_code));
    TellPusher([](MorvoRTCPusherDelegate* d) { d->onBGMOpenFailed(); });
    return;
  }
  TellPusher([state](MorvoRTCPusherDelegate* d) {
    switch (state) {
      case 100:
        d->onBGMStarted();
        break;
      case 101:
        d->onBGMStoped();
        break;
      case 102:
        d->onBGMPaused();
        break;
      case 103:
        d->onBGMResumed();
        break;
      case 104:
        d->onBGMCompleted();
        break;
      default:
        break;
    }
  });
}

void MorvoRTCEngineProxy::onAuthInfoWillExpire() {
  TellPusher([](MorvoRTCPusherDelegate* d) { d->onPushURLAuthenticationOverdue(); });
}

void MorvoRTCEngineProxy::onRtcStats(QivRtcChannelStats stats) {
  std::shared_ptr<QivRtcLocalAudioStats> audio;
  std::shared_ptr<QivRtcLocalVideoStats> video;
  {
    // Joins the channel figures with the latest local audio and video figures. The copied pointers
    // keep those objects alive if a newer callback replaces them while the delegate runs.
    std::lock_guard<std::mutex> lock(mu_);
    audio = current_local_audio_stats_;
    video = current_local_video_stats_;
  }
  TellPusher([&](MorvoRTCPusherDelegate* d) { d->onPushStatistics(stats, audio, video); });
}

// Only kept, not passed on: the pusher sees these figures with the next onRtcStats. The audio
// callback below works the same way.
void MorvoRTCEngineProxy::onRtcLocalVideoStats(std::shared_ptr<QivRtcLocalVideoStats> stats) {
  std::lock_guard<std::mutex> lock(mu_);
  current_local_video_stats_ = std::move(stats);
}

void MorvoRTCEngineProxy::onRtcLocalAudioStats(std::shared_ptr<QivRtcLocalAudioStats> stats) {
  std::lock_guard<std::mutex> lock(mu_);
  current_local_audio_stats_ = std::move(stats);
}

void MorvoRTCEngineProxy::onPublishLiveStreamStateChangedWithTaskId(const std::string& task_id,
                                                                    uint64_t state,
                                                                    int64_t err_code) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // States of tasks other than this proxy's own are dropped before they can be reported or
    // stored.
    if (task_id != TaskIdLocked()) return;
  }
  Report(kPusherReportEvent, {{"value", "publishLiveStreamStateChange"},
                              {"state", std::to_string(state)},
                              {"reason", std::to_string(err_code)},
                              {"taskId", task_id}});
  // mu_ was given up for the report, so it is taken again to store the state.
  std::lock_guard<std::mutex> lock(mu_);
  live_trans_coding_state_ = state;
}

void MorvoRTCEngineProxy::onPublishTaskStateChangedWithTaskId(const std::string& task_id,
                                                              int64_t state) {
  PROXY_DEBUG("onPublishTaskStateChanged %s state %d ", task_id.c_str(), static_cast<int>(state));
  // Only state 1 of the proxy's own task confirms a mix update. The id is fetched without mu_ held
  // here, since getMPUTaskId is a public method and not one of the Locked helpers.
  if (task_id != getMPUTaskId() || state != 1) return;
  TellPusher(
      [](MorvoRTCPusherDelegate* d) { d->onUpdateLiveMixTranscodingConfig(true, std::string()); });
}

void MorvoRTCEngineProxy::onSnapshotComplete(const std::string&, int64_t,
                                             std::shared_ptr<QivRtcImage> image, bool success) {
  // A failed snapshot is only logged; the delegate hears nothing of it.
  if (!success) {
    PROXY_DEBUG("onSnapshotComplete failed");
    return;
  }
  TellPusher([&](MorvoRTCPusherDelegate* d) { d->onSnapshotComplete(image); });
}
