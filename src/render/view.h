// Base of everything the canvas draws: a textured quad of the grid mesh placed by position,
// size, rotation and mirror factors. Positions are centres in clip units (y up); operations
// give them as fractions of the parent with y from the top. Sizes are fractions of the
// parent. The pixel size is re-applied only when it moves by more than half a pixel.
// Runs on the render thread where the canvas's context is current.
#ifndef RENDER_VIEW_H_
#define RENDER_VIEW_H_

#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>

#include "render/grid_mesh.h"
#include "render/matrix4.h"
#include "render/render_operation.h"

class ShaderLibrary;
class ShaderProgram;

namespace avcore {

class RenderTarget;

struct Vec3 {
  float x;
  float y;
  float z;
};

class View {
 public:
  static constexpr float kMeshDepth = -10.0f;
  static constexpr int32_t kVisibleShown = 1;
  static constexpr int32_t kVisibleAnimation = 2;
  static constexpr int32_t kLayoutPending = 0;
  static constexpr int32_t kLayoutApplied = 1;
  static constexpr int32_t kLayoutFrozen = 2;

  View(int32_t view_id, int32_t layer_id);
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  virtual void SetShaderLibrary(ShaderLibrary* library) { shader_library_ = library; }
  virtual void OnSizeChanged() {}
  // Draws the content into the current viewport: 0, or kOpResultNothingToDraw.
  virtual int32_t Render(int64_t ts) = 0;
  // kOpResultNotMine for codes that are not the view kind's own.
  virtual int32_t HandleOperation(std::unique_ptr<RenderOperation>& operation) = 0;
  virtual bool UpdateTextureMatrix() { return true; }

  int32_t Draw(float parent_width, float parent_height, int64_t ts);
  int32_t DrawToTarget(int32_t width, int32_t height, GLuint* out_texture, int64_t ts);
  int32_t ApplyOperation(std::unique_ptr<RenderOperation>& operation);
  void ComputeMatrix();
  // The projection a draw at this pixel size applies: placement, rotation, size and mirrors.
  Matrix4 PlacementMatrix(float pixel_width, float pixel_height) const;
  // The box {x0, y0, x1, y1} (pixels from the viewport's bottom left) that holds the view's
  // quad when drawn into a viewport of this size; false when no plain box can (a corner
  // behind the eye).
  bool QuadBox(float parent_width, float parent_height, float box[4]) const;
  // True for views that draw nothing outside their quad.
  virtual bool DrawsWithinQuad() const { return false; }
  // Negates the clip-space y a matrix gives.
  static void FlipClipY(Matrix4* matrix);

  void SetTexture(int32_t texture) { texture_ = texture; }
  void SetFullFrame(bool full_frame) { full_frame_ = full_frame; }
  void FreezeLayout() { layout_state_ = kLayoutFrozen; }
  void SetAnimationShown(bool shown);
  void SetShown(bool shown);
  // Rotation about `axis` through `pivot` (relative to the centre; none = the centre).
  void SetRotation(const float axis[3], const float* pivot, float angle);
  void ResetRotation() { rotation_reset_ = true; }
  void SetPosition(const Vec3& position) { position_ = position; }
  void SetPositionOffset(const Vec3& offset) { position_offset_ = offset; }
  void SetSize(const Vec3& size);
  void ToggleMirrorX() { scale_.x = -scale_.x; }
  void ToggleMirrorY() { scale_.y = -scale_.y; }
  // Turns what the view draws upside down in its viewport (after all its own transforms), so
  // a view can draw straight into a target that a flipping copy would otherwise fill.
  void SetClipFlipY(bool flip) { clip_flip_y_ = flip; }
  // The view's quad is the whole viewport: no placement, size or rotation of its own, and a
  // scale of +-1 (mirrors keep the cover).
  bool CoversViewport() const;
  void SetLayoutState(int32_t state) { layout_state_ = state; }
  void SetAlpha(float alpha) { alpha_ = alpha; }
  // Queues an image for upload by the view kinds that show one. The first bitmap sets the
  // content size; one of another size is logged and stays pending.
  void SetBitmap(std::shared_ptr<DrawBitmap> bitmap);

  int32_t view_id() const { return view_id_; }
  int32_t layer_id() const { return layer_id_; }
  int32_t texture() const { return texture_; }
  int32_t visibility() const { return visibility_; }
  int32_t layout_state() const { return layout_state_; }
  const Vec3& position() const { return position_; }
  const Vec3& size() const { return size_; }
  const Vec3& scale() const { return scale_; }
  int32_t pixel_width() const { return pixel_width_; }
  int32_t pixel_height() const { return pixel_height_; }
  const Matrix4& projection_matrix() const { return projection_matrix_; }
  const Matrix4& texture_matrix() const { return texture_matrix_; }
  bool has_rotation_axis() const { return rotation_axis_ != nullptr; }
  const std::shared_ptr<DrawBitmap>& pending_bitmap() const { return pending_bitmap_; }
  float alpha() const { return alpha_; }

 protected:
  // Floats of the image placement payload: position x, y, z, size x, y, z, angle, axis x, y, z.
  static constexpr size_t kPlacementFloats = 10;
  // Position (from parent fractions), rotation (the pivot stays) and size of an image
  // operation; the size is applied at the next draw unless the layout is frozen.
  void ApplyPlacement(const std::vector<float>& values);

  ShaderLibrary* shader_library_ = nullptr;
  std::unique_ptr<RenderTarget> own_target_;
  int32_t view_id_;
  int32_t layer_id_;
  int32_t visibility_ = kVisibleShown | kVisibleAnimation;
  int32_t layout_state_ = kLayoutPending;
  Vec3 position_offset_{0, 0, 0};
  Vec3 scale_{1, 1, 1};
  std::unique_ptr<float[]> rotation_axis_;
  Vec3 rotation_pivot_{0, 0, 0};
  float rotation_angle_ = 0;
  bool rotation_reset_ = false;
  Vec3 position_{0, 0, 0};
  Vec3 size_{1, 1, 1};
  float alpha_ = 1.0f;
  Matrix4 projection_matrix_;
  Matrix4 texture_matrix_;
  int32_t pixel_width_ = 0;
  int32_t pixel_height_ = 0;
  int32_t content_width_ = 0;
  int32_t content_height_ = 0;
  GLenum blend_src_ = GL_ONE;
  GLenum blend_dst_ = GL_ONE_MINUS_SRC_ALPHA;
  int32_t texture_ = -1;
  int32_t texture_flags_ = 0;
  bool texture_matrix_dirty_ = false;
  bool full_frame_ = false;
  bool clip_flip_y_ = false;
  GridMesh mesh_;
  ShaderProgram* program_ = nullptr;
  std::shared_ptr<DrawBitmap> pending_bitmap_;
};

}  // namespace avcore

#endif  // RENDER_VIEW_H_
