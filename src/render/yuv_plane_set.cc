/*
 * Turns a frame format into a set of GL planes and derives the matrix that fits the picture into a
 * view. A subclass's Update drives the first half through UpdateRotation, SetupFormat and
 * SetVisibleWidth and fills textures_ itself. At draw time BindTextures and FitCut read the sizes,
 * sampler names, rotation and visible_u_ left by that Update, so a layout has to exist before they
 * have anything to work with.
 */
#include "render/yuv_plane_set.h"

#include <cmath>

#include "common/pusher_records/media_frame.h"
#include "logging/log_printf.h"
#include "render/grid_mesh.h"
#include "render/shader_program.h"
#include "render/view.h"

namespace {

constexpr char kTag[] = "YUVTexture";
constexpr float kPi = 3.14159265358979f;

enum SamplerKind { kSamplerY, kSamplerU, kSamplerV, kSamplerUV, kSamplerSrc };

// The default covers GL_LUMINANCE, one byte a texel. It also takes the format 0 of an unused
// plane, whose zero width and height make its byte count zero anyway.
size_t BytesPerTexel(GLenum format) {
  switch (format) {
    case GL_RGB:
      return 3;
    case GL_RGBA:
      return 4;
    case GL_LUMINANCE_ALPHA:
      return 2;
    default:
      return 1;
  }
}

}  // namespace

// A set outside 0 to 3 is ignored. The suffix goes into the names in SetupFormat, so a new set
// takes effect with the next layout, not at once.
void YuvPlaneSet::SetSamplerSet(int32_t set) {
  if (set >= 0 && set <= 3) sampler_set_ = set;
}

bool YuvPlaneSet::SetupFormat(int32_t format, int32_t row_width, int32_t height) {
  // Halves round down: a row width of 5 gives 2 chroma samples. YUVTextureIOS replaces these sizes
  // with the pixel buffer's own.
  const int32_t c = row_width / 2;
  const int32_t r = height / 2;
  struct Plane {
    int32_t width, height;
    GLenum gl_format;
    SamplerKind sampler;
  };
  Plane planes[kMaxPlanes];
  int count = 0;
  switch (format) {
    case avcore::kImageFormatBGR3:
    case avcore::kImageFormatRGB3:
      planes[count++] = {row_width, height, GL_RGB, kSamplerSrc};
      break;
    case avcore::kImageFormatARGB:
    case avcore::kImageFormatABGR:
      planes[count++] = {row_width, height, GL_RGBA, kSamplerSrc};
      break;
    case avcore::kImageFormatI420:
    case avcore::kImageFormatJ420:
      planes[count++] = {row_width, height, GL_LUMINANCE, kSamplerY};
      planes[count++] = {c, r, GL_LUMINANCE, kSamplerU};
      planes[count++] = {c, r, GL_LUMINANCE, kSamplerV};
      break;
    case avcore::kImageFormatNV21:
    case avcore::kImageFormatNV12:
    case avcore::kImageFormatJ420sp:
      planes[count++] = {row_width, height, GL_LUMINANCE, kSamplerY};
      planes[count++] = {c, r, GL_LUMINANCE_ALPHA, kSamplerUV};
      break;
    case avcore::kImageFormatJ444:
    case avcore::kImageFormatI444:
      planes[count++] = {row_width, height, GL_LUMINANCE, kSamplerY};
      planes[count++] = {row_width, height, GL_LUMINANCE, kSamplerU};
      planes[count++] = {row_width, height, GL_LUMINANCE, kSamplerV};
      break;
    default:
      VYX_LOG(unsupported_severity_, kTag, "not supported format");
      return false;
  }
  static const char* const kNames[] = {"uTxtY", "uTxtU", "uTxtV", "uTxtUV", "uSrc"};
  // Set 0 keeps the plain names; set 2 turns "uTxtY" into "uTxtY2". The packed RGB sampler "uSrc"
  // gets no suffix in any set.
  const std::string suffix = sampler_set_ > 0 ? std::to_string(sampler_set_) : "";
  plane_count_ = count;
  // Slots past the count are cleared too, so going from three planes to one leaves no old sizes or
  // names behind.
  for (int i = 0; i < kMaxPlanes; ++i) {
    const bool used = i < count;
    widths_[i] = used ? planes[i].width : 0;
    heights_[i] = used ? planes[i].height : 0;
    gl_formats_[i] = used ? planes[i].gl_format : 0;
    sampler_names_[i].clear();
    if (!used) continue;
    sampler_names_[i] = kNames[planes[i].sampler];
    if (planes[i].sampler != kSamplerSrc) sampler_names_[i] += suffix;
  }
  return true;
}

// The factors are widened before multiplying, so the product is not limited to 32 signed bits. An
// I420 layout of 1280x720 gives 921600 bytes for Y and 230400 for each chroma plane.
size_t YuvPlaneSet::PlaneBytes(int i) const {
  return static_cast<size_t>(widths_[i]) * static_cast<size_t>(heights_[i]) *
         BytesPerTexel(gl_formats_[i]);
}

void YuvPlaneSet::UpdateRotation(int32_t rotation) {
  if (rotation == rotation_) return;
  rotation_ = rotation;
  rotation_matrix_.SetIdentity();
  if (rotation == 0) return;
  VYX_LOG(rotation_severity_, kTag, "adjust display for native rotation %d", rotation);
  // Texture coordinates run from 0 to 1, so the turn is wrapped in shifts that put its centre at
  // (0.5, 0.5) instead of the corner.
  rotation_matrix_.Translate(0.5f, 0.5f, 0);
  rotation_matrix_.Rotate(-static_cast<float>(rotation) * kPi / 180.0f, 0, 0, 1);
  rotation_matrix_.Translate(-0.5f, -0.5f, 0);
}

void YuvPlaneSet::SetVisibleWidth(GridMesh* mesh, float u) {
  visible_u_ = u;
  // The coordinates are rebuilt before scaling, so the factors of successive layouts do not
  // multiply up. Entries alternate u and v, hence the step of 2 from index 0.
  mesh->BuildTexCoords();
  for (size_t i = 0; i < mesh->tex_coords.size(); i += 2) mesh->tex_coords[i] *= u;
}

int32_t YuvPlaneSet::BindTextures(ShaderProgram* program, GLenum first_unit) const {
  if (plane_count_ == 0 || textures_[0] == 0) return -1;
  for (int i = 0; i < plane_count_; ++i) {
    glActiveTexture(first_unit + i);
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    // The sampler takes the unit's index, not its enum: GL_TEXTURE0 + 2 is passed as 2. The return
    // value below stays an enum.
    program->SetUniformInt(sampler_names_[i].c_str(),
                           static_cast<int>(first_unit + i - GL_TEXTURE0));
  }
  return static_cast<int32_t>(first_unit + plane_count_);
}

bool YuvPlaneSet::FitCut(Matrix4* texture_matrix, avcore::Vec3* view_size, float view_aspect,
                         float anchor) {
  if (widths_[0] == 0 || heights_[0] == 0) return false;
  if (cut_log_) VYX_LOG(rtc::kLogDebug, kTag, "yuv cut mode");
  // The aspect of what is shown: the planes' padding beyond the right-edge u is not.
  const float content = static_cast<float>(widths_[0]) * visible_u_ / heights_[0];
  const Point3 turned = rotation_matrix_.TransformPoint({content, 1, 0});
  const float c = std::fabs(turned.x / turned.y);
  float sx = 1, sy = 1, tx = 0, ty = 0;
  // A view narrower than the picture crops the sides, a wider one top and bottom. An unrotated
  // 1920x1080 picture in a square view has c = 1.778, so sx = 0.5625 and, with anchor 0.5, tx =
  // 0.21875: u from 0.21875 to 0.78125 is shown.
  if (view_aspect < c) {
    sx = view_aspect / c;
    tx = (1 - sx) * anchor;
  } else {
    sy = c / view_aspect;
    ty = (1 - sy) * anchor;
  }
  // Crop and turn in the picture's own 0..1 square, then scale back to the padded
  // texture: turning about the texture's middle would otherwise bring the padding into view.
  Matrix4 m;
  // The last call acts first on a coordinate: u is stretched back to 0..1, v is flipped to 1 - v
  // by the half turn about x, then come the crop, the rotation and the padding scale.
  m.Scale(visible_u_, 1, 1);
  m.Multiply(rotation_matrix_);
  m.Translate(tx, ty, 0);
  m.Scale(sx, sy, 1);
  m.Translate(0, 0.5f, 0);
  m.Rotate(kPi, 1, 0, 0);
  m.Translate(0, -0.5f, 0);
  m.Scale(1 / visible_u_, 1, 1);
  *texture_matrix = m;
  *view_size = {1, 1, 1};
  return true;
}
