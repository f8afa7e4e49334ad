// What the two YUV texture kinds share: the plane layout of a frame format, its GL textures
// and sampler names, the rotation of the frame and the fit of the picture into a view.
// YUVTexture fills the planes from memory, YUVTextureIOS maps them from a pixel buffer.
// Runs on the render thread where the view's context is current.
#ifndef RENDER_YUV_PLANE_SET_H_
#define RENDER_YUV_PLANE_SET_H_

#include <GLES3/gl3.h>

#include <cstdint>
#include <string>

#include "common/rtcore/rtc_base/logging.h"
#include "render/matrix4.h"

class ShaderProgram;
struct GridMesh;

namespace vyx {
class VideoFrame;
}

namespace avcore {
struct Vec3;
}

class YuvPlaneSet {
 public:
  static constexpr int kMaxPlanes = 3;
  static constexpr int32_t kNoFormat = -1;

  virtual ~YuvPlaneSet() = default;
  YuvPlaneSet(const YuvPlaneSet&) = delete;
  YuvPlaneSet& operator=(const YuvPlaneSet&) = delete;

  // Takes the frame's picture into the plane textures and hides row padding by moving the
  // right-edge u of `mesh`. 0, or -1 when the frame cannot be shown (the previous textures
  // stay).
  virtual int32_t Update(const vyx::VideoFrame& frame, GridMesh* mesh) = 0;

  // Binds plane i to unit first_unit + i and its sampler; the unit after the last one, or -1
  // when there is no texture.
  int32_t BindTextures(ShaderProgram* program, GLenum first_unit) const;
  // Crops the picture to the view's aspect (`anchor` 0.5: equally on both sides), turns it
  // by the frame rotation and right side up. The view's size becomes (1, 1, 1). False while
  // no plane has a size.
  bool FitCut(Matrix4* texture_matrix, avcore::Vec3* view_size, float view_aspect, float anchor);
  int32_t GetFormat() const { return format_; }
  // 0 to 3: programs that mix several videos use suffixed sampler names.
  void SetSamplerSet(int32_t set);

  int32_t plane_count() const { return plane_count_; }
  int32_t plane_width(int i) const { return widths_[i]; }
  int32_t plane_height(int i) const { return heights_[i]; }
  GLuint plane_texture(int i) const { return textures_[i]; }
  const std::string& sampler_name(int i) const { return sampler_names_[i]; }
  float visible_u() const { return visible_u_; }

 protected:
  YuvPlaneSet(rtc::Severity unsupported_severity, rtc::Severity rotation_severity)
      : unsupported_severity_(unsupported_severity), rotation_severity_(rotation_severity) {}

  // Plane count, sizes and GL formats of `format` with planes row_width wide. False (logged,
  // layout unchanged) for a format without a layout.
  bool SetupFormat(int32_t format, int32_t row_width, int32_t height);
  // Rebuilds the rotation matrix when the frame's rotation changed.
  void UpdateRotation(int32_t rotation);
  // Right-edge u = `u` in the mesh texture coordinates.
  void SetVisibleWidth(GridMesh* mesh, float u);
  // Bytes of plane i as uploaded.
  size_t PlaneBytes(int i) const;

  int32_t sampler_set_ = 0;
  GLuint textures_[kMaxPlanes] = {0, 0, 0};
  int32_t widths_[kMaxPlanes] = {0, 0, 0};
  int32_t heights_[kMaxPlanes] = {0, 0, 0};
  int32_t plane_count_ = 0;
  GLenum gl_formats_[kMaxPlanes] = {0, 0, 0};
  std::string sampler_names_[kMaxPlanes];
  int32_t format_ = kNoFormat;
  Matrix4 rotation_matrix_;
  int32_t rotation_ = -1;
  float visible_u_ = 1.0f;
  bool cut_log_ = false;  // "yuv cut mode" on every fit

 private:
  const rtc::Severity unsupported_severity_;
  const rtc::Severity rotation_severity_;
};

#endif  // RENDER_YUV_PLANE_SET_H_
