// Stand-in for the platform's camera devices: a registry with a back and a front camera, each
// with NV12 full-range formats, frame-rate ranges, zoom, exposure bias, torch and point-of-
// interest support, and a configuration lock that tests can make fail. Every member is
// thread-safe; settings change only while the device is locked for configuration.
#ifndef PLATFORM_CAMERA_CAMERA_DEVICE_H_
#define PLATFORM_CAMERA_CAMERA_DEVICE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class CameraPosition : int32_t { kUnspecified = 0, kBack = 1, kFront = 2 };

// Full-range bi-planar 4:2:0.
constexpr uint32_t kCameraPixelFormat420f = 0x34323066;

enum CameraFocusMode : int32_t { kFocusLocked = 0, kFocusAuto = 1, kFocusContinuous = 2 };
enum CameraExposureMode : int32_t {
  kExposureLocked = 0,
  kExposureAuto = 1,
  kExposureContinuous = 2,
  kExposureCustom = 3,
};
enum CameraTorchMode : int32_t { kTorchOff = 0, kTorchOn = 1 };

struct FrameRateRange {
  double min_fps;
  double max_fps;
  // 1 / max_fps and 1 / min_fps, in microseconds.
  int64_t MinFrameDurationUs() const;
  int64_t MaxFrameDurationUs() const;
};

struct CameraFormat {
  int32_t width;
  int32_t height;
  uint32_t pixel_format;
  float max_zoom;
  std::vector<FrameRateRange> ranges;
};

struct CameraPoint {
  double x = 0.5;
  double y = 0.5;
};

class CameraDevice {
 public:
  struct Capabilities {
    bool has_zoom = true;
    bool torch = false;
    bool focus_point = true;
    bool exposure_point = true;
    bool custom_exposure = true;
    float min_bias = -2.0f;
    float max_bias = 2.0f;
  };

  CameraDevice(std::string unique_id, std::string name, CameraPosition position,
               std::vector<CameraFormat> formats, Capabilities capabilities);

  const std::string& unique_id() const { return unique_id_; }
  const std::string& localized_name() const { return name_; }
  CameraPosition position() const { return position_; }
  const std::vector<CameraFormat>& formats() const { return formats_; }
  const Capabilities& capabilities() const { return caps_; }

  // False when refused (test control) or already held.
  bool LockForConfiguration();
  void UnlockForConfiguration();
  bool IsLockedForConfiguration();

  // Setters return false (and change nothing) unless the device is locked.
  bool HasActiveFormat();
  CameraFormat ActiveFormat();
  bool SetActiveFormat(int index);
  int64_t ActiveMinFrameDurationUs();
  int64_t ActiveMaxFrameDurationUs();
  bool SetActiveFrameDurations(int64_t min_us, int64_t max_us);
  // Back to the active format's default (its first range's fastest rate).
  bool ResetFrameDurations();
  float ZoomFactor();
  bool SetZoomFactor(float zoom);
  float ExposureTargetBias();
  bool SetExposureTargetBias(float bias);
  bool IsTorchModeSupported(int32_t mode) const;
  int32_t TorchMode();
  bool SetTorchMode(int32_t mode);
  bool IsFocusModeSupported(int32_t mode) const;
  int32_t FocusMode();
  CameraPoint FocusPoint();
  bool SetFocus(CameraPoint point, int32_t mode);
  bool SetFocusMode(int32_t mode);
  bool IsExposureModeSupported(int32_t mode) const;
  int32_t ExposureMode();
  CameraPoint ExposurePoint();
  bool SetExposure(CameraPoint point, int32_t mode);

  // Test controls.
  void SetLockFailure(bool fail);
  int LockCount();  // successful locks so far

 private:
  const std::string unique_id_;
  const std::string name_;
  const CameraPosition position_;
  const std::vector<CameraFormat> formats_;
  const Capabilities caps_;

  std::mutex mutex_;
  bool locked_ = false;
  bool fail_locks_ = false;
  int lock_count_ = 0;
  int active_format_ = 0;
  int64_t min_duration_us_ = 0;
  int64_t max_duration_us_ = 0;
  float zoom_ = 1.0f;
  float bias_ = 0.0f;
  int32_t torch_ = kTorchOff;
  int32_t focus_mode_ = kFocusContinuous;
  CameraPoint focus_point_;
  int32_t exposure_mode_ = kExposureContinuous;
  CameraPoint exposure_point_;
};

// The registry of video devices, in order: back, then front.
std::vector<std::shared_ptr<CameraDevice>> VideoDevices();
std::shared_ptr<CameraDevice> DefaultVideoDevice();  // the first, or null
std::shared_ptr<CameraDevice> VideoDeviceWithUniqueId(const std::string& id);
// The formats and ranges every built-in camera has.
std::vector<CameraFormat> DefaultCameraFormats();

// Test controls: replace the registry (an empty list models a machine without cameras), or
// restore the built-in back and front cameras. Neither notifies.
void SetVideoDevicesForTesting(std::vector<std::shared_ptr<CameraDevice>> devices);
void ResetVideoDevicesForTesting();

// Hot-plug notifications, posted on the thread that plugs or unplugs, with the device.
enum class DeviceConnectionEvent { kConnected, kDisconnected };
using DeviceConnectionObserver = std::function<void(const std::shared_ptr<CameraDevice>&)>;
int64_t AddDeviceConnectionObserver(DeviceConnectionEvent event, DeviceConnectionObserver observer);
void RemoveDeviceConnectionObserver(int64_t id);

// Test controls of hot-plug: attaching appends the device to the registry and posts
// "connected"; detaching removes the device with that unique id and posts "disconnected".
// Attaching a device whose id is present, or detaching an absent one, changes and posts nothing
// and answers false.
bool AttachVideoDeviceForTesting(std::shared_ptr<CameraDevice> device);
bool DetachVideoDeviceForTesting(const std::string& unique_id);

// Device orientation (1 portrait, 2 upside down, 3 landscape right, 4 landscape left; 0
// unknown) and its change notification, posted on the thread that changes it.
int32_t CurrentDeviceOrientation();
int64_t AddDeviceOrientationObserver(std::function<void()> callback);
void RemoveDeviceOrientationObserver(int64_t id);
void SetDeviceOrientationForTesting(int32_t orientation);

}  // namespace platform

#endif  // PLATFORM_CAMERA_CAMERA_DEVICE_H_
