// The camera object behind avbase::VideoCapture, over the Linux camera stand-in: one
// session with a camera input, a video output and a face metadata output; device, format and
// frame-rate choice; start and stop; the frame path from pixel buffers to avbase::VideoFrame;
// and the camera controls and observers (switching, device choice, orientation, focus and
// exposure points, face auto-focus, torch, zoom, exposure bias, interruptions, background).
//
// Device and session work runs on the camera queue "org.CameraCaptureQueue"; conversion and
// delivery on the output thread "CameraCaptureOutputThread". Buffers come in on the session's
// producer thread; at most six wait for the output thread, later ones are dropped.
#ifndef CAPTURE_VIDEO_CAPTURE_OBJC_H_
#define CAPTURE_VIDEO_CAPTURE_OBJC_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/video_capture_interface.h"

namespace avcore {
class SerialTaskQueue;
}

namespace platform {
class CameraDevice;
class CameraSession;
class PixelBuffer;
struct CameraFace;
struct CameraSessionNotification;
struct FrameRateRange;
struct CameraFormat;
}  // namespace platform

namespace avbase {

class VideoCapture;

struct CaptureCallback {
  VideoCapture* capture;
};

struct CaptureParams {
  int32_t fps = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string deviceName;
  bool useFront = false;
  int32_t captureFormat = 0;
  int32_t rotation = 0;
  std::string sessionPreset;
  float exposure = 0.0f;
  bool autoFocus = false;
  bool torchOn = false;
  float zoom = 1.0f;
  int32_t outputType = 0;
  bool mirror = false;
  int32_t business = 0;
};

struct CameraFocusPoint {
  double x;
  double y;
};

// Index of the format nearest to the wanted size (first on ties); -1 for no formats.
int SelectCaptureFormat(const std::vector<platform::CameraFormat>& formats, int32_t width,
                        int32_t height);

// The session preset used when the device offers no formats: by the wanted size, one of the
// stand-in's preset names.
const char* SelectSessionPreset(int32_t width, int32_t height);

struct FrameRateChoice {
  int index = -1;    // range chosen, -1 without ranges
  int32_t rate = 0;  // frames per second to set
  bool exact = false;
  int32_t too_high_max = -1;  // "bigger than the max" case: the top range's maximum
  int32_t too_low_min = -1;   // "less than the min" case
};
FrameRateChoice SelectFrameRate(const std::vector<platform::FrameRateRange>& ranges, int32_t want);

class VideoCaptureObjc {
 public:
  static constexpr int kMaxPendingBuffers = 6;
  static constexpr int64_t kFaceRefocusMs = 5000;
  static constexpr int64_t kFacePointExpiryMs = 10000;

  explicit VideoCaptureObjc(const std::string& device_name);
  ~VideoCaptureObjc();

  VideoCaptureObjc(const VideoCaptureObjc&) = delete;
  VideoCaptureObjc& operator=(const VideoCaptureObjc&) = delete;

  // Session life (Part of the frame path).
  int32_t initCapture(const CaptureParams& params);
  void UnInitCapture();
  void startCapture();
  void stopCapture();
  void restartCapture();
  void setCallBack(CaptureCallback* callback);
  bool isCapturing();
  bool getVideoPermissionInfo() { return true; }
  int32_t Pause();
  int32_t Resume();
  void SetCameraFPS(int32_t fps);

  // Controls.
  void SwitchCamera();
  int32_t SetDeviceByName(const std::string& name);
  int32_t SetDeviceById(const std::string& id);
  std::vector<std::map<std::string, std::string>> deviceNameArray();
  std::vector<std::string> EnumerateAllCaptureDevices();
  std::vector<VideoSize> GetSupportedResolution();
  std::vector<VideoSize> GetSupportedResolution(int32_t position);
  int32_t GetCameraSource();
  int32_t SetDeviceOrientationMode(int32_t mode);
  int32_t UpdateOrientation();
  bool IsCameraFocusPointSupported();
  bool IsCameraExposurePointSupported();
  CameraFocusPoint AdjustPoint(float x, float y);
  int32_t SetCameraFocusPoint(float x, float y);
  int32_t SetCameraFocusPointInternal(float x, float y);
  int32_t SetCameraExposurePoint(float x, float y);
  int32_t ResetCameraFocusConfiguration();
  int32_t ResetCameraExposureConfiguration();
  bool IsCameraAutoFocus();
  bool isCameraAutoFocusFaceModeSupported();
  bool setCameraAutoFocusFaceModeEnabled(bool on);
  bool IsCameraTorchSupported();
  bool IsCameraFlash();
  int32_t SetTorch(bool on);
  float GetCameraMaxZoomFactor();
  float GetCurrentZoom();
  int32_t SetCameraZoom(float zoom);
  float GetCurrentExposure();
  float GetMinExposure();
  float GetMaxExposure();
  int32_t SetExposure(float exposure);

  // Handlers of the platform's notifications.
  void applicationWillBecomeActive();
  void applicationWillBecomeBackground();

  // For tests and the facade: waits until the camera queue ran what was queued before.
  void FlushCameraQueue();
  // Waits until the output thread ran what was queued before (no-op while stopped).
  void FlushOutputQueue();
  std::shared_ptr<platform::CameraSession> session();
  std::shared_ptr<platform::CameraDevice> captureDevice();
  int32_t captureState() const { return capture_state_.load(); }
  bool captureInterrupt() const { return capture_interrupt_.load(); }
  bool startCaptureInBackgroundError() const { return background_error_.load(); }
  int32_t captureOrientation() const { return capture_orientation_.load(); }
  bool isFocusPointSet() const { return focus_point_set_.load(); }
  bool isAutoFocusFaceModeEnabled() const { return face_mode_.load(); }
  float zoom() const { return zoom_.load(); }
  bool torchOn() const { return torch_on_.load(); }
  bool useFront() const { return use_front_.load(); }
  int32_t orientaionMode() const { return orientation_mode_.load(); }
  size_t PendingBuffers();
  std::shared_ptr<avcore::SerialTaskQueue> OutputQueueForTesting();

 private:
  struct PixelBufferObject {
    platform::PixelBuffer* pixel_buffer;
    int32_t source;
    int64_t wall_us;       // when the camera handed the picture over: its capture time
    int64_t monotonic_us;  // the same on the monotonic clock
  };

  bool SessionRuns();
  void Post(const char* name, std::function<void()> body);
  void SetUpSession(CaptureParams params);
  void StartBlock();
  void StopBlock();
  void addObserver(const std::shared_ptr<platform::CameraSession>& session);
  void removeObserver();
  void OnSessionNotification(const platform::CameraSessionNotification& notification);
  void OnRuntimeError(const platform::CameraSessionNotification& notification);
  void OnInterruption(int32_t reason);
  void OnSample(platform::PixelBuffer* buffer);
  void OnOutputStep();
  void onOutputBuffer(platform::PixelBuffer* buffer, int32_t source, int64_t wall_us,
                      int64_t monotonic_us);
  void OnFaces(const std::vector<platform::CameraFace>& faces);
  void disposeCaptureOutputFormat();
  void useDefaultSessionResolution();
  void SwitchBlock();
  int32_t ExchangeInput(const std::shared_ptr<platform::CameraDevice>& device,
                        const std::string& name, const char* failure_text);
  void DeliverFrame(VideoFrame* frame);

  std::shared_ptr<avcore::SerialTaskQueue> cam_queue_;

  std::mutex session_mutex_;  // guards the session objects and the device
  std::shared_ptr<platform::CameraSession> session_;
  std::shared_ptr<platform::CameraDevice> capture_device_;
  std::shared_ptr<platform::CameraDevice> capture_input_;
  std::vector<int64_t> observers_;
  int64_t app_active_observer_ = 0;
  int64_t app_background_observer_ = 0;
  int64_t orientation_observer_ = 0;
  int64_t connected_observer_ = 0;
  int64_t disconnected_observer_ = 0;

  std::atomic<CaptureCallback*> capture_cb_{nullptr};

  // Guards the pending list, leave_thread_, the output queue and frame output.
  std::recursive_mutex mutex_;
  std::shared_ptr<avcore::SerialTaskQueue> serial_task_q_;
  std::deque<PixelBufferObject> output_array_;
  bool leave_thread_ = true;
  int64_t last_tick_ = 0;
  int32_t fps_count_ = 0;
  bool fps_statis_ = false;
  bool first_frame_captured_ = false;

  std::atomic<int32_t> capture_state_{0};
  std::atomic<bool> background_error_{false};
  std::atomic<bool> capture_interrupt_{false};
  std::atomic<bool> is_paused_{false};
  std::mutex config_mutex_;  // guards capture_config_ and device_name_
  CaptureParams capture_config_;
  std::string device_name_;
  std::atomic<bool> orientation_observer_set_{false};
  std::atomic<bool> focus_point_set_{false};
  std::atomic<bool> face_mode_{false};
  std::atomic<bool> use_front_{false};
  std::atomic<bool> torch_on_{false};
  std::atomic<int32_t> cap_width_{0};
  std::atomic<int32_t> cap_height_{0};
  std::atomic<int32_t> cap_framerate_{0};
  std::atomic<int32_t> output_type_{0};
  std::atomic<int32_t> orientation_mode_{0};
  std::atomic<float> zoom_{1.0f};
  std::atomic<int64_t> capture_orientation_{1};
  std::atomic<int64_t> last_focus_time_{0};
};

}  // namespace avbase

#endif  // CAPTURE_VIDEO_CAPTURE_OBJC_H_
