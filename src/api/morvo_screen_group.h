// The pusher's link to the host's broadcast extension through the application group: the
// group's user defaults and notification center, the two exchange files, and whether a screen
// push is set up. The extension shares each encoded frame ("videoFrame.package", announced by
// "VideoFrameChange", or the defaults key "VideoPackage") and each PCM block
// ("audioFrame.pcm", announced by "AudioFrameChange"); the pusher writes "VideoFrameInfo" and
// "EncoderBitrateInfo" and posts "StopScreenEncoder". A change of "FinishBroadcast" ends it.
//
// Threads: any thread may call. Open and Drop replace the group under the group's own lock; the
// handlers run on the group's observer threads without that lock, so they may call back in.
#ifndef API_MORVO_SCREEN_GROUP_H_
#define API_MORVO_SCREEN_GROUP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class GroupNotificationCenter;
class GroupUserDefaults;
}  // namespace platform

class MorvoScreenGroup {
 public:
  // What the pusher does when the extension speaks.
  struct Handlers {
    std::function<void(const std::string& package)> video_package;  // "VideoPackage" changed
    std::function<void()> finish_broadcast;
    std::function<void()> audio_frame_changed;
    std::function<void()> video_frame_changed;
  };

  MorvoScreenGroup() = default;
  ~MorvoScreenGroup();
  MorvoScreenGroup(const MorvoScreenGroup&) = delete;
  MorvoScreenGroup& operator=(const MorvoScreenGroup&) = delete;

  // Opens the group and starts observing it, replacing an earlier set-up; false (nothing set
  // up) for an invalid name or a group whose defaults, notifications or container are missing.
  bool Open(const std::string& group, Handlers handlers);
  // Removes every observation and forgets the group. Waits for a handler under way, so it is
  // never called with the group's lock held; from the "FinishBroadcast" handler the defaults end
  // their thread on their own.
  void Drop();
  bool active() const { return active_.load(); }

  // Writes "VideoFrameInfo" and tells the extension.
  void PublishFrameInfo(const std::string& json);
  // Writes "EncoderBitrateInfo" and tells the extension; nothing without a group.
  void PublishEncoderBitrate(int32_t bitrate);
  void PostStopEncoder();

  // The exchange files of the open group (empty before the first Open).
  std::string audio_file() const;
  std::string video_file() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<platform::GroupUserDefaults> user_defaults_;
  std::unique_ptr<platform::GroupNotificationCenter> notifications_;
  std::string audio_file_;
  std::string video_file_;
  std::atomic<bool> active_{false};
};

// Whether a screen push still receives media from the extension. The pusher notes each frame or
// block it hands on, and ticks kTicksPerTimeout times per send-data time-out; a tick answers
// true once the ticks since the last media span a whole time-out, and not again until media
// has come. Thread-safe.
class MorvoScreenMediaWatch {
 public:
  static constexpr int32_t kTicksPerTimeout = 4;
  // The tick period of a time-out, both in ms; at least 1.
  static int32_t TickIntervalMs(int32_t timeout_ms);

  // The silence counts from here.
  void Reset();
  void Received() { received_.fetch_add(1); }
  bool Tick();

 private:
  std::atomic<uint64_t> received_{0};
  std::mutex mu_;
  uint64_t seen_ = 0;
  int32_t silent_ticks_ = 0;
  bool told_ = false;
};

#endif  // API_MORVO_SCREEN_GROUP_H_
