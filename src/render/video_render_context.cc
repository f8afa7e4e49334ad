/*
 * Turns incoming video frames and timer ticks into pictures for the encoder, the preview window
 * and snapshots. DrawVideoFrame hands a frame to its canvas view, and the frame of the driving
 * stream starts RenderPass, which picks the cheapest of three roads: pass the camera buffer on,
 * lay overlays into a copy, or draw everything. OnRenderTimer covers the times without such a
 * pass: a pause, or the push image on show. The two entry points share the pacing state, the
 * snapshot times and the canvas, which exists between InnerInitial and Destroy. The methods that
 * check the queue must run on it.
 */
#include "render/video_render_context.h"

#include <algorithm>
#include <cstring>

#include "common/pusher_records/custom_filter.h"
#include "common/pusher_records/media_frame.h"
#include "common/pusher_records/render_requests.h"
#include "common/pusher_support/engine_utils.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "common/video/image_matrix/image_matrix.h"
#include "logging/log_printf.h"
#include "platform/video/pixel_buffer.h"
#include "render/canvas.h"
#include "render/draw_bitmap.h"
#include "render/effect_view.h"
#include "render/gl_util.h"
#include "render/morvo_eagl_context.h"
#include "render/render_operation.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoRender";
constexpr char kFile[] = "video_render_context.cpp";
// Log calls pass these fixed values as their file and line, not __FILE__ and __LINE__, so moving
// code here leaves the log output unchanged.
constexpr int kFrameRateLine = 210;
constexpr int kInitLine = 260;
constexpr int kWindowLine = 300;
constexpr int kScreenLine = 330;
constexpr int kResolutionLine = 350;
constexpr int kFormatLine = 370;
constexpr int kDisplayModeLine = 390;
constexpr int kCountLine = 480;
constexpr int kPushFrameLine = 560;
constexpr int kWorkLine = 600;
constexpr int kRoadLine = 640;
// 200 ms: while the push image is on show, the timer draws it about five times a second, however
// often it ticks.
constexpr int64_t kIdleTickIntervalUs = 200000;
constexpr int32_t kTargetPreview = 4;
constexpr int32_t kTargetOutput = 2;
constexpr int32_t kReservedViewId = 99;
// Output format in which the receiver takes platform pixel buffers. SendDirect marks its frames
// with it, and DirectRoadOf compares the output format against it.
constexpr int32_t kFormatPixelBuffer = 3;

// These formats carry their picture as a GL texture name. DrawVideoFrame also asks for a non-zero
// name before it treats a frame that way.
bool IsTextureFormat(int32_t format) {
  return format == kImageFormatTexture2D || format == kImageFormatTextureOES;
}

}  // namespace

// Snapshot and the render timer read the time through clock. It has to be in microseconds and on
// the same scale as frame pts, because snapshot times taken from it are compared with pts.
VideoRenderContext::VideoRenderContext() : clock(&GetTimeUs) {}

VideoRenderContext::~VideoRenderContext() {
  // The canvas goes first, while the members it may still use, such as the GL context, are alive;
  // those are destroyed after this body.
  canvas.reset();
  // The GL names die with the context; only the record is ours to free here.
  delete displayTarget;
  displayTarget = nullptr;
}

// Ownership moves to the canvas. The pointer is used unchecked here and in Apply, so InnerInitial
// must have run.
void VideoRenderContext::Post(std::unique_ptr<RenderOperation> op) {
  canvas->postOperation(std::move(op));
}

// The operation is passed by name and not moved, so whatever the canvas leaves in it is freed when
// this returns.
int32_t VideoRenderContext::Apply(std::unique_ptr<RenderOperation> op) {
  return canvas->applyOperation(op);
}

// Thins out frames while keeping the average rate, by carrying the lateness of a kept frame into
// the next wait. At 30 fps the interval and the first budget are 33333 us. With frames 20000 us
// apart, the one at 20000 is dropped; the one at 40000 is kept and leaves 33333 + 33333 - 40000 =
// 26666; the one at 80000 leaves 19999, so the one at 100000 is kept as well: three frames in 100
// ms.
bool VideoRenderContext::ShouldSkip(int64_t interval, int64_t now) {
  // The first frame, an interval of 0 and a time that has not moved forward all skip the test: the
  // frame is kept and timing restarts from it, so a pts that jumps back cannot stall the output.
  if (interval > 0 && lastPacedUs > 0 && lastPacedUs < now) {
    const int64_t elapsed = now - lastPacedUs;
    int64_t budget = paceBudgetUs.load(std::memory_order_relaxed);
    if (elapsed <= budget) return true;
    budget = budget + interval - elapsed;
    // After a long gap the sum turns negative, for example 33333 + 33333 - 100000. Starting afresh
    // with one interval prevents a burst of frames making up for the gap.
    if (budget < 0) budget = frameIntervalUs.load(std::memory_order_relaxed);
    paceBudgetUs.store(budget, std::memory_order_relaxed);
  }
  lastPacedUs = now;
  return false;
}

void VideoRenderContext::SetFrameRate(int32_t fps) {
  // A rate of 0 would divide by zero; 0 or less turns pacing off.
  const int64_t interval = fps > 0 ? 1000000 / fps : 0;
  // The budget is reset along with the interval, so a new rate applies from the next frame and not
  // after the old wait has run out. Whole microseconds are kept: 30 fps gives 33333.
  frameIntervalUs.store(interval, std::memory_order_relaxed);
  paceBudgetUs.store(interval, std::memory_order_relaxed);
  LogPrintf(rtc::kLogInfo, kTag, kFile, kFrameRateLine, "set frame rate fps=%d, frame_interval=%d",
            fps, static_cast<int>(interval));
}

int32_t VideoRenderContext::NextViewId() {
  // 99 belongs to the canvas's conversion view.
  int32_t next = viewIdCounter + 1;
  // After 98 comes 100.
  if (next == kReservedViewId) next = kReservedViewId + 1;
  viewIdCounter = next;
  return next;
}

// Counts a finished pass. About once a second it publishes the frame count and folds the cost of
// the frame that closed the window into the average; the costs of the others are just logged.
bool VideoRenderContext::CountFrame(int64_t start_ms) {
  ++framesInWindow;
  const int64_t now_ms = NowMs();
  const int64_t cost = now_ms - start_ms;
  if (now_ms - fpsWindowStartMs > 1000) {
    lastFps.store(framesInWindow, std::memory_order_relaxed);
    fpsWindowStartMs = now_ms;
    framesInWindow = 0;
    // At least 1, since it is the divisor below.
    const int64_t window = std::max(costWindow, 1);
    // Weight of the old average: 0 for the first sample, so the average starts as that cost, then
    // rising to window - 1. With a window of 4, an average of 10 and a cost of 20, the total is 3
    // * 10 + 20 = 50: average 12, remainder 2. The remainder enters the next total, so rounding
    // does not pull the average down over time.
    const int64_t k = std::min<int64_t>(costSamples, window - 1);
    const int64_t total = k * averageCostMs.load(std::memory_order_relaxed) + averageCostRemainder +
                          (window - k) * cost;
    averageCostMs.store(total / window, std::memory_order_relaxed);
    averageCostRemainder = static_cast<int32_t>(total % window);
    ++costSamples;
  }
  LogPrintf(rtc::kLogDebug, kTag, kFile, kCountLine, "render st fps %d waste %lld ms",
            lastFps.load(std::memory_order_relaxed), static_cast<long long>(cost));
  // True once, until DestroyDisplayWindow clears the flag, so a new window gets its own
  // first-frame report.
  const bool first = !firstFrameReported;
  firstFrameReported = true;
  return first;
}

// Schedules count snapshots, the first due at once: 3 at 500 ms are due at t0, t0 + 500000 and t0
// + 1000000 us. Nothing is drawn here; a render pass, or the timer during a pause, takes them when
// they fall due. A count of 0 or less adds none.
void VideoRenderContext::Snapshot(int32_t count, int32_t interval_ms) {
  const int64_t t0 = clock();
  // In 64 bits: interval x index x 1000 passes 2^31 after 36 minutes' worth of steps.
  for (int32_t i = 0; i < count; ++i) snapshotTimes.insert(t0 + int64_t{interval_ms} * i * 1000);
}

// Builds the canvas and resets the counters, then lets the other methods in by setting the state
// last, once the canvas has its size, format, callback and GL state. A beauty filter has to be set
// before this call to get its OnCreate here.
int32_t VideoRenderContext::InnerInitial(const RenderInitReq& request, FrameSink output) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  GlUtil::CheckRenderer();
  canvas = std::make_unique<Canvas>(request.apiLevel, request.hasPreview);
  framesOut = 0;
  framesDirect = 0;
  road = Road::kDrawn;
  outputMirrored = false;
  // The sink is kept twice: here for frames that bypass the canvas, and by value in the callback
  // below for those the canvas produces.
  outputSink = output;
  // Baseline for the GL work counters; Destroy logs the difference, so work done before this point
  // is not counted.
  workAtInit = platform::GlWork();
  outputWidth = request.width;
  outputHeight = request.height;
  canvas->setOutputSize(outputWidth, outputHeight);
  canvas->setImageFormat(request.format);
  outputFormat = request.format;
  LogPrintf(rtc::kLogInfo, kTag, kFile, kInitLine,
            "render init with output width=%d, height=%d, format=%d", outputWidth, outputHeight,
            outputFormat);
  canvas->setOutputCallback([output](std::unique_ptr<vyx::VideoFrame> frame) {
    if (output) output(std::shared_ptr<vyx::VideoFrame>(std::move(frame)));
  });
  canvas->initGLState();
  if (beautyFilter) beautyFilter->OnCreate(glContext ? glContext->GetEAGLContext() : nullptr);
  Post(MakeRenderOperation(kOpToggleMirrorY, 0, 0, Canvas::kSnapshotRootViewId));
  renderState = RENDER_STATE_INITED;
  return 0;
}

// Attaches the preview to a layer. Without a layer or a GL context it fails before anything
// changes, so an earlier display stays in use. A stream view id above 0 makes the preview show
// that one mixed stream, 0 or less the whole composed picture.
int32_t VideoRenderContext::SetDisplayWindow(void* layer, int32_t stream_view_id) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  LogPrintf(rtc::kLogDebug, kTag, kFile, kWindowLine, "RenderSetDisplayWindowReq window %p", layer);
  if (!layer || !glContext) return kErrRenderInvalid;
  displayStreamViewId = stream_view_id;
  LogPrintf(rtc::kLogDebug, kTag, kFile, kWindowLine, "render window %p", layer);
  // A replaced display would keep its buffers forever.
  if (displayTarget) glContext->DestroyDisplay(&displayTarget);
  displayTarget = glContext->CreateDisplay(layer);
  glContext->BindDisplay(displayTarget);
  return 0;
}

// Drops the display and unbinds it, so later passes find nothing to present to. With no display or
// no context it still succeeds, and may be called twice.
int32_t VideoRenderContext::DestroyDisplayWindow() {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  if (displayTarget && glContext) glContext->DestroyDisplay(&displayTarget);
  if (glContext) glContext->BindDisplay(nullptr);
  firstFrameReported = false;
  LogPrintf(rtc::kLogWarning, kTag, kFile, kWindowLine, "render destroy display window");
  return 0;
}

// Ignored before initialisation, since there is no canvas to tell; the size is then not remembered
// either.
int32_t VideoRenderContext::ScreenSizeDoChange(int32_t width, int32_t height) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  if (Inited()) {
    canvas->onChange(width, height);
    screenWidth = width;
    screenHeight = height;
  }
  LogPrintf(rtc::kLogInfo, kTag, kFile, kScreenLine,
            "render screen size change width=%d, height=%d", width, height);
  return 0;
}

int32_t VideoRenderContext::SetOutputResolution(int32_t width, int32_t height) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  LogPrintf(rtc::kLogDebug, kTag, kFile, kResolutionLine, "RenderSetOutputResolution");
  // Still returns 0, so the caller cannot tell that the value was dropped. InnerInitial brings its
  // own size and format in the request.
  if (!Inited()) {
    LogPrintf(rtc::kLogDebug, kTag, kFile, kResolutionLine,
              "RenderSetOutputResolution ignore by state != RENDER_STATE_INITED");
    return 0;
  }
  outputWidth = width;
  outputHeight = height;
  canvas->setOutputSize(width, height);
  return 0;
}

int32_t VideoRenderContext::SetImageFormat(int32_t format) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  LogPrintf(rtc::kLogInfo, kTag, kFile, kFormatLine, "SetImageFormat");
  if (!Inited()) {
    LogPrintf(rtc::kLogDebug, kTag, kFile, kFormatLine,
              "SetImageFormat ignore by state != RENDER_STATE_INITED");
    return 0;
  }
  // Kept beside the canvas's copy because DirectRoadOf needs it: camera buffers can go straight
  // through just when the output takes buffers.
  outputFormat = format;
  canvas->setImageFormat(format);
  return 0;
}

int32_t VideoRenderContext::SetDisplayMode(int32_t mode) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  LogPrintf(rtc::kLogInfo, kTag, kFile, kDisplayModeLine, "VideoRenderService set display mode %d",
            mode);
  if (Inited()) canvas->setDisplayMode(mode);
  return 0;
}

// Logs the work since InnerInitial, then frees the canvas, the waiting frames and the filter's
// resources and returns to the uninitialised state. The display target and the snapshot times are
// left as they are. A second call finds no canvas and logs nothing, but still calls the filter's
// OnDestroy.
int32_t VideoRenderContext::Destroy() {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  if (canvas) {
    const platform::GlWorkCounts now = platform::GlWork();
    LogPrintf(rtc::kLogInfo, kTag, kFile, kWorkLine,
              "render work: %lld output frames, %lld draws, %lld read-backs, %lld frames "
              "straight from the camera",
              static_cast<long long>(framesOut),
              static_cast<long long>(now.draws - workAtInit.draws),
              static_cast<long long>(now.read_backs - workAtInit.read_backs),
              static_cast<long long>(framesDirect));
  }
  canvas.reset();
  // The held frames go now; otherwise their pictures would stay in memory and be drawn after the
  // next InnerInitial.
  framesWaiting.clear();
  if (beautyFilter) beautyFilter->OnDestroy();
  renderState = RENDER_STATE_UNITED;
  displayState = kDisplayVideo;
  return 0;
}

// Picks the one stream whose frames start a pass; the others just refresh their views, so two 30
// fps streams do not make 60 passes. In layout mode 2 it is the mixed stream with the driver's
// view, otherwise the main stream. If that stream stops, no frame starts a pass.
bool VideoRenderContext::IsOutputDriver(bool is_mixed, int32_t view_id) const {
  if (layoutMode == 2) return is_mixed && view_id == driverViewId;
  return !is_mixed;
}

// The map is searched by stream id here. An unknown stream counts as the main one and gets the
// main view; is_mixed may be null.
int32_t VideoRenderContext::ViewOfStream(int32_t stream_id, bool* is_mixed) const {
  auto it = mixFlowsByView.find(stream_id);
  if (is_mixed) *is_mixed = it != mixFlowsByView.end();
  return it != mixFlowsByView.end() ? it->second.viewId : frameViewId;
}

// Gives a frame to its view and, for the driving stream, runs a pass. Returns true for a driving
// frame that was counted, even while the push image is on show and no pass runs; paused, paced-out
// and non-driving frames return false. first_frame is set on all of these paths.
bool VideoRenderContext::DrawVideoFrame(const std::shared_ptr<vyx::VideoFrame>& frame,
                                        bool has_output, bool* first_frame) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  *first_frame = false;
  bool is_mixed = false;
  const int32_t view = ViewOfStream(frame->streamId, &is_mixed);
  const int64_t start_ms = NowMs();
  const bool driver = IsOutputDriver(is_mixed, view);
  // A texture-format frame without a texture name falls through to the pixel test, and counts
  // there if it carries bytes or a buffer.
  const bool texture = IsTextureFormat(frame->format) && frame->textureId > 0;
  const bool pixels = !texture && (frame->dataSize > 0 || frame->planeSizes[0] > 0 ||
                                   frame->pixelBuffer != nullptr);
  if (texture || pixels) {
    if (paused.load() == 1) {
      // Nothing is drawn while paused; a mixed stream's newest picture waits for the first
      // pass after the resume, as it does during a hold (a stream may send a single one).
      if (pixels && !driver) framesWaiting[view] = frame;
      return false;
    }
    // Pacing comes before the upload, so a dropped frame costs nothing. Mixed streams are not
    // paced, as their frames start no pass.
    if (driver && ShouldSkip(frameIntervalUs.load(std::memory_order_relaxed), frame->pts))
      return false;
  }
  if (texture) {
    // The view's shape has to match the texture: 1280 x 720 sends 1.78.
    auto aspect = MakeRenderOperation(kOpSetAspect, 0, 0, view);
    aspect->values = {static_cast<float>(frame->width) / static_cast<float>(frame->height), 0.5f};
    Post(std::move(aspect));
    auto set = MakeRenderOperation(kOpSetTexture, 0, 0, view);
    set->ints = {static_cast<int32_t>(frame->textureId)};
    Post(std::move(set));
  }
  // A driving frame that the render pass draws is handed to its view there: one that goes to
  // the encoder as it is, with nothing else to draw, is not uploaded at all.
  const bool render_pass = driver && displayState == kDisplayVideo;
  if (pixels && !render_pass) {
    if (PictureRead(has_output, frame->pts)) {
      // An older held frame must go, or the next pass would put it over this newer one.
      framesWaiting.erase(view);
      SetFrame(view, frame);
    } else {
      // Nothing draws the picture now: the view's newest frame waits for a pass that does.
      framesWaiting[view] = frame;
    }
  }
  if (!driver) return false;
  if (render_pass) RenderPass(frame, view, pixels, has_output);
  *first_frame = CountFrame(start_ms);
  return true;
}

// Collects what decides whether the camera's buffer can reach the encoder unchanged; the decision
// is made by TakesDirectRoad and LaysOverlaysIn. Changes nothing, and needs the pending canvas
// operations applied first to see the current layers.
DirectRoadInputs VideoRenderContext::DirectRoadOf(const vyx::VideoFrame& frame,
                                                  bool has_output) const {
  DirectRoadInputs in;
  in.has_output = has_output;
  in.filter = beautyFilter && beautyFilter->Processes();
  // A main view that is missing or of another type yields null here, and the field keeps its
  // default.
  if (auto effect = std::dynamic_pointer_cast<EffectView>(canvas->FindView(frameViewId))) {
    in.frame_view_effect = !effect->plain_effect();
  }
  in.output_overlays =
      canvas->LayerShown(kLayerOutputAdornments) || canvas->LayerShown(kLayerOutputWatermarks);
  in.push_image = canvas->LayerShown(kLayerPushImage);
  in.mixed_streams = !mixFlowsByLayer.empty();
  in.output_mirrored = outputMirrored;
  // mainRect is x, y, width, height in fractions of the picture, so {0, 0, 1, 1} is uncropped and
  // {0, 0, 0.5, 1} counts as cropped. The exact comparison sends even a tiny difference to the
  // drawn road.
  in.cropped = mainRect[0] != 0 || mainRect[1] != 0 || mainRect[2] != 1 || mainRect[3] != 1;
  if (const platform::PixelBuffer* buffer = frame.pixelBuffer) {
    // A frame that also has its own bytes does not count as a buffer frame.
    in.pixel_buffer = frame.data == nullptr;
    in.buffer_nv12 = buffer->Format() == platform::PixelFormat::kNV12FullRange ||
                     buffer->Format() == platform::PixelFormat::kNV12VideoRange;
    in.buffer_full_range = buffer->IsFullRange();
    in.buffer_width = buffer->Width();
    in.buffer_height = buffer->Height();
  }
  in.frame_width = frame.width;
  in.frame_height = frame.height;
  in.rotation = frame.rotation;
  in.output_width = outputWidth;
  in.output_height = outputHeight;
  in.output_takes_buffers = outputFormat == kFormatPixelBuffer;
  return in;
}

// Sends the camera's pixel buffer without copying pixels: the new frame takes its own reference.
// The buffer is used unchecked, so it must be present. Start and end of rendering get the same
// time, as nothing was drawn, and the frame counts both as output and as direct.
void VideoRenderContext::SendDirect(const vyx::VideoFrame& frame) {
  const int64_t now_ms = GetTimeMs();
  auto out =
      std::make_shared<vyx::VideoFrame>(frame.pixelBuffer->Retain(), frame.width, frame.height,
                                        kFormatPixelBuffer, frame.strides, frame.pts, 0);
  out->captureTimeMs = frame.captureTimeMs;
  out->renderStartMs = now_ms;
  out->renderEndMs = now_ms;
  ++framesOut;
  ++framesDirect;
  if (outputSink) outputSink(std::move(out));
}

// Draws just the area under the output's overlays and has the canvas combine it with the camera's
// buffer. With an empty rectangle the upload and the drawing are skipped, but the output step
// still runs, so the encoder gets its frame.
void VideoRenderContext::SendOverlaysLaidIn(const std::shared_ptr<vyx::VideoFrame>& frame,
                                            int32_t view, const Canvas::PixelRect& rect) {
  const int64_t pts = frame->pts;
  if (!rect.empty()) {
    auto set = MakeRenderOperation(kOpSetFrame, 0, 0, view);
    set->frame = frame;
    // The output is the camera's buffer as it is but for this part: only the camera's samples
    // there are drawn, and only they need uploading.
    const Canvas::PixelRect part = canvas->pictureRectOf(rect);
    set->ints = {part.x, part.y, part.width, part.height};
    Apply(std::move(set));
    // The canvas is given the address of the rectangle, which belongs to RenderPass and outlives
    // this call.
    canvas->limitDraws(&rect);
    canvas->bindMainTarget(nullptr, false);
    canvas->setOutputRootFullFrame(false);
    canvas->drawVideoLayer(pts, mainRect[0], mainRect[1], mainRect[2], mainRect[3]);
  }
  canvas->drawOutputInto(frame->pixelBuffer, rect, pts, frame->captureTimeMs);
  canvas->endFrame();
  ++framesOut;
}

// A hidden display counts as unwatched, as does a pause, so neither causes uploads or drawing for
// the preview.
bool VideoRenderContext::PreviewWatched() const {
  return paused.load() != 1 && displayTarget && glContext && glContext->DisplayShown(displayTarget);
}

// True if anyone will look at the picture. The host's filter counts even without an encoder or a
// preview. A snapshot counts from the moment it is due, not while it is just scheduled.
bool VideoRenderContext::PictureRead(bool has_output, int64_t pts) const {
  const bool snapshot_due = !snapshotTimes.empty() && *snapshotTimes.begin() <= pts;
  const bool host_filter = beautyFilter && beautyFilter->Processes();
  return has_output || snapshot_due || host_filter || PreviewWatched();
}

// Uses Apply and not Post because RenderPass draws from the view in the same pass, right after
// this returns.
void VideoRenderContext::SetFrame(int32_t view, const std::shared_ptr<vyx::VideoFrame>& frame) {
  auto set = MakeRenderOperation(kOpSetFrame, 0, 0, view);
  set->frame = frame;
  Apply(std::move(set));
}

// Runs one pass for the driving frame. upload is true when the frame has pixels that were not yet
// given to their view; a texture frame was posted before and comes with false, which rules out
// both short roads. The order is: apply operations, refresh waiting views, choose the road, draw,
// present, snapshot, output.
void VideoRenderContext::RenderPass(const std::shared_ptr<vyx::VideoFrame>& frame, int32_t view,
                                    bool upload, bool has_output) {
  const int64_t pts = frame->pts;
  // Runs even when nobody reads the picture, so posted operations do not pile up.
  canvas->prepareRender(pts);
  // No encoder, no preview, no snapshot and no host filter read the picture (a push still
  // connecting, or one that cannot send): the frame is neither uploaded nor drawn. The next one
  // that someone reads is, with the other views' newest frames.
  if (!PictureRead(has_output, pts)) return;
  if (upload) framesWaiting.erase(view);  // this frame replaces its view's
  // Views whose frames were held back catch up here, so the first picture read after a gap shows
  // their newest content.
  for (const auto& [waiting_view, waiting] : framesWaiting) SetFrame(waiting_view, waiting);
  framesWaiting.clear();
  const bool snapshot_due = !snapshotTimes.empty() && *snapshotTimes.begin() <= pts;
  const bool watched = PreviewWatched();
  // Decided with this frame's operations applied: a watermark added now is drawn on it.
  const DirectRoadInputs inputs = DirectRoadOf(*frame, has_output);
  const bool direct = upload && TakesDirectRoad(inputs);
  // Nothing else reads the main picture this frame: only what the encoder needs is drawn.
  const bool encoder_only = !snapshot_due && !watched;
  Canvas::PixelRect rect;
  const bool laid_in =
      upload && encoder_only && LaysOverlaysIn(inputs) && canvas->outputOverlayRect(&rect);
  // Passing the buffer on wins over laying overlays in. The road is remembered so that the log
  // gets a line on a change and not on every frame.
  const Road now = direct ? Road::kDirect : laid_in ? Road::kOverlaysLaidIn : Road::kDrawn;
  if (now != road) {
    road = now;
    LogPrintf(rtc::kLogInfo, kTag, kFile, kRoadLine, "%s",
              now == Road::kDirect ? "render road: camera frames go to the encoder as they are"
              : now == Road::kOverlaysLaidIn
                  ? "render road: the output's overlays are laid into copies of the camera frames"
                  : "render road: frames are drawn for the encoder");
  }
  // If a preview or a snapshot needs the picture too, a direct frame goes on to be drawn for them,
  // and the untouched buffer is still what is sent at the end.
  if (direct && encoder_only) {
    SendDirect(*frame);
    return;
  }
  if (laid_in) {
    SendOverlaysLaidIn(frame, view, rect);
    return;
  }
  if (upload) SetFrame(view, frame);
  const int64_t capture_ms = frame->captureTimeMs;
  GLuint texture = 0;
  canvas->bindMainTarget(&texture, false);
  // A push image that was drawn covers the whole target, so the camera and the mixed streams under
  // it are left out.
  const bool push_image = canvas->drawLayerInRect(kLayerPushImage, pts, 0, 0, 1, 1, 0) != 0;
  if (!push_image) {
    canvas->drawVideoLayer(pts, mainRect[0], mainRect[1], mainRect[2], mainRect[3]);
    for (const auto& [layer, record] : mixFlowsByLayer)
      canvas->drawLayerInRect(layer, pts, record.x, record.y, record.width, record.height,
                              record.aspect);
  }
  canvas->setPreviewFullFrame(push_image);
  canvas->setOutputRootFullFrame(push_image);
  Present(kTargetPreview + (has_output ? kTargetOutput : 0), displayStreamViewId <= 0);
  // Before the output: its overlays may be drawn onto the main picture the snapshot reads.
  CheckSnapshot(pts);
  if (direct) {
    SendDirect(*frame);
  } else if (has_output) {
    canvas->drawOutput(texture, pts, capture_ms, true);
    ++framesOut;
  }
  canvas->endFrame();
}

// Shows the composed picture or one mixed stream on the display. Returns quietly while paused,
// without a display or with a hidden one. The display has to be presented after the drawing, or
// the new picture would not appear.
void VideoRenderContext::Present(int32_t /*targets*/, bool composite) {
  if (paused.load() == 1 || !displayTarget || !glContext) return;
  if (!glContext->DisplayShown(displayTarget)) return;
  if (composite) {
    canvas->drawPreview();
  } else {
    auto it = mixFlowsByView.find(displayStreamViewId);
    // A stream view that names no mixed stream has nothing to show: skip this preview.
    if (it == mixFlowsByView.end()) return;
    canvas->drawLayerToSurface(it->second.layerId, 0, 0, 0, 1, 1, it->second.aspect);
  }
  glContext->PresentDisplay(displayTarget);
  canvas->endFrame();
}

// Takes at most one snapshot per call. The earliest time comes first, so one comparison tells
// whether any is due; if several are overdue, the following passes take them one by one.
void VideoRenderContext::CheckSnapshot(int64_t pts) {
  if (snapshotTimes.empty() || *snapshotTimes.begin() > pts) return;
  if (snapshotCallback) snapshotCallback->OnSnapshot(canvas->snapshot(pts));
  // Removed even without a callback; a time left behind would stay due and make PictureRead ask
  // for drawing on each frame.
  snapshotTimes.erase(snapshotTimes.begin());
}

// Converts the push bitmap to I420 at the output size. The old frame is dropped first, so a
// missing size or a failed conversion leaves pushFrame null, which the timer checks.
void VideoRenderContext::BuildPushFrame(int64_t now) {
  pushFrame.reset();
  if (outputWidth <= 0 || outputHeight <= 0) return;
  ImageMatrix matrix;
  matrix.source_width = pushBitmap->row_length;
  matrix.source_height = pushBitmap->height;
  ImageMatrix::GetFourcc(kImageFormatABGR, &matrix.source_fourcc);
  matrix.SetOutputFormat(outputWidth, outputHeight, kImageFormatI420, 1);
  matrix.SetRotationAndCrop(0, 0, 0, pushBitmap->row_length, pushBitmap->height);
  // Row lengths of the Y, U and V planes: a width of 640 gives 640, 320 and 320.
  const int32_t strides[4] = {outputWidth, outputWidth / 2, outputWidth / 2, 0};
  auto frame = std::make_shared<vyx::VideoFrame>(outputWidth, outputHeight, strides,
                                                 kImageFormatI420, now, 0);
  if (matrix.Init() != 0 || matrix.Process(pushBitmap->pixels.get(), frame->data) != 0) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kPushFrameLine, "push image conversion failed");
  } else {
    pushFrame = std::move(frame);
  }
  // Reached after success and failure alike, so the converter's resources are freed either way.
  matrix.Release();
}

// During a pause DrawVideoFrame returns before any pass, so due snapshots are taken from the
// timer. The push image is drawn first if it is on show; otherwise the snapshot is taken without
// drawing anything new.
void VideoRenderContext::SnapshotWhilePaused(int64_t now) {
  if (snapshotTimes.empty() || *snapshotTimes.begin() > now) return;
  canvas->prepareRender(now);
  if (displayState == kDisplayPushImage) {
    GLuint texture = 0;
    canvas->bindMainTarget(&texture, true);
    if (texture != 0) canvas->drawLayerInRect(kLayerPushImage, now, 0, 0, 1, 1, 0);
  }
  CheckSnapshot(now);
  canvas->endFrame();
}

// Keeps pictures coming when no camera frame starts a pass. Paused with a push bitmap, it sends
// copies of one converted frame at the normal frame rate, without drawing. Otherwise it draws the
// push image through the canvas at the slow idle rate, for whoever reads it.
void VideoRenderContext::OnRenderTimer(bool has_output, const FrameSink& send) {
  // The engine also ticks once from its own queue before the render is initialised; that tick
  // touches nothing.
  if ((displayState != kDisplayPushImage && !SnapshotWaitsOnPause()) || !Inited()) return;
  RTC_DCHECK_RUN_ON(&queue_checker_);
  const int64_t now = clock();
  if (paused.load() == 1) SnapshotWhilePaused(now);
  if (displayState != kDisplayPushImage) return;
  if (paused.load() == 1 && pushBitmap) {
    if (!has_output) return;  // no link takes the push frames: none is made
    // Converted once and kept for later ticks; a new output width calls for another conversion.
    if (!pushFrame || pushFrame->width != outputWidth) BuildPushFrame(now);
    if (!pushFrame) return;
    if (ShouldSkip(frameIntervalUs.load(std::memory_order_relaxed), now)) return;
    const int32_t w = pushFrame->width, h = pushFrame->height;
    const int32_t strides[4] = {w, w / 2, w / 2, 0};
    // A new frame per tick, with its own pts and its own copy of the pixels, since the receiver
    // shares ownership and may still hold the last one when the next tick comes.
    auto frame = std::make_shared<vyx::VideoFrame>(w, h, strides, kImageFormatI420, now, 0);
    // The smaller of the two sizes bounds the copy, so it cannot run past either buffer.
    std::memcpy(frame->data, pushFrame->data,
                static_cast<size_t>(std::min(frame->dataSize, pushFrame->dataSize)));
    if (send) send(std::move(frame));
    return;
  }
  // Uses the same pacing state as the camera frames, with the idle interval in place of the frame
  // interval.
  if (ShouldSkip(kIdleTickIntervalUs, now)) return;
  canvas->prepareRender(now);
  // Neither an encoder nor a watched preview reads the push image: it is not drawn.
  if (!has_output && !PreviewWatched()) return;
  GLuint texture = 0;
  canvas->bindMainTarget(&texture, true);
  // Without a main target there is nothing to draw into, so the tick ends here.
  if (texture == 0) return;
  canvas->drawLayerInRect(kLayerPushImage, now, 0, 0, 1, 1, 0);
  canvas->setPreviewFullFrame(true);
  canvas->setOutputRootFullFrame(true);
  // The capture time is in ms like every frame's.
  if (has_output) canvas->drawOutput(texture, now, now / 1000);
  canvas->endFrame();
  Present(kTargetPreview + (has_output ? kTargetOutput : 0), displayStreamViewId <= 0);
}

}  // namespace avcore
