/*
 * Carries the public pusher's mode-dependent calls over to the engine pusher held in pusher_,
 * passing arguments and results through unchanged. No push, preview or volume state is kept here,
 * so what the engine answers is what the caller sees. The three calls that feed in raw video or
 * audio take engine_mu_ shared and test pusher_ first, so they may arrive when there is no engine.
 * The other calls that use pusher_ do neither, and so need the engine to be in place for their
 * whole length. The two log settings go to static engine functions and need no engine object.
 */
#include "api/morvo_interactive_pusher_mode.h"

#include <mutex>

#include "engine/pusher/native_live_pusher.h"

// This setter and the seven after it hand the raw pointer on and keep no copy, so the engine
// pusher is the one holder to update when a delegate is replaced. Null is passed on like any other
// value.
void MorvoInteractivePusherMode::setErrorDelegate(MorvoLivePusherErrorDelegate* delegate) {
  pusher_->setErrorDelegate(delegate);
}

void MorvoInteractivePusherMode::setInfoDelegate(MorvoLivePusherInfoDelegate* delegate) {
  pusher_->setInfoDelegate(delegate);
}

void MorvoInteractivePusherMode::setNetworkDelegate(MorvoLivePusherNetworkDelegate* delegate) {
  pusher_->setNetworkDelegate(delegate);
}

void MorvoInteractivePusherMode::setBGMDelegate(MorvoLivePusherBGMDelegate* delegate) {
  pusher_->setBGMDelegate(delegate);
}

void MorvoInteractivePusherMode::setSnapshotDelegate(MorvoLivePusherSnapshotDelegate* delegate) {
  pusher_->setSnapshotDelegate(delegate);
}

void MorvoInteractivePusherMode::setCustomFilterDelegate(
    MorvoLivePusherCustomFilterDelegate* delegate) {
  pusher_->setCustomFilterDelegate(delegate);
}

void MorvoInteractivePusherMode::setCustomDetectorDelegate(
    MorvoLivePusherCustomDetectorDelegate* delegate) {
  pusher_->setCustomDetectorDelegate(delegate);
}

void MorvoInteractivePusherMode::setAudioSampleDelegate(
    MorvoLivePusherAudioSampleDelegate* delegate) {
  pusher_->setAudioSampleDelegate(delegate);
}

// The view pointer is not examined here, and the engine's result code is returned as it is, so a
// failure to start reaches the caller directly.
int32_t MorvoInteractivePusherMode::startPreview(MorvoView* view) {
  return pusher_->startPreview(view);
}

// Goes to a separate engine call, not to startPreview on another thread: this layer starts no
// threads of its own.
int32_t MorvoInteractivePusherMode::startPreviewAsync(MorvoView* view) {
  return pusher_->startPreviewAsync(view);
}

int32_t MorvoInteractivePusherMode::stopPreview() { return pusher_->stopPreview(); }

int32_t MorvoInteractivePusherMode::startPushWithURL(const std::string& url) {
  return pusher_->startPushWithURL(url);
}

int32_t MorvoInteractivePusherMode::startPushWithURLAsync(const std::string& url) {
  return pusher_->startPushWithURLAsync(url);
}

// No check of isPushing comes first. A second stop in a row reaches the engine too, and its code
// is what the caller gets.
int32_t MorvoInteractivePusherMode::stopPush() { return pusher_->stopPush(); }

int32_t MorvoInteractivePusherMode::reconnectPushAsync() { return pusher_->reconnectPushAsync(); }

// Overload that supplies a URL. The form without arguments calls the engine's own overload without
// arguments, so an empty string given here is still passed as a URL and does not fall back to the
// other form.
int32_t MorvoInteractivePusherMode::reconnectPushAsync(const std::string& url) {
  return pusher_->reconnectPushAsync(url);
}

int32_t MorvoInteractivePusherMode::restartPush() { return pusher_->restartPush(); }

int32_t MorvoInteractivePusherMode::restartPushAsync() { return pusher_->restartPushAsync(); }

int32_t MorvoInteractivePusherMode::pause() { return pusher_->pause(); }

int32_t MorvoInteractivePusherMode::resume() { return pusher_->resume(); }

int32_t MorvoInteractivePusherMode::resumeAsync() { return pusher_->resumeAsync(); }

int32_t MorvoInteractivePusherMode::switchCamera() { return pusher_->switchCamera(); }

int32_t MorvoInteractivePusherMode::setAutoFocus(bool auto_focus) {
  return pusher_->setAutoFocus(auto_focus);
}

// The point is forwarded without scaling or clamping, so x and y must already be in the
// coordinates the engine expects.
int32_t MorvoInteractivePusherMode::focusCameraAtAdjustedPoint(double x, double y,
                                                               bool auto_focus) {
  return pusher_->focusCameraAtAdjustedPoint(x, y, auto_focus);
}

int32_t MorvoInteractivePusherMode::setExposure(float exposure) {
  return pusher_->setExposure(exposure);
}

int32_t MorvoInteractivePusherMode::setFlash(bool flash) { return pusher_->setFlash(flash); }

int32_t MorvoInteractivePusherMode::setZoom(float step) { return pusher_->setZoom(step); }

float MorvoInteractivePusherMode::getCurrentExposure() { return pusher_->getCurrentExposure(); }

float MorvoInteractivePusherMode::getSupportedMinExposure() {
  return pusher_->getSupportedMinExposure();
}

float MorvoInteractivePusherMode::getSupportedMaxExposure() {
  return pusher_->getSupportedMaxExposure();
}

float MorvoInteractivePusherMode::getMaxZoom() { return pusher_->getMaxZoom(); }

float MorvoInteractivePusherMode::getCurrentZoom() const { return pusher_->getCurrentZoom(); }

void MorvoInteractivePusherMode::setPushMirror(bool mirror) { pusher_->setPushMirror(mirror); }

void MorvoInteractivePusherMode::setPreviewMirror(bool mirror) {
  pusher_->setPreviewMirror(mirror);
}

void MorvoInteractivePusherMode::setMute(bool mute) { pusher_->setMute(mute); }

// Modes travel as plain int64_t values here and in the display, resolution, voice and reverb
// calls. No range check is made on the way, so an unknown value gets as far as the engine.
int32_t MorvoInteractivePusherMode::setQualityMode(int64_t mode) {
  return pusher_->setQualityMode(mode);
}

// Target and minimum are forwarded separately and not compared here: a target of 1000 followed by
// a minimum of 1500 reaches the engine as exactly those two calls, in that order.
int32_t MorvoInteractivePusherMode::setTargetVideoBitrate(int32_t kbps) {
  return pusher_->setTargetVideoBitrate(kbps);
}

int32_t MorvoInteractivePusherMode::setMinVideoBitrate(int32_t kbps) {
  return pusher_->setMinVideoBitrate(kbps);
}

void MorvoInteractivePusherMode::setpreviewDisplayMode(int64_t mode) {
  pusher_->setpreviewDisplayMode(mode);
}

void MorvoInteractivePusherMode::setResolution(int64_t resolution) {
  pusher_->setResolution(resolution);
}

// Asks about the resolution value passed in, which need not be the one last given to
// setResolution.
MorvoSize MorvoInteractivePusherMode::getPushResolution(int64_t resolution) const {
  return pusher_->getPushResolution(resolution);
}

int32_t MorvoInteractivePusherMode::startBGMWithMusicPathAsync(const std::string& path) {
  return pusher_->startBGMWithMusicPathAsync(path);
}

int32_t MorvoInteractivePusherMode::stopBGMAsync() { return pusher_->stopBGMAsync(); }

int32_t MorvoInteractivePusherMode::pauseBGM() { return pusher_->pauseBGM(); }

int32_t MorvoInteractivePusherMode::resumeBGM() { return pusher_->resumeBGM(); }

int32_t MorvoInteractivePusherMode::setBGMLoop(bool loop) { return pusher_->setBGMLoop(loop); }

int32_t MorvoInteractivePusherMode::setBGMEarsBack(bool on) { return pusher_->setBGMEarsBack(on); }

int32_t MorvoInteractivePusherMode::setAudioDenoise(bool on) {
  return pusher_->setAudioDenoise(on);
}

// The volume is not clamped here, nor is the one in setCaptureVolume; both go to the engine as
// given.
int32_t MorvoInteractivePusherMode::setBGMVolume(int32_t volume) {
  return pusher_->setBGMVolume(volume);
}

int32_t MorvoInteractivePusherMode::setCaptureVolume(int32_t volume) {
  return pusher_->setCaptureVolume(volume);
}

int32_t MorvoInteractivePusherMode::setAudioEffectVoiceChangeMode(int64_t mode) {
  return pusher_->setAudioEffectVoiceChangeMode(mode);
}

int32_t MorvoInteractivePusherMode::setAudioEffectReverbMode(int64_t mode) {
  return pusher_->setAudioEffectReverbMode(mode);
}

int32_t MorvoInteractivePusherMode::sendMessage(const std::string& message, int32_t repeat_count,
                                                int32_t delay_time, bool key_frame_only) {
  return pusher_->sendMessage(message, repeat_count, delay_time, key_frame_only);
}

bool MorvoInteractivePusherMode::hasHeadset() { return pusher_->hasHeadset(); }

int32_t MorvoInteractivePusherMode::startScreenCapture(const std::string& group) {
  return pusher_->startScreenCapture(group);
}

void MorvoInteractivePusherMode::checkScreenSize(int32_t screen_width, int32_t screen_height) {
  pusher_->checkScreenSize(screen_width, screen_height);
}

void MorvoInteractivePusherMode::sendVideoData(const uint8_t* data, int32_t width, int32_t height,
                                               int32_t size, uint64_t pts, int32_t rotation) {
  // Taken before pusher_ is tested and held until the engine call returns, so a thread that takes
  // engine_mu_ exclusively cannot change pusher_ between the test and the use. The shared mode
  // lets video and audio threads deliver at the same time.
  std::shared_lock<std::shared_mutex> engine_lock(engine_mu_);
  // With no engine the frame is dropped, and the void return gives the caller no sign of it.
  if (!pusher_) return;
  pusher_->sendVideoData(data, width, height, size, pts, rotation);
}

// Follows the same pattern as sendVideoData: shared lock, test, forward. Samples that arrive with
// no engine are dropped.
void MorvoInteractivePusherMode::sendPCMData(const uint8_t* data, int32_t size, int32_t sample_rate,
                                             int32_t channel, uint64_t pts) {
  std::shared_lock<std::shared_mutex> engine_lock(engine_mu_);
  if (!pusher_) return;
  pusher_->sendPCMData(data, size, sample_rate, channel, pts);
}

int32_t MorvoInteractivePusherMode::addMixVideo(int32_t format, int32_t width, int32_t height,
                                                int32_t rotation, float display_x, float display_y,
                                                float display_w, float display_h,
                                                bool adjust_height) {
  // The order of these arguments matters: four integers are followed by four floats, so two
  // swapped neighbours would still compile.
  return pusher_->addMixVideo(format, width, height, rotation, display_x, display_y, display_w,
                              display_h, adjust_height);
}

int32_t MorvoInteractivePusherMode::addMixAudio(int32_t channels, int32_t format,
                                                int32_t sample_rate) {
  return pusher_->addMixAudio(channels, format, sample_rate);
}

// The data argument is an int64_t, not a pointer, and is passed on without being interpreted here.
bool MorvoInteractivePusherMode::inputMixAudioData(int32_t handle, int64_t data, int32_t size,
                                                   int64_t pts) {
  std::shared_lock<std::shared_mutex> engine_lock(engine_mu_);
  // Unlike the two send calls, this one can report that the data was not taken, so a missing
  // engine gives false.
  if (!pusher_) return false;
  return pusher_->inputMixAudioData(handle, data, size, pts);
}

int32_t MorvoInteractivePusherMode::setLiveMixTranscodingConfig(
    const MorvoLiveTranscodingConfig& config) {
  return pusher_->setLiveMixTranscodingConfig(config);
}

// Returns nothing, so the caller gets no list from this call itself.
void MorvoInteractivePusherMode::getAllWatermarks() { pusher_->getAllWatermarks(); }

// Takes a width but no height, and returns a code. addWaterMarkWithPath, spelled with a capital M,
// is a different call that takes both sizes and returns nothing, so the two are not
// interchangeable.
int32_t MorvoInteractivePusherMode::addWatermarkWithPath(const std::string& path, double x,
                                                         double y, double width) {
  return pusher_->addWatermarkWithPath(path, x, y, width);
}

void MorvoInteractivePusherMode::setWatermarkVisible(bool visible) {
  pusher_->setWatermarkVisible(visible);
}

void MorvoInteractivePusherMode::addWaterMarkWithPath(const std::string& path, double x, double y,
                                                      double w, double h) {
  pusher_->addWaterMarkWithPath(path, x, y, w, h);
}

void MorvoInteractivePusherMode::addWaterMarkImageDataWithPath(const std::string& path, double x,
                                                               double y, double w, double h) {
  pusher_->addWaterMarkImageDataWithPath(path, x, y, w, h);
}

// Gives a height for a path and a width, the size that addWatermarkWithPath does not ask for.
double MorvoInteractivePusherMode::getWatermarkHeightWithPath(const std::string& path,
                                                              double width) {
  return pusher_->getWatermarkHeightWithPath(path, width);
}

// Position and size are floats here, while the other watermark calls use doubles, so double values
// from a caller are narrowed before they reach the engine.
int32_t MorvoInteractivePusherMode::addDynamicWaterMarkImageDataWithPath(const std::string& path,
                                                                         float x, float y, float w,
                                                                         float h) {
  return pusher_->addDynamicWaterMarkImageDataWithPath(path, x, y, w, h);
}

void MorvoInteractivePusherMode::removeDynamicWaterMark(int32_t id) {
  pusher_->removeDynamicWaterMark(id);
}

void MorvoInteractivePusherMode::snapshot(int32_t count, int32_t interval_ms) {
  pusher_->snapshot(count, interval_ms);
}

int32_t MorvoInteractivePusherMode::setLogPath(const std::string& path,
                                               int32_t max_part_file_size_kb) {
  // The log is the process's: interactive mode sets it as the class settings do.
  engine::NativeLivePusher::SetLogPath(path, max_part_file_size_kb);
  // A fixed 0: it says that the setting was handed on, not that the log file could be opened.
  // setLogLevel answers in the same way.
  return 0;
}

// Does not touch pusher_, so like setLogPath it can be called before an engine exists.
int32_t MorvoInteractivePusherMode::setLogLevel(int32_t level) {
  engine::NativeLivePusher::SetLogLevel(level);
  return 0;
}

// Read from the engine on each call, as are the URL, status and trace id below. Two calls in a row
// can therefore differ if the engine's state changes in between.
bool MorvoInteractivePusherMode::isPushing() const { return pusher_->isPushing(); }

std::string MorvoInteractivePusherMode::getPushURL() const { return pusher_->getPushURL(); }

int64_t MorvoInteractivePusherMode::getLiveStatus() const { return pusher_->getLiveStatus(); }

std::string MorvoInteractivePusherMode::getTraceId() { return pusher_->getTraceId(); }
