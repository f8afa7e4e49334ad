// Interactive mode (livePushMode 1) as the public pusher sees it: every call goes to the
// interactive pusher of the interactive-mode library, but the log settings, which are the
// process's.
#ifndef API_MORVO_INTERACTIVE_PUSHER_MODE_H_
#define API_MORVO_INTERACTIVE_PUSHER_MODE_H_

#include <memory>
#include <shared_mutex>
#include <string>

#include "api/morvo_interactive_pusher.h"
#include "api/morvo_pusher_mode.h"

// Holds two things only: the interactive pusher it owns and a reference to a lock it borrows. The
// unique_ptr rules out copying and the reference rules out assignment, so one object stands for
// one interactive pusher from construction until Release.
class MorvoInteractivePusherMode final : public MorvoPusherMode {
 public:
  // `engine_mu` is the public pusher's: held shared by the input calls the host may make from
  // any thread, exclusively while the interactive pusher is handed away.
  MorvoInteractivePusherMode(std::unique_ptr<MorvoInteractivePusher> pusher,
                             std::shared_mutex& engine_mu)
      : pusher_(std::move(pusher)), engine_mu_(engine_mu) {}

  // A borrowed pointer: ownership stays here. After Release it is null, since moving from a
  // unique_ptr leaves it empty, so test the result wherever a handover may already have happened.
  MorvoInteractivePusher* pusher() const { return pusher_.get(); }
  // Hands the interactive pusher over for its teardown; no call may reach this object after.
  std::unique_ptr<MorvoInteractivePusher> Release() { return std::move(pusher_); }

  // This class declares no field for a delegate, so there is nothing to clear here when one is
  // replaced: what is set lives wherever the call is passed on to.
  void setErrorDelegate(MorvoLivePusherErrorDelegate* delegate) override;
  void setInfoDelegate(MorvoLivePusherInfoDelegate* delegate) override;
  void setNetworkDelegate(MorvoLivePusherNetworkDelegate* delegate) override;
  void setBGMDelegate(MorvoLivePusherBGMDelegate* delegate) override;
  void setSnapshotDelegate(MorvoLivePusherSnapshotDelegate* delegate) override;
  void setCustomFilterDelegate(MorvoLivePusherCustomFilterDelegate* delegate) override;
  void setCustomDetectorDelegate(MorvoLivePusherCustomDetectorDelegate* delegate) override;
  void setAudioSampleDelegate(MorvoLivePusherAudioSampleDelegate* delegate) override;
  int32_t startPreview(MorvoView* view) override;
  int32_t startPreviewAsync(MorvoView* view) override;
  int32_t stopPreview() override;
  int32_t startPushWithURL(const std::string& url) override;
  int32_t startPushWithURLAsync(const std::string& url) override;
  int32_t stopPush() override;
  int32_t reconnectPushAsync() override;
  // Both overloads are declared side by side for a reason: a derived class that declares just one
  // of them hides the other from callers that hold this type, even though the base has both.
  int32_t reconnectPushAsync(const std::string& url) override;
  int32_t restartPush() override;
  int32_t restartPushAsync() override;
  int32_t pause() override;
  int32_t resume() override;
  int32_t resumeAsync() override;
  int32_t switchCamera() override;
  int32_t setAutoFocus(bool auto_focus) override;
  int32_t focusCameraAtAdjustedPoint(double x, double y, bool auto_focus) override;
  int32_t setExposure(float exposure) override;
  int32_t setFlash(bool flash) override;
  int32_t setZoom(float step) override;
  float getCurrentExposure() override;
  float getSupportedMinExposure() override;
  float getSupportedMaxExposure() override;
  float getMaxZoom() override;
  // The const belongs to the signature that override has to match. The zoom and exposure getters
  // above are not const, so making them alike here without changing the base stops the build.
  float getCurrentZoom() const override;
  void setPushMirror(bool mirror) override;
  void setPreviewMirror(bool mirror) override;
  void setMute(bool mute) override;
  int32_t setQualityMode(int64_t mode) override;
  int32_t setTargetVideoBitrate(int32_t kbps) override;
  int32_t setMinVideoBitrate(int32_t kbps) override;
  void setpreviewDisplayMode(int64_t mode) override;
  void setResolution(int64_t resolution) override;
  MorvoSize getPushResolution(int64_t resolution) const override;
  int32_t startBGMWithMusicPathAsync(const std::string& path) override;
  int32_t stopBGMAsync() override;
  int32_t pauseBGM() override;
  int32_t resumeBGM() override;
  int32_t setBGMLoop(bool loop) override;
  int32_t setBGMEarsBack(bool on) override;
  int32_t setAudioDenoise(bool on) override;
  int32_t setBGMVolume(int32_t volume) override;
  int32_t setCaptureVolume(int32_t volume) override;
  int32_t setAudioEffectVoiceChangeMode(int64_t mode) override;
  int32_t setAudioEffectReverbMode(int64_t mode) override;
  int32_t sendMessage(const std::string& message, int32_t repeat_count, int32_t delay_time,
                      bool key_frame_only) override;
  bool hasHeadset() override;
  int32_t startScreenCapture(const std::string& group) override;
  void checkScreenSize(int32_t screen_width, int32_t screen_height) override;
  void sendVideoData(const uint8_t* data, int32_t width, int32_t height, int32_t size, uint64_t pts,
                     int32_t rotation) override;
  void sendPCMData(const uint8_t* data, int32_t size, int32_t sample_rate, int32_t channel,
                   uint64_t pts) override;
  int32_t addMixVideo(int32_t format, int32_t width, int32_t height, int32_t rotation,
                      float display_x, float display_y, float display_w, float display_h,
                      bool adjust_height) override;
  int32_t addMixAudio(int32_t channels, int32_t format, int32_t sample_rate) override;
  // The data comes as a 64-bit integer, where sendPCMData takes a pointer, so a caller that holds
  // a pointer has to convert it first.
  bool inputMixAudioData(int32_t handle, int64_t data, int32_t size, int64_t pts) override;
  int32_t setLiveMixTranscodingConfig(const MorvoLiveTranscodingConfig& config) override;
  void getAllWatermarks() override;
  int32_t addWatermarkWithPath(const std::string& path, double x, double y, double width) override;
  void setWatermarkVisible(bool visible) override;
  // Differs from addWatermarkWithPath in the capital M and in taking a height as well as a width.
  // C++ sees two unrelated functions, and since one takes four arguments and the other five, a
  // slip in the capital does not compile.
  void addWaterMarkWithPath(const std::string& path, double x, double y, double w,
                            double h) override;
  void addWaterMarkImageDataWithPath(const std::string& path, double x, double y, double w,
                                     double h) override;
  double getWatermarkHeightWithPath(const std::string& path, double width) override;
  int32_t addDynamicWaterMarkImageDataWithPath(const std::string& path, float x, float y, float w,
                                               float h) override;
  void removeDynamicWaterMark(int32_t id) override;
  void snapshot(int32_t count, int32_t interval_ms) override;
  // The exception to the forwarding: what is set here and in setLogLevel belongs to the process,
  // so it also holds for other pushers and stays when this object is gone.
  int32_t setLogPath(const std::string& path, int32_t max_part_file_size_kb) override;
  int32_t setLogLevel(int32_t level) override;
  bool isPushing() const override;
  // Returned by value, so the caller's string stays as it was when the push later moves to another
  // address.
  std::string getPushURL() const override;
  int64_t getLiveStatus() const override;
  std::string getTraceId() override;

 private:
  // Null once Release has run. A method that goes through it must therefore not be entered after
  // the handover, and nothing in this type enforces that: the owner has to order the calls.
  std::unique_ptr<MorvoInteractivePusher> pusher_;
  // Borrowed, not owned: the public pusher that holds the lock has to outlive this object. It has
  // to be the same lock the handover takes exclusively, otherwise an input call could still be
  // inside the interactive pusher while it leaves.
  std::shared_mutex& engine_mu_;
};

#endif  // API_MORVO_INTERACTIVE_PUSHER_MODE_H_
