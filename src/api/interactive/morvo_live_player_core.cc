/*
 * Turns the host's play, pause and stop requests into a play-info record handed to the shared
 * engine proxy, and turns the proxy's notices back into delegate calls. A start checks the URL,
 * fills the record under mu_ and calls the proxy with the lock released; stop, pause and resume
 * reuse that stored record. is_playing_ decides whether a stop or a departed user has anything to
 * do. Notices enter through gate_ and leave through delegate_, so both gates are closed before the
 * members go away.
 */
#include "api/interactive/morvo_live_player_core.h"

#include "api/services/morvo_live_host.h"
#include "logging/log_printf.h"

namespace {

constexpr char kPlayerTag[] = "MorvoLivePlayer";
#define PLAYER_DEBUG(...) LogPrintf(rtc::kLogDebug, kPlayerTag, kPlayerTag, __LINE__, __VA_ARGS__)
#define PLAYER_ERROR(...) LogPrintf(rtc::kLogError, kPlayerTag, kPlayerTag, __LINE__, __VA_ARGS__)

// The host's error code for a remote user that went offline.
constexpr int64_t kUserLeftError = 2;

}  // namespace

// The gate is shared because every play info carries a pointer to it and may outlive the player;
// the player itself is only a raw target inside it.
MorvoLivePlayerCore::MorvoLivePlayerCore(MorvoLivePlayer* host)
    : host_(host),
      gate_(std::make_shared<MorvoRTCPlayerGate>(this)),
      reporter_([](MorvoLivePushStatsInfo*) { return false; }) {}

MorvoLivePlayerCore::~MorvoLivePlayerCore() {
  // Closing gate_ waits out a notice running on another thread and turns later ones away, so none
  // reaches members being destroyed.
  gate_->Reset(nullptr);
  delegate_.Reset(nullptr);
}

int32_t MorvoLivePlayerCore::setPlayView(void* view, std::shared_ptr<MorvoLivePlayConfig> config) {
  if (!view) {
    PLAYER_ERROR("setPlayView View Illegality");
    return -2;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // View and configuration take effect at the next start, when a new play info copies both
  // pointers.
  render_view_ = view;
  if (config) play_config_ = std::move(config);
  return 0;
}

void MorvoLivePlayerCore::startPlayWithURL(const std::string& url) {
  // Play URLs carry the user's token: only the part before the query is logged and reported.
  const std::string shown = MorvoURLWithoutQuery(url);
  PLAYER_DEBUG("startPlayWithURL:%s", shown.c_str());
  const std::string prefix = MorvoInteractivePlayPrefix();
  // A URL shorter than the prefix also fails the comparison, so the substr below stays in range.
  if (url.empty() || url.compare(0, prefix.size(), prefix) != 0) {
    PLAYER_ERROR("startPlayWithURL playURL Illegality");
    return;
  }
  auto credentials = MorvoRTCEngineProxy::dictionaryFromURL(url.substr(prefix.size()));
  std::string channel, user;
  if (credentials) {
    auto c = credentials->find("channelId");
    auto u = credentials->find("userId");
    if (c != credentials->end()) channel = c->second;
    if (u != credentials->end()) user = u->second;
  }
  // Refused before anything changes: a play in progress keeps its user, whom its messages name.
  if (!credentials || channel.empty() || user.empty()) {
    PLAYER_ERROR("playURL Illegality");
    return;
  }
  auto info = std::make_shared<MorvoRTCRemoteUserPlayInfo>();
  std::shared_ptr<MorvoRTCRemoteUserPlayInfo> previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    user_id_ = user;
    if (!play_config_) play_config_ = std::make_shared<MorvoLivePlayConfig>();
    info->userId = user;
    info->channelId = channel;
    info->displayView = render_view_;
    info->playConfig = play_config_;
    info->livePlayer = gate_;
    // After a stop rtc_play_info_ stays set, so only is_playing_ tells whether the old record
    // still needs stopping.
    if (is_playing_) previous = rtc_play_info_;
    rtc_play_info_ = info;
    // True from the request on, not from the first media received.
    is_playing_ = true;
  }
  std::shared_ptr<MorvoRTCEngineProxy> proxy = MorvoRTCEngineProxy::sharedInstance();
  // A play still running is stopped first: replaced unstopped, its subscription (another user
  // or room) would stay with the proxy, and nothing could stop it any more.
  if (previous) {
    // Called without mu_: the proxy answers with onPlayStoped on this thread, and a host asking
    // isPlaying() from there would otherwise deadlock.
    proxy->stopPlayWithPlayInfo(previous);
    reporter_.Report(kPusherReportAction, {{"value", "stopPlay"}});
  }
  reporter_.Report(kPusherReportAction, {{"value", "startPlay"}, {"playurl", shown}});
  proxy->startPlayWithPlayInfo(info);
}

void MorvoLivePlayerCore::stopPlay() {
  std::shared_ptr<MorvoRTCRemoteUserPlayInfo> info;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!is_playing_) return;
    // Cleared under the lock, so of two stops at once only one reaches the proxy.
    is_playing_ = false;
    info = rtc_play_info_;
  }
  MorvoRTCEngineProxy::sharedInstance()->stopPlayWithPlayInfo(info);
  reporter_.Report(kPusherReportAction, {{"value", "stopPlay"}});
}

std::shared_ptr<MorvoRTCRemoteUserPlayInfo> MorvoLivePlayerCore::PlayInfo() {
  std::lock_guard<std::mutex> lock(mu_);
  return rtc_play_info_;
}

void MorvoLivePlayerCore::pauseAudioPlaying() {
  MorvoRTCEngineProxy::sharedInstance()->pauseAudioPlaying(PlayInfo());
}
void MorvoLivePlayerCore::resumeAudioPlaying() {
  MorvoRTCEngineProxy::sharedInstance()->resumeAudioPlaying(PlayInfo());
}
void MorvoLivePlayerCore::pauseVideoPlaying() {
  MorvoRTCEngineProxy::sharedInstance()->pauseVideoPlaying(PlayInfo());
}
void MorvoLivePlayerCore::resumeVideoPlaying() {
  MorvoRTCEngineProxy::sharedInstance()->resumeVideoPlaying(PlayInfo());
}

int32_t MorvoLivePlayerCore::setPlayoutVolume(int64_t volume) {
  return MorvoRTCEngineProxy::sharedInstance()->setPlayoutVolume(volume);
}

bool MorvoLivePlayerCore::isPlaying() {
  std::lock_guard<std::mutex> lock(mu_);
  return is_playing_;
}

std::string MorvoLivePlayerCore::userId() {
  std::lock_guard<std::mutex> lock(mu_);
  return user_id_;
}

void MorvoLivePlayerCore::onPlayStarted() {
  MorvoRTCDeliveryGate<QivLivePlayerDelegate>::Entry entry(&delegate_);
  if (entry.target()) entry.target()->onPlayStarted(host_);
}

void MorvoLivePlayerCore::onPlayStoped() {
  MorvoRTCDeliveryGate<QivLivePlayerDelegate>::Entry entry(&delegate_);
  if (entry.target()) entry.target()->onPlayStoped(host_);
}

void MorvoLivePlayerCore::onFirstFrameDrawn() {
  MorvoRTCDeliveryGate<QivLivePlayerDelegate>::Entry entry(&delegate_);
  if (entry.target()) entry.target()->onFirstVideoFrameDrawn(host_);
}

// A repeated notice ends at the isPlaying() check. The stop comes before the error, so the host
// hears onPlayStoped first and then onError; user_id_ survives the stop and can still name the
// user.
void MorvoLivePlayerCore::onRemoteUserLeave(int64_t reason) {
  if (!isPlaying()) return;
  stopPlay();
  const std::string user = userId();
  const std::string message =
      reason == 1 ? "User " + user + " has offline for no data" : "User " + user + " has offline";
  MorvoRTCDeliveryGate<QivLivePlayerDelegate>::Entry entry(&delegate_);
  if (entry.target()) entry.target()->onError(host_, kUserLeftError, message);
}
