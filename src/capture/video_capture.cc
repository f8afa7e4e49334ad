/*
 * Forwards camera operations to the camera object and answers a fixed fallback when there is none.
 * In the other direction, frames and events arrive through DeliverFrame and DeliverEvent and go to
 * the single registered receiver. One recursive mutex covers both the delivery and each change of
 * receiver, which is what makes unregistering reliable. The operations themselves take no lock
 * here.
 */
#include "capture/video_capture.h"

#include <atomic>
#include <mutex>

#include "capture/video_capture_objc.h"

namespace avbase {
namespace {
// Not owned. It is read on each CreateVideoCapture call, so a caller that already holds a camera
// pointer keeps that one.
std::atomic<VideoCaptureInterface*> g_test_camera{nullptr};
constexpr int32_t kCaptureFormat420f = 0x34323066;
}  // namespace

void SetVideoCaptureForTesting(VideoCaptureInterface* camera) { g_test_camera.store(camera); }

VideoCaptureInterface* CreateVideoCapture(int32_t type) {
  // Checked before the test camera, so other types give null even while one is set.
  if (type != 0) return nullptr;
  if (VideoCaptureInterface* camera = g_test_camera.load()) return camera;
  return VideoCapture::Instance();
}

VideoCapture* VideoCapture::Instance() {
  static VideoCapture* instance =
      new VideoCapture(std::make_unique<VideoCaptureObjc>(std::string()));  // lives for the process
  return instance;
}

// The record stores `this`, so the object must stay at its address while the camera object can use
// the record.
VideoCapture::VideoCapture(std::unique_ptr<VideoCaptureObjc> camera)
    : callback_record_(std::make_unique<CaptureCallback>(CaptureCallback{this})),
      camera_(std::move(camera)) {
  // Done in the body, when the mutex and the receiver pointer already exist, in case a delivery
  // follows at once.
  if (camera_) camera_->setCallBack(callback_record_.get());
}

VideoCapture::~VideoCapture() {
  // Detaches first, then destroys the camera object explicitly. Left to the implicit order,
  // callback_mutex_ would go before camera_, because it is declared later, and a late delivery
  // would lock a dead mutex.
  if (camera_) camera_->setCallBack(nullptr);
  camera_.reset();
}

// Copies the settings into the camera object's own structure and returns its result. Without a
// camera object this answers 0, while Start then answers -1.
int32_t VideoCapture::Init(const VideoCaptureConfig& config) {
  if (!camera_) return 0;
  CaptureParams params;
  params.fps = config.fps;
  params.width = config.width;
  params.height = config.height;
  params.deviceName = config.device_name;
  // Only 1 selects the front camera; 0 and every other value mean back.
  params.useFront = config.position == 1;
  // The capture format is fixed; output_type separately carries the form in which frames are to be
  // delivered.
  params.captureFormat = kCaptureFormat420f;
  params.rotation = config.rotation;
  params.exposure = static_cast<float>(config.exposure);
  params.autoFocus = config.auto_focus;
  params.torchOn = config.torch;
  params.zoom = config.zoom;
  params.outputType = config.output_type;
  params.mirror = config.mirror;
  params.business = config.business;
  return camera_->initCapture(params);
}

void VideoCapture::UnInit() {
  if (camera_) camera_->UnInitCapture();
}

// 0 means only that the request was passed on, as startCapture reports nothing back here. Ask
// IsCapturing whether the camera runs.
int32_t VideoCapture::Start() {
  if (!camera_) return -1;
  camera_->startCapture();
  return 0;
}

void VideoCapture::Stop() {
  if (camera_) camera_->stopCapture();
}

bool VideoCapture::IsCapturing() { return camera_ && camera_->isCapturing(); }
bool VideoCapture::GetVideoPermissionInfo() { return camera_ && camera_->getVideoPermissionInfo(); }
bool VideoCapture::IsCameraTorchSupported() { return camera_ && camera_->IsCameraTorchSupported(); }
int32_t VideoCapture::SetTorch(bool on) { return camera_ ? camera_->SetTorch(on) : 0; }
bool VideoCapture::IsCameraFlash() { return camera_ && camera_->IsCameraFlash(); }
// Without a camera object the float getters answer -1, which callers must not take for a real
// level.
float VideoCapture::GetCameraMaxZoomFactor() {
  return camera_ ? camera_->GetCameraMaxZoomFactor() : -1.0f;
}
int32_t VideoCapture::SetCameraZoom(float zoom) {
  return camera_ ? camera_->SetCameraZoom(zoom) : 0;
}
void VideoCapture::SetCameraFPS(int32_t fps) {
  if (camera_) camera_->SetCameraFPS(fps);
}
float VideoCapture::GetCurrentZoom() { return camera_ ? camera_->GetCurrentZoom() : -1.0f; }
float VideoCapture::GetCurrentExposure() { return camera_ ? camera_->GetCurrentExposure() : -1.0f; }
float VideoCapture::GetMinExposure() { return camera_ ? camera_->GetMinExposure() : -1.0f; }
float VideoCapture::GetMaxExposure() { return camera_ ? camera_->GetMaxExposure() : -1.0f; }
// Answers -1 without a camera object, unlike SetTorch and SetCameraZoom, which answer 0.
int32_t VideoCapture::SetExposure(float exposure) {
  return camera_ ? camera_->SetExposure(exposure) : -1;
}
int32_t VideoCapture::SetDeviceByName(const std::string& name) {
  return camera_ ? camera_->SetDeviceByName(name) : -1;
}
int32_t VideoCapture::SetDeviceById(const std::string& id) {
  return camera_ ? camera_->SetDeviceById(id) : -1;
}
std::vector<VideoSize> VideoCapture::GetSupportedResolution(int32_t position) {
  return camera_ ? camera_->GetSupportedResolution(position) : std::vector<VideoSize>();
}
// Replaces whatever receiver is set, without asking. The caller must not hold a lock that the
// receiver takes in OnFrame or OnEvent, or both threads wait for each other. Called from within a
// delivery, it returns while that delivery is still on the stack, so the receiver must outlive it.
void VideoCapture::SetCallBack(VideoCaptureCallBack* callback) {
  // Waits for a delivery in progress, so that once null is set the old receiver may go.
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  callback_ = callback;
}
// Test and change happen under one lock, so of two receivers claiming at once only one succeeds.
// Claiming again with the same receiver succeeds and changes nothing.
bool VideoCapture::ClaimCallBack(VideoCaptureCallBack* callback) {
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  if (callback_ && callback_ != callback) return false;
  callback_ = callback;
  return true;
}
// A late release by a former holder does nothing, so it cannot cut off the receiver that claimed
// the camera since. Like SetCallBack, it waits for a delivery on another thread.
void VideoCapture::ReleaseCallBack(VideoCaptureCallBack* callback) {
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  if (callback_ == callback) callback_ = nullptr;
}
int32_t VideoCapture::SetDeviceOrientationMode(int32_t mode) {
  return camera_ ? camera_->SetDeviceOrientationMode(mode) : 0;
}
int32_t VideoCapture::SwitchCamera() {
  if (!camera_) return -1;
  camera_->SwitchCamera();
  return 0;
}
int32_t VideoCapture::GetCameraSource() { return camera_ ? camera_->GetCameraSource() : -1; }
bool VideoCapture::IsCameraExposurePointSupported() {
  return camera_ && camera_->IsCameraExposurePointSupported();
}
int32_t VideoCapture::SetCameraExposurePoint(float x, float y) {
  return camera_ ? camera_->SetCameraExposurePoint(x, y) : 0;
}
int32_t VideoCapture::Pause() { return camera_ ? camera_->Pause() : 0; }
int32_t VideoCapture::Resume() { return camera_ ? camera_->Resume() : 0; }
bool VideoCapture::IsCameraFocusPointSupported() {
  return camera_ && camera_->IsCameraFocusPointSupported();
}
int32_t VideoCapture::SetCameraFocusPoint(float x, float y) {
  return camera_ ? camera_->SetCameraFocusPoint(x, y) : 0;
}
bool VideoCapture::IsCameraAutoFocus() { return camera_ && camera_->IsCameraAutoFocus(); }
bool VideoCapture::IsCameraAutoFocusFaceModeSupported() {
  return camera_ && camera_->isCameraAutoFocusFaceModeSupported();
}
bool VideoCapture::SetCameraAutoFocusFaceModeEnabled(bool enabled) {
  return camera_ && camera_->setCameraAutoFocusFaceModeEnabled(enabled);
}
// Answers 0 even without a camera object, unlike Start and SwitchCamera.
int32_t VideoCapture::Restart() {
  if (camera_) camera_->restartCapture();
  return 0;
}

// The receiver runs with the mutex held, so a slow OnFrame delays events and any thread that
// changes the receiver.
void VideoCapture::DeliverFrame(VideoFrame* frame) {
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  if (callback_) callback_->OnFrame(frame);
}

// The second argument of OnEvent is always 0 from here.
void VideoCapture::DeliverEvent(int32_t event_code) {
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  if (callback_) callback_->OnEvent(event_code, 0);
}

}  // namespace avbase
