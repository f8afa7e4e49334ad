// Camera controls and observers of VideoCaptureObjc.
#include <algorithm>

#include "capture/video_capture.h"
#include "capture/video_capture_objc.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "core/serial_task_queue.h"
#include "platform/camera/camera_device.h"
#include "platform/camera/camera_session.h"
#include "platform/system/application_state.h"

namespace avbase {
namespace {

// Swaps camera inputs, applies focus, exposure, zoom, torch and orientation, and reacts to session
// and application events for VideoCaptureObjc. Setters for device state mostly check that the
// session runs, then hand the work to Post, whose task fetches the device again and brackets
// changes with LockForConfiguration and UnlockForConfiguration. Atomics such as use_front_,
// face_mode_ and capture_state_ carry state between callers, tasks and observers, while
// session_mutex_ and config_mutex_ guard the device, observer ids and configuration. Observers
// capture this as a raw pointer, so removeObserver has to run before the object goes away.
constexpr char kLogFile[] = "video_capture_objc";
// Mode in which UpdateOrientation listens to the device instead of mapping a fixed angle.
constexpr int32_t kFollowDevice = kCaptureRotationFollowDevice;

// Builds the text put before each CAM_LOG message; the tag "api" gives "<Video:capture>
// [video_capture_objc:] [Tag:api] ".
std::string Prefix(const char* tag) {
  return std::string("<Video:") + "capture" + "> [" + kLogFile + ":" + "] " + "[Tag:" + tag + "] ";
}

// These are macros so that __LINE__ is the line of the log call, and so that sev can be written
// without its rtc:: qualifier.
#define CAM_LOG(sev, tag) rtc::LogLine(kLogFile, __LINE__, rtc::sev).stream() << Prefix(tag)
#define CAMERA_TAG_LOG(sev) rtc::LogLine(kLogFile, __LINE__, rtc::sev, "[v][camera]").stream()

// Used for the time elapsed since last_focus_time_, so both sides of that subtraction must come
// from this clock.
int64_t NowMs() { return rtc::MonotonicMillis(); }

// Video orientation of an orientation mode; 0 when the mode has none.
int32_t OrientationOfMode(int32_t mode) {
  // The results are not in angle order: 90 gives 3 and 180 gives 2. An angle between the four,
  // such as 45, gives 0, which UpdateOrientation takes as "leave the orientation alone".
  switch (mode) {
    case 0:
      return 1;
    case 90:
      return 3;
    case 180:
      return 2;
    case 270:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

// Flips the wanted side on the calling thread and leaves the device work to SwitchBlock, so
// GetCameraSource reports the new side at once. SwitchBlock reads the flag when it runs: two calls
// made before the first task starts bring the flag back to its old value, and both tasks then find
// nothing to switch.
void VideoCaptureObjc::SwitchCamera() {
  CAM_LOG(kLogInfo, "api") << "SwitchCamera()";
  use_front_.store(!use_front_.load());
  Post("SwitchCamera", [this] { SwitchBlock(); });
}

// Replaces the session's input with a camera at the side use_front_ asks for, then reapplies what
// depends on the device: mirroring, output format, frame rate, orientation and face mode. Must run
// on the camera queue. It needs a session that already has an input; otherwise it leaves
// everything as it is.
void VideoCaptureObjc::SwitchBlock() {
  RTC_DCHECK_RUN_ON(cam_queue_.get());
  CAM_LOG(kLogInfo, "api") << "SwitchCamera begin";
  std::shared_ptr<platform::CameraSession> s = session();
  std::shared_ptr<platform::CameraDevice> old_device = s ? s->Input() : nullptr;
  if (!s || !old_device) {
    CAM_LOG(kLogInfo, "api") << "SwitchCamera: no _session or input count 0";
    return;
  }
  if (!old_device->LockForConfiguration()) {
    CAM_LOG(kLogError, "api") << "SwitchCamera lockForConfiguration failed";
    return;
  }
  const bool front = use_front_.load();
  const platform::CameraPosition wanted =
      front ? platform::CameraPosition::kFront : platform::CameraPosition::kBack;
  // Reached when the flag was flipped back before this task ran, or when the current input is
  // already on the wanted side. The lock taken above has to be released on this path too.
  if (old_device->position() == wanted) {
    CAM_LOG(kLogError, "api") << "SwitchCamera() no need switch";
    old_device->UnlockForConfiguration();
    return;
  }
  // Remembered so that a session that was stopped before the switch stays stopped after it.
  const bool was_running = s->IsRunning();
  if (was_running) s->StopRunning();
  s->RemoveInput();
  old_device->UnlockForConfiguration();
  std::shared_ptr<platform::CameraDevice> device;
  for (auto& d : platform::VideoDevices()) {
    if (d->position() == wanted) device = d;  // the last one at the position
  }
  if (!device) {
    CAM_LOG(kLogError, "api") << "SwitchCamera() no device";
    return;
  }
  CAM_LOG(kLogInfo, "api") << (front ? "switch camera to front" : "switch camera to back");
  {
    // Published before the calls below, so code that asks captureDevice() from here on works with
    // the new camera.
    std::lock_guard<std::mutex> lock(session_mutex_);
    capture_device_ = device;
  }
  // The new device stays locked through the input, format, frame rate and start steps. A failed
  // lock does not end the switch; it only means that there is nothing to unlock at the end.
  const bool locked = device->LockForConfiguration();
  if (!s->AddInput(device)) CAM_LOG(kLogError, "api") << "SwitchCamera() can't add input!!";
  bool mirror;
  {
    // The flag is copied out so that config_mutex_ is not held during the session calls.
    std::lock_guard<std::mutex> lock(config_mutex_);
    mirror = capture_config_.mirror;
  }
  // With mirroring configured, the front camera is mirrored and the back camera is not, so the
  // setting has to be written again after each change of side.
  if (mirror && s->MirroringSupported()) s->SetMirrored(front);
  disposeCaptureOutputFormat();
  SetCameraFPS(cap_framerate_.load());
  UpdateOrientation();
  if (was_running) startCapture();
  if (locked) device->UnlockForConfiguration();
  // Face metadata has to be enabled again for the new input. The flag is cleared first, so face
  // mode ends up off when the new camera or session does not support it, and the enabling call
  // does not take it for already running.
  if (face_mode_.load()) {
    const bool supported = isCameraAutoFocusFaceModeSupported();
    face_mode_.store(false);
    if (supported) setCameraAutoFocusFaceModeEnabled(true);
  }
  CAM_LOG(kLogInfo, "api") << "SwitchCamera end " << front;
}

// Makes device the session's input and records it with its name. Without a session there is
// nothing to exchange, so the choice is only recorded and 0 is returned. With one, the old input
// is removed before the new one is added, and the recorded device and name change only if AddInput
// succeeds; otherwise the result is -1.
int32_t VideoCaptureObjc::ExchangeInput(const std::shared_ptr<platform::CameraDevice>& device,
                                        const std::string& name, const char* failure_text) {
  std::shared_ptr<platform::CameraSession> s = session();
  if (!s) {
    std::lock_guard<std::mutex> lock(session_mutex_);
    capture_device_ = device;
    // Both branches take session_mutex_ first and config_mutex_ second. Code that needs both must
    // keep this order, or two threads could each hold one and wait for the other.
    std::lock_guard<std::mutex> config_lock(config_mutex_);
    device_name_ = name;
    return 0;
  }
  if (std::shared_ptr<platform::CameraDevice> current = s->Input()) {
    // The old device is locked only around its removal; the unlock is skipped when this lock
    // attempt failed, as there is then no lock of ours to give back.
    const bool locked = current->LockForConfiguration();
    s->RemoveInput();
    if (locked) current->UnlockForConfiguration();
  }
  const bool locked = device->LockForConfiguration();
  int32_t result = -1;
  if (s->AddInput(device)) {
    std::lock_guard<std::mutex> lock(session_mutex_);
    capture_input_ = device;
    capture_device_ = device;
    std::lock_guard<std::mutex> config_lock(config_mutex_);
    device_name_ = name;
    result = 0;
  } else {
    CAM_LOG(kLogError, "api") << failure_text;
  }
  if (locked) device->UnlockForConfiguration();
  return result;
}

int32_t VideoCaptureObjc::SetDeviceByName(const std::string& name) {
  // Running it on the camera queue from that queue would wait for itself.
  if (cam_queue_->IsCurrent()) return -1;
  // The lambda captures by reference, which holds only because this call waits for the task;
  // turning it into a plain post would leave name dangling.
  cam_queue_->InvokeInternal(RTC_FROM_HERE, [&] {
    int32_t result = -1;
    std::shared_ptr<platform::CameraDevice> device;
    for (auto& entry : deviceNameArray()) {
      auto it = entry.find(name);
      if (it != entry.end()) {
        device = platform::VideoDeviceWithUniqueId(it->second);
        // A name whose id no longer gives a device does not end the search: a later entry with the
        // same name may still match.
        if (device) break;
      }
    }
    if (device) result = ExchangeInput(device, name, "SetDeviceByName add input failed");
    CAM_LOG(kLogInfo, "api") << "SetDeviceByName deviceName " << name << ", result " << result;
  });
  CAM_LOG(kLogInfo, "api") << "SetDeviceByName deviceName " << name;
  return 0;
}

// Works like SetDeviceByName, but goes straight from the id to the device and records the device's
// localized name, which GetSupportedResolution() later compares against. Called on the camera
// queue it returns -1, since it would wait for itself.
int32_t VideoCaptureObjc::SetDeviceById(const std::string& id) {
  if (cam_queue_->IsCurrent()) return -1;
  cam_queue_->InvokeInternal(RTC_FROM_HERE, [&] {
    int32_t result = -1;
    if (std::shared_ptr<platform::CameraDevice> device = platform::VideoDeviceWithUniqueId(id)) {
      result = ExchangeInput(device, device->localized_name(), "SetDeviceById add input failed");
    }
    CAM_LOG(kLogInfo, "api") << "SetDeviceById deviceId " << id << ", result " << result;
  });
  CAM_LOG(kLogInfo, "api") << "SetDeviceById deviceId " << id;
  return 0;
}

// Each map holds a single pair from localized name to unique id. Two cameras with the same name
// therefore both stay in the list, where one shared map would keep just one of them.
std::vector<std::map<std::string, std::string>> VideoCaptureObjc::deviceNameArray() {
  std::vector<std::map<std::string, std::string>> names;
  for (auto& device : platform::VideoDevices()) {
    names.push_back({{device->localized_name(), device->unique_id()}});
  }
  return names;
}

std::vector<std::string> VideoCaptureObjc::EnumerateAllCaptureDevices() {
  std::vector<std::string> names;
  for (auto& device : platform::VideoDevices()) {
    CAM_LOG(kLogInfo, "api") << "EnumerateAllCaptureDevices name=" << device->localized_name();
    names.push_back(device->localized_name());
  }
  return names;
}

// Lists the formats of the device chosen by name, or of the first device when no name has been
// recorded. Sizes are neither filtered by pixel format nor made unique, so one size can appear
// several times. A recorded name that matches no present device gives an empty list.
std::vector<VideoSize> VideoCaptureObjc::GetSupportedResolution() {
  std::vector<VideoSize> sizes;
  auto devices = platform::VideoDevices();
  if (devices.empty()) {
    CAM_LOG(kLogError, "api") << "no valid device";
    return sizes;
  }
  std::string name;
  {
    // Copies the name so that the lock is not held while devices are queried.
    std::lock_guard<std::mutex> lock(config_mutex_);
    name = device_name_;
  }
  if (name.empty()) {
    for (auto& f : devices[0]->formats()) sizes.push_back({f.width, f.height});
  }
  for (auto& device : devices) {
    if (device->localized_name() != name) continue;
    for (auto& f : device->formats()) sizes.push_back({f.width, f.height});
  }
  CAM_LOG(kLogInfo, "api") << "GetSupportedResolution() count=" << sizes.size();
  return sizes;
}

// Position 0 means back and any other value means front. Formats of all devices on that side are
// merged, keeping only kCameraPixelFormat420f and each size once: two 1280x720 formats give one
// entry, in the place where the size was first met.
std::vector<VideoSize> VideoCaptureObjc::GetSupportedResolution(int32_t position) {
  const platform::CameraPosition wanted =
      position == 0 ? platform::CameraPosition::kBack : platform::CameraPosition::kFront;
  std::vector<VideoSize> sizes;
  for (auto& device : platform::VideoDevices()) {
    if (device->position() != wanted) continue;
    for (auto& f : device->formats()) {
      if (f.pixel_format != platform::kCameraPixelFormat420f) continue;
      const bool listed = std::any_of(sizes.begin(), sizes.end(), [&](const VideoSize& s) {
        return s.width == f.width && s.height == f.height;
      });
      if (!listed) sizes.push_back({f.width, f.height});
    }
  }
  return sizes;
}

// Returns 1 for front and 0 for back, taken from the requested side rather than from the device in
// use; the two can differ until SwitchBlock has run.
int32_t VideoCaptureObjc::GetCameraSource() {
  CAM_LOG(kLogInfo, "api") << "GetCameraSource";
  return use_front_.load() ? 1 : 0;
}

// The mode is stored before the task is posted, so the task sees this value or a newer one. An
// unchanged mode returns early and causes no focus or exposure reset.
int32_t VideoCaptureObjc::SetDeviceOrientationMode(int32_t mode) {
  CAM_LOG(kLogInfo, "api") << "SetDeviceOrientationMode=" << mode;
  if (mode == orientation_mode_.load()) return 0;
  orientation_mode_.store(mode);
  Post("UpdateOrientation", [this] { UpdateOrientation(); });
  return 0;
}

// Turns the orientation mode into a capture orientation and gives it to the session. In follow
// mode it registers itself as the device orientation observer, so it runs again at each
// notification; in a fixed mode it drops that observer. Without a session it changes nothing.
int32_t VideoCaptureObjc::UpdateOrientation() {
  std::shared_ptr<platform::CameraSession> s = session();
  if (!s) return 0;
  const int32_t mode = orientation_mode_.load();
  if (mode == kFollowDevice) {
    // The exchange lets just one caller register, although this method is entered from tasks and
    // from the observer itself. A separate load and store could let two callers add an observer
    // each, with only one id kept for removal.
    if (!orientation_observer_set_.exchange(true)) {
      const int64_t id = platform::AddDeviceOrientationObserver([this] { UpdateOrientation(); });
      std::lock_guard<std::mutex> lock(session_mutex_);
      orientation_observer_ = id;
    }
    const int32_t device_orientation = platform::CurrentDeviceOrientation();
    // Readings outside 1 to 4 have no matching video orientation, so the last usable one stays:
    // after 3, a reading of 5 still leaves 3.
    if (device_orientation >= 1 && device_orientation <= 4) {
      capture_orientation_.store(device_orientation);
    }
  } else {
    if (orientation_observer_set_.exchange(false)) {
      int64_t id;
      {
        // The id is taken and cleared under the lock, but the removal happens after it, because
        // the removal may wait for a running UpdateOrientation, which can need the same mutex.
        std::lock_guard<std::mutex> lock(session_mutex_);
        id = orientation_observer_;
        orientation_observer_ = 0;
      }
      platform::RemoveDeviceOrientationObserver(id);
    }
    const int32_t orientation = OrientationOfMode(mode);
    // A mode without an orientation keeps the earlier one and skips the resets below, though an
    // observer left from follow mode has been removed by now.
    if (orientation == 0) return 0;
    capture_orientation_.store(orientation);
  }
  const int32_t orientation = static_cast<int32_t>(capture_orientation_.load());
  CAM_LOG(kLogInfo, "api") << "UpdateOrientation=" << orientation;
  // The session is written only when its value differs, so repeated notifications for the same
  // orientation do not touch it.
  if (s->VideoOrientationSupported() && s->VideoOrientation() != orientation) {
    CAM_LOG(kLogInfo, "api") << "av.videoOrientation=" << orientation;
    s->SetVideoOrientation(orientation);
  }
  // Both resets are requested even if the orientation did not change; their tasks leave a device
  // alone that is already in continuous mode.
  ResetCameraExposureConfiguration();
  ResetCameraFocusConfiguration();
  return 0;
}

bool VideoCaptureObjc::IsCameraFocusPointSupported() {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  return device && device->capabilities().focus_point;
}

bool VideoCaptureObjc::IsCameraExposurePointSupported() {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  return device && device->capabilities().exposure_point;
}

// Turns a point of the upright picture into the device's coordinates, both running from 0 to 1.
// For (0.2, 0.3), orientation 2 gives (0.7, 0.2) and the default gives (0.3, 0.8). Orientations 3
// and 4 keep the axes and differ by a half turn, with front and back swapped: in 3 the back camera
// gets (0.2, 0.3) and the front one (0.8, 0.7). Nothing is clamped, so input outside 0 to 1 stays
// outside.
CameraFocusPoint VideoCaptureObjc::AdjustPoint(float x, float y) {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  const bool front = device && device->position() == platform::CameraPosition::kFront;
  const double px = x;
  const double py = y;
  switch (capture_orientation_.load()) {
    case 2:
      return {1 - py, px};
    case 3:
      return front ? CameraFocusPoint{1 - px, 1 - py} : CameraFocusPoint{px, py};
    case 4:
      return front ? CameraFocusPoint{px, py} : CameraFocusPoint{1 - px, 1 - py};
    default:
      return {py, 1 - px};
  }
}

// Takes picture coordinates and converts them; callers that already have device coordinates, as
// OnFaces does, use SetCameraFocusPointInternal so that the point is not turned twice.
int32_t VideoCaptureObjc::SetCameraFocusPoint(float x, float y) {
  CAM_LOG(kLogInfo, "api") << "SetCameraFocusPoint [" << x << " " << y << "]";
  const CameraFocusPoint p = AdjustPoint(x, y);
  return SetCameraFocusPointInternal(static_cast<float>(p.x), static_cast<float>(p.y));
}

// Focuses once at a point in device coordinates. Success also starts the pause during which
// OnFaces does not move the focus; each -1 path leaves that pause untouched.
int32_t VideoCaptureObjc::SetCameraFocusPointInternal(float x, float y) {
  CAM_LOG(kLogInfo, "api") << "SetCameraFocusPointInternal [" << x << " " << y << "]";
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (!SessionRuns() || !device || !device->capabilities().focus_point ||
      !device->IsFocusModeSupported(platform::kFocusAuto)) {
    return -1;
  }
  if (!device->LockForConfiguration()) {
    CAM_LOG(kLogError, "api") << "SetCameraFocusPointInternal Can't lockForConfiguration !";
    return -1;
  }
  device->SetFocus({x, y}, platform::kFocusAuto);
  device->UnlockForConfiguration();
  // Time before flag: OnFaces reads the flag first and the time second, so in the other order it
  // could see the flag with an old time and refocus too early.
  last_focus_time_.store(NowMs());
  focus_point_set_.store(true);
  return 0;
}

// Converts the point as SetCameraFocusPoint does, but leaves the focus time and flag alone, so
// setting exposure does not hold back face focus.
int32_t VideoCaptureObjc::SetCameraExposurePoint(float x, float y) {
  const CameraFocusPoint p = AdjustPoint(x, y);
  CAM_LOG(kLogInfo, "api") << "SetCameraExposurePoint [" << x << " " << y << "] [" << p.x << " "
                           << p.y << "]";
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (!SessionRuns() || !device || !device->capabilities().exposure_point ||
      !device->IsExposureModeSupported(platform::kExposureAuto)) {
    return -1;
  }
  if (!device->LockForConfiguration()) {
    CAM_LOG(kLogError, "api") << "SetCameraExposurePoint Can't lockForConfiguration !";
    return -1;
  }
  device->SetExposure({p.x, p.y}, platform::kExposureAuto);
  device->UnlockForConfiguration();
  return 0;
}

// Returns 0 as soon as the task is handed over, so the result says nothing about the device. The
// task acts only on a device that supports continuous focus and is not in it yet, which makes
// repeated calls harmless.
int32_t VideoCaptureObjc::ResetCameraFocusConfiguration() {
  Post("ResetCameraFocusConfiguration", [this] {
    CAM_LOG(kLogInfo, "api") << "ResetCameraFocusConfiguration";
    std::shared_ptr<platform::CameraDevice> device = captureDevice();
    if (SessionRuns() && device && device->capabilities().focus_point &&
        device->IsFocusModeSupported(platform::kFocusContinuous) &&
        device->FocusMode() != platform::kFocusContinuous) {
      if (device->LockForConfiguration()) {
        CAM_LOG(kLogInfo, "api") << "ResetCameraFocusConfiguration real";
        device->SetFocus({0.5, 0.5}, platform::kFocusContinuous);
        device->UnlockForConfiguration();
      } else {
        CAM_LOG(kLogError, "api") << "ResetCameraFocusConfiguration Can't lockForConfiguration !";
      }
      // Ends the pause that a focus point started, so the next detected face can be focused
      // without waiting for kFaceRefocusMs.
      focus_point_set_.store(false);
    }
  });
  return 0;
}

// Exposure counterpart of ResetCameraFocusConfiguration: returns to continuous exposure at the
// centre, and skips a device that is already there.
int32_t VideoCaptureObjc::ResetCameraExposureConfiguration() {
  Post("ResetCameraExposureConfiguration",
       [this] {
         CAM_LOG(kLogInfo, "api") << "ResetCameraExposureConfiguration";
         std::shared_ptr<platform::CameraDevice> device = captureDevice();
         if (SessionRuns() && device && device->capabilities().exposure_point &&
             device->IsExposureModeSupported(platform::kExposureContinuous) &&
             device->ExposureMode() != platform::kExposureContinuous) {
           if (!device->LockForConfiguration()) {
             CAM_LOG(kLogError, "api")
                 << "ResetCameraExposureConfiguration Can't lockForConfiguration !";
             return;
           }
           CAM_LOG(kLogInfo, "api") << "ResetCameraExposureConfiguration real";
           device->SetExposure({0.5, 0.5}, platform::kExposureContinuous);
           device->UnlockForConfiguration();
         }
       });
  return 0;
}

// True only in continuous mode. After SetCameraFocusPoint the device is asked for kFocusAuto, so
// this can turn false until ResetCameraFocusConfiguration has run.
bool VideoCaptureObjc::IsCameraAutoFocus() {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (!SessionRuns() || !device || !IsCameraFocusPointSupported()) return false;
  CAM_LOG(kLogInfo, "api") << "IsCameraAutoFocus " << device->FocusMode();
  return device->FocusMode() == platform::kFocusContinuous;
}

bool VideoCaptureObjc::isCameraAutoFocusFaceModeSupported() {
  std::shared_ptr<platform::CameraSession> s = session();
  return SessionRuns() && IsCameraFocusPointSupported() && s->OffersFaceMetadata();
}

// Turns face metadata on or off in the session and keeps face_mode_ in step with it. Support is
// checked first for both directions, so a call while the session does not run returns false and
// changes nothing, even when switching off.
bool VideoCaptureObjc::setCameraAutoFocusFaceModeEnabled(bool on) {
  if (!isCameraAutoFocusFaceModeSupported()) return false;
  std::shared_ptr<platform::CameraSession> s = session();
  if (!on) {
    CAM_LOG(kLogInfo, "api") << "setCameraAutoFocusFaceModeEnabled: false";
    s->SetFaceMetadataEnabled(false);
    face_mode_.store(false);
    return true;
  }
  if (face_mode_.load()) {
    CAM_LOG(kLogInfo, "api") << "setCameraAutoFocusFaceModeEnabled face detect already running";
  }
  CAM_LOG(kLogInfo, "api") << "setCameraAutoFocusFaceModeEnabled: true";
  s->SetFaceMetadataEnabled(true);
  face_mode_.store(true);
  return true;
}

// Focuses on the first reported face, at most once per kFaceRefocusMs after a successful focus.
// The faces are copied into the task because the caller's vector need not outlive this call.
void VideoCaptureObjc::OnFaces(const std::vector<platform::CameraFace>& faces) {
  // Delivered on the producer side; the device work belongs to the camera queue.
  Post("captureOutput:didOutputMetadataObjects:fromConnection:", [this, faces] {
    std::shared_ptr<platform::CameraSession> s = session();
    // The mode may have been switched off, or the camera changed, since the faces were delivered.
    // The task then stops the metadata at its source instead of dropping each later delivery.
    if (!face_mode_.load() || !IsCameraFocusPointSupported()) {
      if (s) s->SetFaceMetadataEnabled(false);
      focus_point_set_.store(false);
      face_mode_.store(false);
      return;
    }
    // A point set by the user starts the same pause as a face does, so a detected face does not
    // take the focus away at once.
    if (focus_point_set_.load() && NowMs() - last_focus_time_.load() < kFaceRefocusMs) return;
    if (faces.empty()) return;
    const platform::CameraFace& face = faces.front();
    CAM_LOG(kLogInfo, "api") << "Focus to point [" << face.mid_x << " " << face.mid_y
                             << "], faceID " << face.face_id;
    // The face centre is passed on without AdjustPoint. A successful call renews the focus time,
    // which begins the next pause.
    SetCameraFocusPointInternal(static_cast<float>(face.mid_x), static_cast<float>(face.mid_y));
  });
}

bool VideoCaptureObjc::IsCameraTorchSupported() {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (!SessionRuns() || !device) return false;
  const bool supported = device->IsTorchModeSupported(platform::kTorchOn);
  CAM_LOG(kLogInfo, "api") << "isCameraTorchSupported " << supported;
  return supported;
}

bool VideoCaptureObjc::IsCameraFlash() {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (!SessionRuns() || !device) return false;
  CAM_LOG(kLogInfo, "api") << " current torch mode=" << device->TorchMode();
  return device->TorchMode() == platform::kTorchOn;
}

// Answers -1 right away when no session runs or no device is set; otherwise 0 means that the task
// was handed over. The task asks for the device again, because a camera switch may come in
// between.
int32_t VideoCaptureObjc::SetTorch(bool on) {
  CAM_LOG(kLogInfo, "api") << "SetTorch torchOn =" << on;
  if (!SessionRuns() || !captureDevice()) return -1;
  Post("SetTorch", [this, on] {
    std::shared_ptr<platform::CameraDevice> device = captureDevice();
    if (device && device->capabilities().torch) {
      const bool locked = device->LockForConfiguration();
      // A failed lock is accepted if the device reports that it is already locked. The unlock
      // below then has to be skipped, or it would release a lock that this task did not take.
      if (!locked && !device->IsLockedForConfiguration()) {
        CAM_LOG(kLogError, "api") << "Error while locking device for torch: " << 1;
      } else {
        if (on && device->IsTorchModeSupported(platform::kTorchOn)) {
          device->SetTorchMode(platform::kTorchOn);
        } else if (device->IsTorchModeSupported(platform::kTorchOff)) {
          device->SetTorchMode(platform::kTorchOff);
        }
        if (locked) device->UnlockForConfiguration();
      }
    }
    // Records what was asked for, whether or not the device has a torch.
    torch_on_.store(on);
  });
  return 0;
}

// Gives -1 when no session runs, no device is set or the device has no zoom. The limit belongs to
// the active format, so it has to be read again after a format or camera change.
float VideoCaptureObjc::GetCameraMaxZoomFactor() {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (!SessionRuns() || !device || !device->capabilities().has_zoom) return -1.0f;
  const float max_zoom = device->ActiveFormat().max_zoom;
  CAM_LOG(kLogInfo, "api") << "GetCameraMaxZoomFactor=" << max_zoom;
  return max_zoom;
}

float VideoCaptureObjc::GetCurrentZoom() {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (!SessionRuns() || !device || !device->capabilities().has_zoom) return -1.0f;
  const float zoom = device->ZoomFactor();
  CAM_LOG(kLogInfo, "api") << "GetCurrrentZoom zoom=" << zoom;
  return zoom;
}

int32_t VideoCaptureObjc::SetCameraZoom(float zoom) {
  CAM_LOG(kLogInfo, "api") << "SetCameraZoom zoom=" << zoom;
  if (!SessionRuns() || !captureDevice()) return -1;
  Post("SetCameraZoom", [this, zoom] {
    std::shared_ptr<platform::CameraDevice> device = captureDevice();
    if (!device || !device->capabilities().has_zoom) {
      CAM_LOG(kLogInfo, "api") << "SetCameraZoom no support zoom";
    } else if (!device->LockForConfiguration()) {
      CAM_LOG(kLogError, "api") << "Error while locking device for SetCameraZoom: " << 1;
    } else {
      // The lower bound is applied first and the format's limit second. With a limit of 16, a
      // request of 0.5 becomes 1 and a request of 20 becomes 16.
      const float clamped = std::min(std::max(zoom, 1.0f), device->ActiveFormat().max_zoom);
      CAM_LOG(kLogInfo, "api") << "SetCameraZoom set zoom=" << clamped;
      device->SetZoomFactor(clamped);
      device->UnlockForConfiguration();
    }
    // Stores the request and not the clamped value: 20 with a limit of 16 leaves 20 here while the
    // device is set to 16. GetCurrentZoom asks the device instead.
    zoom_.store(zoom);
  });
  return 0;
}

float VideoCaptureObjc::GetCurrentExposure() {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (!SessionRuns() || !device) return -1.0f;
  const float value = device->ExposureTargetBias();
  CAM_LOG(kLogInfo, "api") << "GetCurrentExposure exposure=" << value;
  return value;
}

float VideoCaptureObjc::GetMinExposure() {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (!SessionRuns() || !device) return -1.0f;
  CAM_LOG(kLogInfo, "api") << "GetMinExposure exposure=" << device->capabilities().min_bias;
  return device->capabilities().min_bias;
}

float VideoCaptureObjc::GetMaxExposure() {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (!SessionRuns() || !device) return -1.0f;
  CAM_LOG(kLogInfo, "api") << "GetMaxExposure exposure=" << device->capabilities().max_bias;
  return device->capabilities().max_bias;
}

// Sets the exposure bias on devices that support custom exposure. A 0 result means only that the
// task was handed over; an unsupported mode, a failed lock or a value out of range leaves the bias
// as it was.
int32_t VideoCaptureObjc::SetExposure(float value) {
  if (!SessionRuns() || !captureDevice()) return -1;
  Post("SetExposure", [this, value] {
    std::shared_ptr<platform::CameraDevice> device = captureDevice();
    if (!device || !device->IsExposureModeSupported(platform::kExposureCustom)) return;
    if (!device->LockForConfiguration()) return;
    const auto& caps = device->capabilities();
    // Both ends are allowed, and a value outside is refused rather than clamped, unlike zoom: with
    // a range of -8 to 8, a value of 9 is logged and dropped.
    if (caps.min_bias <= value && value <= caps.max_bias) {
      device->SetExposureTargetBias(value);
    } else {
      CAM_LOG(kLogError, "api") << "SetExposure exposure wrong! exposure=" << value;
    }
    device->UnlockForConfiguration();
  });
  return 0;
}

// Registers the session, application and hot-plug observers. It may be called again for a new
// session: session ids are added to observers_, while application and hot-plug observers exist
// once per object, so the new ones replace those of the earlier call.
void VideoCaptureObjc::addObserver(const std::shared_ptr<platform::CameraSession>& session) {
  const int64_t id = session->AddObserver(
      [this](const platform::CameraSessionNotification& n) { OnSessionNotification(n); });
  const int64_t active = platform::AddApplicationObserver(
      platform::ApplicationEvent::kDidBecomeActive, [this] { applicationWillBecomeActive(); });
  const int64_t background = platform::AddApplicationObserver(
      platform::ApplicationEvent::kWillResignActive, [this] { applicationWillBecomeBackground(); });
  // Hot-plug handlers only log, so they hold no reference to this object.
  const int64_t connected = platform::AddDeviceConnectionObserver(
      platform::DeviceConnectionEvent::kConnected,
      [](const std::shared_ptr<platform::CameraDevice>&) {
        CAM_LOG(kLogInfo, "event") << "AVCaptureDeviceWasConnectedNotification";
        CAMERA_TAG_LOG(kLogInfo) << "device connected";
      });
  const int64_t disconnected = platform::AddDeviceConnectionObserver(
      platform::DeviceConnectionEvent::kDisconnected,
      [](const std::shared_ptr<platform::CameraDevice>&) {
        CAM_LOG(kLogInfo, "event") << "AVCaptureDeviceWasDisconnectedNotification";
        CAMERA_TAG_LOG(kLogInfo) << "device disconnected";
      });
  int64_t old_active;
  int64_t old_background;
  int64_t old_connected;
  int64_t old_disconnected;
  {
    // Old ids are read and new ones stored under a single lock, so two overlapping calls cannot
    // pick up the same old id or lose a new one. An id of 0 stands for no observer.
    std::lock_guard<std::mutex> lock(session_mutex_);
    observers_.push_back(id);
    old_active = app_active_observer_;
    old_background = app_background_observer_;
    old_connected = connected_observer_;
    old_disconnected = disconnected_observer_;
    app_active_observer_ = active;
    app_background_observer_ = background;
    connected_observer_ = connected;
    disconnected_observer_ = disconnected;
  }
  // Outside the lock: removal waits for a running observer, which may take it.
  if (old_active) platform::RemoveApplicationObserver(old_active);
  if (old_background) platform::RemoveApplicationObserver(old_background);
  if (old_connected) platform::RemoveDeviceConnectionObserver(old_connected);
  if (old_disconnected) platform::RemoveDeviceConnectionObserver(old_disconnected);
}

// Undoes addObserver and the registration made by UpdateOrientation. The ids are copied and zeroed
// under the lock and removed outside it, since removal can wait for a callback that needs
// session_mutex_. A second call finds zeros and skips those removals.
void VideoCaptureObjc::removeObserver() {
  std::shared_ptr<platform::CameraSession> s;
  int64_t active;
  int64_t background;
  int64_t orientation;
  int64_t connected;
  int64_t disconnected;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    s = session_;
    active = app_active_observer_;
    background = app_background_observer_;
    orientation = orientation_observer_;
    connected = connected_observer_;
    disconnected = disconnected_observer_;
    app_active_observer_ = app_background_observer_ = orientation_observer_ = 0;
    connected_observer_ = disconnected_observer_ = 0;
    observers_.clear();
  }
  if (connected) platform::RemoveDeviceConnectionObserver(connected);
  if (disconnected) platform::RemoveDeviceConnectionObserver(disconnected);
  // Clears the session's observers as a whole, which is why the ids in observers_ can simply be
  // dropped above.
  if (s) s->RemoveAllObservers();
  if (active) platform::RemoveApplicationObserver(active);
  if (background) platform::RemoveApplicationObserver(background);
  if (orientation) platform::RemoveDeviceOrientationObserver(orientation);
  // Without this, a later UpdateOrientation in follow mode would believe its observer is still
  // registered and add none.
  orientation_observer_set_.store(false);
}

// Follows the session's own events to keep capture_state_ and capture_interrupt_ current; errors
// and interruptions go to their own handlers.
void VideoCaptureObjc::OnSessionNotification(const platform::CameraSessionNotification& n) {
  switch (n.event) {
    case platform::CameraSessionEvent::kDidStartRunning:
      CAM_LOG(kLogInfo, "event") << "did start running";
      capture_state_.store(2);
      // The session runs again, so the next activation of the application has no interruption left
      // to repair.
      capture_interrupt_.store(false);
      ResetCameraExposureConfiguration();
      ResetCameraFocusConfiguration();
      break;
    case platform::CameraSessionEvent::kDidStopRunning: {
      CAM_LOG(kLogInfo, "event") << "did stop running";
      int32_t stopping = 3;
      // Only state 3 turns into 0. A stop that arrives in state 1 or 2, as can happen while
      // SwitchBlock exchanges the input, leaves the state, so capture still counts as wanted.
      capture_state_.compare_exchange_strong(stopping, 0);
      break;
    }
    case platform::CameraSessionEvent::kRuntimeError:
      OnRuntimeError(n);
      break;
    case platform::CameraSessionEvent::kInterrupted:
      OnInterruption(n.reason);
      break;
    case platform::CameraSessionEvent::kInterruptionEnded:
      // Nothing is restarted here. capture_interrupt_ stays set until the session reports that it
      // runs, and applicationWillBecomeActive acts on it.
      CAM_LOG(kLogInfo, "event") << "Capture session interruption ended.";
      break;
  }
}

// Picks one of three outcomes. A media services reset in state 1 or 2 restarts capture. Any other
// error while the application is not active is remembered in background_error_ for
// applicationWillBecomeActive. The rest is reported through the callback, and the state goes to 0.
void VideoCaptureObjc::OnRuntimeError(const platform::CameraSessionNotification& n) {
  if (n.has_error) {
    CAM_LOG(kLogError, "event") << "AVCaptureSessionRuntimeErrorNotification " << n.error_code
                                << " " << n.error_description;
    const int32_t state = capture_state_.load();
    if (n.error_code == platform::kCameraErrorMediaServicesReset && (state == 1 || state == 2)) {
      restartCapture();
      return;
    }
  } else {
    CAM_LOG(kLogError, "event") << "AVCaptureSessionRuntimeErrorNotification";
  }
  if (platform::CurrentApplicationState() != platform::ApplicationState::kActive) {
    CAM_LOG(kLogInfo, "event") << "app in background";
    background_error_.store(true);
    return;
  }
  // The pointer is loaded once, so the null check and the use see the same value even if the
  // callback is changed meanwhile.
  if (CaptureCallback* cb = capture_cb_.load()) {
    if (cb->capture) cb->capture->DeliverEvent(1);
  }
  capture_state_.store(0);
  CAM_LOG(kLogError, "event") << "error happened";
}

// Notes interruptions that applicationWillBecomeActive should recover from. That covers reasons 1,
// 3 and 4 in state 1 or 2; another reason, such as 2, is only logged. In other states the flag is
// untouched and the logged text is empty.
void VideoCaptureObjc::OnInterruption(int32_t reason) {
  std::string text;
  const int32_t state = capture_state_.load();
  if (state == 1 || state == 2) {
    switch (reason) {
      case 1:
        text = "VideoDeviceNotAvailableInBackground";
        capture_interrupt_.store(true);
        break;
      case 3:
        text = "VideoDeviceInUseByAnotherClient";
        capture_interrupt_.store(true);
        break;
      case 4:
        text = "VideoDeviceNotAvailableWithMultipleForegroundApps";
        capture_interrupt_.store(true);
        break;
      default: {
        // The text needs at most 31 bytes: 19 characters, up to 11 for the number and the
        // terminator.
        char buffer[64];
        rtc::FormatInto(buffer, sizeof(buffer), " Interrupt reason: %d", reason);
        text = buffer;
      }
    }
  }
  CAM_LOG(kLogInfo, "event") << text;
}

// Resumes capture after a stay in the background. A remembered background error comes first and
// uses startCapture whatever the state; an interruption leads to restartCapture only in state 1 or
// 2. A session that already runs is left alone in both cases.
void VideoCaptureObjc::applicationWillBecomeActive() {
  CAM_LOG(kLogInfo, "event") << "app become active";
  const int32_t state = capture_state_.load();
  if (background_error_.load() && !SessionRuns()) {
    CAM_LOG(kLogInfo, "event") << "startCapture because background open";
    startCapture();
  } else if (capture_interrupt_.load() && (state == 1 || state == 2) && !SessionRuns()) {
    CAM_LOG(kLogInfo, "event") << "restartCapture because interrupt";
    restartCapture();
  }
}

// Only logs. Capture is not stopped here; trouble in the background arrives as a session error or
// interruption.
void VideoCaptureObjc::applicationWillBecomeBackground() {
  CAM_LOG(kLogInfo, "event") << "app become background";
}

}  // namespace avbase
