/*
 * Ties the pusher to an application group and detects when media stops coming through it. Open
 * builds the defaults, the notification center and the file paths and registers the handlers; the
 * publishing methods then use these objects under mu_ until Drop takes them away. The media watch
 * is independent of the group: Received bumps an atomic counter, and Tick compares it with the
 * value seen last.
 */
#include "api/morvo_screen_group.h"

#include <utility>

#include "platform/app_group/application_group.h"

namespace {

constexpr char kAudioFrameFile[] = "audioFrame.pcm";
constexpr char kVideoFrameFile[] = "videoFrame.package";
constexpr char kVideoFrameInfo[] = "VideoFrameInfo";
constexpr char kEncoderBitrateInfo[] = "EncoderBitrateInfo";
constexpr char kStopScreenEncoder[] = "StopScreenEncoder";
constexpr char kVideoPackage[] = "VideoPackage";
constexpr char kFinishBroadcast[] = "FinishBroadcast";
constexpr char kAudioFrameChange[] = "AudioFrameChange";
constexpr char kVideoFrameChange[] = "VideoFrameChange";

}  // namespace

MorvoScreenGroup::~MorvoScreenGroup() { Drop(); }

bool MorvoScreenGroup::Open(const std::string& group, Handlers handlers) {
  // The identifier names a directory: only a single path component is taken.
  if (!platform::IsValidGroupName(group)) return false;
  // Everything that can fail is opened into locals first, so a failed Open leaves an earlier
  // set-up running.
  auto defaults = platform::GroupUserDefaults::Open(group);
  auto notifications = platform::GroupNotificationCenter::Open(group);
  const std::string container = platform::ApplicationGroupContainer(group);
  if (!defaults || !notifications || container.empty()) return false;
  // A second set-up replaces the first one's observations.
  Drop();
  // Taken only after Drop has returned, because Drop locks the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(mu_);
  audio_file_ = container + "/" + kAudioFrameFile;
  video_file_ = container + "/" + kVideoFrameFile;
  user_defaults_ = std::move(defaults);
  notifications_ = std::move(notifications);
  user_defaults_->AddObserver(kVideoPackage, std::move(handlers.video_package));
  user_defaults_->AddObserver(kFinishBroadcast, [finish = std::move(handlers.finish_broadcast)](
                                                    const std::string&) { finish(); });
  active_ = true;
  notifications_->AddObserver(kAudioFrameChange, std::move(handlers.audio_frame_changed));
  notifications_->AddObserver(kVideoFrameChange, std::move(handlers.video_frame_changed));
  return true;
}

// May be repeated: the pointers are null after the first call. The file paths stay readable until
// the next Open overwrites them.
void MorvoScreenGroup::Drop() {
  std::unique_ptr<platform::GroupUserDefaults> defaults;
  std::unique_ptr<platform::GroupNotificationCenter> notifications;
  {
    std::lock_guard<std::mutex> lock(mu_);
    defaults = std::move(user_defaults_);
    notifications = std::move(notifications_);
    active_ = false;
  }
  // Outside the lock: dropping them waits for a handler under way, which may take the lock.
  notifications.reset();
  defaults.reset();
}

void MorvoScreenGroup::PublishFrameInfo(const std::string& json) {
  std::lock_guard<std::mutex> lock(mu_);
  if (user_defaults_) {
    // The value is stored and synchronized before the notification goes out, so that an extension
    // woken by it finds the new value.
    user_defaults_->SetValue(kVideoFrameInfo, json);
    user_defaults_->Synchronize();
  }
  if (notifications_) notifications_->Post(kVideoFrameInfo);
}

void MorvoScreenGroup::PublishEncoderBitrate(int32_t bitrate) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!user_defaults_ || !notifications_) return;
  user_defaults_->SetValue(kEncoderBitrateInfo, "{\"bitrate\":" + std::to_string(bitrate) + "}");
  user_defaults_->Synchronize();
  notifications_->Post(kEncoderBitrateInfo);
}

void MorvoScreenGroup::PostStopEncoder() {
  std::lock_guard<std::mutex> lock(mu_);
  if (notifications_) notifications_->Post(kStopScreenEncoder);
}

std::string MorvoScreenGroup::audio_file() const {
  std::lock_guard<std::mutex> lock(mu_);
  return audio_file_;
}

std::string MorvoScreenGroup::video_file() const {
  std::lock_guard<std::mutex> lock(mu_);
  return video_file_;
}

int32_t MorvoScreenMediaWatch::TickIntervalMs(int32_t timeout_ms) {
  // A time-out of 3000 ms gives 750; one of 2 ms would give 0 and is raised to 1.
  return timeout_ms / kTicksPerTimeout > 0 ? timeout_ms / kTicksPerTimeout : 1;
}

void MorvoScreenMediaWatch::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  // Takes the current count as the baseline instead of zeroing it, since Received changes the
  // counter without the lock.
  seen_ = received_.load();
  silent_ticks_ = 0;
  told_ = false;
}

bool MorvoScreenMediaWatch::Tick() {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t received = received_.load();
  if (received != seen_) {
    seen_ = received;
    silent_ticks_ = 0;
    told_ = false;
    return false;
  }
  // After k silent ticks nothing has come for at least k periods.
  if (told_ || ++silent_ticks_ < kTicksPerTimeout) return false;
  told_ = true;
  return true;
}
