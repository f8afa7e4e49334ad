/*
 * Puts a thread boundary in front of a VideoRenderContext, which does the drawing, mixing and
 * texture work. Public calls reach the context through Invoke, which waits for the plugin's task
 * queue and hands back a result, or through Post, which only queues the work; a few flags and
 * counters are read or set directly from the calling thread. Video frames arrive through
 * DataProcess and are drawn as they come, while a looper started by Initial drives the timer
 * drawing. Both paths hand finished frames to SendOutput, which passes them to the linked
 * destinations. Encoder event messages change the image format along the way.
 */
#include "plugins/video_render_plugin.h"

#include <algorithm>

#include "common/pusher_records/custom_filter.h"
#include "common/pusher_records/media_frame.h"
#include "common/pusher_records/render_requests.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "core/consume_notifier.h"
#include "core/core_errors.h"
#include "core/core_location.h"
#include "core/core_task.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/task_base_dispatcher.h"
#include "logging/log_printf.h"
#include "render/morvo_eagl_context.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoRender";
constexpr char kFile[] = "video_render_plugin.cpp";
// Fixed numbers passed to LogPrintf where a line number goes, so they do not follow the real
// position of the calls.
constexpr int kMsgLine = 120;
constexpr int kFrameLine = 160;
// These two ids must equal the ones the encoder side puts in ExEventMsg::id, because MsgProcess
// picks its action by them.
constexpr int32_t kEncoderSurfaceEvent = 3;
constexpr int32_t kEncoderUpdateEvent = 4;

}  // namespace

VideoRenderPlugin::VideoRenderPlugin(MicroCoreHandler* core, int32_t id)
    : PluginInterface(core, id, "VideoRender", "vr", nullptr, kPluginThreadModeFixed),
      context_(std::make_unique<VideoRenderContext>()) {
  context_->costWindow = kCostWindow;
}

VideoRenderPlugin::~VideoRenderPlugin() {
  // Covers a plugin dropped without Destroy(); after Destroy() the id is already empty and nothing
  // is stopped twice.
  if (looper_id_) GetTaskQueue()->StopLooperTask(looper_id_);
  looper_id_.reset();
  destinations_.clear();
  context_.reset();
}

// Runs the body on the task queue and waits for it, which is why callers may capture locals and
// raw pointers by reference. The result starts as kErrCoreStopped, so that is what the caller gets
// when the queue does not run the body.
int32_t VideoRenderPlugin::Invoke(const char* name, const std::function<int32_t()>& body) {
  int32_t result = kErrCoreStopped;
  GetTaskQueue()->InvokeInternal(CORE_LOCATION(name), [&] {
    result = body();
    HoldTimerWhileIdle();
  });
  return result;
}

void VideoRenderPlugin::HoldTimerWhileIdle() {
  // The timer draws only while the push image is shown, or a snapshot waits on a pause; video
  // frames are drawn as they come. Held otherwise, it does not wake this thread every period
  // for nothing.
  if (looper_id_ && context_) {
    // Example: with another display state and no waiting snapshot both terms are true and the
    // timer is held; once the push image is shown the first term turns false and it ticks again.
    // Invoke, Post and each tick end by calling this, so a state change made through them takes
    // effect without extra code.
    looper_id_->Hold(context_->displayState != kDisplayPushImage &&
                     !context_->SnapshotWaitsOnPause());
  }
}

// Queues the body and returns at once. The return value tells only how the posting went, so an
// error inside the body has to be reported another way, as UpdateTextureFrame does with an event.
int32_t VideoRenderPlugin::Post(const char* name, std::function<void(VideoRenderPlugin&)> body) {
  // A weak pointer keeps a queued task from prolonging the plugin's life; if the plugin is gone
  // when the task runs, the body is skipped. Whatever the body captured is still released with the
  // task.
  std::weak_ptr<VideoRenderPlugin> weak =
      std::dynamic_pointer_cast<VideoRenderPlugin>(shared_from_this());
  auto task =
      CoreTask::create(CORE_LOCATION(name), name, kTaskCommand, [weak, body = std::move(body)] {
        if (auto self = weak.lock()) {
          body(*self);
          self->HoldTimerWhileIdle();
        }
      });
  return GetTaskQueue()->PostTask(std::move(task));
}

// Data that is not a video frame is refused. For a video frame the result is 0 even if
// AddVideoFrame then drops it, so 0 means accepted, not drawn.
int32_t VideoRenderPlugin::DataProcess(const std::shared_ptr<PluginData>& data,
                                       const std::shared_ptr<PluginLinkInfo>&) {
  auto frame = std::dynamic_pointer_cast<vyx::VideoFrame>(data);
  if (!frame) return kErrRenderInvalid;
  AddVideoFrame(frame);
  return 0;
}

void VideoRenderPlugin::AddVideoFrame(const std::shared_ptr<vyx::VideoFrame>& frame) {
  RTC_DCHECK_RUN_ON(GetTaskQueue());
  // Created ahead of the early returns, so a frame that is refused or not drawn leaves without
  // being marked kConsumeTaken.
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), frame->type));
  if (context_->renderState == RENDER_STATE_UNITED) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kFrameLine,
              "add video frame=%p failure, invalid render status=UNITED",
              static_cast<void*>(frame.get()));
    return;
  }
  // This goes through Post, so its outcome is not known here and does not stop the draw below.
  if (frame->isTextureInput) UpdateTextureFrame(frame);
  bool first_frame = false;
  if (!context_->DrawVideoFrame(frame, HasOutput(), &first_frame)) return;
  if (first_frame) RaiseEvent(kEventRenderFirstFrame);
  notifier.SetState(kConsumeTaken);
}

// With one link and the output held this is false, as it is with no link at all. The drawing code
// gets the answer as an argument; SendOutput does not ask again.
bool VideoRenderPlugin::HasOutput() const { return !destinations_.empty() && !output_held_.load(); }

void VideoRenderPlugin::SendOutput(std::shared_ptr<vyx::VideoFrame> frame) {
  // Every destination gets the same frame object, not a copy, so one that changes the pixels would
  // change them for the others.
  for (const auto& link : destinations_) link->SendData(frame);
}

void VideoRenderPlugin::RaiseEvent(uint32_t event_id) {
  if (core())
    core()->SendExternMsg(std::make_shared<ExEventMsg>(event_id, 0, 0, 0, 0, 0, 0, "", ""));
}

int32_t VideoRenderPlugin::MsgProcess(const std::shared_ptr<PluginMsg>& msg) {
  LogPrintf(rtc::kLogDebug, kTag, kFile, kMsgLine, "plugin a msg process");
  if (!msg || msg->type != kPluginMsgExEvent) return 0;
  // The type check above is what makes this static_cast valid; keep it first.
  const auto& event = static_cast<const ExEventMsg&>(*msg);
  if (event.id == kEncoderUpdateEvent) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kMsgLine,
              "receive encoder update event, init_type=%d, real_type=%d", event.value1,
              event.value2);
    // The format actually in use is value2, not value1. For example, when the encoder switches to
    // software it sends id 4 with value2 set to kEncoderInputI420, and the renderer then delivers
    // I420.
    SetImageFormat(event.value2);
  } else if (event.id == kEncoderSurfaceEvent) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kMsgLine,
              "receive encoder surface window update event, window=%lld",
              static_cast<long long>(event.value6));
    if (event.value6 != 0) SetOutputWindow(event.value6);
  }
  return 0;
}

int32_t VideoRenderPlugin::LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  if (link) destinations_.push_back(link);
  return 0;
}

int32_t VideoRenderPlugin::UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  // Links are matched by pointer identity. An unknown or null link changes nothing and still
  // returns 0.
  auto it = std::find(destinations_.begin(), destinations_.end(), link);
  if (link && it != destinations_.end()) destinations_.erase(it);
  return 0;
}

// The returned pointer is still owned by context_. A second call replaces the object and destroys
// the earlier one, so pointers from before must not be used after it. Null comes back if the queue
// did not run the body.
MorvoEAGLContext* VideoRenderPlugin::CreateGLContext() {
  MorvoEAGLContext* created = nullptr;
  Invoke("CreateGLContext", [&] {
    context_->glContext = std::make_unique<MorvoEAGLContext>();
    created = context_->glContext.get();
    return 0;
  });
  return created;
}

// Needs CreateGLContext first; without it the result is null and nothing is created.
platform::EglContext* VideoRenderPlugin::AttachGLContext(platform::EglContext* share) {
  platform::EglContext* attached = nullptr;
  Invoke("AttachGLContext", [&] {
    if (!context_->glContext) return 0;
    context_->glContext->CreateContext(share);
    attached = context_->glContext->GetEAGLContext();
    return 0;
  });
  return attached;
}

int32_t VideoRenderPlugin::DetachGLContext() {
  return Invoke("DetachGLContext", [&] {
    // Only the underlying context is destroyed; the wrapper object stays in context_, so pointers
    // from CreateGLContext remain valid.
    if (context_->glContext) context_->glContext->DestroyContext();
    return 0;
  });
}

int32_t VideoRenderPlugin::Initial(const std::shared_ptr<RenderInitReq>& request) {
  if (!request) return kErrRenderInvalid;
  return Invoke("Initial", [&] {
    context_->InnerInitial(
        *request, [this](std::shared_ptr<vyx::VideoFrame> f) { SendOutput(std::move(f)); });
    // A second Initial would otherwise leave the first looper running.
    if (looper_id_) GetTaskQueue()->StopLooperTask(looper_id_);
    std::weak_ptr<VideoRenderPlugin> weak =
        std::dynamic_pointer_cast<VideoRenderPlugin>(shared_from_this());
    // The looper holds only a weak pointer, so it does not keep the plugin alive. It may be held
    // as soon as it starts, because Invoke calls HoldTimerWhileIdle right after this body.
    looper_id_ = GetTaskQueue()->StartLooperTask(kTickIntervalMs, [weak] {
      if (auto self = weak.lock()) {
        self->OnRenderTimer();
        // A snapshot taken while paused may leave the timer nothing more to do.
        self->HoldTimerWhileIdle();
      }
    });
    return 0;
  });
}

int32_t VideoRenderPlugin::SetDisplayWindow(void* layer, int32_t stream_view_id) {
  return Invoke("SetDisplayWindow",
                [&] { return context_->SetDisplayWindow(layer, stream_view_id); });
}

int32_t VideoRenderPlugin::DestroyDisplayWindow() {
  return Invoke("DestroyDisplayWindow", [&] { return context_->DestroyDisplayWindow(); });
}

int32_t VideoRenderPlugin::SetDisplayMode(int32_t mode) {
  return Invoke("SetDisplayMode", [&] { return context_->SetDisplayMode(mode); });
}

int32_t VideoRenderPlugin::ScreenSizeDoChange(int32_t width, int32_t height) {
  return Invoke("ScreenSizeDoChange", [&] { return context_->ScreenSizeDoChange(width, height); });
}

int32_t VideoRenderPlugin::SetCustomBeauty(std::shared_ptr<CustomBeautyFilter> filter) {
  return Invoke("SetCustomBeauty", [&] {
    context_->beautyFilter = std::move(filter);
    return 0;
  });
}

int32_t VideoRenderPlugin::SetSnapshotCallback(std::shared_ptr<ISnapshotCallback> callback) {
  return Invoke("SetSnapshotCallback", [&] {
    context_->snapshotCallback = std::move(callback);
    return 0;
  });
}

int32_t VideoRenderPlugin::SetOutputResolution(int32_t width, int32_t height) {
  return Invoke("SetOutputResolution",
                [&] { return context_->SetOutputResolution(width, height); });
}

int32_t VideoRenderPlugin::SetImageFormat(int32_t format) {
  return Invoke("SetImageFormat", [&] { return context_->SetImageFormat(format); });
}

int32_t VideoRenderPlugin::SetOutputWindow(int64_t /*window*/) {
  return Invoke("SetOutputWindow", [] { return 0; });
}

int32_t VideoRenderPlugin::Destroy() {
  return Invoke("Destroy", [&] {
    context_->Destroy();
    if (looper_id_) GetTaskQueue()->StopLooperTask(looper_id_);
    // Clearing the id makes HoldTimerWhileIdle, which Invoke calls next, skip the stopped looper,
    // and lets a later Initial start a fresh one.
    looper_id_.reset();
    return 0;
  });
}

int32_t VideoRenderPlugin::SetFrameRate(int32_t fps) {
  // Runs on the caller's thread without passing through the queue, so it is not ordered against
  // work already posted.
  context_->SetFrameRate(fps);
  return 0;
}

int32_t VideoRenderPlugin::SetPaused(int32_t paused) {
  context_->paused.exchange(paused);
  return 0;
}

void VideoRenderPlugin::SetOutputHeld(bool held) {
  // exchange returns the former value, so only a real change is logged: held, held, resumed gives
  // two lines. The flag is atomic because HasOutput reads it on the task queue while this runs on
  // the caller's thread.
  if (output_held_.exchange(held) != held) {
    LogPrintf(rtc::kLogInfo, kTag, kFile, kFrameLine, "render output %s",
              held ? "held: no transport can send" : "resumed");
  }
}

int32_t VideoRenderPlugin::GetRenderFps() { return context_->lastFps.load(); }

int64_t VideoRenderPlugin::GetAverageRenderCost() { return context_->averageCostMs.load(); }

void VideoRenderPlugin::OnRenderTimer() {
  // HasOutput is evaluated afresh at each tick, so a hold or a new link counts from the next tick
  // on.
  context_->OnRenderTimer(HasOutput(),
                          [this](std::shared_ptr<vyx::VideoFrame> f) { SendOutput(std::move(f)); });
}

int32_t VideoRenderPlugin::AddWatermark(std::shared_ptr<RenderAddWatermarkReq> request) {
  if (!request) return kErrRenderInvalid;
  return Post("AddWatermark",
              [request](VideoRenderPlugin& self) { self.context_->AddWatermark(*request); });
}

int32_t VideoRenderPlugin::AddWatermarkByBuffer(
    std::shared_ptr<RenderAddWatermarkByBufferReq> request) {
  if (!request) return kErrRenderInvalid;
  // The block is freed even when the plugin is gone before the task runs, or the post fails.
  std::shared_ptr<RenderAddWatermarkByBufferReq> owned(request.get(),
                                                       [request](RenderAddWatermarkByBufferReq* r) {
                                                         // The second shared_ptr has its own count over the
                                                         // same request, and its deleter frees only the
                                                         // pixels. The captured request keeps the struct
                                                         // itself alive until then. The pixels must come from
                                                         // malloc, and the pointer is cleared so that a
                                                         // caller still holding the request sees no dangling
                                                         // block. The null check above must stay first, since
                                                         // the deleter would run for a null pointer too.
                                                         std::free(r->pixels);
                                                         r->pixels = nullptr;
                                                       });
  return Post("AddWatermarkByBuffer",
              [owned](VideoRenderPlugin& self) { self.context_->AddWatermarkByBuffer(*owned); });
}

int32_t VideoRenderPlugin::SetWaterMarkVisible(bool visible) {
  return Post("SetWaterMarkVisible",
              [visible](VideoRenderPlugin& self) { self.context_->SetWaterMarkVisible(visible); });
}

int32_t VideoRenderPlugin::AddDynamicAdons(const std::shared_ptr<RenderAddDynamicAdonsReq>& request,
                                           int32_t* out_id) {
  int32_t id = -1;
  // Waits instead of posting because the caller needs the new id.
  const int32_t result = Invoke(
      "AddDynamicAdons", [&] { return request ? context_->AddDynamicAdons(*request, &id) : -1; });
  if (out_id) *out_id = id;
  // Any nonzero result is folded into -1, a stopped queue included. If the context returns 0 and
  // sets id to 3, the caller gets 0 and *out_id = 3; a null request gives -1 in both places.
  return result == 0 ? 0 : -1;
}

int32_t VideoRenderPlugin::RemoveDynamicAdons(int32_t id) {
  return Post("RemoveDynamicAdons",
              [id](VideoRenderPlugin& self) { self.context_->RemoveDynamicAdons(id); });
}

int32_t VideoRenderPlugin::SetImage(std::shared_ptr<RenderSetImageReq> request) {
  if (!request) return kErrRenderInvalid;
  // Both blocks are freed even when the task never runs.
  std::shared_ptr<RenderSetImageReq> owned(request.get(), [request](RenderSetImageReq* r) {
    // Same ownership scheme as in AddWatermarkByBuffer. Either image may be absent, since free
    // accepts null.
    std::free(r->pauseImage.pixels);
    std::free(r->poorNetworkImage.pixels);
    r->pauseImage.pixels = r->poorNetworkImage.pixels = nullptr;
  });
  return Post("SetImage", [owned](VideoRenderPlugin& self) { self.context_->SetImage(*owned); });
}

int32_t VideoRenderPlugin::DisplayPushImage(bool show_a, bool show_b) {
  // Post re-evaluates the timer hold after this, which is how showing the push image gets the
  // timer going.
  return Post("DisplayPushImage", [show_a, show_b](VideoRenderPlugin& self) {
    self.context_->DisplayPushImage(show_a, show_b);
  });
}

int32_t VideoRenderPlugin::CreateRenderMixFlowView(const MixFlowDesc* desc, int32_t* out_view_id) {
  int32_t id = -1;
  const int32_t result = Invoke("CreateRenderMixFlowView", [&] {
    return desc ? context_->CreateRenderMixFlowView(*desc, &id) : kErrRenderInvalid;
  });
  if (out_view_id) *out_view_id = id;
  // Only kErrRenderInvalid is passed on; other results become 0. The id tells whether a view
  // exists: it stays -1 unless the context set it.
  return result == kErrRenderInvalid ? result : 0;
}

int32_t VideoRenderPlugin::MixFlowPosChange(int32_t view_id, float x, float y, float width,
                                            float height) {
  return Invoke("MixFlowPosChange",
                [&] { return context_->MixFlowPosChange(view_id, x, y, width, height); });
}

int32_t VideoRenderPlugin::DestroyRenderMixFlowView(int32_t view_id) {
  return Invoke("DestroyRenderMixFlowView",
                [&] { return context_->DestroyRenderMixFlowView(view_id); });
}

int32_t VideoRenderPlugin::MixFlowVisible(MixFlowVisibleReq* request) {
  if (!request) return kErrRenderInvalid;
  // The raw pointer is read on the queue while the caller waits, so it needs to live only for this
  // call. Changing this to Post would require a copy of the request.
  return Invoke("MixFlowVisible", [&] { return context_->MixFlowVisible(*request); });
}

int32_t VideoRenderPlugin::MixFlowMirror(int32_t view_id) {
  return Invoke("MixFlowMirror", [&] { return context_->MixFlowMirror(view_id); });
}

int32_t VideoRenderPlugin::AddFrameView(bool /*ignored*/, bool use_player_view,
                                        int32_t* out_view_id) {
  int32_t id = -1;
  const int32_t result =
      Invoke("AddFrameView", [&] { return context_->InnerAddFrameView(use_player_view, &id); });
  if (out_view_id) *out_view_id = id;
  return result;
}

int32_t VideoRenderPlugin::CreateTexture(int32_t format, uint32_t* out_texture) {
  // Zero is what the caller receives in out_texture when the context sets no texture.
  uint32_t texture = 0;
  const int32_t result =
      Invoke("CreateTexture", [&] { return context_->CreateTexture(format, &texture); });
  if (out_texture) *out_texture = texture;
  return result;
}

int32_t VideoRenderPlugin::DestroyTexture(uint32_t texture) {
  return Invoke("DestroyTexture", [&] { return context_->DestroyTexture(texture); });
}

int32_t VideoRenderPlugin::UpdateTextureFrame(std::shared_ptr<vyx::VideoFrame> frame) {
  // The frame is captured by value and so lives until the task has run. A failed update shows up
  // as an event, since the caller has long returned.
  return Post("UpdateTextureFrame", [frame](VideoRenderPlugin& self) {
    if (!self.context_->UpdateTextureFrame(frame)) self.RaiseEvent(kEventRenderTextureWithoutFrame);
  });
}

int32_t VideoRenderPlugin::SwitchPreviewMirror() {
  return Invoke("SwitchPreviewMirror", [&] { return context_->SwitchPreviewMirror(); });
}

int32_t VideoRenderPlugin::SwitchOutputMirror() {
  return Invoke("SwitchOutputMirror", [&] { return context_->SwitchOutputMirror(); });
}

int32_t VideoRenderPlugin::Snapshot(int32_t count, int32_t interval_ms) {
  // If the snapshot has to wait on a pause, the hold check at the end of Post releases the timer,
  // whose tick then serves it.
  return Post("Snapshot", [count, interval_ms](VideoRenderPlugin& self) {
    self.context_->Snapshot(count, interval_ms);
  });
}

}  // namespace avcore
