// The capture video plugin (id 4): owns the process camera through the camera interface,
// copies every camera frame into a vyx::VideoFrame and sends it to each destination while
// capture is started. Control operations run on the engine's queue and camera operations on
// the host's thread, one at a time; frames arrive on the camera's output thread and are
// forwarded from there; the plugin's own queue ("VideoCapture4_tid") only runs link changes
// and DataProcess (external frame records).
#ifndef PLUGINS_CAPTURE_VIDEO_PLUGIN_H_
#define PLUGINS_CAPTURE_VIDEO_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/video_capture_interface.h"
#include "core/plugin_interface.h"

namespace avcore {

constexpr int32_t kCaptureVideoPluginId = 4;

// Result codes of the capture plugin.
constexpr int32_t kCaptureOk = 0;
constexpr int32_t kCaptureErrNoConfig = -2;
constexpr int32_t kCaptureErrInvalidState = 0x10005001;
constexpr int32_t kCaptureErrCameraOpen = 0x10005003;
constexpr int32_t kCaptureEventCameraClosed = 0x10005503;
constexpr int32_t kCaptureErrDataNotAccepted = static_cast<int32_t>(0x80000102);
constexpr int32_t kCaptureErrFrameDropped = static_cast<int32_t>(0x80000106);

enum CaptureState : int32_t {
  kCaptureUninit = 0,
  kCaptureInited = 1,
  kCaptureBeforeStart = 2,
  kCaptureStarted = 3,
  kCaptureBeforePause = 4,
  kCapturePaused = 5,
  kCaptureBeforeStop = 6,
  kCaptureStopped = 7,
  kCaptureBeforeDestroy = 8,
};

// "UNINIT", "INITED", ...; "UNKNOWN_STATUS" outside the table.
const char* CaptureStateName(int32_t state);

// Plugin image format of an avbase::VideoFrame video type; -1 when it has none.
int32_t CaptureImageFormatOfVideoType(int32_t video_type);

struct CaptureVideoConfig {
  int32_t position = 0;  // 1 front, any other value back
  int32_t width = 0;
  int32_t height = 0;
  int32_t unused1 = 0;
  int32_t fps = 15;
  int32_t orientation = 0;  // 0 portrait, 1 and 2 landscape
  int32_t unused2 = 0;
  int32_t unused3 = 8;
  bool autoFocus = true;
  bool flash = false;
  bool unused4 = false;
  float exposure = 0.0f;
};

enum CameraOperationType : int32_t {
  kCameraOpSwitch = 0,
  kCameraOpAutoFocus = 1,
  kCameraOpFocusPoint = 2,
  kCameraOpZoom = 3,
  kCameraOpFlash = 4,
  kCameraOpExposure = 5,
};

struct CameraOperationParam {
  int32_t type = 0;
  int32_t unused1 = 0;
  int32_t unused2 = 0;
  float value = 0.0f;
  float value2 = 0.0f;
  bool flag = false;
};

// A host frame handed straight to the plugin. With is_pixel_buffer the data is a
// platform::PixelBuffer whose reference passes to the frame; otherwise a malloc'd block that
// the plugin takes over (it clears `data`).
class CaptureVideoPluginData : public PluginData {
 public:
  struct Description {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t rotation = 0;
    int32_t format = 0;
    bool is_pixel_buffer = false;
  };
  CaptureVideoPluginData() : PluginData(kPluginDataRawVideo) {}
  ~CaptureVideoPluginData() override;

  void* data = nullptr;
  int32_t length = 0;
  int64_t pts = 0;
  std::unique_ptr<Description> description;
};

struct CaptureVideoContext {
  virtual ~CaptureVideoContext() = default;

  std::atomic<int32_t> state{kCaptureUninit};
  std::atomic<avbase::VideoCaptureInterface*> camera{nullptr};
  std::atomic<int64_t> window_start{0};
  std::atomic<uint64_t> window_frames{0};
  std::atomic<int32_t> capture_rate{0};
  std::atomic<int64_t> newest_pts{0};
  std::atomic<int32_t> stream_id{-1};
};

class CaptureVideoPlugin : public PluginInterface,
                           public avbase::VideoCaptureInterface::VideoCaptureCallBack {
 public:
  CaptureVideoPlugin(MicroCoreHandler* core, int32_t id);
  ~CaptureVideoPlugin() override;

  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

  void OnFrame(avbase::VideoFrame* frame) override;
  void OnEvent(int32_t, int32_t) override {}

  int32_t CaptureInit(const CaptureVideoConfig* config);
  int32_t CaptureStart(int32_t unused, int32_t stream_id);
  int32_t CapturePause();
  int32_t CaptureResume();
  int32_t CaptureStop();
  int32_t CaptureDestory();
  void SetFrameRate(int32_t fps);
  int32_t CameraOperation(const CameraOperationParam& param);
  bool IsCapturePaused() const;
  int32_t GetCaptureFps() const;
  int64_t GetCurrentCapturePts() const;
  float GetCameraMaxZoomFactor();
  float GetCurrentExposure();
  float GetMinExposure();
  float GetMaxExposure();

  int32_t GetState() const { return context_->state.load(); }
  size_t DestinationCount();

 private:
  // The camera when one may be used (state not UNINIT), else null.
  avbase::VideoCaptureInterface* UsableCamera() const;
  // Start, then Resume; the result of Start.
  int32_t StartCamera(avbase::VideoCaptureInterface* camera);
  void CountFrame(int64_t pts);
  // Sends `frame` on when `state` (read at intake) allows; returns true when forwarded.
  bool Forward(const std::shared_ptr<PluginData>& frame, int32_t state, int32_t format,
               void* frame_id, int32_t width, int32_t height, int64_t pts, bool from_queue);
  void SendEvent(bool notify, uint32_t code);

  std::shared_ptr<CaptureVideoContext> context_;
  // Control operations read the state, act, then store the next state, one caller at a time.
  // The engine's queue makes most of them; camera operations come from the host's thread
  // (while the engine's monitor sets the frame rate, say), so they take turns here. The same
  // thread may enter again.
  std::recursive_mutex control_mu_;
  // The camera this plugin is registered with as callback, until CaptureDestory.
  std::atomic<avbase::VideoCaptureInterface*> registered_camera_{nullptr};
  // Changed by link tasks while the camera thread forwards frames.
  std::mutex destinations_lock_;
  std::vector<std::shared_ptr<PluginLinkInfo>> destinations_;
};

}  // namespace avcore

#endif  // PLUGINS_CAPTURE_VIDEO_PLUGIN_H_
