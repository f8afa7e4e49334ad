/*
 * Runs a camera session and turns its pixel buffers into frames for a callback. Public calls store
 * settings and post tasks to a serial camera queue, which builds, starts and stops the session in
 * posting order; initCapture has to come before startCapture. The session's producer thread hands
 * buffers to OnSample, which retains them in a short list, and the output thread takes them from
 * there, converts them and delivers them. mutex_ guards that list and the leave_thread_ gate that
 * turns frames away, session_mutex_ the session and device pointers, config_mutex_ the stored
 * parameters. Free functions choose the format, preset and frame rate nearest to the request.
 */
#include "capture/video_capture_objc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "capture/video_capture.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "common/video/frame_buffer/nv12_scale.h"
#include "core/core_task.h"
#include "core/serial_task_queue.h"
#include "platform/camera/camera_device.h"
#include "platform/camera/camera_session.h"
#include "platform/system/application_state.h"
#include "platform/video/pixel_buffer.h"

namespace avbase {
namespace {

constexpr char kLogFile[] = "video_capture_objc";

// Prefix("api") gives "<Video:capture> [video_capture_objc:] [Tag:api] ".
std::string Prefix(const char* tag) {
  return std::string("<Video:") + "capture" + "> [" + kLogFile + ":" + "] " + "[Tag:" + tag + "] ";
}

// These have to be macros: __LINE__ must expand where the message is written, which a function
// would not do.
#define CAM_LOG(sev, tag) rtc::LogLine(kLogFile, __LINE__, rtc::sev).stream() << Prefix(tag)
#define CAMERA_TAG_LOG(sev) rtc::LogLine(kLogFile, __LINE__, rtc::sev, "[v][camera]").stream()

// Monotonic, so the intervals computed from it do not jump when the wall clock is set.
int64_t NowMs() { return rtc::MonotonicMillis(); }

}  // namespace

// Distance is the sum of the width and height differences. Sides are compared directly only when
// format and request are both landscape, otherwise crosswise, so a request for 720x1280 matches a
// 1280x720 format with distance 0. For 640x480, a 1280x720 format scores 640 + 240 = 880 and loses
// to 640x480 with 0.
int SelectCaptureFormat(const std::vector<platform::CameraFormat>& formats, int32_t width,
                        int32_t height) {
  int best = -1;
  int64_t best_distance = 0;
  for (size_t i = 0; i < formats.size(); ++i) {
    const int64_t w = formats[i].width;
    const int64_t h = formats[i].height;
    int64_t d;
    if (w > h && width > height) {
      d = std::llabs(width - w) + std::llabs(height - h);
    } else {
      d = std::llabs(width - h) + std::llabs(height - w);
    }
    // Strictly less, so the earlier format wins a tie; best < 0 lets the first format in whatever
    // its distance.
    if (best < 0 || d < best_distance) {
      best = static_cast<int>(i);
      best_distance = d;
    }
  }
  return best;
}

// One pass looks for a range fixed at the wanted rate and returns at once if it finds one.
// Meanwhile it tracks the range with the highest maximum and, among the ranges containing the
// rate, the one whose midpoint is nearest. With ranges 2-30 and 30-60, a request for 25 gives
// index 0 at rate 25.
FrameRateChoice SelectFrameRate(const std::vector<platform::FrameRateRange>& ranges, int32_t want) {
  FrameRateChoice choice;
  if (ranges.empty()) return choice;
  // Limits are cut to whole numbers before comparing: a maximum of 29.97 counts as 29, so if that
  // is the top range, a request for 30 ends as "too high" with rate 29.
  auto max_of = [&](int i) { return static_cast<int32_t>(ranges[i].max_fps); };
  auto min_of = [&](int i) { return static_cast<int32_t>(ranges[i].min_fps); };
  int top = 0;
  int bottom = 0;
  int best = -1;
  for (int i = 0; i < static_cast<int>(ranges.size()); ++i) {
    if (max_of(i) == want && min_of(i) == want) {
      choice.index = i;
      choice.rate = want;
      choice.exact = true;
      return choice;
    }
    if (max_of(i) > max_of(top)) {
      top = i;
    } else if (min_of(i) < min_of(bottom)) {
      bottom = i;
    }
    if (min_of(i) <= want && want <= max_of(i)) {
      // For a request of 30, range 2-30 has midpoint 16 (14 away) and 30-60 has 45 (15 away), so
      // the first is kept.
      const double mid = (ranges[i].max_fps + ranges[i].min_fps) / 2;
      if (best < 0 || std::fabs(mid - want) <
                          std::fabs((ranges[best].max_fps + ranges[best].min_fps) / 2 - want)) {
        best = i;
      }
    }
  }
  if (max_of(top) < want) {
    choice.index = top;
    choice.rate = max_of(top);
    choice.too_high_max = max_of(top);
  } else if (want < min_of(bottom)) {
    choice.index = bottom;
    choice.rate = min_of(bottom);
    choice.too_low_min = min_of(top);
  } else if (best < 0) {
    // The rate falls in a gap between ranges. With 15-15 and 30-30 and a request for 20, the first
    // range is taken at its midpoint, 15.
    choice.index = 0;
    choice.rate = static_cast<int32_t>((ranges[0].max_fps + ranges[0].min_fps) / 2);
  } else {
    choice.index = best;
    choice.rate = want;
  }
  return choice;
}

VideoCaptureObjc::VideoCaptureObjc(const std::string& device_name) : device_name_(device_name) {
  CAM_LOG(kLogInfo, "api") << "initWithDeviceName=" << device_name;
  cam_queue_ = std::make_shared<avcore::SerialTaskQueue>(
      avcore::SerialTaskQueue::kThreadModeFixed, "org.CameraCaptureQueue", nullptr, nullptr);
  capture_orientation_.store(1);
  // The interface orientation: the device's when it is one of the four.
  const int32_t orientation = platform::CurrentDeviceOrientation();
  CAM_LOG(kLogInfo, "api") << "Use UIInterfaceOrientation=" << orientation;
  if (orientation >= 1 && orientation <= 4) capture_orientation_.store(orientation);
  capture_state_.store(0);
  background_error_.store(false);
  is_paused_.store(false);
}

VideoCaptureObjc::~VideoCaptureObjc() {
  // Destruction waits for the camera queue and stops the output thread: from either of them
  // (a frame callback that drops the camera) it would wait for itself.
  RTC_DCHECK(!cam_queue_->IsCurrent()) << "the camera is destroyed from its own queue";
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    RTC_DCHECK(!serial_task_q_ || !serial_task_q_->IsCurrent())
        << "the camera is destroyed from its own output thread";
  }
  stopCapture();
  // Posted tasks hold a bare this pointer, so they must all have run before the members go away.
  cam_queue_->Flush(true, true);
  removeObserver();
  std::shared_ptr<platform::CameraSession> session;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    session = std::move(session_);
  }
  // Dropped outside session_mutex_: a sample still in progress on the producer thread may need
  // that lock through captureDevice(), and joining the thread while holding it could hang.
  session.reset();  // joins the producer
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (serial_task_q_) serial_task_q_->Stop();
    // With the producer gone nothing can be added, so this gives back the last references that
    // OnSample took.
    for (auto& entry : output_array_) entry.pixel_buffer->Release();
    output_array_.clear();
  }
  cam_queue_->Stop();
}

// Tasks run one after another in posting order, which the start, stop and restart sequences rely
// on. The body may capture this, because the destructor flushes the queue first.
void VideoCaptureObjc::Post(const char* name, std::function<void()> body) {
  cam_queue_->PostTask(avcore::CoreTask::create(rtc::Location(name, "video_capture_objc.cc:0"),
                                                name, avcore::kTaskCommand, std::move(body)));
}

void VideoCaptureObjc::FlushCameraQueue() { cam_queue_->Flush(true, true); }

// The queue pointer is copied under the lock but flushed outside it. OnOutputStep needs mutex_, so
// waiting with it held would block the very tasks being waited for.
void VideoCaptureObjc::FlushOutputQueue() {
  std::shared_ptr<avcore::SerialTaskQueue> queue;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    queue = serial_task_q_;
  }
  if (queue) queue->Flush(true, true);
}

// The returned shared pointer keeps the session alive for the caller even if SetUpSession replaces
// it meanwhile.
std::shared_ptr<platform::CameraSession> VideoCaptureObjc::session() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return session_;
}

std::shared_ptr<platform::CameraDevice> VideoCaptureObjc::captureDevice() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return capture_device_;
}

size_t VideoCaptureObjc::PendingBuffers() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return output_array_.size();
}

std::shared_ptr<avcore::SerialTaskQueue> VideoCaptureObjc::OutputQueueForTesting() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return serial_task_q_;
}

bool VideoCaptureObjc::SessionRuns() {
  std::shared_ptr<platform::CameraSession> s = session();
  return s && s->IsRunning();
}

// The pointer is stored, not owned. The swap does not wait for a delivery in progress, so the old
// callback has to stay valid until that delivery is over.
void VideoCaptureObjc::setCallBack(CaptureCallback* callback) { capture_cb_.store(callback); }

bool VideoCaptureObjc::isCapturing() { return SessionRuns(); }

// The session keeps running while paused: buffers are still queued and released, and
// onOutputBuffer returns before converting them.
int32_t VideoCaptureObjc::Pause() {
  is_paused_.store(true);
  return 0;
}

int32_t VideoCaptureObjc::Resume() {
  is_paused_.store(false);
  return 0;
}

// Settings are reset on the calling thread, while the session itself is built later on the camera
// queue. A return value of 0 therefore means the setup was queued, not that a camera was opened.
int32_t VideoCaptureObjc::initCapture(const CaptureParams& params) {
  CAM_LOG(kLogInfo, "api") << "initCapture deviceName=" << params.deviceName
                           << ",useFront=" << params.useFront << ",width=" << params.width
                           << ",height=" << params.height << ",fps=" << params.fps;
  cap_width_.store(params.width);
  cap_height_.store(params.height);
  cap_framerate_.store(params.fps);
  output_type_.store(params.outputType);
  orientation_mode_.store(params.rotation);
  orientation_observer_set_.store(false);
  focus_point_set_.store(false);
  face_mode_.store(false);
  last_focus_time_.store(0);
  use_front_.store(params.useFront);
  torch_on_.store(params.torchOn);
  zoom_.store(params.zoom);
  capture_interrupt_.store(false);
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    capture_config_ = params;
    device_name_ = params.deviceName;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    last_tick_ = 0;
    fps_count_ = 0;
    fps_statis_ = false;
    // Keeps samples of a previous session out until StartBlock opens the gate again.
    leave_thread_ = true;
    for (auto& entry : output_array_) entry.pixel_buffer->Release();
    output_array_.clear();
  }
  capture_state_.store(0);
  Post("SetUpSession", [this, params] { SetUpSession(params); });
  return 0;
}

// Installs a new session in place of the old one, then adds the camera input, the video output and
// the face metadata output. The camera is chosen by position alone; the device name in params
// plays no part here.
void VideoCaptureObjc::SetUpSession(CaptureParams params) {
  RTC_DCHECK_RUN_ON(cam_queue_.get());
  auto session = std::make_shared<platform::CameraSession>();
  std::shared_ptr<platform::CameraSession> old;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    old = std::move(session_);
    session_ = session;
  }
  // Stopped after session_mutex_ is released, so a sample callback that calls captureDevice() is
  // not held up by it.
  if (old) old->StopRunning();
  addObserver(session);
  CAM_LOG(kLogInfo, "api") << (params.useFront ? "open front camera" : "open back camera");
  const platform::CameraPosition wanted =
      params.useFront ? platform::CameraPosition::kFront : platform::CameraPosition::kBack;
  std::shared_ptr<platform::CameraDevice> device;
  for (auto& d : platform::VideoDevices()) {
    if (d->position() == wanted) {
      device = d;
      break;
    }
  }
  if (!device) {
    rtc::LogLine(kLogFile, __LINE__, rtc::kLogWarning, "PAAS_DM", "video_capture_objc").stream()
        << "Using the default capture device";
    device = platform::DefaultVideoDevice();
    // The new session stays installed without input or output. StartBlock starts nothing while
    // captureDevice() is null.
    if (!device) {
      CAM_LOG(kLogError, "api") << "initCapture no device ";
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    capture_device_ = device;
    // capture_device_ records the chosen camera either way; capture_input_ changes only when the
    // session accepted it.
    if (session->AddInput(device)) capture_input_ = device;
  }
  if (session->AddVideoOutput([this](platform::PixelBuffer* buffer) { OnSample(buffer); })) {
    bool mirror;
    {
      std::lock_guard<std::mutex> lock(config_mutex_);
      mirror = capture_config_.mirror;
    }
    // With mirroring requested, the front camera gets true and the back camera false.
    if (mirror && session->MirroringSupported()) session->SetMirrored(params.useFront);
    if (!session->AddMetadataOutput(
            [this](const std::vector<platform::CameraFace>& faces) { OnFaces(faces); })) {
      CAM_LOG(kLogError, "api") << "can't add metadataOutput";
    }
  }
}

// The handler is cleared in a second task, after StopBlock. That task asks for the session when it
// runs, so in a restart it still finds the old one: the new one is installed by a task queued
// later.
void VideoCaptureObjc::UnInitCapture() {
  stopCapture();
  Post("UnInitCapture", [this] {
    if (auto s = session()) s->SetSampleHandler(nullptr);
    removeObserver();
  });
}

void VideoCaptureObjc::startCapture() {
  Post("StartCapture", [this] { StartBlock(); });
}

void VideoCaptureObjc::StartBlock() {
  RTC_DCHECK_RUN_ON(cam_queue_.get());
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Opened before the already-running check, so a running session whose frames were being turned
    // away delivers again.
    leave_thread_ = false;
  }
  std::shared_ptr<platform::CameraSession> s = session();
  const int32_t state = capture_state_.load();
  // The stored state alone is not enough: if the session has stopped by itself, IsRunning() is
  // false and the start goes ahead.
  if ((state == 1 || state == 2) && s && s->IsRunning()) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // StopBlock takes the output queue away, so a start after a stop creates a new one. It must
    // exist before the session runs, because OnSample drops buffers without it.
    if (!serial_task_q_) {
      serial_task_q_ = std::make_shared<avcore::SerialTaskQueue>(
          avcore::SerialTaskQueue::kThreadModeFixed, "CameraCaptureOutputThread", nullptr, nullptr);
    }
  }
  CAM_LOG(kLogInfo, "api") << "startCapture begin";
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (device && s && device->LockForConfiguration()) {
    // The format comes first: the frame-rate ranges and the zoom limit used below are those of the
    // active format.
    disposeCaptureOutputFormat();
    SetCameraFPS(cap_framerate_.load());
    UpdateOrientation();
    if (device->capabilities().has_zoom) {
      // Clamped to the active format's limit: with a maximum of 4, a zoom of 0.5 becomes 1 and 8
      // becomes 4.
      const float zoom = std::min(std::max(zoom_.load(), 1.0f), device->ActiveFormat().max_zoom);
      CAM_LOG(kLogInfo, "api") << "startCapture set zoom=" << zoom;
      device->SetZoomFactor(zoom);
    }
    if (s->OffersFaceMetadata()) s->SetFaceMetadataEnabled(true);
    CAM_LOG(kLogInfo, "api") << "start capture";
    // Starting before the session runs: its did-start notification (running) comes
    // synchronously here and must not be overwritten.
    capture_state_.store(1);
    s->StartRunning();
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // Base for the logged start-to-first-frame interval; the first frame then moves it to its
      // own time.
      last_tick_ = NowMs();
    }
    device->UnlockForConfiguration();
    background_error_.store(false);
    capture_interrupt_.store(false);
    float exposure;
    {
      std::lock_guard<std::mutex> lock(config_mutex_);
      exposure = capture_config_.exposure;
    }
    SetTorch(torch_on_.load());
    SetExposure(exposure);
  } else {
    CAM_LOG(kLogWarning, "api") << "lockForConfiguration::Failed to set active format!";
  }
  CAM_LOG(kLogInfo, "api") << "startCapture end";
}

// The gate closes on the calling thread, ahead of the queued StopBlock. Delivery holds mutex_, so
// from another thread this waits for the frame in progress. A frame callback may call it too,
// since the mutex is recursive.
void VideoCaptureObjc::stopCapture() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    first_frame_captured_ = false;
    fps_count_ = 0;
    fps_statis_ = false;
    leave_thread_ = true;
  }
  Post("StopCapture", [this] { StopBlock(); });
}

void VideoCaptureObjc::StopBlock() {
  RTC_DCHECK_RUN_ON(cam_queue_.get());
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Set again because a StartBlock queued before this task may have cleared it after stopCapture
    // set it.
    leave_thread_ = true;
  }
  std::shared_ptr<platform::CameraSession> s = session();
  const int32_t state = capture_state_.load();
  // The session is asked as well as the state: in a restart, initCapture may already have put the
  // state back to 0 while the old session still runs, and that one must be stopped.
  if ((state == 3 || state == 0) && !(s && s->IsRunning())) return;
  CAM_LOG(kLogInfo, "api") << "stopCapture begin";
  CAMERA_TAG_LOG(kLogInfo) << "stop capture";
  capture_state_.store(3);
  if (s) s->StopRunning();
  std::shared_ptr<avcore::SerialTaskQueue> queue;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Moved out under the lock and stopped outside it, because the output thread needs mutex_ to
    // finish its current step.
    queue = std::move(serial_task_q_);
    for (auto& entry : output_array_) entry.pixel_buffer->Release();
    output_array_.clear();
  }
  if (queue) queue->Stop();
  background_error_.store(false);
  capture_interrupt_.store(false);
  CAM_LOG(kLogInfo, "api") << "stopCapture end";
}

// Each call here only posts its session work, so this returns before the camera is back. The queue
// order gives stop, handler removal, setup, start.
void VideoCaptureObjc::restartCapture() {
  CAM_LOG(kLogInfo, "api") << "restartCapture";
  CAMERA_TAG_LOG(kLogInfo) << "restart";
  UnInitCapture();
  CaptureParams params;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    params = capture_config_;
    params.deviceName = device_name_;
  }
  initCapture(params);
  startCapture();
}

// Activates the device format nearest to the wanted size, or falls back to a session preset when
// the device lists none. StartBlock calls it with the configuration lock held.
void VideoCaptureObjc::disposeCaptureOutputFormat() {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (!device) return;
  const int index = SelectCaptureFormat(device->formats(), cap_width_.load(), cap_height_.load());
  if (index < 0) {
    useDefaultSessionResolution();
    return;
  }
  const platform::CameraFormat& format = device->formats()[index];
  CAM_LOG(kLogInfo, "info") << "Selected w=" << format.width << ",h=" << format.height;
  device->SetActiveFormat(index);
}

// Either side may match, so orientation does not matter. 720 is tested first, and 180 counts only
// if neither side is 480 or 360: 320x180 gives 352x288, 180x360 gives 640x480, and so does an
// unlisted size such as 1920x1080.
const char* SelectSessionPreset(int32_t width, int32_t height) {
  if (width == 720 || height == 720) return platform::kSessionPreset1280x720;
  if (width != 480 && height != 480 && width != 360 && height != 360 &&
      (width == 180 || height == 180)) {
    return platform::kSessionPreset352x288;
  }
  return platform::kSessionPreset640x480;
}

void VideoCaptureObjc::useDefaultSessionResolution() {
  std::shared_ptr<platform::CameraSession> s = session();
  if (!s) return;
  const char* preset = SelectSessionPreset(cap_width_.load(), cap_height_.load());
  CAM_LOG(kLogInfo, "info") << "useDefaultSessionResolution preset=" << preset;
  s->BeginConfiguration();
  // A preset the session refuses leaves the current one in place; the commit still runs to close
  // the configuration.
  if (s->CanSetSessionPreset(preset)) s->SetSessionPreset(preset);
  s->CommitConfiguration();
}

// Pins the active format to one rate by setting its minimum and maximum frame duration to the same
// value. Without an active format the durations are reset instead.
void VideoCaptureObjc::SetCameraFPS(int32_t want) {
  std::shared_ptr<platform::CameraDevice> device = captureDevice();
  if (!device) return;
  if (!device->HasActiveFormat()) {
    if (device->LockForConfiguration()) {
      device->ResetFrameDurations();
      device->UnlockForConfiguration();
    }
    return;
  }
  const platform::CameraFormat format = device->ActiveFormat();
  for (const auto& r : format.ranges) {
    CAM_LOG(kLogInfo, "info") << "Supported fps range " << static_cast<int>(r.min_fps) << " "
                              << static_cast<int>(r.max_fps);
  }
  const FrameRateChoice choice = SelectFrameRate(format.ranges, want);
  if (choice.index < 0) return;
  if (choice.too_high_max >= 0) {
    CAM_LOG(kLogInfo, "info") << "Desired fps " << want << " is bigger than the max supported fps "
                              << choice.too_high_max;
  } else if (choice.too_low_min >= 0) {
    CAM_LOG(kLogInfo, "info") << "Desired fps " << want << " is less than the min supported fps "
                              << choice.too_low_min;
  }
  const platform::FrameRateRange& range = format.ranges[choice.index];
  // The caller may already hold the configuration lock (start, switch).
  const bool locked_here = device->LockForConfiguration();
  if (!locked_here && !device->IsLockedForConfiguration()) return;
  if (static_cast<int32_t>(range.min_fps) != static_cast<int32_t>(range.max_fps)) {
    CAM_LOG(kLogInfo, "info") << "Set capture FPS range: " << choice.rate << " " << choice.rate;
    // Duration in microseconds: rate 25 gives 1000000 / 25 = 40000. The test avoids dividing by
    // zero, as when 0 is requested and a range starts below 1.
    const int64_t duration = choice.rate > 0 ? 1000000 / choice.rate : range.MinFrameDurationUs();
    device->SetActiveFrameDurations(duration, duration);
  } else {
    CAM_LOG(kLogInfo, "info") << "Set capture FPS range : " << static_cast<int>(range.max_fps)
                              << " " << static_cast<int>(range.max_fps);
    // A fixed range uses its own duration, which keeps a fractional rate that the whole-number
    // choice.rate has lost.
    device->SetActiveFrameDurations(range.MinFrameDurationUs(), range.MinFrameDurationUs());
  }
  // Only a lock taken here is released; StartBlock goes on configuring under its own.
  if (locked_here) device->UnlockForConfiguration();
}

// Runs on the session's producer thread and does no conversion, only queueing one entry and one
// output task per accepted buffer. When the list is full the arriving buffer is dropped and the
// older ones stay.
void VideoCaptureObjc::OnSample(platform::PixelBuffer* buffer) {
  // Stamped on arrival, before the lock: the output step holds it while it hands the last
  // frame down, which on a loaded machine would stamp this one tens of ms late.
  const int64_t wall_us = rtc::WallClockMicros();
  const int64_t monotonic_us = rtc::MonotonicMicros();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (leave_thread_) {
    CAM_LOG(kLogInfo, "event") << "_leaveThread";
    return;
  }
  if (static_cast<int>(output_array_.size()) < kMaxPendingBuffers && serial_task_q_) {
    // This takes session_mutex_ while mutex_ is held, so code holding session_mutex_ must not try
    // to take mutex_.
    std::shared_ptr<platform::CameraDevice> device = captureDevice();
    // 1 for the front camera, 0 otherwise. Read on arrival, so a frame that waits through a camera
    // change keeps the source it came from.
    const int32_t source = device && device->position() == platform::CameraPosition::kFront ? 1 : 0;
    // Not when the output queue gets to it.
    output_array_.push_back({buffer->Retain(), source, wall_us, monotonic_us});
    // Posted with mutex_ still held, so StopBlock cannot take the queue away between the check
    // above and this call.
    serial_task_q_->PostTask(avcore::CoreTask::create(
        rtc::Location("captureOutput:didOutputSampleBuffer:fromConnection:",
                      "video_capture_objc.cc:0"),
        "OutputVideoFrame", avcore::kTaskData, [this] { OnOutputStep(); }));
    return;
  }
  CAM_LOG(kLogInfo, "api") << "captureOutput drop frame";
}

// Handles one buffer per task and holds mutex_ through conversion and delivery, so a slow receiver
// also holds up OnSample and stopCapture.
void VideoCaptureObjc::OnOutputStep() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (leave_thread_) {
    CAM_LOG(kLogInfo, "event") << "_leaveThread";
    return;
  }
  RTC_DCHECK_RUN_ON_IF_SET(serial_task_q_.get());
  // initCapture can empty the list while the tasks posted for its entries are still queued.
  if (output_array_.empty()) return;
  PixelBufferObject entry = output_array_.front();
  // Removed before delivery: a callback that calls initCapture releases whatever is still listed,
  // and this entry's reference must be given back just once, below.
  output_array_.pop_front();
  onOutputBuffer(entry.pixel_buffer, entry.source, entry.wall_us, entry.monotonic_us);
  entry.pixel_buffer->Release();
}

// The pointer is loaded once, so a concurrent setCallBack cannot change it between test and use.
// The frame lives on the caller's stack, so the receiver must not keep its address after
// returning.
void VideoCaptureObjc::DeliverFrame(VideoFrame* frame) {
  if (CaptureCallback* cb = capture_cb_.load()) {
    if (cb->capture) cb->capture->DeliverFrame(frame);
  }
}

// Converts one buffer to the requested output type and delivers it. Once Lock succeeds, a path
// that leaves has to unlock exactly once, including the early returns on failed allocation.
void VideoCaptureObjc::onOutputBuffer(platform::PixelBuffer* buffer, int32_t source,
                                      int64_t wall_us, int64_t monotonic_us) {
  if (is_paused_.load()) return;
  if (buffer->Lock(platform::kPixelBufferLockReadOnly) != platform::kPixelBufferOk) return;
  const uint8_t* plane0 = buffer->BaseAddress(0);
  const uint8_t* plane1 = buffer->BaseAddress(1);
  const int32_t stride0 = static_cast<int32_t>(buffer->BytesPerRow(0));
  const int32_t stride1 = static_cast<int32_t>(buffer->BytesPerRow(1));
  const int32_t w = buffer->Width();
  const int32_t h = buffer->Height();
  const int64_t now = NowMs();
  // Expiry is checked only when a frame comes through. With a focus time of 50000 ms, a frame at
  // 60000 keeps the point and one at 60001 resets it.
  if (face_mode_.load() && focus_point_set_.load() &&
      now - last_focus_time_.load() > kFacePointExpiryMs) {
    ResetCameraFocusConfiguration();
    focus_point_set_.store(false);
  }
  const int32_t output_type = output_type_.load();
  if (!first_frame_captured_) {
    first_frame_captured_ = true;
    const int64_t interval = now - last_tick_;
    last_tick_ = now;
    CAM_LOG(kLogInfo, "event") << "first video frame captured w=" << w << ",h=" << h
                               << (output_type == 0   ? ",f=native"
                                   : output_type == 2 ? ",f=i420"
                                                      : ",f=nv12")
                               << ",interval=" << interval << "ms";
  }
  // Counts the frames of the first second, the first frame included, and logs the total once. The
  // frame that arrives at 1000 ms or later ends the count without being part of it.
  if (!fps_statis_) {
    if (now - last_tick_ < 1000) {
      ++fps_count_;
    } else {
      fps_statis_ = true;
      CAM_LOG(kLogInfo, "api") << "captured fps=" << fps_count_;
    }
  }
  int32_t business;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    business = capture_config_.business;
  }
  // Both times were taken in OnSample, so waiting in the list does not shift the timestamp; the
  // parameters only choose the clock.
  const int64_t pts = business == kCaptureBusinessMonotonic ? monotonic_us : wall_us;
  // Plane 1 is missing from buffers that are not bi-planar; their bytes are not NV12.
  const bool nv12 = plane0 && plane1 && buffer->PlaneCount() == 2;
  if (output_type == kCaptureOutputI420 && nv12) {
    const int32_t s = (w + 1) / 2;
    const int32_t chroma_rows = (h + 1) / 2;
    // (h+1)/2 chroma rows: h/2 would cut the last row of an odd height.
    const int32_t size = w * h + 2 * s * chroma_rows;
    auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (!block) {
      buffer->Unlock(platform::kPixelBufferLockReadOnly);
      return;
    }
    // For 5x3: s is 3 with two chroma rows, so size is 15 + 12 = 27, u starts at byte 15 and v at
    // 21.
    uint8_t* u = block + w * h;
    uint8_t* v = u + s * chroma_rows;
    rtcore::NV12ToI420Scaler scaler;
    scaler.NV12ToI420Scale(plane0, stride0, plane1, stride1, w, h, block, w, u, s, v, s, w, h);
    // The block is a full copy, so the camera buffer need not stay locked while the receiver
    // works.
    buffer->Unlock(platform::kPixelBufferLockReadOnly);
    const int32_t strides[4] = {w, s, s, 0};
    // The block is passed both as the owned memory and as the first plane, so it is not freed
    // here.
    VideoFrame frame(block, block, u, v, size, strides, w, h, kVideoI420, 0);
    frame.pts_us_ = pts;
    frame.pts_ms_ = pts / 1000;
    frame.source_ = source;
    DeliverFrame(&frame);
  } else if (output_type == kCaptureOutputNV12 && nv12) {
    const int32_t chroma_rows = (h + 1) / 2;
    const int32_t row = ((w + 1) / 2) * 2;  // chroma pairs of an odd width
    // For 5x3: row is 6, so the chroma stride is 6 rather than 5 and size is 15 + 6 * 2 = 27.
    // Using w would cut off the last chroma pair.
    const int32_t size = w * h + std::max(w, row) * chroma_rows;
    const int32_t chroma_stride = std::max(w, row);
    auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (!block) {
      buffer->Unlock(platform::kPixelBufferLockReadOnly);
      return;
    }
    // Copied row by row because the source stride may be larger than w; the padding is left
    // behind.
    for (int32_t y = 0; y < h; ++y) std::memcpy(block + y * w, plane0 + y * stride0, w);
    uint8_t* uv = block + w * h;
    for (int32_t y = 0; y < chroma_rows; ++y) {
      std::memcpy(uv + y * chroma_stride, plane1 + y * stride1, chroma_stride);
    }
    buffer->Unlock(platform::kPixelBufferLockReadOnly);
    const int32_t strides[4] = {w, chroma_stride, 0, 0};
    // The frame owns the block: a receiver may take it over instead of copying it.
    VideoFrame frame(block, block, uv, nullptr, size, strides, w, h, kVideoNV12, 0);
    frame.pts_us_ = pts;
    frame.pts_ms_ = pts / 1000;
    frame.source_ = source;
    DeliverFrame(&frame);
  } else if (output_type == kCaptureOutputPixelBuffer) {
    buffer->Unlock(platform::kPixelBufferLockReadOnly);
    // The camera's own buffer, retained by the frame: a receiver that keeps the picture
    // retains it too, and the buffer goes back to the camera's pool once the last holder
    // lets go. The strides are the buffer's padded rows.
    VideoFrame frame(buffer, static_cast<int32_t>(buffer->DataSize()), w, h, kVideoPixelBuffer, 0);
    // Writes at most four strides, as many as the strides arrays of the other two formats hold.
    for (int i = 0; i < buffer->PlaneCount() && i < 4; ++i) {
      frame.strides_[i] = static_cast<int32_t>(buffer->BytesPerRow(i));
    }
    frame.pts_us_ = pts;
    frame.pts_ms_ = pts / 1000;
    frame.source_ = source;
    DeliverFrame(&frame);
  } else {
    // Reached for an unhandled output type, or when I420 or NV12 is wanted but the buffer is not
    // bi-planar. Nothing is delivered for this buffer.
    buffer->Unlock(platform::kPixelBufferLockReadOnly);
  }
}

}  // namespace avbase
