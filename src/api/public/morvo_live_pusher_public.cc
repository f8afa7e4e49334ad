// The public pusher: each call goes to the pusher's state object, which hands this object to
// the delegates; a call whose work depends on the mode goes to the mode that object chose.
#include <cstdarg>
#include <memory>
#include <utility>

#include "api/interactive/morvo_interactive_pusher_factory.h"
#include "api/morvo_live_pusher_core.h"
#include "morvo/morvo_live_pusher.h"

namespace {
// The pusher's state object for one call: the call is in progress until the end of the
// expression it is made in (see MorvoLivePusherCore::Call).
class Calling {
 public:
  // Registers the call through call_ before anything can be reached through this object.
  explicit Calling(MorvoLivePusherCore& core) : call_(core), core_(core) {}
  // Lets Calling(*core_)->f() reach the state object. The temporary lives to the end of the full
  // expression, so the call stays registered while f() runs and its result is returned.
  MorvoLivePusherCore* operator->() const { return &core_; }
  // The implementation of the mode the pusher was made in.
  MorvoPusherMode& mode() const { return core_.mode(); }
  // Gives the state object itself, which the media input methods need to build an InputCall.
  MorvoLivePusherCore& operator*() const { return core_; }

 private:
  // Nothing reads this member; its lifetime is its use. Removing it as unused would leave calls
  // unregistered.
  const MorvoLivePusherCore::Call call_;
  // A reference, not an owner: the state object has to outlive the Calling.
  MorvoLivePusherCore& core_;
};
}  // namespace

// Leaves core_ empty. initWithConfig fills it before handing the pusher out, and the methods below
// dereference it without a check.
MorvoLivePusher::MorvoLivePusher() = default;

// Defaulted here, where the state object's type is complete. It makes no destory() call of its
// own, so any cleanup at this point is up to the destructor of core_.
MorvoLivePusher::~MorvoLivePusher() = default;

std::unique_ptr<MorvoLivePusher> MorvoLivePusher::initWithConfig(
    const std::shared_ptr<MorvoLivePushConfig>& config) {
  // Here rather than in a static initialiser, which a static link may leave out.
  MorvoInstallInteractivePusherFactory();
  // The pusher has to exist before its state object, which takes a pointer back to it.
  std::unique_ptr<MorvoLivePusher> pusher(new MorvoLivePusher());
  // The raw back pointer stays right after the return, because moving the unique_ptr does not move
  // the pusher it owns.
  pusher->core_ = MorvoLivePusherCore::initWithConfig(config, pusher.get());
  // On failure the half-made pusher is destroyed here and the host gets nullptr, so callers must
  // test the result before using it.
  if (!pusher->core_) return nullptr;
  return pusher;
}

void MorvoLivePusher::addDebugLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The variadic arguments can only be passed on as a va_list, hence the V variant. The list must
  // not be read again after this call, and va_end has to follow in this same function.
  Calling(*core_)->addDebugLogV(format, args);
  va_end(args);
}

// Goes to core_ directly instead of through Calling, so destory itself is not registered as a call
// in progress. It is the exception among the methods that use core_.
void MorvoLivePusher::destory() { core_->destory(); }

bool MorvoLivePusher::checkLiveInteractiveMode() const {
  // A const method can still build a Calling, because the constness of core_ does not extend to
  // the object it points to.
  return Calling(*core_)->checkLiveInteractiveMode();
}

// The raw pointer goes straight to the mode; this layer neither keeps nor deletes it. The other
// delegate setters below work the same way.
void MorvoLivePusher::setErrorDelegate(MorvoLivePusherErrorDelegate* delegate) {
  Calling(*core_).mode().setErrorDelegate(delegate);
}

void MorvoLivePusher::setInfoDelegate(MorvoLivePusherInfoDelegate* delegate) {
  Calling(*core_).mode().setInfoDelegate(delegate);
}

void MorvoLivePusher::setNetworkDelegate(MorvoLivePusherNetworkDelegate* delegate) {
  Calling(*core_).mode().setNetworkDelegate(delegate);
}

void MorvoLivePusher::setBGMDelegate(MorvoLivePusherBGMDelegate* delegate) {
  Calling(*core_).mode().setBGMDelegate(delegate);
}

void MorvoLivePusher::setSnapshotDelegate(MorvoLivePusherSnapshotDelegate* delegate) {
  Calling(*core_).mode().setSnapshotDelegate(delegate);
}

void MorvoLivePusher::setCustomFilterDelegate(MorvoLivePusherCustomFilterDelegate* delegate) {
  Calling(*core_).mode().setCustomFilterDelegate(delegate);
}

void MorvoLivePusher::setCustomDetectorDelegate(MorvoLivePusherCustomDetectorDelegate* delegate) {
  Calling(*core_).mode().setCustomDetectorDelegate(delegate);
}

void MorvoLivePusher::setAudioSampleDelegate(MorvoLivePusherAudioSampleDelegate* delegate) {
  Calling(*core_).mode().setAudioSampleDelegate(delegate);
}

// The result code is the mode's own, passed back unchanged, as with the other int32_t methods that
// go to the mode.
int32_t MorvoLivePusher::startPreview(MorvoView* view) {
  return Calling(*core_).mode().startPreview(view);
}

// The registered call covers the hand-over only: it ends when the mode's method returns, not when
// work the mode may have put off is finished.
int32_t MorvoLivePusher::startPreviewAsync(MorvoView* view) {
  return Calling(*core_).mode().startPreviewAsync(view);
}

int32_t MorvoLivePusher::stopPreview() { return Calling(*core_).mode().stopPreview(); }

// The URL is not checked here; a refusal comes back as the mode's code. In the public test an
// interactive pusher given a URL with only userId and sdkappid gets -4.
int32_t MorvoLivePusher::startPushWithURL(const std::string& url) {
  return Calling(*core_).mode().startPushWithURL(url);
}

// url is a reference to the caller's string, sure to be valid only until this returns, so work
// that runs later needs its own copy.
int32_t MorvoLivePusher::startPushWithURLAsync(const std::string& url) {
  return Calling(*core_).mode().startPushWithURLAsync(url);
}

int32_t MorvoLivePusher::stopPush() { return Calling(*core_).mode().stopPush(); }

// Takes no URL, so the mode has to use what it already knows; the overload below supplies one.
int32_t MorvoLivePusher::reconnectPushAsync() {
  return Calling(*core_).mode().reconnectPushAsync();
}

int32_t MorvoLivePusher::reconnectPushAsync(const std::string& url) {
  return Calling(*core_).mode().reconnectPushAsync(url);
}

int32_t MorvoLivePusher::restartPush() { return Calling(*core_).mode().restartPush(); }

int32_t MorvoLivePusher::restartPushAsync() { return Calling(*core_).mode().restartPushAsync(); }

int32_t MorvoLivePusher::pause() { return Calling(*core_).mode().pause(); }

int32_t MorvoLivePusher::resume() { return Calling(*core_).mode().resume(); }

int32_t MorvoLivePusher::resumeAsync() { return Calling(*core_).mode().resumeAsync(); }

// Answered by the state object and not by the mode implementation, like
// checkCouldPushAudioOrVideoOnly.
bool MorvoLivePusher::checkValidatePushUrl(const std::string& url) const {
  return Calling(*core_)->checkValidatePushUrl(url);
}

bool MorvoLivePusher::checkCouldPushAudioOrVideoOnly(const std::string& url) const {
  return Calling(*core_)->checkCouldPushAudioOrVideoOnly(url);
}

int32_t MorvoLivePusher::switchCamera() { return Calling(*core_).mode().switchCamera(); }

int32_t MorvoLivePusher::setAutoFocus(bool auto_focus) {
  return Calling(*core_).mode().setAutoFocus(auto_focus);
}

// The coordinates go on as given, with no range check or conversion at this level.
int32_t MorvoLivePusher::focusCameraAtAdjustedPoint(double x, double y, bool auto_focus) {
  return Calling(*core_).mode().focusCameraAtAdjustedPoint(x, y, auto_focus);
}

// The value is not clamped here. The limits can be asked for with getSupportedMinExposure and
// getSupportedMaxExposure.
int32_t MorvoLivePusher::setExposure(float exposure) {
  return Calling(*core_).mode().setExposure(exposure);
}

int32_t MorvoLivePusher::setFlash(bool flash) { return Calling(*core_).mode().setFlash(flash); }

// Passed on without a comparison with getMaxZoom().
int32_t MorvoLivePusher::setZoom(float step) { return Calling(*core_).mode().setZoom(step); }

float MorvoLivePusher::getCurrentExposure() { return Calling(*core_).mode().getCurrentExposure(); }

float MorvoLivePusher::getSupportedMinExposure() {
  return Calling(*core_).mode().getSupportedMinExposure();
}

float MorvoLivePusher::getSupportedMaxExposure() {
  return Calling(*core_).mode().getSupportedMaxExposure();
}

float MorvoLivePusher::getMaxZoom() { return Calling(*core_).mode().getMaxZoom(); }

float MorvoLivePusher::getCurrentZoom() const { return Calling(*core_).mode().getCurrentZoom(); }

// Push and preview mirroring are two separate requests; setting one here sends nothing about the
// other.
void MorvoLivePusher::setPushMirror(bool mirror) { Calling(*core_).mode().setPushMirror(mirror); }

void MorvoLivePusher::setPreviewMirror(bool mirror) {
  Calling(*core_).mode().setPreviewMirror(mirror);
}

void MorvoLivePusher::setMute(bool mute) { Calling(*core_).mode().setMute(mute); }

// The mode number is a plain int64_t, forwarded without a check that it names a known value.
int32_t MorvoLivePusher::setQualityMode(int64_t mode) {
  return Calling(*core_).mode().setQualityMode(mode);
}

int32_t MorvoLivePusher::setTargetVideoBitrate(int32_t kbps) {
  return Calling(*core_).mode().setTargetVideoBitrate(kbps);
}

// Nothing here compares the minimum with the target: a target of 500 followed by a minimum of 800
// reaches the mode as two independent calls.
int32_t MorvoLivePusher::setMinVideoBitrate(int32_t kbps) {
  return Calling(*core_).mode().setMinVideoBitrate(kbps);
}

void MorvoLivePusher::setpreviewDisplayMode(int64_t mode) {
  Calling(*core_).mode().setpreviewDisplayMode(mode);
}

void MorvoLivePusher::setResolution(int64_t resolution) {
  Calling(*core_).mode().setResolution(resolution);
}

// Gives the size for the resolution passed in, which need not be the one last given to
// setResolution.
MorvoSize MorvoLivePusher::getPushResolution(int64_t resolution) const {
  return Calling(*core_).mode().getPushResolution(resolution);
}

// The result code comes back when the mode's method returns, so it need not tell how later
// playback went.
int32_t MorvoLivePusher::startBGMWithMusicPathAsync(const std::string& path) {
  return Calling(*core_).mode().startBGMWithMusicPathAsync(path);
}

int32_t MorvoLivePusher::stopBGMAsync() { return Calling(*core_).mode().stopBGMAsync(); }

int32_t MorvoLivePusher::pauseBGM() { return Calling(*core_).mode().pauseBGM(); }

int32_t MorvoLivePusher::resumeBGM() { return Calling(*core_).mode().resumeBGM(); }

int32_t MorvoLivePusher::setBGMLoop(bool loop) { return Calling(*core_).mode().setBGMLoop(loop); }

int32_t MorvoLivePusher::setBGMEarsBack(bool on) {
  return Calling(*core_).mode().setBGMEarsBack(on);
}

int32_t MorvoLivePusher::setAudioDenoise(bool on) {
  return Calling(*core_).mode().setAudioDenoise(on);
}

int32_t MorvoLivePusher::setBGMVolume(int32_t volume) {
  return Calling(*core_).mode().setBGMVolume(volume);
}

int32_t MorvoLivePusher::setCaptureVolume(int32_t volume) {
  return Calling(*core_).mode().setCaptureVolume(volume);
}

int32_t MorvoLivePusher::setAudioEffectVoiceChangeMode(int64_t mode) {
  return Calling(*core_).mode().setAudioEffectVoiceChangeMode(mode);
}

int32_t MorvoLivePusher::setAudioEffectReverbMode(int64_t mode) {
  return Calling(*core_).mode().setAudioEffectReverbMode(mode);
}

// Zero or negative counts and delays are forwarded unchanged, so their meaning is decided by the
// mode.
int32_t MorvoLivePusher::sendMessage(const std::string& message, int32_t repeat_count,
                                     int32_t delay_time, bool key_frame_only) {
  return Calling(*core_).mode().sendMessage(message, repeat_count, delay_time, key_frame_only);
}

bool MorvoLivePusher::hasHeadset() { return Calling(*core_).mode().hasHeadset(); }

int32_t MorvoLivePusher::startScreenCapture(const std::string& group) {
  return Calling(*core_).mode().startScreenCapture(group);
}

// Handled by the state object, as is stopScreenEncoder, whereas startScreenCapture goes to the
// mode. A change to screen sharing has to consider both.
void MorvoLivePusher::updateScreenEncoderBitrate(int32_t bitrate) {
  Calling(*core_)->updateScreenEncoderBitrate(bitrate);
}

void MorvoLivePusher::stopScreenEncoder() { Calling(*core_)->stopScreenEncoder(); }

// Unlike sendVideoData, this takes no InputCall, so the state object receives the data whatever an
// InputCall would have answered. The pointer and size are not checked against each other here.
void MorvoLivePusher::sendEncodedVideoDate(const uint8_t* data, int32_t width, int32_t height,
                                           int32_t size, uint64_t pts, uint64_t dts,
                                           int32_t package_type) {
  Calling(*core_)->sendEncodedVideoDate(data, width, height, size, pts, dts, package_type);
}

void MorvoLivePusher::sendVideoData(const uint8_t* data, int32_t width, int32_t height,
                                    int32_t size, uint64_t pts, int32_t rotation) {
  // Named, not a temporary, so that the registration spans the statements below and ends after the
  // InputCall, which is destroyed first.
  const Calling call(*core_);
  // The InputCall lives as long as the if statement. When it tests false the frame is dropped, and
  // the host is not told because the method returns nothing.
  if (const MorvoLivePusherCore::InputCall input{*call}) {
    input->sendVideoData(data, width, height, size, pts, rotation);
  }
}

void MorvoLivePusher::sendPCMData(const uint8_t* data, int32_t size, int32_t sample_rate,
                                  int32_t channel, uint64_t pts) {
  const Calling call(*core_);
  // Same gate as for video frames: samples arriving while the InputCall tests false are dropped
  // without a report.
  if (const MorvoLivePusherCore::InputCall input{*call}) {
    input->sendPCMData(data, size, sample_rate, channel, pts);
  }
}

// Adding a mixed video goes to the mode, but moving, mirroring, feeding and removing one go to the
// state object, so both must agree on the ids.
int32_t MorvoLivePusher::addMixVideo(int32_t format, int32_t width, int32_t height,
                                     int32_t rotation, float display_x, float display_y,
                                     float display_w, float display_h, bool adjust_height) {
  return Calling(*core_).mode().addMixVideo(format, width, height, rotation, display_x, display_y,
                                            display_w, display_h, adjust_height);
}

void MorvoLivePusher::changeMixVideoPosition(int32_t video_id, float display_x, float display_y,
                                             float display_w, float display_h) {
  Calling(*core_)->changeMixVideoPosition(video_id, display_x, display_y, display_w, display_h);
}

void MorvoLivePusher::setMixVideoMirror(int32_t video_id, bool is_mirror) {
  Calling(*core_)->setMixVideoMirror(video_id, is_mirror);
}

// data is an integer, not a pointer, and is forwarded without a cast. No InputCall is taken here,
// in contrast to inputMixAudioData.
void MorvoLivePusher::inputMixVideoData(int32_t video_id, int64_t data, int32_t width,
                                        int32_t height, int32_t stride, int32_t size, int64_t pts,
                                        int32_t rotation) {
  Calling(*core_)->inputMixVideoData(video_id, data, width, height, stride, size, pts, rotation);
}

void MorvoLivePusher::removeMixVideo(int32_t video_id) {
  Calling(*core_)->removeMixVideo(video_id);
}

int32_t MorvoLivePusher::addMixAudio(int32_t channels, int32_t format, int32_t sample_rate) {
  return Calling(*core_).mode().addMixAudio(channels, format, sample_rate);
}

bool MorvoLivePusher::inputMixAudioData(int32_t handle, int64_t data, int32_t size, int64_t pts) {
  const Calling call(*core_);
  // Declared outside an if because its truth value is part of the result. It is destroyed before
  // call, so the input ends while the call is still registered.
  const MorvoLivePusherCore::InputCall input(*call);
  // The && stops at a refused input, which returns false without touching the state object;
  // otherwise the answer is that of the state object. False therefore covers both cases.
  return input && input->inputMixAudioData(handle, data, size, pts);
}

// Goes to the state object, although addMixAudio goes to the mode.
void MorvoLivePusher::removeMixAudio(int32_t handle) { Calling(*core_)->removeMixAudio(handle); }

int32_t MorvoLivePusher::setLiveMixTranscodingConfig(const MorvoLiveTranscodingConfig& config) {
  return Calling(*core_).mode().setLiveMixTranscodingConfig(config);
}

// The registration ends when this returns, so it does not cover the caller's later reads through
// the raw pointer.
MorvoLivePushStatsInfo* MorvoLivePusher::getLivePushStatusInfo() {
  return Calling(*core_)->getLivePushStatusInfo();
}

// Despite its name it hands nothing back to the caller; the request just reaches the mode.
void MorvoLivePusher::getAllWatermarks() { Calling(*core_).mode().getAllWatermarks(); }

// Differs from addWaterMarkWithPath below in more than the capital M: this one takes a width
// without a height and returns a result code.
int32_t MorvoLivePusher::addWatermarkWithPath(const std::string& path, double x, double y,
                                              double width) {
  return Calling(*core_).mode().addWatermarkWithPath(path, x, y, width);
}

void MorvoLivePusher::setWatermarkVisible(bool visible) {
  Calling(*core_).mode().setWatermarkVisible(visible);
}

// Takes both width and height and returns nothing, so a failure cannot be seen from this call.
void MorvoLivePusher::addWaterMarkWithPath(const std::string& path, double x, double y, double w,
                                           double h) {
  Calling(*core_).mode().addWaterMarkWithPath(path, x, y, w, h);
}

void MorvoLivePusher::addWaterMarkImageDataWithPath(const std::string& path, double x, double y,
                                                    double w, double h) {
  Calling(*core_).mode().addWaterMarkImageDataWithPath(path, x, y, w, h);
}

double MorvoLivePusher::getWatermarkHeightWithPath(const std::string& path, double width) {
  return Calling(*core_).mode().getWatermarkHeightWithPath(path, width);
}

// Uses float coordinates where the other watermark calls use double, so doubles passed in are
// narrowed.
int32_t MorvoLivePusher::addDynamicWaterMarkImageDataWithPath(const std::string& path, float x,
                                                              float y, float w, float h) {
  return Calling(*core_).mode().addDynamicWaterMarkImageDataWithPath(path, x, y, w, h);
}

void MorvoLivePusher::removeDynamicWaterMark(int32_t id) {
  Calling(*core_).mode().removeDynamicWaterMark(id);
}

void MorvoLivePusher::snapshot(int32_t count, int32_t interval_ms) {
  Calling(*core_).mode().snapshot(count, interval_ms);
}

// Calls a static function of the state class, so it needs neither core_ nor a registered call; the
// same holds for the version, UUID and crash directory calls.
void MorvoLivePusher::showDebugView() { return MorvoLivePusherCore::showDebugView(); }

void MorvoLivePusher::hideDebugView() { return MorvoLivePusherCore::hideDebugView(); }

std::string MorvoLivePusher::getSDKVersion() { return MorvoLivePusherCore::getSDKVersion(); }

int32_t MorvoLivePusher::setLogPath(const std::string& path, int32_t max_part_file_size_kb) {
  return Calling(*core_).mode().setLogPath(path, max_part_file_size_kb);
}

int32_t MorvoLivePusher::setLogLevel(int32_t level) {
  return Calling(*core_).mode().setLogLevel(level);
}

bool MorvoLivePusher::isPushing() const { return Calling(*core_).mode().isPushing(); }

// Returned by value, so the string stays valid after the registered call has ended.
std::string MorvoLivePusher::getPushURL() const { return Calling(*core_).mode().getPushURL(); }

int64_t MorvoLivePusher::getLiveStatus() const { return Calling(*core_).mode().getLiveStatus(); }

std::string MorvoLivePusher::getTraceId() { return Calling(*core_).mode().getTraceId(); }

// The returned shared_ptr shares ownership, so a config held by the host stays alive even after
// the pusher is gone.
std::shared_ptr<MorvoLivePushConfig> MorvoLivePusher::getLivePusherConfig() const {
  return Calling(*core_)->getLivePusherConfig();
}

std::string MorvoLivePusher::createUUID() { return MorvoLivePusherCore::createUUID(); }

std::string MorvoLivePusher::getResolutionSting(int64_t resolution) const {
  return Calling(*core_)->getResolutionSting(resolution);
}

std::string MorvoLivePusher::defaultCrashDir() { return MorvoLivePusherCore::defaultCrashDir(); }
