// The main frame view, mixed-stream views, input textures and mirror switches of the video
// render context. Requests give placements with origin top-left; records store y as
// 1 - y - height so that the canvas uses them as viewport fractions with origin bottom-left.
#include <GLES3/gl3.h>

#include "common/pusher_records/custom_filter.h"
#include "common/pusher_records/media_frame.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "logging/log_printf.h"
#include "render/canvas.h"
#include "render/gl_util.h"
#include "render/render_operation.h"
#include "render/video_render_context.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoRender";
constexpr char kFile[] = "video_render_mix.cpp";
constexpr int kFrameViewLine = 840;
constexpr int kMixLine = 880;
constexpr int kTextureLine = 940;
constexpr int kMirrorLine = 980;
constexpr GLenum kGlTextureExternalOes = 0x8D65;  // GL_TEXTURE_EXTERNAL_OES

// Height that keeps a source of sw x sh at width w on an output of W x H.
float KeepAspectHeight(int32_t sw, int32_t sh, int32_t W, int32_t H, float w) {
  // The view is w * W pixels wide, so its height in pixels is that times sh / sw, and dividing by
  // H gives the fraction. A 1280 x 720 source at w = 1 on a 720 x 1280 output is 405 pixels high:
  // 405 / 1280, about 0.316. The casts come first so that the products are made in float and
  // cannot overflow an int. `sw` and `H` must not be 0.
  return static_cast<float>(sh) * W * w / (static_cast<float>(sw) * H);
}

}  // namespace

// Creates the main view and makes it `frameViewId`, the view MixFlowMirror falls back on. On
// refusal `*out_view_id` is left unwritten, so the caller has to look at the result first.
int32_t VideoRenderContext::InnerAddFrameView(bool use_player_view, int32_t* out_view_id) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  LogPrintf(rtc::kLogDebug, kTag, kFile, kFrameViewLine, "RenderAddFrameViewReq");
  if (!Inited()) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kFrameViewLine,
              "RenderAddFrameViewReq ignore by state != RENDER_STATE_INITED");
    return kErrRenderInvalid;
  }
  const int32_t view = NextViewId();
  frameViewId = view;
  // Added at once: posted, it would exist only after the first frame was uploaded, and that
  // frame would be drawn black.
  Apply(MakeRenderOperation(use_player_view ? kOpAddPlayerView : kOpAddVideoView, view, kLayerVideo,
                            0));
  // Tested once, when the view is made: without a filter at this moment no callback is installed
  // here.
  if (beautyFilter) {
    // No vertical flip for the filter: the filter pass here hands back the picture the way it
    // was drawn, and the engine always installs its filter bridge, so a flip would preview and
    // push every camera frame upside down.
    auto op = MakeRenderOperation(kOpSetFilterCallback, 0, 0, view);
    // The filter is read at call time: the host may swap it while frames flow. The canvas,
    // and with it this callback, never outlives the context.
    op->callback = [this](uint32_t texture, int32_t width, int32_t height, int64_t ts) {
      // With the filter gone, the input texture is handed back and the picture is shown
      // unfiltered.
      return beautyFilter ? beautyFilter->OnProcess(texture, width, height, ts) : texture;
    };
    op->callback_active = [this] { return beautyFilter && beautyFilter->Processes(); };
    Post(std::move(op));
  }
  // A toggle, not a setting: a second one would cancel it. Player views are left as they are.
  if (!use_player_view) Post(MakeRenderOperation(kOpToggleMirrorY, 0, 0, view));
  *out_view_id = view;
  // Starts the frame rate window afresh with the new view.
  fpsWindowStartMs = NowMs();
  return 0;
}

// Gives a mixed stream its own view and layer and records its placement. A refusal also returns 0,
// so the caller recognises it by the view id of -1.
int32_t VideoRenderContext::CreateRenderMixFlowView(const MixFlowDesc& desc, int32_t* out_view_id) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  *out_view_id = -1;
  LogPrintf(rtc::kLogWarning, kTag, kFile, kMixLine, "RenderMixFlowReq");
  if (!Inited()) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kMixLine,
              "CreateRenderMixFlowViewReq ignore by state != RENDER_STATE_INITED");
    return 0;
  }
  const int32_t view = NextViewId();
  // Taking a new layer number for each flow is what lets the layer serve as a map key and lets one
  // flow be hidden by hiding its layer.
  const int32_t layer = mixGroupCounter++;
  const bool texture =
      desc.format == kImageFormatTexture2D || desc.format == kImageFormatTextureOES;
  // Applied at once, so the view is there for the texture mode applied next and for the mirror
  // toggles posted after it.
  Apply(MakeRenderOperation(texture ? kOpAddAdaptView : kOpAddVideoView, view, layer, 0));
  if (desc.format == kImageFormatTexture2D) {
    auto mode = MakeRenderOperation(kOpSetTextureMode, 0, 0, view);
    mode->ints = {1};
    Apply(std::move(mode));
  }
  // Mirroring both axes amounts to a half turn of the picture.
  Post(MakeRenderOperation(kOpToggleMirrorX, 0, 0, view));
  Post(MakeRenderOperation(kOpToggleMirrorY, 0, 0, view));
  // One view drives the output at a time; a later driver takes the place of the earlier one.
  if (desc.drivesOutput) {
    driverViewId = view;
    layoutMode = 2;
  }
  *out_view_id = view;
  // One side may be derived from the other to keep the source's shape. From the height: a 720 x
  // 1280 source at h = 1 on a 1280 x 720 output is 405 pixels wide, so w = 405 / 1280, about
  // 0.316. With no source size the requested values stand.
  float w = desc.width, h = desc.height;
  if (desc.sourceWidth > 0 && desc.keepAspectFromWidth) {
    h = KeepAspectHeight(desc.sourceWidth, desc.sourceHeight, outputWidth, outputHeight, w);
  } else if (desc.sourceHeight > 0 && !desc.keepAspectFromWidth && outputWidth > 0) {
    w = static_cast<float>(desc.sourceWidth) * outputHeight * h /
        (static_cast<float>(desc.sourceHeight) * outputWidth);
  }
  // Built after the aspect step because y depends on the final height: a top of 0.1 and a height
  // of 0.3 give y = 1 - 0.1 - 0.3 = 0.6.
  const MixFlowRecord record{
      view,           layer, desc.format, desc.sourceWidth, desc.sourceHeight, desc.x,
      1 - desc.y - h, w,     h,           desc.reserved,    desc.aspect};
  // The two maps hold separate copies of the record, one found by view id and one by layer.
  mixFlowsByView.emplace(view, record);
  mixFlowsByLayer.emplace(layer, record);
  return 0;
}

// View id 0 addresses `mainRect`, kept as x, flipped y, width and height. Other ids must belong to
// a mixed stream, or the result is -1.
int32_t VideoRenderContext::MixFlowPosChange(int32_t view_id, float x, float y, float width,
                                             float height) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  if (view_id == 0) {
    mainRect[0] = x;
    mainRect[1] = 1 - y - height;
    mainRect[2] = width;
    mainRect[3] = height;
    return 0;
  }
  // This map is keyed by layer, so the view id is searched for.
  for (auto& [layer, record] : mixFlowsByLayer) {
    if (record.viewId != view_id) continue;
    record.x = x;
    record.width = width;
    // With a known source width the caller's `height` is ignored and derived from `width`.
    record.height = record.sourceWidth > 0
                        ? KeepAspectHeight(record.sourceWidth, record.sourceHeight, outputWidth,
                                           outputHeight, width)
                        : height;
    // Uses the height just stored, so it has to follow it.
    record.y = 1 - y - record.height;
    return 0;
  }
  return -1;
}

// Shows or hides a mixed stream and places it anew. The request is also an output: a derived
// height is written back to it. An unknown view is ignored with 0.
int32_t VideoRenderContext::MixFlowVisible(MixFlowVisibleReq& request) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  auto it = mixFlowsByView.find(request.viewId);
  if (!Inited() || it == mixFlowsByView.end()) return 0;
  MixFlowRecord record = it->second;
  canvas->setLayerVisible(record.layerId, request.visible);
  record.x = request.x;
  float height = request.height;
  if (record.sourceWidth > 0) {
    height = KeepAspectHeight(record.sourceWidth, record.sourceHeight, outputWidth, outputHeight,
                              request.width);
    request.height = height;
  }
  record.height = height;
  record.width = request.width;
  record.y = 1 - request.y - height;
  // The changed copy goes back into both maps so that they agree on it.
  it->second = record;
  mixFlowsByLayer[record.layerId] = record;
  // A hidden view must not go on driving the output. Showing it again here does not make it the
  // driver again.
  if (driverViewId == request.viewId && !request.visible) {
    driverViewId = 0;
    layoutMode = 0;
  }
  return 0;
}

int32_t VideoRenderContext::DestroyRenderMixFlowView(int32_t view_id) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  auto it = mixFlowsByView.find(view_id);
  if (!Inited() || it == mixFlowsByView.end()) return 0;
  // Read before the erase below, which invalidates `it`.
  const int32_t layer = it->second.layerId;
  Post(MakeRenderOperation(kOpRemoveView, view_id, layer, 0));
  mixFlowsByView.erase(it);
  mixFlowsByLayer.erase(layer);
  // Drops what is still waiting for the view that is going away.
  framesWaiting.erase(view_id);
  if (driverViewId == view_id) {
    driverViewId = -1;
    layoutMode = 0;
  }
  return 0;
}

// Ids of 0 or less mean the main frame view. Needs only a canvas, not the Inited state.
int32_t VideoRenderContext::MixFlowMirror(int32_t view_id) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  if (canvas)
    Apply(MakeRenderOperation(kOpToggleMirrorX, 0, 0, view_id > 0 ? view_id : frameViewId));
  return 0;
}

int32_t VideoRenderContext::CreateTexture(int32_t format, uint32_t* out_texture) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  GLuint texture = 0;
  // Needs a current GL context. Only a name is made, without storage for pixels; the caller gives
  // it back through DestroyTexture.
  glGenTextures(1, &texture);
  GlUtil::CheckGlError("glGenTextures");
  glBindTexture(format == kImageFormatTextureOES ? kGlTextureExternalOes : GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  *out_texture = texture;
  return 0;
}

int32_t VideoRenderContext::DestroyTexture(uint32_t texture) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  // GL does not use 0 as the name of a texture object, so there is nothing to delete.
  if (texture == 0) return 0;
  GlUtil::DeleteTextures(&texture, 1);
  LogPrintf(rtc::kLogWarning, kTag, kFile, kTextureLine, "delete texture %u", texture);
  return 0;
}

// Shows a frame that already lives in a texture. False is returned for a null frame once
// initialised; frames dropped because of state, pause or a format without a texture count as dealt
// with and return true.
bool VideoRenderContext::UpdateTextureFrame(const std::shared_ptr<vyx::VideoFrame>& frame) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  if (!Inited()) {
    LogPrintf(rtc::kLogDebug, kTag, kFile, kTextureLine, "AddVideoFrameReq ignore frame");
    return true;
  }
  if (!frame) return false;
  const bool texture =
      frame->format == kImageFormatTexture2D || frame->format == kImageFormatTextureOES;
  if (!texture || paused.load() == 1) return true;
  const int32_t view = ViewOfStream(frame->streamId, nullptr);
  auto aspect = MakeRenderOperation(kOpSetAspect, 0, 0, view);
  // The casts keep the fraction: 1280 x 720 gives about 1.78, where integer division would give 1.
  aspect->values = {static_cast<float>(frame->width) / static_cast<float>(frame->height), 0.5f};
  Apply(std::move(aspect));
  if (frame->format == kImageFormatTexture2D) {
    auto mode = MakeRenderOperation(kOpSetTextureMode, 0, 0, view);
    mode->ints = {1};
    Apply(std::move(mode));
  }
  auto set = MakeRenderOperation(kOpSetTexture, 0, 0, view);
  set->ints = {static_cast<int32_t>(frame->textureId)};
  // Applied rather than posted, after aspect and mode, so the view has all three before this call
  // returns.
  Apply(std::move(set));
  return true;
}

int32_t VideoRenderContext::SwitchPreviewMirror() {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  LogPrintf(rtc::kLogWarning, kTag, kFile, kMirrorLine,
            "RenderSwitchPreviewMirrorReq switch preview mirror");
  if (!Inited()) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kMirrorLine,
              "RenderSwitchPreviewMirrorReq ignore by state != RENDER_STATE_INITED");
    return 0;
  }
  // Preview and snapshot are toggled together, so a snapshot keeps the mirroring seen in the
  // preview.
  Post(MakeRenderOperation(kOpToggleMirrorX, 0, 0, Canvas::kPreviewRootViewId));
  Post(MakeRenderOperation(kOpToggleMirrorX, 0, 0, Canvas::kSnapshotRootViewId));
  return 0;
}

int32_t VideoRenderContext::SwitchOutputMirror() {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  LogPrintf(rtc::kLogWarning, kTag, kFile, kMirrorLine,
            "RenderSwitchOutputMirrorReq switch output mirror");
  if (!Inited()) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kMirrorLine,
              "RenderSwitchOutputMirrorReq ignore by state != RENDER_STATE_INITED");
    return kErrRenderInvalid;
  }
  Post(MakeRenderOperation(kOpToggleMirrorX, 0, 0, Canvas::kOutputRootViewId));
  // Flipped only when a toggle was posted, so the flag keeps step with the output root. A refused
  // call changes neither.
  outputMirrored = !outputMirrored;
  return 0;
}

}  // namespace avcore
