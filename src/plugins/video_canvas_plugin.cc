/*
 * Draws incoming video frames off screen at the configured output size and passes the read-back
 * picture to the linked plugins. AttachGLContext must have made a context and Initial or
 * SetOutputSize must have set a positive size before a frame gives output; until then frames are
 * dropped. DataProcess hands each frame to AddVideoFrame, which builds the view, shaders and
 * target when first needed, draws, and lets ReadOutput copy the result out. GL state belongs to
 * the plugin's task queue, while the output size and the hold flag are atomics that other threads
 * may set between frames.
 */
#include "plugins/video_canvas_plugin.h"

#include <algorithm>

#include "common/pusher_records/media_frame.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "core/consume_notifier.h"
#include "core/core_location.h"
#include "core/serial_task_queue.h"
#include "logging/log_printf.h"
#include "render/gl_util.h"
#include "render/morvo_eagl_context.h"
#include "render/render_operation.h"
#include "render/render_target_ios.h"
#include "render/shader_library.h"
#include "render/video_view.h"

namespace avcore {
namespace {

// The file name and line numbers given to LogPrintf are fixed values, so they do not follow the
// real position of the calls when this code is edited.
constexpr char kTag[] = "VideoCanvas";
constexpr char kFile[] = "video_canvas_plugin.cpp";
constexpr int kContextLine = 60;
constexpr int kInitLine = 80;
constexpr int kSizeLine = 95;
constexpr int kFrameLine = 120;
// The one format that is read back as a pixel buffer; with any other value ReadOutput fills I420
// planes and labels the frame with that value.
constexpr int32_t kFormatPixelBuffer = 3;

}  // namespace

VideoCanvasPlugin::VideoCanvasPlugin(MicroCoreHandler* core, int32_t id)
    : PluginInterface(core, id, "VideoCanvas", "vca", nullptr, kPluginThreadModeFixed) {}

VideoCanvasPlugin::~VideoCanvasPlugin() { destinations_.clear(); }

// A link added twice is stored twice and gets each output twice. A null link is ignored and still
// answers 0.
int32_t VideoCanvasPlugin::LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  if (link) destinations_.push_back(link);
  return 0;
}

// Removes one entry at most, the first match, and answers 0 also for an unknown link.
int32_t VideoCanvasPlugin::UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  auto it = std::find(destinations_.begin(), destinations_.end(), link);
  if (link && it != destinations_.end()) destinations_.erase(it);
  return 0;
}

platform::EglContext* VideoCanvasPlugin::AttachGLContext(platform::EglContext* share) {
  platform::EglContext* attached = nullptr;
  // InvokeInternal blocks until the task has run, which is why the lambda may capture locals by
  // reference and `attached` can be returned afterwards.
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("AttachGLContext"), [&] {
    if (!gl_context_) {
      gl_context_ = std::make_unique<MorvoEAGLContext>();
      LogPrintf(rtc::kLogInfo, kTag, kFile, kContextLine, "video canvas=%p create gl context=%p",
                static_cast<void*>(this), static_cast<void*>(gl_context_.get()));
    }
    // Runs on each attach, not just the first: a second call keeps the wrapper object but asks it
    // for a context with the new share.
    gl_context_->CreateContext(share);
    attached = gl_context_->GetEAGLContext();
    LogPrintf(rtc::kLogInfo, kTag, kFile, kContextLine, "video canvas=%p attach gl context=%p",
              static_cast<void*>(this), static_cast<void*>(attached));
  });
  return attached;
}

int32_t VideoCanvasPlugin::Initial(int32_t api_level, int32_t pixel_format, int32_t width,
                                   int32_t height) {
  // The pixel format is a plain field that the frame path reads on the queue, so it is written
  // there too.
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("Initial"), [&] {
    GlUtil::CheckRenderer();
    pixel_format_ = pixel_format;
    output_width_.store(width);
    output_height_.store(height);
    LogPrintf(rtc::kLogInfo, kTag, kFile, kInitLine,
              "video canvas=%p init width=%d, height=%d, api.level=%d pixel.fmt=%d",
              static_cast<void*>(this), width, height, api_level, pixel_format);
  });
  return 0;
}

// Only stores the numbers. The GL target is left alone here, because it may be touched on the
// queue only; AddVideoFrame compares sizes and rebuilds it.
int32_t VideoCanvasPlugin::SetOutputSize(int32_t width, int32_t height) {
  output_width_.store(width);
  output_height_.store(height);
  LogPrintf(rtc::kLogInfo, kTag, kFile, kSizeLine,
            "video canvas=%p set output width=%d, height=%d ", static_cast<void*>(this), width,
            height);
  return 0;
}

int32_t VideoCanvasPlugin::DetachGLContext() {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("DetachGLContext"), [&] {
    // GL objects go while their context is still current, and the context object goes too:
    // kept, it would leak with every stream-mode session.
    video_view_.reset();
    // The view is already gone at this point, as it was given a raw pointer to this library.
    // Programs and target are released before DestroyContext, since they belong to that context.
    if (shader_library_) shader_library_->ReleasePrograms();
    shader_library_.reset();
    if (render_target_) render_target_->ReleaseTarget();
    render_target_.reset();
    if (gl_context_) gl_context_->DestroyContext();
    gl_context_.reset();
    LogPrintf(rtc::kLogInfo, kTag, kFile, kContextLine, "video canvas=%p detech gl context",
              static_cast<void*>(this));
  });
  return 0;
}

// A result of 0 says only that the data was a video frame; AddVideoFrame may still have dropped
// it.
int32_t VideoCanvasPlugin::DataProcess(const std::shared_ptr<PluginData>& data,
                                       const std::shared_ptr<PluginLinkInfo>&) {
  auto frame = std::dynamic_pointer_cast<vyx::VideoFrame>(data);
  if (!frame) return -1;
  AddVideoFrame(frame);
  return 0;
}

void VideoCanvasPlugin::AddVideoFrame(const std::shared_ptr<vyx::VideoFrame>& frame) {
  RTC_DCHECK_RUN_ON(GetTaskQueue());
  // Made before the first return so that dropped frames pass through it as well. A frame without a
  // context or under a hold leaves with the notifier's initial state; from SetState on it counts
  // as taken, even if nothing is drawn.
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), frame->type));
  if (!gl_context_ || !gl_context_->GetEAGLContext()) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kFrameLine,
              "video canvas=%p, gl.ctx=%p, add video frame frame=%p failure, invalid param",
              static_cast<void*>(this), static_cast<void*>(gl_context_.get()),
              static_cast<void*>(frame.get()));
    return;
  }
  if (output_held_.load()) return;
  notifier.SetState(kConsumeTaken);
  const bool texture =
      frame->format == kImageFormatTexture2D || frame->format == kImageFormatTextureOES;
  // Texture frames are not drawn. Other frames are skipped only if data, first plane size and
  // pixel buffer are all missing.
  if (texture || (!frame->data && frame->planeSizes[0] <= 0 && !frame->pixelBuffer)) return;
  const int32_t width = output_width_.load();
  const int32_t height = output_height_.load();
  // A size of zero would make a target the read-back cannot fill.
  if (width <= 0 || height <= 0) return;
  if (!video_view_) {
    // No horizontal mirror: the host's picture is pushed as supplied, or viewers would see it
    // reversed.
    video_view_ = std::make_unique<VideoView>(0, 0);
    shader_library_ = std::make_unique<ShaderLibrary>();
    video_view_->SetShaderLibrary(shader_library_.get());
  }
  // Pixel buffers hold their rows top first, GL targets bottom first: the view is turned
  // over for them (the I420 read-back turns the rows itself).
  if ((pixel_format_ == kFormatPixelBuffer) != view_flipped_) {
    video_view_->ToggleMirrorY();
    view_flipped_ = !view_flipped_;
  }
  auto set = MakeRenderOperation(kOpSetFrame, 0, 0, 0);
  set->frame = frame;
  video_view_->ApplyOperation(set);
  // The target has a fixed size, so a change from 64x48 to 32x24 releases it and the block below
  // makes a new one. Clearing the row length makes the stride be asked of the new target.
  if (render_target_ && (target_width_ != width || target_height_ != height)) {
    render_target_->ReleaseTarget();
    render_target_.reset();
    row_length_ = 0;
  }
  if (!render_target_) {
    render_target_ = std::make_unique<RenderTargetiOS>();
    render_target_->Init(width, height);
    target_width_ = width;
    target_height_ = height;
  }
  // Drawing and reading back both need the target bound, so ReadOutput runs before Restore. Its
  // null result is checked only after Restore, so the binding is undone on that path too.
  render_target_->BindSelf(false);
  video_view_->Draw(static_cast<float>(width), static_cast<float>(height), frame->pts);
  if (row_length_ == 0) row_length_ = render_target_->GetStride();
  std::shared_ptr<vyx::VideoFrame> output = ReadOutput(frame->pts, width, height);
  render_target_->Restore();
  if (!output) return;
  // All links share the same output frame; it is not copied per link.
  for (const auto& link : destinations_) link->SendData(output);
}

std::shared_ptr<vyx::VideoFrame> VideoCanvasPlugin::ReadOutput(int64_t pts, int32_t width,
                                                               int32_t height) {
  if (pixel_format_ == kFormatPixelBuffer) {
    platform::PixelBufferPtr buffer = render_target_->GetPixelBuffer();
    if (!buffer) return nullptr;  // the pool had no buffer for this frame
    // The row length comes from the target's stride rather than from the width, and release()
    // hands the buffer over to the new frame.
    const int32_t strides[4] = {row_length_, 0, 0, 0};
    return std::make_shared<vyx::VideoFrame>(buffer.release(), width, height, kFormatPixelBuffer,
                                             strides, pts, 0);
  }
  const int32_t strides[4] = {width, width / 2, width / 2, 0};
  auto output = std::make_shared<vyx::VideoFrame>(width, height, strides, pixel_format_, pts, 0);
  uint8_t* y = output->data;
  // The planes lie one after another: at 640x480, Y takes 307200 bytes, so U starts at 307200 and
  // V at 307200 * 5 / 4 = 384000. This layout relies on even sizes.
  render_target_->FetchYUV420P(y, y + width * height, y + width * height * 5 / 4);
  return output;
}

}  // namespace avcore
