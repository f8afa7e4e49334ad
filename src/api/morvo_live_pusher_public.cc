// The public pusher: each call goes to the pusher's state object, which hands this object to
// the delegates.
#include <cstdarg>
#include <memory>
#include <utility>

#include "api/morvo_live_pusher_core.h"
#include "morvo/morvo_live_pusher.h"

// Forwards a host's calls to a MorvoLivePusherCore and returns what it answers, passing arguments
// on unchanged, so ranges, state checks and error codes are the core's to decide. initWithConfig
// sets core_ before it gives the object out, which is why the other methods dereference core_
// without a test. The debug view, SDK version, UUID and crash directory calls go to the core's
// class instead and use no core_. No lock is taken here, so any ordering between threads has to
// come from the core.
MorvoLivePusher::MorvoLivePusher() = default;

// Defaulted in this file because the core's header is included here: a smart pointer such as
// unique_ptr needs the complete type to delete what it holds. Nothing here calls destory() first.
MorvoLivePusher::~MorvoLivePusher() = default;

// Returns null when the core cannot be made from the config, so the caller must test the result
// before using it.
std::unique_ptr<MorvoLivePusher> MorvoLivePusher::initWithConfig(
    const std::shared_ptr<MorvoLivePushConfig>& config) {
  std::unique_ptr<MorvoLivePusher> pusher(new MorvoLivePusher());
  // The core gets the raw address of this object. That address stays good when the unique_ptr is
  // returned, since moving it changes the owner and not the object on the heap.
  pusher->core_ = MorvoLivePusherCore::initWithConfig(config, pusher.get());
  // Returning null also deletes the half-built pusher. Without this test the host would hold an
  // object whose next call dereferences a null core_.
  if (!pusher->core_) return nullptr;
  return pusher;
}

// A "..." list cannot be handed on to another function, so it is wrapped in a va_list for the
// core's V variant. The arguments must match the format, as with printf.
void MorvoLivePusher::addDebugLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  core_->addDebugLogV(format, args);
  // va_end has to run in the function that ran va_start, and args must not be read again after the
  // core has consumed it.
  va_end(args);
}

// core_ is kept, not reset, so a call made after this one still reaches a core object rather than
// a null pointer.
void MorvoLivePusher::destory() { core_->destory(); }

// While this is true, startScreenCapture is refused with -1.
bool MorvoLivePusher::checkLiveInteractiveMode() const { return core_->checkLiveInteractiveMode(); }

// The delegate is a raw pointer, here and in the setters below. Nothing in this layer keeps it
// alive, so the host has to manage its lifetime.
void MorvoLivePusher::setErrorDelegate(MorvoLivePusherErrorDelegate* delegate) {
  core_->setErrorDelegate(delegate);
}

void MorvoLivePusher::setInfoDelegate(MorvoLivePusherInfoDelegate* delegate) {
  core_->setInfoDelegate(delegate);
}

void MorvoLivePusher::setNetworkDelegate(MorvoLivePusherNetworkDelegate* delegate) {
  core_->setNetworkDelegate(delegate);
}

void MorvoLivePusher::setBGMDelegate(MorvoLivePusherBGMDelegate* delegate) {
  core_->setBGMDelegate(delegate);
}

void MorvoLivePusher::setSnapshotDelegate(MorvoLivePusherSnapshotDelegate* delegate) {
  core_->setSnapshotDelegate(delegate);
}

void MorvoLivePusher::setCustomFilterDelegate(MorvoLivePusherCustomFilterDelegate* delegate) {
  core_->setCustomFilterDelegate(delegate);
}

void MorvoLivePusher::setCustomDetectorDelegate(MorvoLivePusherCustomDetectorDelegate* delegate) {
  core_->setCustomDetectorDelegate(delegate);
}

void MorvoLivePusher::setAudioSampleDelegate(MorvoLivePusherAudioSampleDelegate* delegate) {
  core_->setAudioSampleDelegate(delegate);
}

// The process has one camera. While another pusher previews with it, this returns nonzero and the
// error delegate hears onSDKError.
int32_t MorvoLivePusher::startPreview(MorvoView* view) { return core_->startPreview(view); }

// A result of 0 means the start was accepted, not that a picture is showing; onFirstFramePreviewed
// reports that. A push may be started right after this call, without waiting for the notice.
int32_t MorvoLivePusher::startPreviewAsync(MorvoView* view) {
  return core_->startPreviewAsync(view);
}

int32_t MorvoLivePusher::stopPreview() { return core_->stopPreview(); }

int32_t MorvoLivePusher::startPushWithURL(const std::string& url) {
  return core_->startPushWithURL(url);
}

// While the connect is outstanding, getLiveStatus() reports MorvoLivePushStatusPushStarting and
// stopPush() is refused with -4.
int32_t MorvoLivePusher::startPushWithURLAsync(const std::string& url) {
  return core_->startPushWithURLAsync(url);
}

// Once a stop is accepted, onPushStoped is the last notice of the push: a reconnect-success notice
// still counting down is dropped. During an asynchronous start this returns -4 and the start goes
// on; destory() is what ends it. The core also stops itself this way when the screen extension
// finishes its broadcast.
int32_t MorvoLivePusher::stopPush() { return core_->stopPush(); }

// A paused push is still paused after the reconnection, so the host has to call resume() to bring
// the camera back.
int32_t MorvoLivePusher::reconnectPushAsync() { return core_->reconnectPushAsync(); }

int32_t MorvoLivePusher::reconnectPushAsync(const std::string& url) {
  return core_->reconnectPushAsync(url);
}

int32_t MorvoLivePusher::restartPush() { return core_->restartPush(); }

int32_t MorvoLivePusher::restartPushAsync() { return core_->restartPushAsync(); }

// While paused, a camera push sends the config's pauseImg, or no video when there is none. The
// core's own pause on leaving the foreground calls the engine directly and does not come through
// here.
int32_t MorvoLivePusher::pause() { return core_->pause(); }

int32_t MorvoLivePusher::resume() { return core_->resume(); }

int32_t MorvoLivePusher::resumeAsync() { return core_->resumeAsync(); }

bool MorvoLivePusher::checkValidatePushUrl(const std::string& url) const {
  return core_->checkValidatePushUrl(url);
}

bool MorvoLivePusher::checkCouldPushAudioOrVideoOnly(const std::string& url) const {
  return core_->checkCouldPushAudioOrVideoOnly(url);
}

int32_t MorvoLivePusher::switchCamera() { return core_->switchCamera(); }

int32_t MorvoLivePusher::setAutoFocus(bool auto_focus) { return core_->setAutoFocus(auto_focus); }

int32_t MorvoLivePusher::focusCameraAtAdjustedPoint(double x, double y, bool auto_focus) {
  return core_->focusCameraAtAdjustedPoint(x, y, auto_focus);
}

int32_t MorvoLivePusher::setExposure(float exposure) { return core_->setExposure(exposure); }

// The core applies its stored flash setting again when the application becomes active, except
// during screen capture.
int32_t MorvoLivePusher::setFlash(bool flash) { return core_->setFlash(flash); }

int32_t MorvoLivePusher::setZoom(float step) { return core_->setZoom(step); }

float MorvoLivePusher::getCurrentExposure() { return core_->getCurrentExposure(); }

float MorvoLivePusher::getSupportedMinExposure() { return core_->getSupportedMinExposure(); }

float MorvoLivePusher::getSupportedMaxExposure() { return core_->getSupportedMaxExposure(); }

float MorvoLivePusher::getMaxZoom() { return core_->getMaxZoom(); }

float MorvoLivePusher::getCurrentZoom() const { return core_->getCurrentZoom(); }

void MorvoLivePusher::setPushMirror(bool mirror) { core_->setPushMirror(mirror); }

void MorvoLivePusher::setPreviewMirror(bool mirror) { core_->setPreviewMirror(mirror); }

void MorvoLivePusher::setMute(bool mute) { core_->setMute(mute); }

int32_t MorvoLivePusher::setQualityMode(int64_t mode) { return core_->setQualityMode(mode); }

int32_t MorvoLivePusher::setTargetVideoBitrate(int32_t kbps) {
  return core_->setTargetVideoBitrate(kbps);
}

int32_t MorvoLivePusher::setMinVideoBitrate(int32_t kbps) {
  return core_->setMinVideoBitrate(kbps);
}

void MorvoLivePusher::setpreviewDisplayMode(int64_t mode) { core_->setpreviewDisplayMode(mode); }

void MorvoLivePusher::setResolution(int64_t resolution) { core_->setResolution(resolution); }

MorvoSize MorvoLivePusher::getPushResolution(int64_t resolution) const {
  return core_->getPushResolution(resolution);
}

int32_t MorvoLivePusher::startBGMWithMusicPathAsync(const std::string& path) {
  return core_->startBGMWithMusicPathAsync(path);
}

int32_t MorvoLivePusher::stopBGMAsync() { return core_->stopBGMAsync(); }

int32_t MorvoLivePusher::pauseBGM() { return core_->pauseBGM(); }

int32_t MorvoLivePusher::resumeBGM() { return core_->resumeBGM(); }

int32_t MorvoLivePusher::setBGMLoop(bool loop) { return core_->setBGMLoop(loop); }

int32_t MorvoLivePusher::setBGMEarsBack(bool on) { return core_->setBGMEarsBack(on); }

int32_t MorvoLivePusher::setAudioDenoise(bool on) { return core_->setAudioDenoise(on); }

int32_t MorvoLivePusher::setBGMVolume(int32_t volume) { return core_->setBGMVolume(volume); }

int32_t MorvoLivePusher::setCaptureVolume(int32_t volume) {
  return core_->setCaptureVolume(volume);
}

int32_t MorvoLivePusher::setAudioEffectVoiceChangeMode(int64_t mode) {
  return core_->setAudioEffectVoiceChangeMode(mode);
}

int32_t MorvoLivePusher::setAudioEffectReverbMode(int64_t mode) {
  return core_->setAudioEffectReverbMode(mode);
}

// repeat_count and delay_time are neighbouring int32_t values, so swapping them still compiles.
int32_t MorvoLivePusher::sendMessage(const std::string& message, int32_t repeat_count,
                                     int32_t delay_time, bool key_frame_only) {
  return core_->sendMessage(message, repeat_count, delay_time, key_frame_only);
}

bool MorvoLivePusher::hasHeadset() { return core_->hasHeadset(); }

// Returns 0 once the group is open, and -1 in interactive mode, for a name that is not a valid
// group name, or when the container is unavailable. Frames that arrive while no push runs are
// dropped. The first usable screen size fixes the encoded height: at width 720, a 1170x2532 screen
// gives 2532 * 720 / 1170 = 1558, cut to 1552 (a multiple of 16), plus 16 = 1568.
int32_t MorvoLivePusher::startScreenCapture(const std::string& group) {
  return core_->startScreenCapture(group);
}

// Does nothing unless a screen capture group is active.
void MorvoLivePusher::updateScreenEncoderBitrate(int32_t bitrate) {
  core_->updateScreenEncoderBitrate(bitrate);
}

// Only posts the stop to the extension; the group stays open. If the push goes on without media,
// it raises the send time-out event when sendDataTimeout is positive.
void MorvoLivePusher::stopScreenEncoder() { core_->stopScreenEncoder(); }

// Screen frames from the extension enter the core's method of the same name, with their frameType
// as package_type.
void MorvoLivePusher::sendEncodedVideoDate(const uint8_t* data, int32_t width, int32_t height,
                                           int32_t size, uint64_t pts, uint64_t dts,
                                           int32_t package_type) {
  core_->sendEncodedVideoDate(data, width, height, size, pts, dts, package_type);
}

void MorvoLivePusher::sendVideoData(const uint8_t* data, int32_t width, int32_t height,
                                    int32_t size, uint64_t pts, int32_t rotation) {
  core_->sendVideoData(data, width, height, size, pts, rotation);
}

// The screen path stamps its audio blocks with getCurrentTimeUs() as pts, on arrival rather than
// at recording.
void MorvoLivePusher::sendPCMData(const uint8_t* data, int32_t size, int32_t sample_rate,
                                  int32_t channel, uint64_t pts) {
  core_->sendPCMData(data, size, sample_rate, channel, pts);
}

// The shared_ptr travels by reference, so this layer adds no owner; the caller's sample must live
// through the call.
void MorvoLivePusher::sendVideoSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample) {
  core_->sendVideoSampleBuffer(sample);
}

void MorvoLivePusher::sendVideoSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample,
                                            int64_t pts_ms) {
  core_->sendVideoSampleBuffer(sample, pts_ms);
}

void MorvoLivePusher::sendAudioSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample,
                                            int64_t type) {
  core_->sendAudioSampleBuffer(sample, type);
}

int32_t MorvoLivePusher::getVideoSampleBufferSize(const platform::SampleBuffer* sample) const {
  return core_->getVideoSampleBufferSize(sample);
}

int32_t MorvoLivePusher::convertVideoSampleBuffer(const platform::SampleBuffer* sample,
                                                  uint8_t* destination, size_t capacity) const {
  return core_->convertVideoSampleBuffer(sample, destination, capacity);
}

int32_t MorvoLivePusher::addMixVideo(int32_t format, int32_t width, int32_t height,
                                     int32_t rotation, float display_x, float display_y,
                                     float display_w, float display_h, bool adjust_height) {
  return core_->addMixVideo(format, width, height, rotation, display_x, display_y, display_w,
                            display_h, adjust_height);
}

// The rectangle keeps addMixVideo's order of x, y, w, h. These are four plain floats, so a mix-up
// compiles.
void MorvoLivePusher::changeMixVideoPosition(int32_t video_id, float display_x, float display_y,
                                             float display_w, float display_h) {
  core_->changeMixVideoPosition(video_id, display_x, display_y, display_w, display_h);
}

void MorvoLivePusher::setMixVideoMirror(int32_t video_id, bool is_mirror) {
  core_->setMixVideoMirror(video_id, is_mirror);
}

// Here data is an int64_t, not a pointer as in sendVideoData, so a host holding a pointer must
// cast it explicitly.
void MorvoLivePusher::inputMixVideoData(int32_t video_id, int64_t data, int32_t width,
                                        int32_t height, int32_t stride, int32_t size, int64_t pts,
                                        int32_t rotation) {
  core_->inputMixVideoData(video_id, data, width, height, stride, size, pts, rotation);
}

void MorvoLivePusher::removeMixVideo(int32_t video_id) { core_->removeMixVideo(video_id); }

int32_t MorvoLivePusher::addMixAudio(int32_t channels, int32_t format, int32_t sample_rate) {
  return core_->addMixAudio(channels, format, sample_rate);
}

// The result is a bool, so a comparison with 0, as used for the int32_t calls, would read it the
// wrong way round.
bool MorvoLivePusher::inputMixAudioData(int32_t handle, int64_t data, int32_t size, int64_t pts) {
  return core_->inputMixAudioData(handle, data, size, pts);
}

void MorvoLivePusher::removeMixAudio(int32_t handle) { core_->removeMixAudio(handle); }

int32_t MorvoLivePusher::setLiveMixTranscodingConfig(const MorvoLiveTranscodingConfig& config) {
  return core_->setLiveMixTranscodingConfig(config);
}

// The pointer can be null, so test it before reading any field.
MorvoLivePushStatsInfo* MorvoLivePusher::getLivePushStatusInfo() {
  return core_->getLivePushStatusInfo();
}

void MorvoLivePusher::getAllWatermarks() { core_->getAllWatermarks(); }

// Differs from addWaterMarkWithPath below only by the case of one letter: this one takes a width
// alone and returns a result, the other takes width and height and returns nothing.
int32_t MorvoLivePusher::addWatermarkWithPath(const std::string& path, double x, double y,
                                              double width) {
  return core_->addWatermarkWithPath(path, x, y, width);
}

void MorvoLivePusher::setWatermarkVisible(bool visible) { core_->setWatermarkVisible(visible); }

void MorvoLivePusher::addWaterMarkWithPath(const std::string& path, double x, double y, double w,
                                           double h) {
  core_->addWaterMarkWithPath(path, x, y, w, h);
}

void MorvoLivePusher::addWaterMarkImageDataWithPath(const std::string& path, double x, double y,
                                                    double w, double h) {
  core_->addWaterMarkImageDataWithPath(path, x, y, w, h);
}

double MorvoLivePusher::getWatermarkHeightWithPath(const std::string& path, double width) {
  return core_->getWatermarkHeightWithPath(path, width);
}

// Coordinates are float here but double in the calls above, so double arguments are narrowed
// silently.
int32_t MorvoLivePusher::addDynamicWaterMarkImageDataWithPath(const std::string& path, float x,
                                                              float y, float w, float h) {
  return core_->addDynamicWaterMarkImageDataWithPath(path, x, y, w, h);
}

void MorvoLivePusher::removeDynamicWaterMark(int32_t id) { core_->removeDynamicWaterMark(id); }

void MorvoLivePusher::snapshot(int32_t count, int32_t interval_ms) {
  core_->snapshot(count, interval_ms);
}

void MorvoLivePusher::showDebugView() { return MorvoLivePusherCore::showDebugView(); }

void MorvoLivePusher::hideDebugView() { return MorvoLivePusherCore::hideDebugView(); }

std::string MorvoLivePusher::getSDKVersion() { return MorvoLivePusherCore::getSDKVersion(); }

// Goes through core_, so unlike getSDKVersion it needs a pusher that has been made.
int32_t MorvoLivePusher::setLogPath(const std::string& path, int32_t max_part_file_size_kb) {
  return core_->setLogPath(path, max_part_file_size_kb);
}

int32_t MorvoLivePusher::setLogLevel(int32_t level) { return core_->setLogLevel(level); }

// The core tests the same state before it passes on screen frames and audio.
bool MorvoLivePusher::isPushing() const { return core_->isPushing(); }

std::string MorvoLivePusher::getPushURL() const { return core_->getPushURL(); }

// Paused is kept through a reconnection, so this value alone does not show that the link was lost
// and regained.
int64_t MorvoLivePusher::getLiveStatus() const { return core_->getLiveStatus(); }

std::string MorvoLivePusher::getTraceId() { return core_->getTraceId(); }

// The shared_ptr keeps the returned config alive even after the pusher has gone.
std::shared_ptr<MorvoLivePushConfig> MorvoLivePusher::getLivePusherConfig() const {
  return core_->getLivePusherConfig();
}

std::string MorvoLivePusher::createUUID() { return MorvoLivePusherCore::createUUID(); }

std::string MorvoLivePusher::getResolutionSting(int64_t resolution) const {
  return core_->getResolutionSting(resolution);
}

std::string MorvoLivePusher::defaultCrashDir() { return MorvoLivePusherCore::defaultCrashDir(); }
