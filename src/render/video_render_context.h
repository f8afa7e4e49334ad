// All render state of the video render plugin and what the plugin does with it on its queue
// thread: initialisation, the display target, pacing, the render pass, the 10 ms render
// tick, the frame-rate and render-cost counters, snapshots, and the request bodies for
// watermarks, adornments, the push image, mixed streams, the frame view, input textures and
// mirrors. Drawing itself is the canvas's; the context talks to it through render operations
// (posted for the next prepareRender, or applied at once).
//
// Everything runs on the plugin's queue thread except SetFrameRate, SetPaused and the two
// counter getters, which the engine calls from its own thread: `paused` is atomic, and the
// interval and counters are plain stores whose readers tolerate a stale value. The engine also
// calls OnRenderTimer once from its queue before the render is initialised, where it does
// nothing. The operation bodies check that they run on the thread of the first body.
#ifndef RENDER_VIDEO_RENDER_CONTEXT_H_
#define RENDER_VIDEO_RENDER_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "common/rtcore/rtc_base/thread_checker.h"
#include "platform/gl/gl_work.h"
#include "render/adornment_package.h"
#include "render/canvas.h"
#include "render/direct_road.h"

namespace vyx {
class VideoFrame;
}

struct GLDisplay;

namespace avcore {

class CustomBeautyFilter;
struct DrawBitmap;
class ISnapshotCallback;
class MorvoEAGLContext;
class RenderAddDynamicAdonsReq;
class RenderAddWatermarkByBufferReq;
class RenderAddWatermarkReq;
class RenderInitReq;
class RenderSetImageReq;
struct RenderOperation;

constexpr int32_t RENDER_STATE_INITED = 0;
constexpr int32_t RENDER_STATE_UNITED = 1;
constexpr int32_t kDisplayPushImage = 1;
constexpr int32_t kDisplayVideo = 2;

// Layers of the render plugin's canvas.
constexpr int32_t kLayerVideo = 0;
constexpr int32_t kLayerOutputAdornments = 1;
constexpr int32_t kLayerOutputWatermarks = 2;
constexpr int32_t kLayerPreviewAdornments = 3;
constexpr int32_t kLayerPreviewWatermarks = 4;
constexpr int32_t kLayerSnapshotAdornments = 5;
constexpr int32_t kLayerSnapshotWatermarks = 6;
constexpr int32_t kLayerPushImage = 10;
constexpr int32_t kLayerFirstMixFlow = 11;

// Result of refused render requests.
constexpr int32_t kErrRenderInvalid = static_cast<int32_t>(0x80000102);

// Events raised to the engine.
constexpr uint32_t kEventRenderFirstFrame = 0x10004001;
constexpr uint32_t kEventRenderTextureWithoutFrame = 0x10004004;

// A mixed stream as the engine describes it; placement origin top-left.
struct MixFlowDesc {
  int32_t texture = -1;
  int32_t format = 0;
  int32_t sourceWidth = 0;
  int32_t sourceHeight = 0;
  float x = 0, y = 0, width = 0, height = 0;
  int32_t reserved = 0;
  bool keepAspectFromWidth = false;
  bool drivesOutput = false;
  float aspect = 0;
};

struct MixFlowVisibleReq {
  bool visible = false;
  int32_t viewId = 0;
  float x = 0, y = 0, width = 0, height = 0;
};

// A mixed stream as stored: placement origin bottom-left.
struct MixFlowRecord {
  int32_t viewId = 0;
  int32_t layerId = 0;
  int32_t format = 0;
  int32_t sourceWidth = 0;
  int32_t sourceHeight = 0;
  float x = 0, y = 0, width = 0, height = 0;
  int32_t reserved = 0;
  float aspect = 0;
};

class VideoRenderContext {
 public:
  using Clock = std::function<int64_t()>;  // wall-clock µs
  using FrameSink = std::function<void(std::shared_ptr<vyx::VideoFrame>)>;

  VideoRenderContext();
  virtual ~VideoRenderContext();
  VideoRenderContext(const VideoRenderContext&) = delete;
  VideoRenderContext& operator=(const VideoRenderContext&) = delete;

  // --- Pacing and counters (no GL) ---
  // Whether a driving frame (or tick) at `now` µs is skipped for a pace of `interval` µs.
  bool ShouldSkip(int64_t interval, int64_t now);
  // 1000000 / fps; a rate of 0 or less stops pacing instead of dividing by zero.
  void SetFrameRate(int32_t fps);
  int32_t NextViewId();
  int32_t NextAnimationId() { return ++animationIdCounter; }
  // Counts one driving frame that began at `start_ms`; true when the first-frame event is due.
  bool CountFrame(int64_t start_ms);
  // Schedules `count` snapshots `interval_ms` apart from now.
  void Snapshot(int32_t count, int32_t interval_ms);
  // While paused no frame comes to take a snapshot: the render timer takes it (queue thread).
  bool SnapshotWaitsOnPause() const { return paused.load() == 1 && !snapshotTimes.empty(); }

  // --- Bodies of the plugin's operations (queue thread) ---
  int32_t InnerInitial(const RenderInitReq& request, FrameSink output);
  int32_t SetDisplayWindow(void* layer, int32_t stream_view_id);
  int32_t DestroyDisplayWindow();
  int32_t ScreenSizeDoChange(int32_t width, int32_t height);
  int32_t SetOutputResolution(int32_t width, int32_t height);
  int32_t SetImageFormat(int32_t format);
  int32_t SetDisplayMode(int32_t mode);
  int32_t Destroy();
  // Frame intake after the state check: uploads or queues the frame for its view and, for
  // a driving frame that is not paced out, runs the render pass and counts it. True when the
  // frame was counted (the plugin then reports it consumed); `first_frame` tells whether the
  // first-frame event is due.
  bool DrawVideoFrame(const std::shared_ptr<vyx::VideoFrame>& frame, bool has_output,
                      bool* first_frame);
  // The 10 ms tick; `send` receives push frames while paused.
  void OnRenderTimer(bool has_output, const FrameSink& send);

  // Overlays.
  int32_t AddWatermark(const RenderAddWatermarkReq& request);
  int32_t AddWatermarkByBuffer(RenderAddWatermarkByBufferReq& request);
  void SetWaterMarkVisible(bool visible);
  int32_t AddDynamicAdons(RenderAddDynamicAdonsReq& request, int32_t* out_id);
  void RemoveDynamicAdons(int32_t id);
  void SetImage(RenderSetImageReq& request);
  void DisplayPushImage(bool show_a, bool show_b);

  // Frame view, mixed streams, textures and mirrors.
  int32_t InnerAddFrameView(bool use_player_view, int32_t* out_view_id);
  int32_t CreateRenderMixFlowView(const MixFlowDesc& desc, int32_t* out_view_id);
  int32_t MixFlowPosChange(int32_t view_id, float x, float y, float width, float height);
  int32_t DestroyRenderMixFlowView(int32_t view_id);
  int32_t MixFlowVisible(MixFlowVisibleReq& request);
  int32_t MixFlowMirror(int32_t view_id);
  int32_t CreateTexture(int32_t format, uint32_t* out_texture);
  int32_t DestroyTexture(uint32_t texture);
  // False when the frame was null (the plugin raises kEventRenderTextureWithoutFrame).
  bool UpdateTextureFrame(const std::shared_ptr<vyx::VideoFrame>& frame);
  int32_t SwitchPreviewMirror();
  int32_t SwitchOutputMirror();

  // Fields (the plugin's and tests' view of the state).
  std::unique_ptr<Canvas> canvas;
  std::unique_ptr<MorvoEAGLContext> glContext;
  GLDisplay* displayTarget = nullptr;  // owned; released through glContext
  int32_t displayState = kDisplayVideo;
  bool firstFrameReported = false;
  std::atomic<int32_t> paused{0};
  int32_t viewIdCounter = 10;
  int32_t animationIdCounter = 10;
  int32_t frameViewId = 0;
  int32_t mixGroupCounter = kLayerFirstMixFlow;
  int32_t renderState = RENDER_STATE_UNITED;
  std::atomic<int32_t> lastFps{0};
  int32_t framesInWindow = 0;
  int64_t fpsWindowStartMs = 0;
  std::atomic<int64_t> averageCostMs{0};
  int32_t averageCostRemainder = 0;
  int32_t costSamples = 0;
  int32_t costWindow = 10;
  std::map<int32_t, MixFlowRecord> mixFlowsByView;
  std::map<int32_t, MixFlowRecord> mixFlowsByLayer;
  std::map<int32_t, int32_t> adornmentPreviewViews;
  std::map<int32_t, int32_t> adornmentOutputAnimations;
  std::map<int32_t, int32_t> adornmentPreviewAnimations;
  int32_t outputFormat = 5;
  int32_t outputWidth = 0;
  int32_t outputHeight = 0;
  int32_t screenWidth = 0;
  int32_t screenHeight = 0;
  std::atomic<int64_t> frameIntervalUs{0};
  std::atomic<int64_t> paceBudgetUs{0};
  int64_t lastPacedUs = 0;
  std::shared_ptr<CustomBeautyFilter> beautyFilter;
  std::unordered_map<int32_t, std::unique_ptr<AdornmentPackage>> adornmentPackages;
  int32_t driverViewId = -1;
  float mainRect[4] = {0, 0, 1, 1};
  int32_t layoutMode = 0;
  int32_t displayStreamViewId = 0;
  int32_t pushImageViewA = 0;
  int32_t pushImageViewB = 0;
  std::shared_ptr<DrawBitmap> pushBitmap;
  std::shared_ptr<vyx::VideoFrame> pushFrame;
  std::shared_ptr<ISnapshotCallback> snapshotCallback;
  std::set<int64_t> snapshotTimes;
  std::map<int32_t, int32_t> adornmentSnapshotViews;
  std::map<int32_t, int32_t> adornmentSnapshotAnimations;
  Clock clock;  // system clock by default; tests inject their own
  // Frames handed to the output since the canvas was made (of them, camera buffers handed on
  // as they are), and the process's GL work then: the stop reports the work per output frame.
  int64_t framesOut = 0;
  int64_t framesDirect = 0;
  // Receives the output frames that the canvas does not make (camera buffers handed on).
  FrameSink outputSink;
  // The output is mirrored (SwitchOutputMirror toggles it).
  bool outputMirrored = false;
  // How the last driving frame went to the encoder.
  enum class Road { kDrawn, kDirect, kOverlaysLaidIn };
  Road road = Road::kDrawn;
  platform::GlWorkCounts workAtInit;
  // Newest frame of each view that nothing drew yet (mixed streams while no one reads the
  // picture); the next pass that draws uploads them.
  std::map<int32_t, std::shared_ptr<vyx::VideoFrame>> framesWaiting;

 private:
  bool IsOutputDriver(bool is_mixed, int32_t view_id) const;
  // The render pass of a driving frame; `upload` hands the frame to its view first, unless the
  // frame goes to the encoder as it is and nothing needs it drawn.
  void RenderPass(const std::shared_ptr<vyx::VideoFrame>& frame, int32_t view, bool upload,
                  bool has_output);
  // What decides whether `frame` can go to the encoder as it is (operations applied).
  DirectRoadInputs DirectRoadOf(const vyx::VideoFrame& frame, bool has_output) const;
  // Hands the camera's buffer of `frame` to the output with its times.
  void SendDirect(const vyx::VideoFrame& frame);
  // Hands the output a copy of the camera's buffer with the output's overlays laid into
  // `rect`, the only part of the frame GL draws.
  void SendOverlaysLaidIn(const std::shared_ptr<vyx::VideoFrame>& frame, int32_t view,
                          const Canvas::PixelRect& rect);
  // Whether Present would draw the preview now.
  bool PreviewWatched() const;
  // Whether anything reads the picture drawn for a frame at `pts`: the output, a due snapshot,
  // the host's filter or a watched preview.
  bool PictureRead(bool has_output, int64_t pts) const;
  // Hands `frame` to `view`, which uploads it.
  void SetFrame(int32_t view, const std::shared_ptr<vyx::VideoFrame>& frame);
  void Present(int32_t targets, bool composite);
  void CheckSnapshot(int64_t pts);
  // Takes a snapshot due at `now` from the picture the pause shows: the push image when one is
  // shown, else the last picture drawn.
  void SnapshotWhilePaused(int64_t now);
  void BuildPushFrame(int64_t now);
  void Post(std::unique_ptr<RenderOperation> op);
  int32_t Apply(std::unique_ptr<RenderOperation> op);
  // Target view of a frame's stream id: its mixed stream's view, else the frame view.
  int32_t ViewOfStream(int32_t stream_id, bool* is_mixed) const;
  bool Inited() const { return renderState == RENDER_STATE_INITED && canvas; }
  int64_t NowMs() const { return clock() / 1000; }

  // The plugin's queue thread: the first operation body binds it.
  rtc::SequenceChecker queue_checker_;
};

}  // namespace avcore

#endif  // RENDER_VIDEO_RENDER_CONTEXT_H_
