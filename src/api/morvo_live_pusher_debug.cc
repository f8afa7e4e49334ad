// The pusher's side of the floating debug window: the process-wide debug-view flag, the data
// source that repacks the push statistics into the window's record, and the debug lines.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_push_debug_info.h"
#include "api/morvo_push_floating_window.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "morvo/morvo_live_push_config.h"

namespace {

// Read by every pusher on any thread, set by the host.
std::atomic<bool> g_debug_view{false};

}  // namespace

// What the window's data source holds: the pusher, until its destory lets go. A sample in
// progress holds the lock, so destory waits for it and no sample starts afterwards.
class MorvoPusherDebugFeed {
 public:
  explicit MorvoPusherDebugFeed(MorvoLivePusherCore* pusher) : pusher_(pusher) {}

  template <typename Sample>
  std::unique_ptr<MorvoPushDebugInfo> Run(const Sample& sample) {
    std::lock_guard<std::mutex> lock(mu_);
    return pusher_ ? sample(pusher_) : nullptr;
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(mu_);
    pusher_ = nullptr;
  }

 private:
  std::mutex mu_;
  MorvoLivePusherCore* pusher_;
};

void MorvoLivePusherCore::showDebugView() {
  MorvoPushFloatingWindow::sharedInstance().show();
  g_debug_view = true;
}

void MorvoLivePusherCore::hideDebugView() {
  MorvoPushFloatingWindow::sharedInstance().remove();
  g_debug_view = false;
}

void MorvoLivePusherCore::startUpdateDebugInfo() {
  if (!g_debug_view) return;
  debug_feed_ = std::make_shared<MorvoPusherDebugFeed>(this);
  MorvoPushFloatingWindow::sharedInstance().startUpdateDebugData([feed = debug_feed_] {
    return feed->Run([](MorvoLivePusherCore* pusher) { return pusher->CollectDebugInfo(); });
  });
}

void MorvoLivePusherCore::stopUpdateDebugInfo() {
  // The window may keep the source (the flag went off and on again): it must not reach this
  // pusher once destory has returned.
  if (debug_feed_) debug_feed_->Detach();
  debug_feed_.reset();
  if (g_debug_view) MorvoPushFloatingWindow::sharedInstance().stopUpdateDebugData();
}

void MorvoLivePusherCore::addDebugLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  addDebugLogV(format, args);
  va_end(args);
}

void MorvoLivePusherCore::addDebugLogV(const char* format, va_list args) {
  if (!format || !g_debug_view) return;
  char line[1024];
  vsnprintf(line, sizeof(line), format, args);
  MorvoPushFloatingWindow::sharedInstance().addDebugLog(line);
}

void MorvoLivePusherCore::AddDebugLog(const std::string& line) const {
  if (g_debug_view) MorvoPushFloatingWindow::sharedInstance().addDebugLog(line);
}

std::unique_ptr<MorvoPushDebugInfo> MorvoLivePusherCore::CollectDebugInfo() {
  // A statistics object of its own: the host may be refreshing the pusher's meanwhile.
  MorvoLivePushStatsInfo stats;
  if (!RefreshStats(&stats)) return nullptr;
  return std::make_unique<MorvoPushDebugInfo>(
      DebugInfoFromStats(stats, getPushURL(), getResolutionSting(config_->resolution())));
}

MorvoPushDebugInfo MorvoLivePusherCore::DebugInfoFromStats(const MorvoLivePushStatsInfo& stats,
                                                           const std::string& url,
                                                           const std::string& resolution) {
  MorvoPushDebugInfo info;
  // The window is on screen: the stream key and the signature stay off it.
  info.url = url.empty() ? url : rtc::LoggableUrl(url);
  info.cpu = stats.CPUHold;
  info.memory = stats.memoryHold;
  info.resolution = resolution;
  info.videoWidth = stats.videoWidth;
  info.videoHeight = stats.videoHeight;
  info.audioEncodedBitrate = stats.audioEncodedBitrate;
  info.videoEncodedBitrate = stats.videoEncodedBitrate;
  info.samplerate = stats.audioSampleRate;
  info.videoRenderBuffer = stats.videoFramesInRenderBuffer;
  info.videoEncodeBuffer = stats.videoFramesInEncodeBuffer;
  info.videoUploadBuffer = stats.videoPacketsInUploadBuffer;
  info.audioUploadBuffer = stats.audioPacketsInUploadBuffer;
  info.allUploadBitrate = stats.videoUploadBitrate + stats.audioUploadBitrate;
  info.videoUploadBitrate = stats.videoUploadBitrate;
  info.audioUploadBitrate = stats.audioUploadBitrate;
  info.videoCaptureFPS = stats.videoCaptureFps;
  info.videoRenderFPS = stats.videoRenderFps;
  info.videoEncodeFPS = stats.videoEncodedFps;
  info.videoUploadFPS = stats.videoUploadFps;
  info.audioUploadFPS = stats.audioUploadFps;
  info.audioUploadDropCount = stats.totalDurationOfDropingAudioFrames;
  info.videoUploadDropCount = stats.totalDurationOfDropingVideoFrames;
  info.currentUploadVideoPts = stats.currentlyUploadedVideoFramePts;
  info.currentUploadAudioPts = stats.currentlyUploadedAudioFramePts;
  info.latestUploadSendSize = stats.lastUploadedSendSize;
  info.latestUploadSendTime = stats.lastUploadedSendTime;
  info.latestUploadVideoBitrate = stats.latestUploadedVideoBitrate;
  info.latestUploadAudioBitrate = stats.latestUploadedAudioBitrate;
  info.videoEncoderMode = stats.videoEncoderMode;
  info.audioEncoderMode = stats.audioEncoderMode;
  info.audioChannel = stats.channel;
  return info;
}
