// The calls whose work depends on the pusher's mode, chosen once when the pusher is made, and
// their two implementations: the basic mode's is MorvoLivePusherCore, interactive mode's the
// interactive pusher (MorvoInteractivePusher, implemented in interactive/). The public pusher
// sends these calls to the mode its core chose (MorvoLivePusherCore::mode()); answers are those
// of morvo_live_pusher.h.
#ifndef API_MORVO_PUSHER_MODE_H_
#define API_MORVO_PUSHER_MODE_H_

#include <cstdint>
#include <string>

#include "morvo/morvo_geometry.h"
#include "morvo/morvo_live_pusher_delegates.h"

// Gives the public pusher one set of calls that either mode can answer. It holds no state and no
// default behaviour: apart from the destructor each method is pure virtual, so a call added here
// keeps both implementations abstract until they define it. Modes, resolutions and the live status
// travel as plain int64_t, so the compiler does not notice a value taken from the wrong
// enumeration. Views and the transcoding configuration appear only as pointer or reference, which
// is why forward declarations are enough.
struct MorvoLiveTranscodingConfig;
struct MorvoView;

class MorvoPusherMode {
 public:
  // Virtual so that deleting an implementation through a pointer to this type runs the
  // implementation's own destructor.
  virtual ~MorvoPusherMode() = default;

  // Delegates (not owned).
  virtual void setErrorDelegate(MorvoLivePusherErrorDelegate* delegate) = 0;
  // These setters take raw pointers, which keep nothing alive: a delegate has to stay valid for as
  // long as it is installed.
  virtual void setInfoDelegate(MorvoLivePusherInfoDelegate* delegate) = 0;
  virtual void setNetworkDelegate(MorvoLivePusherNetworkDelegate* delegate) = 0;
  virtual void setBGMDelegate(MorvoLivePusherBGMDelegate* delegate) = 0;
  virtual void setSnapshotDelegate(MorvoLivePusherSnapshotDelegate* delegate) = 0;
  virtual void setCustomFilterDelegate(MorvoLivePusherCustomFilterDelegate* delegate) = 0;
  virtual void setCustomDetectorDelegate(MorvoLivePusherCustomDetectorDelegate* delegate) = 0;
  virtual void setAudioSampleDelegate(MorvoLivePusherAudioSampleDelegate* delegate) = 0;

  // Preview and push.
  virtual int32_t startPreview(MorvoView* view) = 0;
  virtual int32_t startPreviewAsync(MorvoView* view) = 0;
  virtual int32_t stopPreview() = 0;
  virtual int32_t startPushWithURL(const std::string& url) = 0;
  // Same parameters and return type as the form without Async, so swapping one for the other
  // compiles without a warning.
  virtual int32_t startPushWithURLAsync(const std::string& url) = 0;
  virtual int32_t stopPush() = 0;
  virtual int32_t reconnectPushAsync() = 0;
  // Overloads the call above. An implementation must override both, because overriding just one
  // hides the other when called through the implementing class.
  virtual int32_t reconnectPushAsync(const std::string& url) = 0;
  virtual int32_t restartPush() = 0;
  virtual int32_t restartPushAsync() = 0;
  virtual int32_t pause() = 0;
  virtual int32_t resume() = 0;
  virtual int32_t resumeAsync() = 0;

  // Camera controls and live settings.
  virtual int32_t switchCamera() = 0;
  virtual int32_t setAutoFocus(bool auto_focus) = 0;
  virtual int32_t focusCameraAtAdjustedPoint(double x, double y, bool auto_focus) = 0;
  virtual int32_t setExposure(float exposure) = 0;
  virtual int32_t setFlash(bool flash) = 0;
  virtual int32_t setZoom(float step) = 0;
  virtual float getCurrentExposure() = 0;
  virtual float getSupportedMinExposure() = 0;
  virtual float getSupportedMaxExposure() = 0;
  virtual float getMaxZoom() = 0;
  // Const, unlike getMaxZoom and the exposure getters. An override must repeat the const, or it
  // becomes a separate method and leaves this one undefined.
  virtual float getCurrentZoom() const = 0;
  virtual void setPushMirror(bool mirror) = 0;
  virtual void setPreviewMirror(bool mirror) = 0;
  virtual void setMute(bool mute) = 0;
  virtual int32_t setQualityMode(int64_t mode) = 0;
  // In kbps, the unit of the 100 to 5000 range in checkConfigValueLegitimate.
  // MorvoPushReporter::BitrateChangeReport takes bps instead, so 1500 here corresponds to 1500000
  // there.
  virtual int32_t setTargetVideoBitrate(int32_t kbps) = 0;
  virtual int32_t setMinVideoBitrate(int32_t kbps) = 0;
  // The lower-case p is part of the name; an override spelled with a capital would not match it.
  virtual void setpreviewDisplayMode(int64_t mode) = 0;
  virtual void setResolution(int64_t resolution) = 0;
  // Takes the resolution as an argument, so it can be asked about one that was never passed to
  // setResolution.
  virtual MorvoSize getPushResolution(int64_t resolution) const = 0;

  // Background music, audio effects and SEI messages.
  virtual int32_t startBGMWithMusicPathAsync(const std::string& path) = 0;
  virtual int32_t stopBGMAsync() = 0;
  virtual int32_t pauseBGM() = 0;
  virtual int32_t resumeBGM() = 0;
  virtual int32_t setBGMLoop(bool loop) = 0;
  virtual int32_t setBGMEarsBack(bool on) = 0;
  virtual int32_t setAudioDenoise(bool on) = 0;
  virtual int32_t setBGMVolume(int32_t volume) = 0;
  virtual int32_t setCaptureVolume(int32_t volume) = 0;
  virtual int32_t setAudioEffectVoiceChangeMode(int64_t mode) = 0;
  virtual int32_t setAudioEffectReverbMode(int64_t mode) = 0;
  virtual int32_t sendMessage(const std::string& message, int32_t repeat_count, int32_t delay_time,
                              bool key_frame_only) = 0;
  virtual bool hasHeadset() = 0;

  // Screen capture and stream-mode input.
  virtual int32_t startScreenCapture(const std::string& group) = 0;
  virtual void checkScreenSize(int32_t screen_width, int32_t screen_height) = 0;
  // The pointer carries no length of its own: size must not exceed the bytes readable at data.
  virtual void sendVideoData(const uint8_t* data, int32_t width, int32_t height, int32_t size,
                             uint64_t pts, int32_t rotation) = 0;
  virtual void sendPCMData(const uint8_t* data, int32_t size, int32_t sample_rate, int32_t channel,
                           uint64_t pts) = 0;

  // Streams mixed into the push.
  virtual int32_t addMixVideo(int32_t format, int32_t width, int32_t height, int32_t rotation,
                              float display_x, float display_y, float display_w, float display_h,
                              bool adjust_height) = 0;
  virtual int32_t addMixAudio(int32_t channels, int32_t format, int32_t sample_rate) = 0;
  // Here data is a 64-bit integer and pts is signed, whereas sendPCMData takes a byte pointer and
  // an unsigned pts, so arguments cannot simply be moved from one call to the other.
  virtual bool inputMixAudioData(int32_t handle, int64_t data, int32_t size, int64_t pts) = 0;
  virtual int32_t setLiveMixTranscodingConfig(const MorvoLiveTranscodingConfig& config) = 0;

  // Watermarks and snapshots.
  virtual void getAllWatermarks() = 0;
  virtual int32_t addWatermarkWithPath(const std::string& path, double x, double y,
                                       double width) = 0;
  virtual void setWatermarkVisible(bool visible) = 0;
  // Differs from addWatermarkWithPath by the capital M alone in its name, but takes a height as
  // well as a width and returns no code.
  virtual void addWaterMarkWithPath(const std::string& path, double x, double y, double w,
                                    double h) = 0;
  virtual void addWaterMarkImageDataWithPath(const std::string& path, double x, double y, double w,
                                             double h) = 0;
  virtual double getWatermarkHeightWithPath(const std::string& path, double width) = 0;
  // Takes floats where the other watermark calls take doubles, so a double passed here is
  // narrowed.
  virtual int32_t addDynamicWaterMarkImageDataWithPath(const std::string& path, float x, float y,
                                                       float w, float h) = 0;
  virtual void removeDynamicWaterMark(int32_t id) = 0;
  virtual void snapshot(int32_t count, int32_t interval_ms) = 0;

  // Log settings and the push's state.
  virtual int32_t setLogPath(const std::string& path, int32_t max_part_file_size_kb) = 0;
  virtual int32_t setLogLevel(int32_t level) = 0;
  virtual bool isPushing() const = 0;
  virtual std::string getPushURL() const = 0;
  virtual int64_t getLiveStatus() const = 0;
  // Not const, so it cannot be called through a const reference as the three state getters above
  // can.
  virtual std::string getTraceId() = 0;
};

#endif  // API_MORVO_PUSHER_MODE_H_
