// The process-wide go-between of the interactive mode and the real-time-communication engine.
// It makes and configures the one engine from a push configuration, turns the part of a "lumo"
// URL after its prefix into channel credentials, joins and publishes with a 10-second start
// check, keeps the book of remote users that players want to see, names and updates the
// mixed-stream task, and maps the engine's callbacks onto the interactive pusher's delegate,
// the players' delegates and event reports.
//
// Threads: the operations may be called from any thread and the engine may call back from any
// thread; the state is guarded by one lock, which is never held while the engine, a delegate
// or a report is called. Delegates sit behind delivery gates: once setPusherDelegate (or a
// player's detach) returns, the old delegate is not called any more. The start checks run on
// timer threads owned by the proxy and stopped when it goes.
#ifndef API_INTERACTIVE_MORVO_RTC_ENGINE_PROXY_H_
#define API_INTERACTIVE_MORVO_RTC_ENGINE_PROXY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/interactive/morvo_rtc_delivery_gate.h"
#include "api/morvo_push_reporter.h"
#include "api/morvo_repeating_timer.h"
#include "morvo/morvo_live_play_config.h"
#include "rtc_engine/qiv_rtc_engine.h"

class MorvoLivePushConfig;
struct MorvoLiveTranscodingConfig;

// What the proxy tells the interactive pusher; every method optional.
class MorvoRTCPusherDelegate {
 public:
  virtual ~MorvoRTCPusherDelegate() = default;
  virtual void onPreviewStarted() {}
  virtual void onFirstFramePreviewed() {}
  virtual void onPushStarted() {}
  virtual void onPushPaused() {}
  virtual void onPushResumed() {}
  virtual void onPushRestart() {}
  virtual void onPushStoped() {}
  virtual void onPushFailed(int32_t /*code*/, const std::string& /*message*/) {}
  virtual void onUpdateLiveMixTranscodingConfig(bool /*success*/, const std::string& /*message*/) {}
  virtual void onPushStatistics(QivRtcChannelStats /*stats*/,
                                const std::shared_ptr<QivRtcLocalAudioStats>& /*audio*/,
                                const std::shared_ptr<QivRtcLocalVideoStats>& /*video*/) {}
  virtual void onError(int32_t /*code*/, const std::string& /*message*/) {}
  virtual void onNetworkPoor() {}
  virtual void onConnectRecovery() {}
  virtual void onReconnectStart() {}
  virtual void onReconnectSuccess() {}
  virtual void onConnectionLost() {}
  virtual void onReconnectError() {}
  virtual void onSendDataTimeout() {}
  virtual void onPushURLAuthenticationOverdue() {}
  virtual void onBGMStarted() {}
  virtual void onBGMStoped() {}
  virtual void onBGMPaused() {}
  virtual void onBGMResumed() {}
  virtual void onBGMCompleted() {}
  virtual void onBGMOpenFailed() {}
  virtual void onBGMDownloadTimeout() {}
  virtual bool onCapturedAudioFrame(const QivRtcAudioFrame& /*frame*/) { return false; }
  virtual void onCustomFilterCreateContext(void* /*context*/) {}
  virtual int32_t onCustomFilterProcess(int32_t texture, int32_t /*width*/, int32_t /*height*/,
                                        int64_t /*extra*/) {
    return texture;
  }
  virtual void onCustomFilterDestory() {}
  virtual int64_t onDetectorProcess(int64_t /*data*/, int32_t /*w*/, int32_t /*h*/,
                                    int32_t /*rotation*/, int32_t /*format*/, int64_t /*extra*/) {
    return 0;
  }
  virtual bool onCaptureVideoSample(const QivRtcVideoDataSample& /*sample*/) { return false; }
  virtual void onSnapshotComplete(const std::shared_ptr<QivRtcImage>& /*image*/) {}
};

// What the proxy tells a player; every method optional.
class MorvoRTCPlayerDelegate {
 public:
  virtual ~MorvoRTCPlayerDelegate() = default;
  virtual void onPlayStarted() {}
  virtual void onPlayStoped() {}
  virtual void onRemoteUserLeave(int64_t /*reason*/) {}
  virtual void onFirstFrameDrawn() {}
};

using MorvoRTCPlayerGate = MorvoRTCDeliveryGate<MorvoRTCPlayerDelegate>;

// The engine's main video track.
constexpr uint64_t kRtcMainVideoTrack = 1;

// A remote user of the joined channel that came online.
struct MorvoRTCUserInfo {
  std::string userId;
  std::string channelId;  // empty until the engine reports a subscribe state for the user
  bool hasSubscribe = false;
};

// A player's request to see one remote user.
struct MorvoRTCRemoteUserPlayInfo {
  std::string userId;
  std::string channelId;
  void* displayView = nullptr;  // the host's view, not owned
  int64_t audioNewSubscribeState = 0;
  int64_t audioOldSubscribeState = 0;
  int64_t videoNewSubscribeState = 0;
  int64_t videoOldSubscribeState = 0;
  std::shared_ptr<MorvoLivePlayConfig> playConfig;
  // The player to call back, through its gate (the player closes it when it goes).
  std::shared_ptr<MorvoRTCPlayerGate> livePlayer;
};

class MorvoRTCEngineProxy : public QivRtcEngineDelegate, public QivRtcAudioFrameDelegate {
 public:
  using Credentials = std::map<std::string, std::string>;
  using PlayInfo = std::shared_ptr<MorvoRTCRemoteUserPlayInfo>;

  // The proxy of the process, made on first use.
  static std::shared_ptr<MorvoRTCEngineProxy> sharedInstance();
  // Leaves the channel, destroys the engine and drops the proxy; the next sharedInstance
  // makes a fresh one.
  static void freeInstance();
  static bool HasInstanceForTesting();
  // Test seams, read when a proxy is made: where reports go, how the start check is timed.
  static void SetReportSinkForTesting(MorvoPushReporter::Sink sink);
  static void SetTimerFactoryForTesting(MorvoTimerFactory factory);

  MorvoRTCEngineProxy();
  ~MorvoRTCEngineProxy() override;
  MorvoRTCEngineProxy(const MorvoRTCEngineProxy&) = delete;
  MorvoRTCEngineProxy& operator=(const MorvoRTCEngineProxy&) = delete;

  // The pusher's delegate (not owned); waits for a delivery to the old one in progress.
  void setPusherDelegate(MorvoRTCPusherDelegate* delegate);
  MorvoRTCPusherDelegate* pusherDelegate() { return pusher_gate_.get(); }
  // The engine, or null (logs "RTC Engine is null").
  std::shared_ptr<QivRtcEngine> rtcEngine();
  void setRtcEngine(std::shared_ptr<QivRtcEngine> engine);

  void setupEngineWithConfig(const std::shared_ptr<MorvoLivePushConfig>& config);
  void setPusherMirror(bool mirror);
  void changeVideotResolution(double width, double height);
  void setTargetVideoBitrate(int32_t kbps);
  void setMinVideoBitrate(int32_t kbps);
  void destoryRtcEngine();
  // The QoS and extras JSON texts for the engine.
  std::string qosJsonString();
  std::string serializeJosnString();
  // The credentials in a URL remainder "channel?key=value&...": "channelId" and any of
  // "sdkAppId", "userId", "token", "timestamp", "nonce"; none unless there is exactly one "?".
  static std::optional<Credentials> dictionaryFromURL(const std::string& remainder);
  // Joins and publishes: 0, or -1 when the application, user or channel id is empty.
  int32_t publishToRTCRoom(const Credentials& credentials);
  void checkJoinChannelOrMPUState();
  void leaveRTCRoom();
  bool isPushing();
  // 0 once sent; -4 without an engine or a joined channel (nothing is sent). Without a
  // configuration a single-stream task of the local user.
  int32_t setLiveMixTranscodingConfig(const MorvoLiveTranscodingConfig* config);
  std::string getMPUTaskId();

  void startPlayWithPlayInfo(const PlayInfo& info);
  void stopPlayWithPlayInfo(const PlayInfo& info);
  void pauseAudioPlaying(const PlayInfo& info);
  void resumeAudioPlaying(const PlayInfo& info);
  void pauseVideoPlaying(const PlayInfo& info);
  void resumeVideoPlaying(const PlayInfo& info);
  int32_t setPlayoutVolume(int64_t volume);
  int32_t snapshotVideo();

  // Queries of the book, for tests.
  bool isJoinedChannelForTesting();
  size_t availableUserCountForTesting();
  size_t playInfoCountForTesting();

  // QivRtcEngineDelegate.
  using QivRtcEngineDelegate::onJoinChannelResult;
  void onJoinChannelResult(int32_t result, const std::string& channel, const std::string& user_id,
                           int32_t elapsed) override;
  void onLeaveChannelResult(int32_t result, QivRtcChannelStats stats) override;
  void onRemoteUserOnLineNotify(const std::string& uid, int32_t elapsed) override;
  void onRemoteUserOffLineNotify(const std::string& uid, int64_t reason) override;
  void onRemoteTrackAvailableNotify(const std::string& uid, int64_t audio_track,
                                    int64_t video_track) override;
  void onAudioSubscribeStateChanged(const std::string& uid, int64_t old_state, int64_t new_state,
                                    int64_t elapsed, const std::string& channel) override;
  void onVideoSubscribeStateChanged(const std::string& uid, int64_t old_state, int64_t new_state,
                                    int64_t elapsed, const std::string& channel) override;
  void onNetworkQualityChanged(const std::string& uid, int32_t up_quality,
                               int32_t down_quality) override;
  void onConnectionLost() override;
  void onTryToReconnect() override;
  void onConnectionRecovery() override;
  void onConnectionStatusChange(int32_t status, int32_t reason) override;
  void onOccurError(int32_t error, const std::string& message) override;
  void onPerformanceLow() override;
  void onPerformanceRecovery() override;
  void onFirstRemoteVideoFrameDrawn(const std::string& uid, int64_t video_track, int32_t width,
                                    int32_t height, int32_t elapsed) override;
  void onFirstLocalVideoFrameDrawn(int32_t width, int32_t height, int32_t elapsed) override;
  int64_t onGetVideoObservedFramePosition() override { return 1; }
  bool onCaptureVideoSample(int64_t source, const QivRtcVideoDataSample& sample) override;
  void onAudioAccompanyStateChanged(int64_t state, int64_t error_code) override;
  void onAuthInfoWillExpire() override;
  void onRtcStats(QivRtcChannelStats stats) override;
  void onRtcLocalVideoStats(std::shared_ptr<QivRtcLocalVideoStats> stats) override;
  void onRtcLocalAudioStats(std::shared_ptr<QivRtcLocalAudioStats> stats) override;
  void onPublishLiveStreamStateChangedWithTaskId(const std::string& task_id, uint64_t state,
                                                 int64_t err_code) override;
  void onPublishTaskStateChangedWithTaskId(const std::string& task_id, int64_t state) override;
  void onSnapshotComplete(const std::string& uid, int64_t video_track,
                          std::shared_ptr<QivRtcImage> image, bool success) override;
  // QivRtcAudioFrameDelegate.
  bool onCapturedAudioFrame(const QivRtcAudioFrame& frame) override;

 private:
  // Pauses or resumes the video of a play: the main track of a user of this channel, or the
  // stream of another channel.
  void SetVideoPlaying(const PlayInfo& info, bool playing);
  // Engine calls gathered under the lock and made after it is released.
  using EngineCalls = std::vector<std::function<void(QivRtcEngine&)>>;

  std::shared_ptr<QivRtcEngine> Engine();
  void RunEngineCalls(const EngineCalls& calls);
  // Calls `body` with the pusher delegate when there is one.
  void TellPusher(const std::function<void(MorvoRTCPusherDelegate*)>& body);
  static void TellPlayer(const PlayInfo& info,
                         const std::function<void(MorvoRTCPlayerDelegate*)>& body);
  void Report(int64_t group, const MorvoPushReporter::Params& params);
  void ReApplyEncoderConfiguration(std::function<void(QivRtcVideoEncoderConfiguration&)> change);
  std::string TaskIdLocked() const;
  std::string QosJsonLocked() const;
  std::string ExtrasJsonLocked() const;
  // The play book-keeping; each runs under the lock and appends the engine calls it needs.
  static QivVideoCanvas CanvasFor(const MorvoRTCRemoteUserPlayInfo& info);
  std::shared_ptr<MorvoRTCUserInfo> FindUserLocked(const std::string& uid) const;
  PlayInfo FindPlayInfoLocked(const std::string& uid, const std::string& channel) const;
  PlayInfo PlayInfoForCallbackLocked(const std::string& uid) const;
  void StartRemoteUserPlayLocked(const std::string& channel, const std::string& uid,
                                 EngineCalls* calls);
  void SubscribeDestChannelLocked(const std::string& channel, const std::string& uid,
                                  EngineCalls* calls);
  void SubscribeRemoteUserLocked(const std::string& uid, const std::string& channel,
                                 const PlayInfo& info, EngineCalls* calls);
  // Which player notice the record's four subscribe states call for: 1 started, 2 stopped.
  static int PlayStatusChange(const MorvoRTCRemoteUserPlayInfo& info);
  void SubscribeStateChanged(bool audio, const std::string& uid, int64_t old_state,
                             int64_t new_state, const std::string& channel);

  MorvoRTCDeliveryGate<MorvoRTCPusherDelegate> pusher_gate_;
  MorvoPushReporter reporter_;
  MorvoTimerFactory timer_factory_;

  std::mutex mu_;
  std::shared_ptr<MorvoLivePushConfig> config_;
  std::shared_ptr<QivRtcAuthInfo> rtc_auth_info_;
  std::string current_user_id_;
  std::string current_channel_id_;
  std::string current_app_id_;
  bool is_joined_channel_ = false;
  bool call_back_join_channel_ = false;
  bool is_weak_network_ = false;
  bool is_reconnect_ = false;
  uint64_t live_trans_coding_state_ = 0;
  std::vector<std::shared_ptr<MorvoRTCUserInfo>> available_to_subscribe_;
  std::vector<PlayInfo> remote_user_play_infos_;
  std::map<std::string, std::string> remote_for_dest_channel_sub_;
  std::map<std::string, std::string> wait_for_join_for_sub_;
  std::shared_ptr<QivRtcVideoEncoderConfiguration> video_encoder_configuration_;
  std::shared_ptr<QivRtcLocalVideoStats> current_local_video_stats_;
  std::shared_ptr<QivRtcLocalAudioStats> current_local_audio_stats_;
  std::shared_ptr<QivRtcEngine> rtc_engine_;

  // Start checks scheduled by joins; each fires once. Stopped before the state goes.
  std::mutex checks_mu_;
  std::vector<std::unique_ptr<MorvoRepeatingTimer>> start_checks_;
};

#endif  // API_INTERACTIVE_MORVO_RTC_ENGINE_PROXY_H_
