/*
 * Models cameras in memory and keeps the process-wide list of them, with observers for hot-plug
 * and for device orientation. A CameraDevice holds its settings under its own mutex, and its
 * setters work only between LockForConfiguration and UnlockForConfiguration. The device list, the
 * orientation and both observer maps share one Registry under a single mutex, and the list is
 * filled with the built-in cameras on first use. Changes are made under that mutex, but observers
 * are called after it is released, on the thread that made the change.
 */
#include "platform/camera/camera_device.h"

#include <map>
#include <utility>

namespace platform {

// The shortest frame comes from the highest rate: 30 fps gives 33333 us, the fraction cut off. A
// rate of zero or less gives 0 instead of a division by zero.
int64_t FrameRateRange::MinFrameDurationUs() const {
  return max_fps > 0 ? static_cast<int64_t>(1000000.0 / max_fps) : 0;
}

int64_t FrameRateRange::MaxFrameDurationUs() const {
  return min_fps > 0 ? static_cast<int64_t>(1000000.0 / min_fps) : 0;
}

CameraDevice::CameraDevice(std::string unique_id, std::string name, CameraPosition position,
                           std::vector<CameraFormat> formats, Capabilities capabilities)
    : unique_id_(std::move(unique_id)),
      name_(std::move(name)),
      position_(position),
      formats_(std::move(formats)),
      caps_(capabilities) {
  // Format 0 is active at the start, and its first range sets the durations: 1 to 30 fps gives
  // 33333 and 1000000 us. Without formats or ranges both stay 0, which readers have to allow for.
  if (!formats_.empty() && !formats_[0].ranges.empty()) {
    min_duration_us_ = formats_[0].ranges[0].MinFrameDurationUs();
    max_duration_us_ = formats_[0].ranges[0].MaxFrameDurationUs();
  }
}

// The configuration lock is a flag, not a held mutex: mutex_ is released on return while locked_
// stays set until UnlockForConfiguration. It does not nest, so a second call fails even on the
// same thread, and failed calls are not counted.
bool CameraDevice::LockForConfiguration() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fail_locks_ || locked_) return false;
  locked_ = true;
  ++lock_count_;
  return true;
}

// No owner is recorded, so a call from another thread releases the lock too. Without a lock held
// it changes nothing.
void CameraDevice::UnlockForConfiguration() {
  std::lock_guard<std::mutex> lock(mutex_);
  locked_ = false;
}

bool CameraDevice::IsLockedForConfiguration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return locked_;
}

// formats_ is const after construction, so no mutex is needed here.
bool CameraDevice::HasActiveFormat() { return !formats_.empty(); }

// Returns a copy, so the result stays as it was when the active format changes later. A device
// without formats answers with a 0 by 0 format and a zoom limit of 1.
CameraFormat CameraDevice::ActiveFormat() {
  std::lock_guard<std::mutex> lock(mutex_);
  return formats_.empty() ? CameraFormat{0, 0, 0, 1.0f, {}} : formats_[active_format_];
}

bool CameraDevice::SetActiveFormat(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || index < 0 || index >= static_cast<int>(formats_.size())) return false;
  active_format_ = index;
  // The new format may allow less zoom, so the factor is lowered to fit: 10 under a limit of 16
  // becomes 8 when the new limit is 8. The frame durations are left alone; ResetFrameDurations
  // takes them from the new format.
  if (zoom_ > formats_[index].max_zoom) zoom_ = formats_[index].max_zoom;
  return true;
}

int64_t CameraDevice::ActiveMinFrameDurationUs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return min_duration_us_;
}

int64_t CameraDevice::ActiveMaxFrameDurationUs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_duration_us_;
}

// Needs 0 < min_us <= max_us. Equal values pin the rate: 33333 for both means about 30 fps.
bool CameraDevice::SetActiveFrameDurations(int64_t min_us, int64_t max_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || min_us <= 0 || max_us < min_us) return false;
  min_duration_us_ = min_us;
  max_duration_us_ = max_us;
  return true;
}

bool CameraDevice::ResetFrameDurations() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || formats_.empty() || formats_[active_format_].ranges.empty()) return false;
  min_duration_us_ = formats_[active_format_].ranges[0].MinFrameDurationUs();
  max_duration_us_ = formats_[active_format_].ranges[0].MaxFrameDurationUs();
  return true;
}

float CameraDevice::ZoomFactor() {
  std::lock_guard<std::mutex> lock(mutex_);
  return zoom_;
}

// A factor outside 1 to the active format's limit is refused, not clamped, and the old one stays.
// Without formats the limit is 1.
bool CameraDevice::SetZoomFactor(float zoom) {
  std::lock_guard<std::mutex> lock(mutex_);
  const float max_zoom = formats_.empty() ? 1.0f : formats_[active_format_].max_zoom;
  if (!locked_ || !caps_.has_zoom || zoom < 1.0f || zoom > max_zoom) return false;
  zoom_ = zoom;
  return true;
}

float CameraDevice::ExposureTargetBias() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bias_;
}

// The limits themselves are accepted: with the default capabilities, -2 and 2 pass and 2.5 is
// refused.
bool CameraDevice::SetExposureTargetBias(float bias) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || bias < caps_.min_bias || bias > caps_.max_bias) return false;
  bias_ = bias;
  return true;
}

// Takes no mutex, since caps_ is const. SetTorchMode calls this while holding mutex_, which is not
// recursive, so locking here would deadlock. Off is supported even without a torch.
bool CameraDevice::IsTorchModeSupported(int32_t mode) const {
  return mode == kTorchOff || (mode == kTorchOn && caps_.torch);
}

int32_t CameraDevice::TorchMode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return torch_;
}

bool CameraDevice::SetTorchMode(int32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || !IsTorchModeSupported(mode)) return false;
  torch_ = mode;
  return true;
}

bool CameraDevice::IsFocusModeSupported(int32_t mode) const {
  return mode >= kFocusLocked && mode <= kFocusContinuous && caps_.focus_point;
}

int32_t CameraDevice::FocusMode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return focus_mode_;
}

CameraPoint CameraDevice::FocusPoint() {
  std::lock_guard<std::mutex> lock(mutex_);
  return focus_point_;
}

// Point and mode change under one hold of the mutex, and neither changes when the call is refused.
bool CameraDevice::SetFocus(CameraPoint point, int32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || !caps_.focus_point) return false;
  focus_point_ = point;
  focus_mode_ = mode;
  return true;
}

bool CameraDevice::SetFocusMode(int32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_) return false;
  focus_mode_ = mode;
  return true;
}

// Custom exposure depends on its own capability and lies above the range tested below, so it is
// answered first.
bool CameraDevice::IsExposureModeSupported(int32_t mode) const {
  if (mode == kExposureCustom) return caps_.custom_exposure;
  return mode >= kExposureLocked && mode <= kExposureContinuous && caps_.exposure_point;
}

int32_t CameraDevice::ExposureMode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exposure_mode_;
}

CameraPoint CameraDevice::ExposurePoint() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exposure_point_;
}

bool CameraDevice::SetExposure(CameraPoint point, int32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || !caps_.exposure_point) return false;
  exposure_point_ = point;
  exposure_mode_ = mode;
  return true;
}

// Affects later calls of LockForConfiguration only; a lock already held stays held.
void CameraDevice::SetLockFailure(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_locks_ = fail;
}

int CameraDevice::LockCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lock_count_;
}

namespace {

// State shared by the functions below; its fields are read and written with `mutex` held.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<CameraDevice>> devices;
  // Kept apart from `devices` being empty, so that a list emptied on purpose is not filled again
  // with the built-in cameras.
  bool initialised = false;
  int32_t orientation = 1;
  // Numbers both kinds of observer, so an id is never used in both maps, and passing one to the
  // other kind's remove function erases nothing.
  int64_t next_observer = 1;
  std::map<int64_t, std::function<void()>> observers;
  std::map<int64_t, std::pair<DeviceConnectionEvent, DeviceConnectionObserver>>
      connection_observers;
};

// The static is initialised once even when threads race to it. It is never destroyed, so calls
// made while the process exits still find it.
Registry& GetRegistry() {
  static Registry* registry = new Registry();  // lives for the process
  return *registry;
}

// Makes new devices on each call, so a reset also restores default settings. Pointers from before
// the reset still work but refer to devices no longer in the registry. Only the back camera has a
// torch.
std::vector<std::shared_ptr<CameraDevice>> BuiltInDevices() {
  CameraDevice::Capabilities back;
  back.torch = true;
  CameraDevice::Capabilities front;
  return {std::make_shared<CameraDevice>("linux-camera-back", "Back Camera", CameraPosition::kBack,
                                         DefaultCameraFormats(), back),
          std::make_shared<CameraDevice>("linux-camera-front", "Front Camera",
                                         CameraPosition::kFront, DefaultCameraFormats(), front)};
}

// Under the registry lock: the registry as it stands, built-in devices on first use.
std::vector<std::shared_ptr<CameraDevice>>& DevicesLocked(Registry& registry) {
  if (!registry.initialised) {
    registry.devices = BuiltInDevices();
    registry.initialised = true;
  }
  return registry.devices;
}

}  // namespace

// Order matters: entry 0 is the format active at the start, and range 0 gives the default
// durations, so a camera begins at 1920x1080 and 30 fps although 60 is on offer.
std::vector<CameraFormat> DefaultCameraFormats() {
  const std::vector<FrameRateRange> ranges = {{1, 30}, {1, 60}};
  return {{1920, 1080, kCameraPixelFormat420f, 16.0f, ranges},
          {1280, 720, kCameraPixelFormat420f, 16.0f, ranges},
          {640, 480, kCameraPixelFormat420f, 8.0f, ranges},
          {352, 288, kCameraPixelFormat420f, 4.0f, ranges}};
}

// Returns a copy of the list made under the lock, so callers can walk it while devices come and
// go. The devices themselves are shared.
std::vector<std::shared_ptr<CameraDevice>> VideoDevices() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return DevicesLocked(registry);
}

std::shared_ptr<CameraDevice> DefaultVideoDevice() {
  auto devices = VideoDevices();
  return devices.empty() ? nullptr : devices.front();
}

std::shared_ptr<CameraDevice> VideoDeviceWithUniqueId(const std::string& id) {
  // Walks a copy of the list, with the registry lock already released.
  for (auto& device : VideoDevices()) {
    if (device->unique_id() == id) return device;
  }
  return nullptr;
}

void SetVideoDevicesForTesting(std::vector<std::shared_ptr<CameraDevice>> devices) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.devices = std::move(devices);
  // Without this the next lookup would replace the given list with the built-in cameras.
  registry.initialised = true;
}

void ResetVideoDevicesForTesting() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.devices = BuiltInDevices();
  registry.initialised = true;
}

namespace {

// The caller must not hold registry.mutex, because it is taken here and is not recursive. Matching
// observers are copied and then called without it, in order of registration, so they may use the
// registry themselves. One removed after the copy is made can still be called once.
void PostConnection(Registry& registry, DeviceConnectionEvent event,
                    const std::shared_ptr<CameraDevice>& device) {
  std::vector<DeviceConnectionObserver> observers;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (auto& entry : registry.connection_observers) {
      if (entry.second.first == event) observers.push_back(entry.second.second);
    }
  }
  for (auto& observer : observers) observer(device);
}

}  // namespace

int64_t AddDeviceConnectionObserver(DeviceConnectionEvent event,
                                    DeviceConnectionObserver observer) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const int64_t id = registry.next_observer++;
  registry.connection_observers[id] = {event, std::move(observer)};
  return id;
}

void RemoveDeviceConnectionObserver(int64_t id) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.connection_observers.erase(id);
}

bool AttachVideoDeviceForTesting(std::shared_ptr<CameraDevice> device) {
  if (!device) return false;
  Registry& registry = GetRegistry();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Going through DevicesLocked puts the built-in cameras in first, so an attach as the very
    // first call appends to them.
    auto& devices = DevicesLocked(registry);
    for (auto& d : devices) {
      if (d->unique_id() == device->unique_id()) return false;
    }
    devices.push_back(device);
  }
  PostConnection(registry, DeviceConnectionEvent::kConnected, device);
  return true;
}

bool DetachVideoDeviceForTesting(const std::string& unique_id) {
  Registry& registry = GetRegistry();
  // Holds a reference past the erase, so the device is still alive when the observers receive it.
  std::shared_ptr<CameraDevice> removed;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& devices = DevicesLocked(registry);
    for (auto it = devices.begin(); it != devices.end(); ++it) {
      if ((*it)->unique_id() == unique_id) {
        removed = *it;
        devices.erase(it);
        // erase has invalidated the iterator, so the loop must end here. Attaching refuses
        // duplicate ids.
        break;
      }
    }
  }
  if (!removed) return false;
  PostConnection(registry, DeviceConnectionEvent::kDisconnected, removed);
  return true;
}

int32_t CurrentDeviceOrientation() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.orientation;
}

int64_t AddDeviceOrientationObserver(std::function<void()> callback) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const int64_t id = registry.next_observer++;
  registry.observers[id] = std::move(callback);
  return id;
}

void RemoveDeviceOrientationObserver(int64_t id) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.observers.erase(id);
}

// The new value is stored before the callbacks run. They get no argument and can read it through
// CurrentDeviceOrientation, which takes the registry mutex; that is why they are called after it
// is released. Setting the same value again notifies too.
void SetDeviceOrientationForTesting(int32_t orientation) {
  Registry& registry = GetRegistry();
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.orientation = orientation;
    for (auto& entry : registry.observers) callbacks.push_back(entry.second);
  }
  for (auto& callback : callbacks) callback();
}

}  // namespace platform
