/*
 * Lays out, places and draws a textured quad, and applies the operations that change it. Setters
 * only store state; Draw brings it together in a fixed order: it settles the pixel size, stops if
 * the view is hidden, refreshes the texture matrix, computes the projection and calls the
 * subclass's Render. ComputeMatrix and QuadBox both go through PlacementMatrix, so a predicted box
 * follows the same transforms as the drawing. ApplyOperation offers an operation to the subclass
 * first and handles the common codes itself only when the subclass declines.
 */
#include "render/view.h"

#include <algorithm>
#include <cmath>

#include "logging/log_printf.h"
#include "render/render_target.h"

namespace avcore {
namespace {

constexpr char kTag[] = "View";
constexpr float kNearPlane = 0.1f;
constexpr float kFarPlane = 100.0f;

// Floats of payload each base code reads.
size_t PayloadSize(int32_t code) {
  switch (code) {
    case kOpSetRotation:
      return 4;
    case kOpSetPosition:
    case kOpSetSize:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

View::View(int32_t view_id, int32_t layer_id)
    : view_id_(view_id), layer_id_(layer_id), mesh_(kMeshDepth, 1) {
  mesh_.BuildPositions();
  mesh_.BuildTexCoords();
}

View::~View() {
  if (own_target_) own_target_->ReleaseTarget();
}

// The two visibility bits are independent and Draw needs both: hiding here takes 3 to 1, and
// SetShown(true) cannot bring the view back.
void View::SetAnimationShown(bool shown) {
  visibility_ = shown ? (visibility_ | kVisibleAnimation) : (visibility_ & ~kVisibleAnimation);
}

void View::SetShown(bool shown) {
  visibility_ = shown ? (visibility_ | kVisibleShown) : (visibility_ & ~kVisibleShown);
}

void View::SetRotation(const float axis[3], const float* pivot, float angle) {
  if (!rotation_axis_) rotation_axis_ = std::make_unique<float[]>(3);
  for (int i = 0; i < 3; ++i) rotation_axis_[i] = axis[i];
  rotation_pivot_ = pivot ? Vec3{pivot[0], pivot[1], pivot[2]} : Vec3{0, 0, 0};
  rotation_angle_ = angle;
}

// Reads fixed indexes with no length check, so the caller must pass at least kPlacementFloats
// values. A position of (0.25, 0.25) becomes (-0.5, 0.5): x is stretched to -1..1, and y is
// stretched and turned to point up.
void View::ApplyPlacement(const std::vector<float>& v) {
  position_ = {2 * v[0] - 1, 1 - 2 * v[1], v[2]};
  if (!rotation_axis_) rotation_axis_ = std::make_unique<float[]>(3);
  for (int i = 0; i < 3; ++i) rotation_axis_[i] = v[7 + i];
  rotation_angle_ = v[6];
  SetSize({v[3], v[4], v[5]});
}

void View::SetSize(const Vec3& size) {
  size_ = size;
  // A frozen layout stays frozen; Draw then notices a new size only through its half-pixel
  // comparison.
  if (layout_state_ != kLayoutFrozen) layout_state_ = kLayoutPending;
}

void View::SetBitmap(std::shared_ptr<DrawBitmap> bitmap) {
  pending_bitmap_ = std::move(bitmap);
  if (!pending_bitmap_) {
    VYX_LOG(rtc::kLogDebug, kTag, "view setTxt Bitmap null!");
    return;
  }
  if (!pending_bitmap_->pixels) VYX_LOG(rtc::kLogDebug, kTag, "view bitmap ptr null !");
  if (content_width_ == 0 && content_height_ == 0) {
    content_width_ = pending_bitmap_->width;
    content_height_ = pending_bitmap_->height;
    texture_matrix_dirty_ = true;
  } else if (content_width_ != pending_bitmap_->width ||
             content_height_ != pending_bitmap_->height) {
    VYX_LOG(rtc::kLogDebug, kTag, "unmatched data when set Texture Bitmap !");
  }
}

int32_t View::Draw(float parent_width, float parent_height, int64_t ts) {
  const float width = parent_width * size_.x;
  const float height = parent_height * size_.y;
  if (layout_state_ == kLayoutPending) {
    pixel_width_ = static_cast<int32_t>(width);
    pixel_height_ = static_cast<int32_t>(height);
    OnSizeChanged();
    // Set after the hook, so a layout state chosen inside OnSizeChanged is overwritten here.
    layout_state_ = kLayoutApplied;
  } else if (std::fabs(pixel_width_ - width) > 0.5f || std::fabs(pixel_height_ - height) > 0.5f) {
    pixel_width_ = static_cast<int32_t>(width);
    pixel_height_ = static_cast<int32_t>(height);
    OnSizeChanged();
    texture_matrix_dirty_ = true;
  }
  // Checked after the layout, so a hidden view already has its current pixel size when it is shown
  // again.
  if (visibility_ != (kVisibleShown | kVisibleAnimation)) return 0;
  // A false return keeps the flag set, so the update is tried again at the next visible draw.
  if (texture_matrix_dirty_) texture_matrix_dirty_ = !UpdateTextureMatrix();
  ComputeMatrix();
  return Render(ts);
}

void View::ComputeMatrix() {
  if (rotation_reset_ && rotation_axis_ && rotation_angle_ != 0) {
    rotation_reset_ = false;
    rotation_angle_ = 0;
    rotation_axis_.reset();
  }
  projection_matrix_ =
      PlacementMatrix(static_cast<float>(pixel_width_), static_cast<float>(pixel_height_));
}

// For a vertex the steps run from last to first: mirror and size, then rotation, then position,
// then perspective. The order matters, since a size applied after the rotation would skew a turned
// view with unequal sides.
Matrix4 View::PlacementMatrix(float pixel_width, float pixel_height) const {
  const float depth = mesh_.depth;
  Matrix4 matrix;
  matrix.Perspective(1.0f, -depth, kNearPlane, kFarPlane);
  matrix.Translate(position_.x + position_offset_.x, position_.y + position_offset_.y,
                   position_.z + position_offset_.z);
  // A requested reset already switches the rotation off here, so QuadBox leaves it out even before
  // ComputeMatrix has freed the axis.
  if (rotation_axis_ && rotation_angle_ != 0 && !rotation_reset_) {
    // Rotate in square pixels: without the aspect factor a non-square view would shear.
    const float denominator = pixel_width * size_.y;
    // The size factors cancel and leave parent height over parent width. In a 1280 x 720 parent a
    // size of 0.5 x 0.25 gives 640 x 180 pixels, and (180 * 0.5) / (640 * 0.25) = 0.5625 = 720 /
    // 1280. A zero denominator falls back to 1.
    const float b = denominator != 0 ? (pixel_height * size_.x) / denominator : 1.0f;
    const Vec3& p = rotation_pivot_;
    matrix.Scale(b, 1, 1);
    // The mesh lies at z = depth, not at the origin, so depth is added to the pivot; otherwise the
    // quad would swing around the eye.
    matrix.Translate(p.x, p.y, depth + p.z);
    matrix.Rotate(rotation_angle_, rotation_axis_[0], rotation_axis_[1], rotation_axis_[2]);
    matrix.Translate(-p.x, -p.y, -depth - p.z);
    matrix.Scale(1 / b, 1, 1);
  }
  matrix.Scale(size_.x * scale_.x, size_.y * scale_.y, size_.z * scale_.z);
  if (clip_flip_y_) FlipClipY(&matrix);
  return matrix;
}

bool View::QuadBox(float parent_width, float parent_height, float box[4]) const {
  // The pixel size a draw at this parent size would lay the view out at.
  const Matrix4 matrix =
      PlacementMatrix(static_cast<float>(static_cast<int32_t>(parent_width * size_.x)),
                      static_cast<float>(static_cast<int32_t>(parent_height * size_.y)));
  const float* m = matrix.data();  // column-major, as the vertex shader applies it
  // Starting from an inverted box ties the result to the viewport edge: a quad spanning 1.5 to 2
  // in x gives 1 to 2, which ViewGroup::ChildrenBox then clips to nothing.
  float x0 = 1, y0 = 1, x1 = -1, y1 = -1;
  for (float cx : {-1.0f, 1.0f}) {
    for (float cy : {-1.0f, 1.0f}) {
      const float z = mesh_.depth;
      const float w = m[3] * cx + m[7] * cy + m[11] * z + m[15];
      if (!(w > 0)) return false;  // a corner behind the eye: no plain box bounds the quad
      const float x = (m[0] * cx + m[4] * cy + m[8] * z + m[12]) / w;
      const float y = (m[1] * cx + m[5] * cy + m[9] * z + m[13]) / w;
      if (!std::isfinite(x) || !std::isfinite(y)) return false;
      x0 = std::min(x0, x), x1 = std::max(x1, x);
      y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  }
  // Maps -1..1 to pixels: a quarter-size quad in the middle of a 16-pixel parent runs from -0.25
  // to 0.25, giving 6 and 10.
  box[0] = (x0 + 1) / 2 * parent_width;
  box[1] = (y0 + 1) / 2 * parent_height;
  box[2] = (x1 + 1) / 2 * parent_width;
  box[3] = (y1 + 1) / 2 * parent_height;
  return true;
}

void View::FlipClipY(Matrix4* matrix) {
  // Column-major: the second row gives the clip-space y.
  float* m = matrix->data();
  for (int column = 0; column < 4; ++column) m[column * 4 + 1] = -m[column * 4 + 1];
}

// Compares exactly, so even a tiny shift means false. A rotation waiting to be reset still counts
// until ComputeMatrix drops it.
bool View::CoversViewport() const {
  const auto unit = [](float v) { return v == 1.0f || v == -1.0f; };
  return position_.x + position_offset_.x == 0 && position_.y + position_offset_.y == 0 &&
         position_.z + position_offset_.z == 0 && size_.x == 1 && size_.y == 1 && size_.z == 1 &&
         unit(scale_.x) && unit(scale_.y) && scale_.z == 1 &&
         (!rotation_axis_ || rotation_angle_ == 0);
}

int32_t View::DrawToTarget(int32_t width, int32_t height, GLuint* out_texture, int64_t ts) {
  if (!own_target_ || own_target_->width() != width || own_target_->height() != height) {
    if (own_target_) own_target_->ReleaseTarget();
    own_target_ = std::make_unique<RenderTarget>();
    own_target_->Init(width, height);
  }
  own_target_->BindSelf(false);
  const int32_t result = Draw(static_cast<float>(width), static_cast<float>(height), ts);
  own_target_->Restore();
  if (out_texture) *out_texture = own_target_->texture();
  return result;
}

// For the codes handled here, the pointer shows who owns the operation afterwards: position,
// rotation and size are taken and reset to null, while toggles, freezes and refusals stay with the
// caller.
int32_t View::ApplyOperation(std::unique_ptr<RenderOperation>& operation) {
  if (!operation) return kOpResultUnknown;
  const int32_t handled = HandleOperation(operation);
  // The subclass may have taken the operation, so it is read below only if it was declined.
  if (handled != kOpResultNotMine) return handled;
  const std::vector<float>& v = operation->values;
  auto value = [&v](size_t i) { return v[i]; };
  // A payload too short for its code is refused and left with the caller.
  const size_t needed = PayloadSize(operation->code);
  if (v.size() < needed) return kOpResultUnknown;
  switch (operation->code) {
    case kOpSetPosition: {
      const float x = value(0), y = value(1), z = value(2);
      VYX_LOG(rtc::kLogDebug, kTag, "gif set before pos %f %f %f", x, y, z);
      position_ = {2 * x - 1, 1 - 2 * y, z};
      VYX_LOG(rtc::kLogDebug, kTag, "gif set pos %f %f %f", position_.x, position_.y, position_.z);
      operation.reset();
      return kOpResultHandled;
    }
    case kOpSetRotation: {
      const float axis[3] = {value(1), value(2), value(3)};
      SetRotation(axis, nullptr, value(0));
      operation.reset();
      return kOpResultHandled;
    }
    case kOpSetSize:
      SetSize({value(0), value(1), value(2)});
      VYX_LOG(rtc::kLogDebug, kTag, "gif set size %f %f %f", size_.x, size_.y, size_.z);
      operation.reset();
      return kOpResultHandled;
    case kOpToggleMirrorX:
      ToggleMirrorX();
      return kOpResultHandled;
    case kOpToggleMirrorY:
      ToggleMirrorY();
      return kOpResultHandled;
    case kOpFreezeLayout:
      FreezeLayout();
      return kOpResultHandled;
    default:
      return kOpResultUnknown;
  }
}

}  // namespace avcore
