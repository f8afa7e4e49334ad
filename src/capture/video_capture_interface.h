// The camera as the capture plugin sees it: operations forwarded to the platform camera
// object, and a callback through which frames and events come back. The process has one
// camera (CreateVideoCapture(0)), which serves one capture at a time: a capture plugin claims
// it with ClaimCallBack and lets it go with ReleaseCallBack before UnInit.
#ifndef CAPTURE_VIDEO_CAPTURE_INTERFACE_H_
#define CAPTURE_VIDEO_CAPTURE_INTERFACE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace avbase {

class VideoFrame;

// Forms of the delivered frames.
enum CaptureOutputType : int32_t {
  kCaptureOutputPixelBuffer = 0,
  kCaptureOutputNV12 = 1,
  kCaptureOutputI420 = 2,
};

constexpr int32_t kCaptureRotationFollowDevice = 1000;
constexpr int32_t kCaptureBusinessMonotonic = 1;

struct VideoCaptureConfig {
  std::string device_name;
  std::string second_name;  // not read
  int32_t position = 1;     // 1 front, any other value back
  bool auto_focus = true;   // carried only
  bool torch = false;
  float zoom = 1.0f;
  bool unused_flag = false;
  int32_t width = 720;
  int32_t height = 1280;
  int32_t fps = 15;
  int32_t rotation = 0;  // 0, 90, 180, 270, or 1000 to follow the device
  int32_t output_type = kCaptureOutputNV12;
  int32_t unused_value = 0;
  int32_t exposure = 0;
  bool mirror = false;
  int32_t business = 2;  // 1: monotonic timestamps, else wall clock
};

struct VideoSize {
  int32_t width;
  int32_t height;
};

class VideoCaptureInterface {
 public:
  class VideoCaptureCallBack {
   public:
    // The frame belongs to the caller and dies when the call returns. A receiver may take
    // over its data block instead of copying it (SetData(nullptr, false) lets the frame go of
    // it); the caller frees nothing then.
    virtual void OnFrame(VideoFrame* frame) = 0;
    virtual void OnEvent(int32_t event_code, int32_t unused) = 0;

   protected:
    ~VideoCaptureCallBack() = default;
  };

  virtual ~VideoCaptureInterface() = default;

  virtual int32_t Init(const VideoCaptureConfig& config) = 0;
  virtual void UnInit() = 0;
  virtual int32_t Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsCapturing() = 0;
  virtual bool GetVideoPermissionInfo() = 0;
  virtual bool IsCameraTorchSupported() = 0;
  virtual int32_t SetTorch(bool on) = 0;
  virtual bool IsCameraFlash() = 0;
  virtual float GetCameraMaxZoomFactor() = 0;
  virtual int32_t SetCameraZoom(float zoom) = 0;
  virtual void SetCameraFPS(int32_t fps) = 0;
  virtual float GetCurrentZoom() = 0;
  virtual float GetCurrentExposure() = 0;
  virtual float GetMinExposure() = 0;
  virtual float GetMaxExposure() = 0;
  virtual int32_t SetExposure(float exposure) = 0;
  virtual int32_t SetDeviceByName(const std::string& name) = 0;
  virtual int32_t SetDeviceById(const std::string& id) = 0;
  virtual std::vector<VideoSize> GetSupportedResolution(int32_t position) = 0;
  virtual std::vector<int32_t> GetSupportedFormats() = 0;
  // Null unregisters; returns only once no delivery to the previous callback is running.
  virtual void SetCallBack(VideoCaptureCallBack* callback) = 0;
  // Registers `callback` unless another one is registered: false then, and nothing changes.
  virtual bool ClaimCallBack(VideoCaptureCallBack* callback) {
    SetCallBack(callback);
    return true;
  }
  // Unregisters `callback` when it is the one registered; another one stays.
  virtual void ReleaseCallBack(VideoCaptureCallBack* /*callback*/) { SetCallBack(nullptr); }
  virtual int32_t SetDeviceOrientationMode(int32_t mode) = 0;
  virtual int32_t SwitchCamera() = 0;
  virtual int32_t GetCameraSource() = 0;
  virtual bool IsCameraExposurePointSupported() = 0;
  virtual int32_t SetCameraExposurePoint(float x, float y) = 0;
  virtual int32_t Pause() = 0;
  virtual int32_t Resume() = 0;
  virtual bool IsCameraFocusPointSupported() = 0;
  virtual int32_t SetCameraFocusPoint(float x, float y) = 0;
  virtual bool IsCameraAutoFocus() = 0;
  virtual bool IsCameraAutoFocusFaceModeSupported() = 0;
  virtual bool SetCameraAutoFocusFaceModeEnabled(bool enabled) = 0;
  virtual int32_t Restart() = 0;
};

// Type 0: the process-wide camera (not owned by the caller); any other type: null.
VideoCaptureInterface* CreateVideoCapture(int32_t type);

// Test control: while set, CreateVideoCapture(0) returns `camera` instead. Null restores.
void SetVideoCaptureForTesting(VideoCaptureInterface* camera);

}  // namespace avbase

#endif  // CAPTURE_VIDEO_CAPTURE_INTERFACE_H_
