#include "render/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/pusher_records/media_frame.h"
#include "common/pusher_support/engine_utils.h"
#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"
#include "logging/log_printf.h"
#include "platform/gl/read_pixels.h"
#include "platform/video/pixel_buffer_pool.h"
#include "platform/video/yuv_full_range.h"
#include "render/adapt_view.h"
#include "render/anim_engine_sync.h"
#include "render/basic_view.h"
#include "render/camera_view.h"
#include "render/canvas_animations.h"
#include "render/frames_animation.h"
#include "render/gl_util.h"
#include "render/image_view.h"
#include "render/particle_view.h"
#include "render/player_view2.h"
#include "render/render_target.h"
#include "render/render_target_ios.h"
#include "render/shader_library.h"
#include "render/video_view.h"
#include "render/view_group.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoRender";
constexpr char kFile[] = "canvas.cpp";
constexpr int kOnChangeLine = 120;
constexpr int kAspectLine = 180;
constexpr int kSnapshotLine = 560;
constexpr int32_t kFormatPixelBuffer = 3;
constexpr int32_t kFormatRGBA = 4;
constexpr int32_t kFirstHiddenLayer = 10;

bool IsDelAnimation(int32_t code) {
  return (code >= kOpAddDelAnimationFirst && code <= kOpAddDelAnimationFirst + 2) ||
         (code >= kOpAddFramesAnimation + 1 && code <= kOpAddFramesAnimation + 3);
}

// `out` as the camera's NV12 picture (full range, the output's size) with the part `rect` of
// `texture` converted in at picture row `top` and column rect.x, as the encoder would convert
// a read-back of the whole texture. GL gives the part bottom row first; unless `flip`, that is
// the picture's top row.
bool CopyPictureWithPart(platform::PixelBuffer* camera, platform::PixelBuffer* out, GLuint texture,
                         const Canvas::PixelRect& rect, int32_t top, bool flip,
                         std::vector<uint8_t>* scratch) {
  const int32_t w = out->Width(), h = out->Height();
  if (camera->Width() != w || camera->Height() != h || camera->PlaneCount() != 2) return false;
  if (camera->Lock(platform::kPixelBufferLockReadOnly) != platform::kPixelBufferOk) return false;
  if (out->Lock(platform::kPixelBufferLockReadWrite) != platform::kPixelBufferOk) {
    camera->Unlock(platform::kPixelBufferLockReadOnly);
    return false;
  }
  uint8_t* y = out->BaseAddress(0);
  uint8_t* uv = out->BaseAddress(1);
  const int y_stride = static_cast<int>(out->BytesPerRow(0));
  const int uv_stride = static_cast<int>(out->BytesPerRow(1));
  libyuv::CopyPlane(camera->BaseAddress(0), static_cast<int>(camera->BytesPerRow(0)), y, y_stride,
                    w, h);
  libyuv::CopyPlane(camera->BaseAddress(1), static_cast<int>(camera->BytesPerRow(1)), uv, uv_stride,
                    w, h / 2);
  camera->Unlock(platform::kPixelBufferLockReadOnly);
  bool done = true;
  if (!rect.empty()) {
    const int row_bytes = rect.width * 4;
    scratch->resize(static_cast<size_t>(row_bytes) * rect.height);
    done = platform::ReadPixelsRgbaRect(GL_TEXTURE_2D, texture, rect.x, rect.y, rect.width,
                                        rect.height, scratch->data(), row_bytes);
    if (done) {
      // Memory holds R, G, B, A; the conversion takes B, G, R, A.
      libyuv::ABGRToARGB(scratch->data(), row_bytes, scratch->data(), row_bytes, rect.width,
                         rect.height);
      done = platform::ArgbToNv12FullRange(
                 scratch->data(), row_bytes, y + static_cast<ptrdiff_t>(top) * y_stride + rect.x,
                 y_stride, uv + static_cast<ptrdiff_t>(top / 2) * uv_stride + rect.x, uv_stride,
                 rect.width, flip ? -rect.height : rect.height) == 0;
    }
  }
  out->Unlock(platform::kPixelBufferLockReadWrite);
  return done;
}

}  // namespace

Canvas::Canvas(int32_t /*api_level*/, bool has_preview)
    : has_preview_(has_preview),
      programs_(std::make_unique<ShaderLibrary>()),
      anim_engine_(std::make_unique<AnimEngineSync>()) {
  if (has_preview) preview_root_view_ = MakeRootView(kPreviewRootViewId);
  output_root_view_ = MakeRootView(kOutputRootViewId);
  snapshot_root_view_ = MakeRootView(kSnapshotRootViewId);
}

Canvas::~Canvas() {
  std::unique_ptr<PendingNode> node(pending_operations_.exchange(nullptr));
  while (node) node.reset(node->next);
  for (auto* target : {main_target_.get(), snapshot_target_.get()})
    if (target) target->ReleaseTarget();
  if (output_target_) output_target_->ReleaseTarget();
  // Animations first: they unregister from the id map as they go.
  anim_engine_.reset();
  layers_.clear();
  conversion_view_.reset();
  preview_root_view_.reset();
  output_root_view_.reset();
  snapshot_root_view_.reset();
  view_ids_.Clear();
  animation_ids_.Clear();
  programs_->ReleasePrograms();
}

std::shared_ptr<BasicView> Canvas::MakeRootView(int32_t id) {
  auto view = std::make_shared<BasicView>(id, 0, 1);
  view->SetShaderLibrary(programs_.get());
  view_ids_.Add(id, view);
  return view;
}

void Canvas::initGLState() {
  anim_engine_->EnableEngine();
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
}

void Canvas::onChange(int32_t surface_width, int32_t surface_height) {
  surface_width_ = surface_width;
  surface_height_ = surface_height;
  preview_viewport_ = {0, 0, surface_width, surface_height};
  if (output_width_ * output_height_ > 0) SetSnapshotSize(output_width_, output_height_);
  LogPrintf(rtc::kLogDebug, kTag, kFile, kOnChangeLine, "onChange %d X %d", surface_width,
            surface_height);
  GlUtil::CheckGlError("glViewport");
  ComputeViewports();
}

void Canvas::setDisplayMode(int32_t mode) {
  if (mode == display_mode_) return;
  display_mode_ = mode;
  ComputeViewports();
}

void Canvas::setOutputSize(int32_t width, int32_t height) {
  output_width_ = width;
  output_height_ = height;
  output_stride_ = 0;
  SetSnapshotSize(width, height);
  if (output_target_ && output_format_ != kFormatPixelBuffer)
    output_target_->SetSize(width, height);
  if (snapshot_target_) snapshot_target_->SetSize(snapshot_width_, snapshot_height_);
  ComputeViewports();
}

void Canvas::SetSnapshotSize(int32_t output_width, int32_t output_height) {
  if (surface_width_ > 0 && surface_height_ > 0) {
    snapshot_width_ = output_width;
    snapshot_height_ = surface_height_ * output_width / surface_width_;
  } else {
    // No surface to take a shape from (a preview without a view, or a view of no size): the
    // output picture as it is. A snapshot of no size could never reach the host.
    snapshot_width_ = output_width;
    snapshot_height_ = output_height;
  }
  snapshot_viewport_ = {0, 0, snapshot_width_, snapshot_height_};
}

void Canvas::setImageFormat(int32_t format) {
  if ((output_format_ == kFormatPixelBuffer) != (format == kFormatPixelBuffer))
    output_flip_pending_ = true;
  output_format_ = format;
}

void Canvas::setPreviewFullFrame(bool full) {
  if (preview_root_view_) preview_root_view_->SetFullFrame(full);
}

void Canvas::setOutputRootFullFrame(bool full) { output_root_view_->SetFullFrame(full); }

void Canvas::ComputeViewports() {
  const int32_t W = surface_width_, H = surface_height_;
  const int32_t w = output_width_, h = output_height_;
  if (W * H == 0 || w * h == 0 || w * H == h * W) return;
  const float r = static_cast<float>(w) / static_cast<float>(h);
  const float s = static_cast<float>(W) / static_cast<float>(H);
  const float sw = static_cast<float>(snapshot_width_);
  const float sh = static_cast<float>(snapshot_height_);
  // Picture wider than the surface: full height, cut (fill) at the sides; taller: full width.
  auto wide = [&] {
    preview_viewport_ = {static_cast<int32_t>((W - H * r) * 0.5f), 0, static_cast<int32_t>(H * r),
                         H};
    snapshot_viewport_ = {static_cast<int32_t>((sw - sh * r) * 0.5f), 0,
                          static_cast<int32_t>(sh * r), snapshot_height_};
  };
  auto tall = [&] {
    preview_viewport_ = {0, static_cast<int32_t>((H - W / r) * 0.5f), W,
                         static_cast<int32_t>(W / r)};
    snapshot_viewport_ = {0, static_cast<int32_t>((sh - sw / r) * 0.5f), snapshot_width_,
                          static_cast<int32_t>(sw / r)};
  };
  const bool fill = display_mode_ == kDisplayModeFill;
  const bool fit = display_mode_ == kDisplayModeFit;
  if ((fill || fit) && r - s > 0.01f) {
    fill ? wide() : tall();
  } else if ((fill || fit) && s - r > 0.01f) {
    fill ? tall() : wide();
  } else {
    preview_viewport_ = {0, 0, W, H};
    snapshot_viewport_ = {0, 0, snapshot_width_, snapshot_height_};
    LogPrintf(rtc::kLogDebug, kTag, kFile, kAspectLine,
              "Fbo Size::Aspect does not match, and will cause distortion");
  }
}

void Canvas::postOperation(std::unique_ptr<RenderOperation> operation) {
  if (!operation) return;
  auto* node = new PendingNode{std::move(operation), pending_operations_.load()};
  while (!pending_operations_.compare_exchange_weak(node->next, node)) {
  }
}

int32_t Canvas::applyOperation(std::unique_ptr<RenderOperation>& operation) {
  if (!operation) return kOpResultUnknown;
  const int32_t code = operation->code;
  const bool view_code =
      (code & kOpRouteView) || ((code & kOpRouteViewAlt) && operation->target_view != 0);
  if (view_code) {
    if (auto view = view_ids_.Find(operation->target_view).lock())
      return view->ApplyOperation(operation);
  }
  return dispatchCanvasOperation(operation);
}

int32_t Canvas::dispatchCanvasOperation(std::unique_ptr<RenderOperation>& operation) {
  RenderOperation& op = *operation;
  switch (op.code) {
    case kOpAddCameraView:
      AddView(std::make_shared<CameraView>(op.id, op.layer));
      return kOpResultNotMine;
    case kOpAddBasicView:
      AddView(std::make_shared<BasicView>(op.id, op.layer, 1));
      return kOpResultNotMine;
    case kOpAddNothing:
      return kOpResultNotMine;
    case kOpAddPlayerView: {
      auto view = std::make_shared<PlayerView2>(op.id, op.layer);
      UprightInMainTarget(view->inner_view());
      AddView(std::move(view));
      return kOpResultNotMine;
    }
    case kOpAddVideoView: {
      auto view = std::make_shared<VideoView>(op.id, op.layer);
      UprightInMainTarget(*view);
      AddView(std::move(view));
      return kOpResultNotMine;
    }
    case kOpAddParticleView:
      AddView(std::make_shared<ParticleView>(op.id, op.layer));
      return kOpResultNotMine;
    case kOpAddImageView:
      AddView(std::make_shared<ImageView>(op.id, op.layer));
      return kOpResultNotMine;
    case kOpAddAdaptView:
      AddView(std::make_shared<AdaptView>(op.id, op.layer));
      return kOpResultNotMine;
    case kOpRemoveView: {
      if (!view_ids_.Find(op.id).lock()) return kOpResultNotMine;
      view_ids_.Remove(op.id);
      auto layer = layers_.find(op.layer);
      if (layer != layers_.end()) {
        layer->second->RemoveChild(op.id);
        if (layer->second->child_count() == 0) layers_.erase(layer);
      }
      return kOpResultNotMine;
    }
    case kOpRemoveAnimation: {
      std::unique_ptr<RenderOperation> taken = std::move(operation);
      if (view_ids_.Find(taken->target_view).lock()) StopAnimation(taken->id);
      return kOpResultNotMine;
    }
    case kOpStopAnimation: {
      std::unique_ptr<RenderOperation> taken = std::move(operation);
      if (auto animation = animation_ids_.Find(taken->target_view).lock()) animation->Cancel();
      return kOpResultNotMine;
    }
    default:
      if (op.code == kOpAddFramesAnimation || op.code == kOpAddDisplayAnimation ||
          IsDelAnimation(op.code)) {
        AddAnimation(std::move(operation));
        return kOpResultNotMine;
      }
      return kOpResultUnknown;
  }
}

void Canvas::UprightInMainTarget(VideoView& view) {
  // A video view draws a frame upright in GL terms, while the render plugins' own vertical
  // flips (the frame view's, the mixed streams', the player view's program) expect it the
  // other way up: without this flip every frame would reach the encoder and the preview
  // upside down.
  view.ToggleMirrorY();
}

void Canvas::AddView(std::shared_ptr<View> view) {
  view->SetShaderLibrary(programs_.get());
  if (view->view_id() > 0) view_ids_.Add(view->view_id(), view);
  std::shared_ptr<ViewGroup>& layer = layers_[view->layer_id()];
  if (!layer) {
    layer = std::make_shared<ViewGroup>(0, 0);
    if (view->layer_id() >= kFirstHiddenLayer) layer->SetGroupShown(false);
    layer->SetShaderLibrary(programs_.get());
  }
  layer->AddChild(std::move(view));
}

void Canvas::AddAnimation(std::unique_ptr<RenderOperation> op) {
  std::shared_ptr<View> view = view_ids_.Find(op->target_view).lock();
  if (!view) return;
  std::shared_ptr<Animation> animation;
  if (op->code == kOpAddFramesAnimation) {
    // A request without its payload has nothing to play.
    if (!op->frames_animation) return;
    FramesAnimationParams params = *op->frames_animation;
    params.start = op->start_time;
    params.duration = op->duration;
    params.animation_id = op->id;
    params.target_view_id = op->target_view;
    animation = std::make_shared<FramesAnimation>(params);
  } else {
    AnimationParams params = op->animation ? *op->animation : AnimationParams{};
    params.start = op->start_time;
    params.duration = op->duration;
    params.animation_id = op->id;
    params.target_view_id = op->target_view;
    if (op->code == kOpAddDisplayAnimation) {
      animation = std::make_shared<DisplayAnimation>(params);
    } else {
      animation = std::make_shared<DelAnimation>(params);
    }
  }
  if (op->id != 0) {
    animation_ids_.Add(op->id, animation);
    animation->SetIdMap(&animation_ids_);
  }
  animation->SetView(view);
  anim_engine_->AddAnimation(animation);
}

void Canvas::StopAnimation(int32_t animation_id) {
  std::shared_ptr<Animation> animation = animation_ids_.Find(animation_id).lock();
  if (!animation) return;
  animation->Cancel();
  animation_ids_.Remove(animation_id);
}

int32_t Canvas::prepareRender(int64_t /*ts*/) {
  if (!main_target_ || target_width_ != output_width_ || target_height_ != output_height_) {
    if (main_target_) main_target_->ReleaseTarget();
    main_target_ = std::make_unique<RenderTarget>();
    main_target_->Init(output_width_, output_height_);
    const auto texture = static_cast<int32_t>(main_target_->texture());
    if (preview_root_view_) preview_root_view_->SetTexture(texture);
    output_root_view_->SetTexture(texture);
    target_width_ = output_width_;
    target_height_ = output_height_;
    if (output_target_) output_target_->ReleaseTarget();
    output_target_.reset();
  }
  // Oldest first: the list holds the newest at its head.
  PendingNode* head = pending_operations_.exchange(nullptr);
  PendingNode* ordered = nullptr;
  while (head) {
    PendingNode* next = head->next;
    head->next = ordered;
    ordered = head;
    head = next;
  }
  while (ordered) {
    std::unique_ptr<PendingNode> node(ordered);
    ordered = node->next;
    applyOperation(node->operation);
  }
  anim_engine_->Request(GetTimeUs());
  GlUtil::CheckGlError("before draw call");
  return 0;
}

void Canvas::bindMainTarget(GLuint* texture, bool clear) {
  main_target_->BindSelf(clear);
  if (main_holds_overlays_ && !clear) {
    // Where this frame's picture leaves the target uncovered, the last frame's overlays must
    // not stay (nor be blended over again): that part is as a fresh target has it.
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  main_holds_overlays_ = false;
  if (texture) *texture = main_target_->texture();
}

void Canvas::endFrame() {
  if (main_target_) main_target_->Restore();
}

int32_t Canvas::drawVideoLayer(int64_t ts, float x, float y, float w, float h) {
  auto it = layers_.find(0);
  if (it == layers_.end()) return kResultNoVideoLayer;
  it->second->SetDrawMode(ViewGroup::kDrawDefault);
  glViewport(static_cast<int32_t>(output_width_ * x), static_cast<int32_t>(output_height_ * y),
             static_cast<int32_t>(output_width_ * w), static_cast<int32_t>(output_height_ * h));
  it->second->Draw(static_cast<float>(output_width_), static_cast<float>(output_height_), ts);
  GlUtil::CheckGlError("glFinish");
  return 0;
}

std::shared_ptr<ViewGroup> Canvas::ShownLayer(int32_t layer) const {
  auto it = layers_.find(layer);
  if (it == layers_.end() || !it->second->shown()) return nullptr;
  return it->second;
}

bool Canvas::LayerShown(int32_t layer) const { return ShownLayer(layer) != nullptr; }

int32_t Canvas::drawLayerInRect(int32_t layer, int64_t ts, float x, float y, float w, float h,
                                float aspect) {
  std::shared_ptr<ViewGroup> group = ShownLayer(layer);
  if (!group) return 0;
  const float W = static_cast<float>(output_width_), H = static_cast<float>(output_height_);
  const float pw = W * w, ph = H * h;
  const int32_t vx = static_cast<int32_t>(W * x), vy = static_cast<int32_t>(H * y);
  group->SetDrawMode(ViewGroup::kDrawChildrenOwnTexture);
  float dw = pw, dh = ph;
  if (aspect > 0 && std::fabs(aspect - pw / ph) > 0.1f) {
    if (pw / ph < aspect) {
      dh = pw / aspect;
    } else {
      dw = aspect * h * H;
    }
  }
  glViewport(vx, vy, static_cast<int32_t>(dw), static_cast<int32_t>(dh));
  group->Draw(static_cast<float>(static_cast<int32_t>(dw)),
              static_cast<float>(static_cast<int32_t>(dh)), ts);
  return HasLayer(layer) ? 1 : 0;
}

void Canvas::drawLayerToSurface(int32_t layer, int64_t ts, float /*x*/, float /*y*/, float w,
                                float h, float aspect) {
  glViewport(0, 0, surface_width_, surface_height_);
  auto it = layers_.find(layer);
  if (it == layers_.end()) return;
  it->second->SetDrawMode(ViewGroup::kDrawChildrenOwnTexture);
  const float pw = output_width_ * w, ph = output_height_ * h;
  float dw = pw, dh = ph;
  if (aspect > 0 && std::fabs(aspect - pw / ph) > 0.1f) {
    if (aspect <= pw / ph) {
      dw = h * aspect * output_height_;
    } else {
      dh = pw / aspect;
    }
  }
  it->second->Draw(static_cast<float>(static_cast<int32_t>(dw)),
                   static_cast<float>(static_cast<int32_t>(dh)), ts);
}

void Canvas::setLayerVisible(int32_t layer, bool visible) {
  auto it = layers_.find(layer);
  if (it != layers_.end()) it->second->SetGroupShown(visible);
}

void Canvas::drawPreview() {
  if (main_target_) main_target_->Restore();
  if (display_mode_ == kDisplayModeFit) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  if (!preview_root_view_) return;
  const Viewport& v = preview_viewport_;
  glViewport(v.x, v.y, v.width, v.height);
  preview_root_view_->Draw(static_cast<float>(output_width_), static_cast<float>(output_height_),
                           0);
  for (int32_t id : {4, 3}) {
    if (auto group = ShownLayer(id)) {
      group->SetDrawMode(ViewGroup::kDrawChildrenOwnTexture);
      group->Draw(static_cast<float>(surface_width_), static_cast<float>(surface_height_), 0);
    }
  }
}

bool Canvas::OverlaysOnlyAddViews(int32_t width, int32_t height) const {
  for (int32_t id : {2, 1}) {
    if (auto group = ShownLayer(id)) {
      if (!group->BackgroundCopiesWhole(width, height)) return false;
    }
  }
  return true;
}

void Canvas::PrepareConversion() {
  if (!conversion_view_) conversion_view_ = MakeRootView(kConversionViewId);
  if (output_flip_pending_) {
    auto flip = std::make_unique<RenderOperation>();
    flip->code = kOpToggleMirrorY;
    flip->target_view = kConversionViewId;
    conversion_view_->ApplyOperation(flip);
    output_flip_pending_ = false;
  }
}

bool Canvas::outputOverlayRect(PixelRect* rect) {
  const int32_t w = output_width_, h = output_height_;
  if (!main_target_ || output_format_ != kFormatPixelBuffer || w % 2 != 0 || h % 2 != 0) {
    return false;
  }
  PrepareConversion();
  bool root_flips = false;
  if (!ReadsMainStraight(static_cast<GLuint>(output_root_view_->texture()), &root_flips) ||
      root_flips || !OverlaysOnlyAddViews(w, h)) {
    return false;
  }
  float box[4] = {static_cast<float>(w), static_cast<float>(h), 0, 0};
  for (int32_t id : {2, 1}) {
    float layer_box[4];
    auto group = ShownLayer(id);
    if (!group) continue;
    if (!group->ChildrenBox(static_cast<float>(w), static_cast<float>(h), layer_box)) return false;
    box[0] = std::min(box[0], layer_box[0]), box[1] = std::min(box[1], layer_box[1]);
    box[2] = std::max(box[2], layer_box[2]), box[3] = std::max(box[3], layer_box[3]);
  }
  *rect = PixelRect{};
  if (box[0] >= box[2] || box[1] >= box[3]) return true;
  // Two pixels of margin for filtering at the quads' edges; even edges so that the picture's
  // chroma pairs lie wholly inside or outside.
  const auto down = [](float v, int32_t limit) {
    return std::clamp(static_cast<int32_t>(std::floor(v)) - 2, 0, limit) & ~1;
  };
  const auto up = [](float v, int32_t limit) {
    return std::min((std::clamp(static_cast<int32_t>(std::ceil(v)) + 2, 0, limit) + 1) & ~1, limit);
  };
  const int32_t x0 = down(box[0], w), y0 = down(box[1], h);
  const int32_t x1 = up(box[2], w), y1 = up(box[3], h);
  if (x0 < x1 && y0 < y1) *rect = PixelRect{x0, y0, x1 - x0, y1 - y0};
  return true;
}

bool Canvas::ReadsMainStraight(GLuint texture, bool* root_flips) const {
  return conversion_view_ && conversion_view_->CoversViewport() &&
         conversion_view_->scale().x == 1 && output_format_ == kFormatPixelBuffer && main_target_ &&
         texture == main_target_->texture() &&
         output_root_view_->CopiesTextureWhole(output_width_, output_height_, root_flips);
}

void Canvas::limitDraws(const PixelRect* rect) {
  if (rect) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(rect->x, rect->y, rect->width, rect->height);
  } else {
    glDisable(GL_SCISSOR_TEST);
  }
}

void Canvas::DrawOverlaysOntoMain(int64_t pts) {
  // Still bound when nothing was presented since bindMainTarget: bound again, the target would
  // keep itself as the binding to go back to, endFrame would leave it bound, and the next
  // frame's preview would be drawn into the main picture.
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  const bool bind = static_cast<GLuint>(bound) != main_target_->framebuffer();
  if (bind) {
    main_target_->BindSelf(false);
  } else {
    glViewport(0, 0, target_width_, target_height_);
  }
  for (int32_t id : {2, 1}) {
    if (auto group = ShownLayer(id)) {
      group->SetDrawMode(ViewGroup::kDrawChildrenOwnTexture);
      group->Draw(static_cast<float>(output_width_), static_cast<float>(output_height_), pts);
    }
  }
  if (bind) main_target_->Restore();
  main_holds_overlays_ = true;
}

Canvas::PixelRect Canvas::pictureRectOf(const PixelRect& rect) const {
  // Rows of the picture are the main target's from the top, or from the bottom when the
  // conversion turns the picture over (as the read-back of the whole target would).
  const bool flip = conversion_view_ && conversion_view_->scale().y < 0;
  return {rect.x, flip ? output_height_ - rect.y - rect.height : rect.y, rect.width, rect.height};
}

void Canvas::drawOutputInto(platform::PixelBuffer* camera, const PixelRect& rect, int64_t pts,
                            int64_t capture_ms) {
  const int64_t start_ms = GetTimeMs();
  const int32_t w = output_width_, h = output_height_;
  if (!rect.empty()) DrawOverlaysOntoMain(pts);
  limitDraws(nullptr);
  PrepareConversion();
  if (!patch_pool_ || patch_pool_width_ != w || patch_pool_height_ != h) {
    patch_pool_ = platform::PixelBufferPool::Create(platform::PixelFormat::kNV12FullRange, w, h,
                                                    kPatchBuffers);
    patch_pool_width_ = w, patch_pool_height_ = h;
  }
  platform::PixelBufferPtr buffer;
  if (!patch_pool_ ||
      patch_pool_->CreatePixelBuffer(kPatchBuffers, &buffer) != platform::kPixelBufferOk) {
    // Once per hundred: an encoder that holds every buffer would have this on every frame.
    if (patch_drops_++ % 100 == 0) {
      VYX_LOG(rtc::kLogError, kTag,
              "no buffer for the output picture, dropping frame (%lld so far)",
              static_cast<long long>(patch_drops_));
    }
    return;
  }
  const bool flip = conversion_view_->scale().y < 0;
  if (!CopyPictureWithPart(camera, buffer.get(), main_target_->texture(), rect,
                           pictureRectOf(rect).y, flip, &patch_scratch_)) {
    return;
  }
  const int32_t strides[4] = {static_cast<int32_t>(buffer->BytesPerRow(0)),
                              static_cast<int32_t>(buffer->BytesPerRow(1)), 0, 0};
  auto frame = std::make_unique<vyx::VideoFrame>(buffer.release(), w, h, kFormatPixelBuffer,
                                                 strides, pts, 0);
  frame->captureTimeMs = capture_ms;
  frame->renderStartMs = start_ms;
  frame->renderEndMs = GetTimeMs();
  if (output_callback_) output_callback_(std::move(frame));
}

void Canvas::drawOutput(GLuint texture, int64_t pts, int64_t capture_ms, bool main_done) {
  const int64_t start_ms = GetTimeMs();
  const int32_t w = output_width_, h = output_height_;
  glViewport(0, 0, w, h);
  PrepareConversion();
  if (!output_target_) {
    output_target_ = std::make_unique<RenderTargetiOS>();
    output_target_->Init(w, h);
  }
  output_root_view_->SetTexture(static_cast<int32_t>(texture));
  const bool overlays = ShownLayer(2) || ShownLayer(1);
  const bool plain_conversion =
      conversion_view_->CoversViewport() && conversion_view_->scale().x == 1;
  const bool nothing_over = !overlays && plain_conversion;
  bool root_flips = false;
  std::unique_ptr<vyx::VideoFrame> frame;
  if (ReadsMainStraight(texture, &root_flips) &&
      (!overlays || (main_done && !root_flips && OverlaysOnlyAddViews(w, h)))) {
    if (overlays) {
      // Every pass up to the conversion would only copy the main picture beneath the
      // overlays' views: they are drawn onto it instead, in the same order.
      DrawOverlaysOntoMain(pts);
    }
    // The output is the main target's picture as it stands (upside down when mirrored): it is
    // read straight into the encoder's buffer, which saves the pass that would only copy it.
    const bool flip = root_flips != (conversion_view_->scale().y < 0);
    platform::PixelBufferPtr buffer = output_target_->ReadTexture(texture, flip);
    if (!buffer) return;  // a dropped frame
    if (output_stride_ < 1) output_stride_ = static_cast<int32_t>(buffer->BytesPerRow(0) / 4);
    const int32_t strides[4] = {output_stride_, 0, 0, 0};
    frame = std::make_unique<vyx::VideoFrame>(buffer.release(), w, h, kFormatPixelBuffer, strides,
                                              pts, 0);
  } else {
    output_target_->BindSelf(false);
    DrawOutputPicture(nothing_over, pts);
    if (output_stride_ < 1) output_stride_ = output_target_->GetStride();
    if (output_format_ == kFormatPixelBuffer) {
      platform::PixelBufferPtr buffer = output_target_->GetPixelBuffer();
      output_target_->Restore();
      // A dropped frame has no buffer to hand on.
      if (!buffer) return;
      const int32_t strides[4] = {output_stride_, 0, 0, 0};
      frame = std::make_unique<vyx::VideoFrame>(buffer.release(), w, h, kFormatPixelBuffer, strides,
                                                pts, 0);
    } else {
      // Without a buffer the read-back would leave the frame's planes as they were made.
      if (!output_target_->has_buffer()) {
        output_target_->Restore();
        return;
      }
      // The chroma planes of an odd size round up, as the read-back writes them: rows of half
      // the width cut short, or a V plane placed at five quarters of the luma, would put its
      // last bytes past the frame's block.
      const int32_t chroma_w = (w + 1) / 2;
      const int32_t strides[4] = {w, chroma_w, chroma_w, 0};
      frame = std::make_unique<vyx::VideoFrame>(w, h, strides, output_format_, pts, 0);
      uint8_t* y = frame->data;
      uint8_t* u = y + w * h;
      output_target_->FetchYUV420P(y, u, u + chroma_w * ((h + 1) / 2));
      output_target_->Restore();
    }
  }
  frame->captureTimeMs = capture_ms;
  frame->renderStartMs = start_ms;
  frame->renderEndMs = GetTimeMs();
  if (output_callback_) output_callback_(std::move(frame));
}

void Canvas::DrawOutputPicture(bool nothing_over, int64_t pts) {
  const int32_t w = output_width_, h = output_height_;
  if (nothing_over) {
    // Nothing is laid over the output, and the conversion view would only copy the root's
    // picture 1:1 (upside down when mirrored): the root draws it so, straight into the
    // output target, which saves a full-frame pass. What the root leaves uncovered is clear,
    // as its own target's is.
    if (!output_root_view_->CoversViewport()) {
      glClearColor(0, 0, 0, 0);
      glClear(GL_COLOR_BUFFER_BIT);
    }
    output_root_view_->SetClipFlipY(conversion_view_->scale().y < 0);
    output_root_view_->Draw(static_cast<float>(w), static_cast<float>(h), pts);
    output_root_view_->SetClipFlipY(false);
    return;
  }
  GLuint current = 0;
  output_root_view_->DrawToTarget(w, h, &current, pts);
  for (int32_t id : {2, 1}) {
    if (auto group = ShownLayer(id)) {
      group->SetDrawMode(ViewGroup::kDrawBackgroundThenChildren);
      group->SetTexture(static_cast<int32_t>(current));
      group->DrawToTarget(w, h, &current, pts);
    }
  }
  conversion_view_->SetTexture(static_cast<int32_t>(current));
  conversion_view_->Draw(static_cast<float>(w), static_cast<float>(h), pts);
}

GLuint Canvas::snapshot_texture() const {
  return snapshot_target_ ? snapshot_target_->texture() : 0;
}

std::unique_ptr<vyx::VideoFrame> Canvas::snapshot(int64_t ts) {
  // The snapshot's size changed since its target was made (a new surface or output size): a
  // read-back at the old size would overrun a smaller picture, or read past a smaller texture.
  if (snapshot_target_ &&
      (snapshot_target_width_ != snapshot_width_ || snapshot_target_height_ != snapshot_height_)) {
    snapshot_target_->ReleaseTarget();
    snapshot_target_.reset();
  }
  if (!snapshot_target_) {
    snapshot_target_ = std::make_unique<RenderTarget>();
    snapshot_target_->Init(snapshot_width_, snapshot_height_);
    snapshot_target_width_ = snapshot_width_;
    snapshot_target_height_ = snapshot_height_;
  }
  snapshot_target_->BindSelf(false);
  if (display_mode_ == kDisplayModeFit) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  const Viewport& v = snapshot_viewport_;
  glViewport(v.x, v.y, v.width, v.height);
  snapshot_root_view_->SetTexture(main_target_ ? static_cast<int32_t>(main_target_->texture())
                                               : -1);
  snapshot_root_view_->Draw(static_cast<float>(v.width), static_cast<float>(v.height), ts);
  if (auto group = ShownLayer(6)) {
    group->SetDrawMode(ViewGroup::kDrawChildrenOwnTexture);
    group->Draw(static_cast<float>(output_width_), static_cast<float>(output_height_), ts);
    LogPrintf(rtc::kLogDebug, kTag, kFile, kSnapshotLine,
              "watermark for screen snapshot width %d height %d", v.width, v.height);
    LogPrintf(rtc::kLogDebug, kTag, kFile, kSnapshotLine,
              "watermark for screen snapshot width %d height %d", snapshot_width_,
              snapshot_height_);
  }
  if (auto group = ShownLayer(5)) {
    group->SetDrawMode(ViewGroup::kDrawChildrenOwnTexture);
    group->Draw(static_cast<float>(output_width_), static_cast<float>(output_height_), ts);
    LogPrintf(rtc::kLogDebug, kTag, kFile, kSnapshotLine,
              "watermark for screen snapshot %d height %d", snapshot_width_, snapshot_height_);
  }
  // One plane of packed RGBA rows, exactly what the read-back writes: rows of width * 4 bytes
  // (a multiple of the pack alignment, so no padding), and no bytes beyond the last row.
  const int32_t stride = snapshot_target_->GetStride();
  const int32_t strides[4] = {stride, 0, 0, 0};
  auto frame = std::make_unique<vyx::VideoFrame>(snapshot_width_, snapshot_height_, strides,
                                                 kFormatRGBA, ts, 0);
  snapshot_target_->FetchABGR(frame->data);
  snapshot_target_->Restore();
  return frame;
}

}  // namespace avcore
