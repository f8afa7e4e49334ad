// The interactive pusher's screen capture: frames and audio that the host's broadcast extension
// hands over through the application group. In interactive mode the data operations accept what
// they get and push nothing; the frames are still checked, converted and sized.
#include <cstdlib>

#include "api/interactive/morvo_rtc_live_pusher.h"
#include "api/interactive/morvo_rtc_live_pusher_log.h"
#include "api/morvo_screen_frame_reader.h"
#include "api/services/morvo_live_assist_tools.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/app_group/application_group.h"
#include "platform/system/device_model.h"

namespace {

// The two defaults keys tell observeValueForKeyPath what happened. Audio takes another way: the
// samples lie in the file and the notification only says that they changed.
constexpr char kVideoFrameKey[] = "VideoFrame";
constexpr char kFinishBroadcastKey[] = "FinishBroadcast";
constexpr char kAudioFrameFile[] = "audioFrame.pcm";
constexpr char kAudioFrameChange[] = "AudioFrameChange";

struct ScreenPreset {
  int32_t short_side;
  int32_t long_side;
};

// Values 5 and 7 share one preset, and a value outside 1 to 7 gets the smallest one instead of an
// error.
ScreenPreset ScreenPresetOf(int64_t resolution) {
  switch (resolution) {
    case 1:
      return {240, 320};
    case 2:
      return {368, 640};
    case 3:
      return {480, 640};
    case 4:
      return {544, 960};
    case 5:
    case 7:
      return {720, 1280};
    case 6:
      return {1088, 1920};
    default:
      return {192, 320};
  }
}

}  // namespace

int32_t MorvoRTCLivePusher::startScreenCapture(const std::string& group) {
  if (group.empty() || !platform::IsValidGroupName(group)) return -1;
  is_check_size_for_screen_ = false;
  std::unique_ptr<platform::GroupUserDefaults> defaults = platform::GroupUserDefaults::Open(group);
  std::unique_ptr<platform::GroupNotificationCenter> center =
      platform::GroupNotificationCenter::Open(group);
  if (!defaults || !center) {
    RTC_PUSHER_ERROR("startScreenCapture group container unavailable");
    return -1;
  }
  // The earlier capture is ended only after both new handles are open, so a refused group leaves
  // its observers in place. StopScreenCapture locks screen_mu_ itself, so it must run before the
  // lock below is taken.
  StopScreenCapture();
  std::lock_guard<std::mutex> lock(screen_mu_);
  // Set before the audio observer is added, because its handler reads this path and gives up on an
  // empty one.
  group_file_path_ = platform::ApplicationGroupContainer(group) + "/" + kAudioFrameFile;
  screen_observers_.push_back(defaults->AddObserver(kVideoFrameKey, [this](const std::string& v) {
    Deliver([&] { observeValueForKeyPath(kVideoFrameKey, v); });
  }));
  screen_observers_.push_back(
      defaults->AddObserver(kFinishBroadcastKey, [this](const std::string& v) {
        Deliver([&] { observeValueForKeyPath(kFinishBroadcastKey, v); });
      }));
  audio_frame_observer_ = center->AddObserver(
      kAudioFrameChange, [this] { Deliver([this] { handlerAudioFrameChangeNotification(); }); });
  user_defaults_ = std::move(defaults);
  notification_center_ = std::move(center);
  return 0;
}

// Takes the handles and ids out under the lock but removes the observers after releasing it: the
// audio handler locks screen_mu_ too, so a removal that waited for a running handler would
// deadlock. A second call finds null handles and does nothing.
void MorvoRTCLivePusher::StopScreenCapture() {
  std::unique_ptr<platform::GroupUserDefaults> defaults;
  std::unique_ptr<platform::GroupNotificationCenter> center;
  std::vector<int64_t> observers;
  int64_t audio_observer = 0;
  {
    std::lock_guard<std::mutex> lock(screen_mu_);
    defaults = std::move(user_defaults_);
    center = std::move(notification_center_);
    observers.swap(screen_observers_);
    audio_observer = audio_frame_observer_;
    audio_frame_observer_ = 0;
  }
  // Once removed, no observer runs: none reaches a pusher being torn down.
  if (defaults) {
    for (int64_t id : observers) defaults->RemoveObserver(id);
  }
  if (center) center->RemoveObserver(audio_observer);
}

// The time is taken before the file is read, so that slow reading does not shift the audio's
// timestamp. The path is copied under the lock and the file read outside it.
void MorvoRTCLivePusher::handlerAudioFrameChangeNotification() {
  const int64_t pts = MorvoLiveAssistTools::getCurrentTimeUs();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(screen_mu_);
    path = group_file_path_;
  }
  std::string text;
  if (path.empty() || !platform::ReadWholeFile(path, kMaxScreenFileBytes, &text)) return;
  MorvoScreenAudioFrame frame;
  ReadScreenAudioFrame(text, &frame);
  const int32_t size = UsableScreenAudioSize(frame);
  if (size == 0 || !isPushing()) return;
  sendPCMData(frame.data.data(), size, frame.sampleRate, frame.channels,
              static_cast<uint64_t>(pts));
}

void MorvoRTCLivePusher::observeValueForKeyPath(const std::string& key_path,
                                                const std::string& json_value) {
  const int64_t pts = MorvoLiveAssistTools::getCurrentTimeUs();
  // This comes before the key is looked at, so a finished broadcast is ignored as well when
  // nothing is being pushed.
  if (!isPushing()) return;
  if (key_path == kFinishBroadcastKey) {
    stopPush();
    return;
  }
  if (key_path != kVideoFrameKey) return;
  MorvoScreenRawFrame frame;
  ReadScreenRawFrame(json_value, &frame);
  if (!UsableScreenRawFrame(frame)) {
    RTC_PUSHER_ERROR("startScreenCapture VideoFrame Illegality");
    return;
  }
  const int32_t w = frame.width;
  const int32_t h = frame.height;
  // I420 needs a full luma plane and two quarter-size chroma planes: 8 by 4 takes 32 + 16 = 48
  // bytes. The cast comes first so that the product is not computed in 32 bits.
  std::vector<uint8_t> i420(static_cast<size_t>(w) * h * 3 / 2);
  MorvoLiveAssistTools::convertToI420(frame.data.data(), i420.data(), w, h, frame.yStride,
                                      frame.uvStride);
  const int32_t rotation = config_->orientation == 1 ? -90 : config_->orientation == 2 ? 90 : 0;
  RTC_PUSHER_DEBUG(
      "startScreenCapture  VideoFrame width %d, height %d yStride %d, uvStride %d rotation %d", w,
      h, frame.yStride, frame.uvStride, rotation);
  // Runs once after each startScreenCapture, and before the branch below, so that even the first
  // frame is already sent at the fitted size.
  if (!is_check_size_for_screen_) checkScreenSize(w, h);
  if (config_->enableExternSampleBufferSize) {
    const int32_t sw = static_cast<int32_t>(config_->sampleBufferSize.width);
    const int32_t sh = static_cast<int32_t>(config_->sampleBufferSize.height);
    // The size may have been set by the host rather than by checkScreenSize, so it is bounded
    // before it decides an allocation. A frame with an unusable target is dropped.
    if (sw <= 0 || sh <= 0 || sw > kMaxScreenFrameSide || sh > kMaxScreenFrameSide) return;
    std::vector<uint8_t> scaled(static_cast<size_t>(sw) * sh * 3 / 2);
    MorvoLiveAssistTools::I420Scale(i420.data(), w, h, scaled.data(), sw, sh);
    sendVideoData(scaled.data(), sw, sh, static_cast<int32_t>(scaled.size()),
                  static_cast<uint64_t>(pts), rotation);
  } else {
    sendVideoData(i420.data(), w, h, static_cast<int32_t>(i420.size()), static_cast<uint64_t>(pts),
                  rotation);
  }
}

// Keeps the preset's short side and derives the long side from the frame's proportions. The
// configuration is changed only when that long side differs from the preset's; a match leaves
// earlier values as they are.
void MorvoRTCLivePusher::checkScreenSize(int32_t width, int32_t height) {
  is_check_size_for_screen_ = true;
  if (width <= 0 || height <= 0) return;
  const int64_t resolution = config_->resolution();
  ScreenPreset preset = ScreenPresetOf(resolution);
  if (resolution == 6) {
    // Older devices (model major number below 11) size 1080p screens on the 720 short side.
    const std::string model = platform::HardwareModel();
    // In "iPhone10,3" the major number lies between index 6 and the comma, giving 10 and so the
    // 720 side. Nine characters is the length of a one-digit model such as "iPhone9,1"; shorter
    // names keep 1088.
    if (model.size() >= 9) {
      const size_t comma = model.find(',', 6);
      const int major = std::atoi(
          model.substr(6, comma == std::string::npos ? std::string::npos : comma - 6).c_str());
      if (major < 11) preset.short_side = 720;
    }
  }
  const int64_t scaled = static_cast<int64_t>(height) * preset.short_side / width;
  // Goes to the next multiple of 16, even from an exact one. With a short side of 720, a 640x1136
  // frame gives 1278 and then 1280, which matches the preset; 1080x1920 gives 1280 and then 1296,
  // which does not.
  const int64_t f = scaled / 16 * 16 + 16;
  if (f != preset.long_side) {
    RTC_PUSHER_DEBUG("startScreenCapture  enableExternSampleBufferSize");
    config_->enableExternSampleBufferSize = true;
    config_->sampleBufferSize = {static_cast<double>(preset.short_side), static_cast<double>(f)};
  }
}
