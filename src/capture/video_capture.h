// The process camera: turns each camera-interface operation into the matching call of the
// camera object and passes the object's frames and events to the one registered callback.
// Operations run on the caller's thread; the camera object moves slow work to its queues.
#ifndef CAPTURE_VIDEO_CAPTURE_H_
#define CAPTURE_VIDEO_CAPTURE_H_

#include <memory>
#include <mutex>

#include "capture/video_capture_interface.h"

namespace avbase {

class VideoCaptureObjc;
struct CaptureCallback;

class VideoCapture : public VideoCaptureInterface {
 public:
  // Created on first use (safe against concurrent first calls), never destroyed.
  static VideoCapture* Instance();

  // `camera` may be null: every operation then answers its fallback.
  explicit VideoCapture(std::unique_ptr<VideoCaptureObjc> camera);
  ~VideoCapture() override;

  int32_t Init(const VideoCaptureConfig& config) override;
  void UnInit() override;
  int32_t Start() override;
  void Stop() override;
  bool IsCapturing() override;
  bool GetVideoPermissionInfo() override;
  bool IsCameraTorchSupported() override;
  int32_t SetTorch(bool on) override;
  bool IsCameraFlash() override;
  float GetCameraMaxZoomFactor() override;
  int32_t SetCameraZoom(float zoom) override;
  void SetCameraFPS(int32_t fps) override;
  float GetCurrentZoom() override;
  float GetCurrentExposure() override;
  float GetMinExposure() override;
  float GetMaxExposure() override;
  int32_t SetExposure(float exposure) override;
  int32_t SetDeviceByName(const std::string& name) override;
  int32_t SetDeviceById(const std::string& id) override;
  std::vector<VideoSize> GetSupportedResolution(int32_t position) override;
  std::vector<int32_t> GetSupportedFormats() override { return {0}; }
  void SetCallBack(VideoCaptureCallBack* callback) override;
  bool ClaimCallBack(VideoCaptureCallBack* callback) override;
  void ReleaseCallBack(VideoCaptureCallBack* callback) override;
  int32_t SetDeviceOrientationMode(int32_t mode) override;
  int32_t SwitchCamera() override;
  int32_t GetCameraSource() override;
  bool IsCameraExposurePointSupported() override;
  int32_t SetCameraExposurePoint(float x, float y) override;
  int32_t Pause() override;
  int32_t Resume() override;
  bool IsCameraFocusPointSupported() override;
  int32_t SetCameraFocusPoint(float x, float y) override;
  bool IsCameraAutoFocus() override;
  bool IsCameraAutoFocusFaceModeSupported() override;
  bool SetCameraAutoFocusFaceModeEnabled(bool enabled) override;
  int32_t Restart() override;

  // Called by the camera object; dropped while no callback is registered.
  void DeliverFrame(VideoFrame* frame);
  void DeliverEvent(int32_t event_code);

  VideoCaptureObjc* camera() const { return camera_.get(); }

 private:
  std::unique_ptr<CaptureCallback> callback_record_;
  std::unique_ptr<VideoCaptureObjc> camera_;
  // Held while a frame or an event is delivered and while the callback is changed; recursive
  // so that a receiver may unregister itself from within a delivery.
  std::recursive_mutex callback_mutex_;
  VideoCaptureCallBack* callback_ = nullptr;
};

}  // namespace avbase

#endif  // CAPTURE_VIDEO_CAPTURE_H_
