/*
 * Takes pictures from the process camera (OnFrame) or from the host (DataProcess), turns them into
 * graph frames without copying pixels, and sends them to the linked destinations. Control calls
 * are serialised by a recursive mutex and move one state value along init, start, pause, resume,
 * stop and destroy. The frame paths take no control lock: they read that state, the stream id and
 * the rate counters as atomics from a shared context. Both paths count a frame in CountFrame and
 * then pass through Forward, which drops it unless capture is started. CaptureInit must succeed
 * before other control calls reach the camera.
 */
#include "plugins/capture_video_plugin.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/pusher_records/media_frame.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "core/consume_notifier.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "logging/log_printf.h"
#include "platform/video/pixel_buffer.h"

#define CAP_LOG(sev, ...) \
  LogPrintf(rtc::sev, "VideoCapture", "capture_video_plugin", __LINE__, __VA_ARGS__)

namespace avcore {
namespace {

constexpr int64_t kRateWindowUs = 1000000;

// CaptureStateName indexes this table by the numeric state, so the order here must follow the
// values of the state constants.
const char* const kStateNames[] = {"UNINIT",      "INITED",       "BEFORE_START",
                                   "STARTED",     "BEFORE_PAUSE", "PAUSED",
                                   "BEFORE_STOP", "STOPPED",      "BEFORE_DESTROY"};

// Wall time in milliseconds, stamped on each outgoing frame beside its pts, which comes from the
// source and is in microseconds.
int64_t WallClockMs() { return rtc::WallClockMicros() / 1000; }

// Capture size one step above the push resolution; the render graph scales down.
void StepUpSize(int32_t w, int32_t h, int32_t* out_w, int32_t* out_h) {
  // Each row tests one dimension only, the width or the height, against two accepted values; the
  // other dimension plays no part in the match.
  struct Step {
    bool by_width;
    int32_t a, b;
    int32_t width, height;
  };
  // 540 x 960 matches the first row by its width and becomes 720 x 1280; 640 x 360 matches the
  // fourth row by its height and becomes 640 x 480. The first matching row wins, so the order
  // counts for a size that fits two rows. A size that fits none, such as 640 x 480, is passed
  // through unchanged.
  static const Step kSteps[] = {
      {true, 544, 540, 720, 1280}, {false, 540, 544, 1280, 720}, {true, 360, 368, 480, 640},
      {false, 360, 368, 640, 480}, {true, 180, 192, 288, 352},   {false, 180, 192, 352, 288},
  };
  for (const Step& step : kSteps) {
    const int32_t v = step.by_width ? w : h;
    if (v == step.a || v == step.b) {
      *out_w = step.width;
      *out_h = step.height;
      return;
    }
  }
  *out_w = w;
  *out_h = h;
}

// Bytes the planes of a frame cover. A half-height plane of an odd height has (h+1)/2 rows:
// rounding down would accept a block one chroma row short.
int64_t PlaneBytes(int32_t format, const int32_t strides[4], int32_t height) {
  for (const ImageFormatPlanes& row : kImageFormatPlaneTable) {
    if (row.format != format) continue;
    const int planes = std::min(std::max(row.plane_count, 1), 4);
    int64_t total = 0;
    for (int j = 0; j < planes; ++j) {
      // With height factors 1 and 0.5, strides of 8 and a height of 5, the planes have 5 and 3
      // rows: 40 + 24 = 64 bytes. The sum is kept in 64 bits so that large strides and heights do
      // not overflow it.
      const int64_t rows = static_cast<int64_t>(std::ceil(row.height_factors[j] * height));
      total += static_cast<int64_t>(strides[j]) * rows;
    }
    return total;
  }
  // A format without a table row yields 0, so callers test separately that the length is positive.
  return 0;
}

// A graph frame over the camera's pixel buffer, holding a reference of its own; null for a
// layout the render cannot map or a size beyond the buffer's.
std::shared_ptr<vyx::VideoFrame> PixelBufferFrame(platform::PixelBuffer* buffer,
                                                  const avbase::VideoFrame& frame) {
  int32_t format;
  // The format comes from the buffer itself and not from the camera record's video type. Both NV12
  // ranges map to the same graph format, so the range is not carried in it.
  switch (buffer->Format()) {
    case platform::PixelFormat::kNV12VideoRange:
    case platform::PixelFormat::kNV12FullRange:
      format = kImageFormatNV12;
      break;
    case platform::PixelFormat::kBGRA:
      format = kImageFormatARGB;
      break;
    default:
      return nullptr;
  }
  // The frame may be smaller than its buffer, but not larger, since consumers walk the planes by
  // the frame's size.
  if (frame.width_ < 1 || frame.height_ < 1 || frame.width_ > buffer->Width() ||
      frame.height_ > buffer->Height()) {
    return nullptr;
  }
  int32_t strides[4] = {0, 0, 0, 0};
  for (int i = 0; i < buffer->PlaneCount() && i < 4; ++i) {
    strides[i] = static_cast<int32_t>(buffer->BytesPerRow(i));
  }
  // ARGB strides count pixels, as for host frames.
  if (format == kImageFormatARGB) strides[0] /= 4;
  // Retain gives the new frame a reference of its own, so the buffer stays out of the camera
  // pool's reuse until the last consumer lets the frame go.
  return std::make_shared<vyx::VideoFrame>(buffer->Retain(), frame.width_, frame.height_, format,
                                           strides, frame.pts_us_, frame.rotation_);
}

}  // namespace

// Accepts any integer, so a log line can print a state without checking it first.
const char* CaptureStateName(int32_t state) {
  if (state < 0 || state >= static_cast<int32_t>(sizeof(kStateNames) / sizeof(kStateNames[0]))) {
    return "UNKNOWN_STATUS";
  }
  return kStateNames[state];
}

int32_t CaptureImageFormatOfVideoType(int32_t video_type) {
  // Indexed by the camera's video type: type 0 gives 5, and type 8 and type 10 both give 3. An
  // entry of -1 marks a type without a graph format, the same answer as for an index outside the
  // table.
  static const int32_t kFormats[] = {5, 8,  7,  -1, -1, 6,  -1, 4,  3,  1,  3,
                                     2, -1, -1, -1, -1, 15, -1, 14, -1, -1, 13};
  if (video_type < 0 || video_type >= static_cast<int32_t>(sizeof(kFormats) / sizeof(int32_t))) {
    return -1;
  }
  return kFormats[video_type];
}

// Frees whatever the record still owns. DataProcess sets data to null once a frame has taken it
// over, so a rejected record releases its picture here and an accepted one does not. A plain block
// must come from malloc, because it goes back through free.
CaptureVideoPluginData::~CaptureVideoPluginData() {
  if (!data) return;
  if (description && description->is_pixel_buffer) {
    static_cast<platform::PixelBuffer*>(data)->Release();
  } else {
    std::free(data);
  }
}

CaptureVideoPlugin::CaptureVideoPlugin(MicroCoreHandler* core, int32_t id)
    : PluginInterface(core, id, "VideoCapture", "vc", nullptr, avcore::kPluginThreadModeFixed),
      context_(std::make_shared<CaptureVideoContext>()) {}

CaptureVideoPlugin::~CaptureVideoPlugin() {
  // The process camera outlives the plugin: a callback left registered would be called on a
  // destroyed object.
  if (avbase::VideoCaptureInterface* camera = registered_camera_.exchange(nullptr)) {
    camera->ReleaseCallBack(this);
  }
  {
    std::lock_guard<std::mutex> lock(destinations_lock_);
    destinations_.clear();
  }
  context_.reset();
}

// A null link is ignored and still reports success. Duplicates are not filtered: a link added
// twice receives each frame twice and needs two unlinks.
int32_t CaptureVideoPlugin::LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  if (!link) return 0;
  std::lock_guard<std::mutex> lock(destinations_lock_);
  destinations_.push_back(link);
  return 0;
}

int32_t CaptureVideoPlugin::UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  // An unlinked destination (the encoder after a stopped push) must stop receiving frames.
  std::lock_guard<std::mutex> lock(destinations_lock_);
  // Links are compared by pointer identity and the first match alone is removed; an unknown link
  // is no error. A Forward already running works on its own copy of the list, so one last frame
  // can still reach the link after this returns.
  for (auto it = destinations_.begin(); it != destinations_.end(); ++it) {
    if (*it == link) {
      destinations_.erase(it);
      break;
    }
  }
  return 0;
}

size_t CaptureVideoPlugin::DestinationCount() {
  std::lock_guard<std::mutex> lock(destinations_lock_);
  return destinations_.size();
}

// The state has to be tested as well as the pointer, because CaptureDestory leaves the camera
// pointer in the context and only sets the state back to uninit.
avbase::VideoCaptureInterface* CaptureVideoPlugin::UsableCamera() const {
  if (context_->state.load() == kCaptureUninit) return nullptr;
  return context_->camera.load();
}

// Camera failures go out as an ExEventMsg (notify false) and the closing of the camera as an
// EventNotifyReq (notify true). Without a core the event is dropped silently.
void CaptureVideoPlugin::SendEvent(bool notify, uint32_t code) {
  if (!core()) return;
  if (notify) {
    core()->SendExternMsg(std::make_shared<EventNotifyReq>(code, 0, 0));
  } else {
    core()->SendExternMsg(std::make_shared<ExEventMsg>(code, 0, 0, 0, 0, 0, 0, "", ""));
  }
}

int32_t CaptureVideoPlugin::CaptureInit(const CaptureVideoConfig* config) {
  const std::lock_guard<std::recursive_mutex> control(control_mu_);
  CaptureVideoContext& ctx = *context_;
  // A repeated init succeeds without looking at the config, so new settings take effect only after
  // CaptureDestory.
  if (ctx.state.load() != kCaptureUninit && ctx.camera.load()) {
    CAP_LOG(kLogWarning, "CaptureInit() return invalid state");
    return kCaptureOk;
  }
  if (!config) {
    CAP_LOG(kLogWarning, "CaptureInit() return invalid param");
    return kCaptureErrNoConfig;
  }
  avbase::VideoCaptureInterface* camera = avbase::CreateVideoCapture(0);
  // The one camera serves one capture at a time: while another capture (another pusher's
  // preview) holds it, this one fails as a camera that cannot be opened, and the holder keeps
  // its pictures and its settings.
  if (camera && !camera->ClaimCallBack(this)) {
    SendEvent(false, kCaptureErrCameraOpen);
    CAP_LOG(kLogWarning, "video capture init error, the camera is held by another capture");
    return kCaptureErrCameraOpen;
  }
  ctx.camera.store(camera);
  // Recorded as soon as the claim succeeds and before Init can fail, so the destructor can give
  // the callback up in either case.
  if (camera) registered_camera_.store(camera);

  avbase::VideoCaptureConfig record;
  record.position = config->position;
  StepUpSize(config->width, config->height, &record.width, &record.height);
  record.rotation = config->orientation == 1 ? 270 : config->orientation == 2 ? 90 : 0;
  record.mirror = true;
  record.fps = config->fps;
  record.auto_focus = config->autoFocus;
  record.torch = config->flash;
  record.exposure = static_cast<int32_t>(config->exposure);
  // The camera's pooled buffers themselves: the render maps them at their padded rows, so
  // no frame is copied into a block of its own on the way.
  record.output_type = avbase::kCaptureOutputPixelBuffer;

  // A missing camera follows the same path as one whose Init fails. The caller gets
  // kCaptureErrCameraOpen for both; the camera's own result code appears in the log alone, and the
  // state stays uninit.
  const int32_t result = camera ? camera->Init(record) : kCaptureErrCameraOpen;
  if (result != 0) {
    SendEvent(false, kCaptureErrCameraOpen);
    CAP_LOG(kLogWarning, "video capture init error result=%d", result);
    return kCaptureErrCameraOpen;
  }
  ctx.state.store(kCaptureInited);
  CAP_LOG(kLogInfo, "video capture init success");
  return kCaptureOk;
}

// Shared by CaptureStart and by a CaptureResume that comes straight after init, so both lift the
// pause flag. A failed start leaves the flag as it was.
int32_t CaptureVideoPlugin::StartCamera(avbase::VideoCaptureInterface* camera) {
  const int32_t result = camera->Start();
  // The camera's pause flag is lifted only by Resume: a start after a pause (even one followed
  // by stop, or by destroy and init) would report started while no frame flows.
  if (result == 0) camera->Resume();
  return result;
}

// Starts from any state but uninit, so it also serves after a pause or a stop. The first argument
// is ignored.
int32_t CaptureVideoPlugin::CaptureStart(int32_t, int32_t stream_id) {
  const std::lock_guard<std::recursive_mutex> control(control_mu_);
  CaptureVideoContext& ctx = *context_;
  CAP_LOG(kLogInfo, "CaptureStart()");
  const int32_t state = ctx.state.load();
  if (state == kCaptureUninit) {
    CAP_LOG(kLogWarning, "CaptureStart() return invalid state");
    return kCaptureErrInvalidState;
  }
  // Succeeds without touching the camera, and the stream id given with this call is not taken
  // over.
  if (state == kCaptureStarted) {
    CAP_LOG(kLogWarning, "CaptureStart() already started");
    return kCaptureOk;
  }
  if (avbase::VideoCaptureInterface* camera = ctx.camera.load()) {
    const int32_t result = StartCamera(camera);
    ctx.stream_id.store(stream_id);
    if (result != 0) {
      CAP_LOG(kLogWarning, "CaptureStart() video capture start error");
      return kCaptureErrCameraOpen;
    }
    CAP_LOG(kLogWarning, "CaptureStart() video capture start success");
  }
  ctx.window_start.store(0);
  ctx.window_frames.store(0);
  ctx.capture_rate.store(0);
  // The state turns to started last. A frame that arrives while the camera is already running but
  // before this store is dropped by Forward, and a frame that sees started also finds the new
  // stream id in place.
  ctx.state.store(kCaptureStarted);
  CAP_LOG(kLogWarning, "video capture start success");
  return kCaptureOk;
}

int32_t CaptureVideoPlugin::CapturePause() {
  const std::lock_guard<std::recursive_mutex> control(control_mu_);
  CaptureVideoContext& ctx = *context_;
  CAP_LOG(kLogWarning, "CapturePause()");
  const int32_t state = ctx.state.load();
  if (state == kCaptureStarted) {
    if (avbase::VideoCaptureInterface* camera = ctx.camera.load()) {
      CAP_LOG(kLogWarning, "CapturePause() pause video capture");
      camera->Pause();
    }
    // Closes the rate window so that the pause is not counted as capture time. Otherwise 11 frames
    // spread over a 10 second gap would come out as 11 * 1000000 / 10000000 = 1 fps. The last
    // measured rate is kept, unlike in CaptureStop.
    ctx.window_start.store(0);
    ctx.window_frames.store(0);
    ctx.state.store(kCapturePaused);
    CAP_LOG(kLogWarning, "CapturePause() return MORVO_COMMON_RETURN_SUCCESS");
    return kCaptureOk;
  }
  if (state == kCapturePaused) {
    CAP_LOG(kLogWarning, "CapturePause() already paused");
    return kCaptureOk;
  }
  CAP_LOG(kLogWarning, "CapturePause() return invalid state");
  return kCaptureErrInvalidState;
}

int32_t CaptureVideoPlugin::CaptureResume() {
  const std::lock_guard<std::recursive_mutex> control(control_mu_);
  CaptureVideoContext& ctx = *context_;
  CAP_LOG(kLogWarning, "CaptureResume()");
  const int32_t state = ctx.state.load();
  avbase::VideoCaptureInterface* camera = ctx.camera.load();
  switch (state) {
    case kCaptureUninit:
      CAP_LOG(kLogWarning, "CaptureResume() return invalid state");
      return kCaptureErrInvalidState;
    // Resuming right after init works as a start, so a caller that paused, destroyed and
    // initialised again need not call CaptureStart. The stream id stays the one stored by the last
    // CaptureStart.
    case kCaptureInited:
      if (camera) {
        CAP_LOG(kLogWarning, "CaptureResume() start video capture");
        if (StartCamera(camera) != 0) {
          SendEvent(false, kCaptureErrCameraOpen);
          return kCaptureErrCameraOpen;
        }
      }
      ctx.state.store(kCaptureStarted);
      return kCaptureOk;
    case kCaptureStarted:
      CAP_LOG(kLogWarning, "CaptureResume() already started");
      return kCaptureOk;
    default:
      if (camera) {
        CAP_LOG(kLogWarning, "CaptureResume() resume video capture");
        camera->Resume();
      }
      ctx.state.store(kCaptureStarted);
      CAP_LOG(kLogWarning, "CaptureResume() return MORVO_COMMON_RETURN_SUCCESS");
      return kCaptureOk;
  }
}

int32_t CaptureVideoPlugin::CaptureStop() {
  const std::lock_guard<std::recursive_mutex> control(control_mu_);
  CaptureVideoContext& ctx = *context_;
  CAP_LOG(kLogWarning, "CaptureStop()");
  const int32_t state = ctx.state.load();
  // The range test leans on the numeric order of the states. Started and paused fall inside it;
  // uninit, inited and stopped do not, so a second stop returns an error.
  if (state < kCaptureBeforeStart || state > kCaptureBeforeStop) {
    CAP_LOG(kLogWarning, "CaptureStop() return invalid state");
    return kCaptureErrInvalidState;
  }
  if (avbase::VideoCaptureInterface* camera = ctx.camera.load()) {
    CAP_LOG(kLogWarning, "CaptureStop() stop video capture");
    camera->Stop();
    SendEvent(true, kCaptureEventCameraClosed);
  }
  // GetCurrentCapturePts and GetCaptureFps read 0 after a stop until newly counted frames fill
  // these values again.
  ctx.newest_pts.store(0);
  ctx.window_start.store(0);
  ctx.window_frames.store(0);
  ctx.capture_rate.store(0);
  ctx.state.store(kCaptureStopped);
  CAP_LOG(kLogWarning, "CaptureStop() return MORVO_COMMON_RETURN_SUCCESS");
  return kCaptureOk;
}

// Allowed from every state but uninit, so a stop need not come first.
int32_t CaptureVideoPlugin::CaptureDestory() {
  const std::lock_guard<std::recursive_mutex> control(control_mu_);
  CaptureVideoContext& ctx = *context_;
  CAP_LOG(kLogWarning, "CaptureDestory()");
  if (ctx.state.load() == kCaptureUninit) {
    CAP_LOG(kLogWarning, "CaptureDestory() return invalid state");
    return kCaptureErrInvalidState;
  }
  if (avbase::VideoCaptureInterface* camera = ctx.camera.load()) {
    CAP_LOG(kLogWarning, "CaptureDestory() destory video capture");
    // The callback is released before UnInit, so the camera is closed with this plugin no longer
    // registered. Clearing registered_camera_ then keeps the destructor from releasing it a second
    // time.
    camera->ReleaseCallBack(this);
    registered_camera_.store(nullptr);
    camera->UnInit();
  }
  ctx.state.store(kCaptureUninit);
  CAP_LOG(kLogWarning, "CaptureDestory() return MORVO_COMMON_RETURN_SUCCESS");
  return kCaptureOk;
}

void CaptureVideoPlugin::SetFrameRate(int32_t fps) {
  const std::lock_guard<std::recursive_mutex> control(control_mu_);
  CaptureVideoContext& ctx = *context_;
  avbase::VideoCaptureInterface* camera = ctx.camera.load();
  const int32_t state = ctx.state.load();
  if (state == kCaptureUninit || !camera) {
    CAP_LOG(kLogInfo,
            "set frame rate failure, invalid status or plugin, ex.fps=%d, status=%d, plugin=%d!",
            fps, state, camera ? 1 : 0);
    return;
  }
  // A rate below 1 would divide by zero.
  const int32_t interval = fps > 0 ? 1000 / fps : 0;
  CAP_LOG(kLogInfo, "set frame rate fps=%d, frame_interval=%d", fps, interval);
  camera->SetCameraFPS(fps);
}

int32_t CaptureVideoPlugin::CameraOperation(const CameraOperationParam& param) {
  const std::lock_guard<std::recursive_mutex> control(control_mu_);
  if (context_->state.load() == kCaptureUninit) return kCaptureErrInvalidState;
  avbase::VideoCaptureInterface* camera = context_->camera.load();
  // A missing camera and an unknown operation type both count as success, so the return value does
  // not tell whether the camera did anything.
  if (!camera) return kCaptureOk;
  switch (param.type) {
    case kCameraOpSwitch:
      camera->SwitchCamera();
      break;
    case kCameraOpAutoFocus:
      camera->SetCameraAutoFocusFaceModeEnabled(param.flag);
      break;
    case kCameraOpFocusPoint:
      // The point is set first and the face mode second, so the flag decides which focus mode is
      // in force at the end.
      camera->SetCameraFocusPoint(param.value, param.value2);
      camera->SetCameraAutoFocusFaceModeEnabled(param.flag);
      break;
    case kCameraOpZoom:
      camera->SetCameraZoom(param.value);
      break;
    case kCameraOpFlash:
      camera->SetTorch(param.flag);
      break;
    case kCameraOpExposure:
      camera->SetExposure(param.value);
      break;
    default:
      break;
  }
  return kCaptureOk;
}

bool CaptureVideoPlugin::IsCapturePaused() const {
  return context_->state.load() == kCapturePaused;
}

// The rate of the last completed window, not a running value: after a start it stays 0 until about
// a second of frames has passed.
int32_t CaptureVideoPlugin::GetCaptureFps() const { return context_->capture_rate.load(); }

int64_t CaptureVideoPlugin::GetCurrentCapturePts() const {
  return context_->newest_pts.load() / 1000;
}

// This and the three exposure getters report an unusable camera by returning
// kCaptureErrInvalidState as a float, so callers must test for that value before using the result.
// They do not take the control lock.
float CaptureVideoPlugin::GetCameraMaxZoomFactor() {
  avbase::VideoCaptureInterface* camera = UsableCamera();
  return camera ? camera->GetCameraMaxZoomFactor() : static_cast<float>(kCaptureErrInvalidState);
}

float CaptureVideoPlugin::GetCurrentExposure() {
  avbase::VideoCaptureInterface* camera = UsableCamera();
  return camera ? camera->GetCurrentExposure() : static_cast<float>(kCaptureErrInvalidState);
}

float CaptureVideoPlugin::GetMinExposure() {
  avbase::VideoCaptureInterface* camera = UsableCamera();
  return camera ? camera->GetMinExposure() : static_cast<float>(kCaptureErrInvalidState);
}

float CaptureVideoPlugin::GetMaxExposure() {
  avbase::VideoCaptureInterface* camera = UsableCamera();
  return camera ? camera->GetMaxExposure() : static_cast<float>(kCaptureErrInvalidState);
}

// Measures the arrival rate over windows of at least one second. Timestamps must be in
// microseconds, and a window start of 0 means that no window is open.
void CaptureVideoPlugin::CountFrame(int64_t pts) {
  CaptureVideoContext& ctx = *context_;
  const uint64_t frames = ctx.window_frames.fetch_add(1) + 1;
  const int64_t start = ctx.window_start.load();
  if (start == 0) {
    ctx.window_start.store(pts);
  } else if (pts - start >= kRateWindowUs) {
    // If the previous window closed at 5000000 and 30 more frames follow up to 6000000, this gives
    // 30 * 1000000 / 1000000 = 30 fps. The frame that closes a window also opens the next one, and
    // the count restarts at 0 because that frame has already been counted.
    ctx.capture_rate.store(
        static_cast<int32_t>(frames * 1000000u / static_cast<uint64_t>(pts - start)));
    ctx.window_start.store(pts);
    ctx.window_frames.store(0);
  }
  ctx.newest_pts.store(pts);
}

// Sends one frame to every linked destination. Returns false when the frame was dropped for the
// capture state, and true even if no destination is linked. The from_queue flag affects only the
// log level.
bool CaptureVideoPlugin::Forward(const std::shared_ptr<PluginData>& frame, int32_t state,
                                 int32_t format, void* frame_id, int32_t width, int32_t height,
                                 int64_t pts, bool from_queue) {
  CaptureVideoContext& ctx = *context_;
  const unsigned sec_no = static_cast<unsigned>(ctx.window_frames.load());
  // This is the state its caller read when the frame came in. Such a frame carries no stream id
  // from the capture, so it must not go out.
  if (state != kCaptureStarted) {
    CAP_LOG(kLogDebug, "video data process, drop frame=%p, sec.no=%d, status=%s !", frame_id,
            sec_no, CaptureStateName(state));
    return false;
  }
  // The live state is read again, so a pause or stop that came while the frame was being built
  // still holds it back. Texture frames are exempt and go by the caller's earlier reading.
  if (format != kImageFormatTextureOES && ctx.state.load() != kCaptureStarted) {
    CAP_LOG(kLogDebug,
            "video data process, drop frame=%p, sec.no=%d, status=%s, format=%d not equal "
            "TEXTURE_OES !",
            frame_id, sec_no, CaptureStateName(ctx.state.load()), format);
    return false;
  }
  if (from_queue) {
    CAP_LOG(kLogDebug, "video data process frame=%p w=%d, h=%d, fps=%d, pts=%lld, sec.no=%d !",
            frame_id, width, height, ctx.capture_rate.load(), static_cast<long long>(pts), sec_no);
  } else {
    CAP_LOG(kLogVerbose, "video data process frame=%p w=%d, h=%d, fps=%d, pts=%lld, sec.no=%d !",
            frame_id, width, height, ctx.capture_rate.load(), static_cast<long long>(pts), sec_no);
  }
  // The list is copied so that SendData runs without the lock. A consumer may then link or unlink
  // from inside the call without deadlocking on this non-recursive mutex, and the shared pointers
  // keep each link alive meanwhile.
  std::vector<std::shared_ptr<PluginLinkInfo>> destinations;
  {
    std::lock_guard<std::mutex> lock(destinations_lock_);
    destinations = destinations_;
  }
  for (const auto& link : destinations) {
    if (link) link->SendData(frame);
  }
  return true;
}

void CaptureVideoPlugin::OnFrame(avbase::VideoFrame* frame) {
  if (!frame) return;
  // The camera hands the runtime's frame record; the plugins pass vyx::VideoFrame, so the picture
  // moves into one here (by reference or by taking its block over), with its capture time.
  CaptureVideoContext& ctx = *context_;
  // Read once, so that the stream id stamp, the drop decision and the log lines below agree on the
  // same state.
  const int32_t state = ctx.state.load();
  const int32_t format = CaptureImageFormatOfVideoType(frame->format_);
  std::shared_ptr<vyx::VideoFrame> out;
  if (platform::PixelBuffer* buffer = frame->PixelBuffer()) {
    out = PixelBufferFrame(buffer, *frame);
  } else if (frame->Data() && frame->size_ > 0 &&
             frame->size_ >= PlaneBytes(format, frame->strides_, frame->height_)) {
    // The capture's frame owns its block (one shorter than its planes would make every
    // consumer read past its end): the plugin takes it over rather than copying it.
    uint8_t* block = frame->Data();
    const int32_t size = frame->size_;
    // Detaches the block from the camera's record before the new frame takes it, so that it has a
    // single owner and is not freed twice.
    frame->SetData(nullptr, false);
    out = std::make_shared<vyx::VideoFrame>(block, size, frame->width_, frame->height_,
                                            frame->strides_, format, frame->pts_us_,
                                            frame->rotation_);
  }
  if (out) {
    out->captureTimeMs = WallClockMs();
    out->sourcePluginId = id();
  }
  if (!out) {
    CAP_LOG(kLogError, "video_frame.Data() is nullptr or  video_frame.length_ <= 0!");
  }
  // Counted before any drop, so the rate and the newest pts describe what the camera delivers,
  // including frames that cannot be converted or are not forwarded.
  CountFrame(frame->pts_us_);
  if (!out) {
    CAP_LOG(kLogDebug, "video data process, drop frame=%p, sec.no=%d, status=%s !",
            static_cast<void*>(frame), static_cast<int>(ctx.window_frames.load()),
            CaptureStateName(state));
    return;
  }
  if (state == kCaptureStarted) out->streamId = ctx.stream_id.load();
  Forward(out, state, out->format, out.get(), out->width, out->height, out->pts, false);
}

int32_t CaptureVideoPlugin::DataProcess(const std::shared_ptr<PluginData>& data,
                                        const std::shared_ptr<PluginLinkInfo>&) {
  // Only the host's own record type is accepted; null data fails the cast as well.
  auto* record = dynamic_cast<CaptureVideoPluginData*>(data.get());
  if (!record) return kCaptureErrDataNotAccepted;
  // Marked as taken only when Forward accepts the frame; the rejecting and dropping paths below
  // leave its state as it was created.
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), kPluginDataRawVideo));
  if (!record->description) {
    CAP_LOG(kLogWarning, "capture video data process failure, empty config obj !");
    return kCaptureErrDataNotAccepted;
  }
  const CaptureVideoPluginData::Description& desc = *record->description;
  const int32_t state = context_->state.load();
  int32_t strides[4] = {0, 0, 0, 0};
  if (desc.format == kImageFormatARGB) {
    // The host gives its stride in bytes while graph frames count ARGB strides in pixels: 2880
    // becomes 720.
    strides[0] = desc.stride / 4;
  } else if (desc.format == kImageFormatNV21 || desc.format == kImageFormatNV12) {
    // The interleaved chroma rows are as long as the luma rows; half the stride would make
    // every consumer read the chroma with the wrong row length.
    strides[0] = desc.stride;
    strides[1] = desc.stride;
  }
  // On this and the other early returns the record keeps its data, and its destructor releases it.
  if (!record->data || desc.width < 1 || desc.height < 1) {
    CAP_LOG(kLogWarning, "capture video data process failure, empty data !");
    return kCaptureErrDataNotAccepted;
  }
  std::shared_ptr<vyx::VideoFrame> frame;
  if (desc.is_pixel_buffer) {
    auto* buffer = static_cast<platform::PixelBuffer*>(record->data);
    // A host size larger than the buffer would send readers past its planes.
    if (buffer->Width() < desc.width || buffer->Height() < desc.height) {
      CAP_LOG(kLogWarning, "capture video data process failure, size %dx%d exceeds buffer !",
              desc.width, desc.height);
      return kCaptureErrDataNotAccepted;
    }
    // The record's reference moves into the frame, so there is no Retain here, unlike in
    // PixelBufferFrame. Leaving the pointer set would make the record's destructor release the
    // same reference again.
    record->data = nullptr;
    frame = std::make_shared<vyx::VideoFrame>(buffer, desc.width, desc.height, desc.format, strides,
                                              record->pts, desc.rotation);
  } else {
    // A length shorter than the planes the host describes would be read past its end.
    if (record->length < 1 || record->length < PlaneBytes(desc.format, strides, desc.height)) {
      CAP_LOG(kLogWarning, "capture video data process failure, length %d too short !",
              record->length);
      return kCaptureErrDataNotAccepted;
    }
    auto* block = static_cast<uint8_t*>(record->data);
    // Ownership of the block passes to the frame, so the record's destructor must no longer find
    // it.
    record->data = nullptr;
    frame = std::make_shared<vyx::VideoFrame>(block, record->length, desc.width, desc.height,
                                              strides, desc.format, record->pts, desc.rotation);
  }
  frame->captureTimeMs = WallClockMs();
  frame->sourcePluginId = id();
  CountFrame(record->pts);
  if (state == kCaptureStarted) frame->streamId = context_->stream_id.load();
  if (Forward(frame, state, desc.format, frame.get(), desc.width, desc.height, record->pts, true)) {
    notifier.SetState(kConsumeTaken);
    return kCaptureOk;
  }
  // Capture was started when the record came in, so the drop means the state changed meanwhile,
  // and the host is told. If capture was not started to begin with, the frame is discarded quietly
  // and the call succeeds.
  if (state == kCaptureStarted) return kCaptureErrFrameDropped;
  return kCaptureOk;
}

}  // namespace avcore
