#include "render/video_view.h"

#include <cmath>
#include <vector>

#include "logging/log_printf.h"
#include "render/gl_util.h"
#include "render/shader_library.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoView";

const char* ProgramName(int32_t format) {
  switch (format) {
    case kImageFormatBGR3:
    case kImageFormatRGB3:
    case kImageFormatABGR:
      return "pRGBAnormal";
    case kImageFormatARGB:
      return "pBGRA";
    case kImageFormatI420:
      return "pI420";
    // By the chroma order each two-plane program reads: Cb first or Cr first. NV12 and NV21
    // are BT.601 full range, as the camera's '420f' frames and the host's I420 are; drawn with
    // the J420sp program (BT.709), NV21 red came out orange.
    case kImageFormatNV12:
      return "pNV21Full";
    case kImageFormatNV21:
      return "pNV21Bt601";
    case kImageFormatJ420sp:
      return "pJ420sp";
    case kImageFormatJ420:
      return "pJ420";
    case kImageFormatJ444:
      return "pJ444";
    default:
      return nullptr;
  }
}

// Where GL puts a point: `m` (column-major) times (x, y, z, 1), divided by w.
void Apply(const Matrix4& m, double x, double y, double z, double out[3]) {
  double v[4];
  for (int row = 0; row < 4; ++row) {
    v[row] = m[row] * x + m[4 + row] * y + m[8 + row] * z + m[12 + row];
  }
  for (int i = 0; i < 3; ++i) out[i] = v[i] / v[3];
}

}  // namespace

bool PixelsMeetTexelCentres(const Matrix4& projection, const Matrix4& texture, float depth, float u,
                            int32_t viewport_width, int32_t viewport_height, int32_t plane_width,
                            int32_t plane_height) {
  if (viewport_width <= 0 || viewport_height <= 0 || plane_width <= 0 || plane_height <= 0) {
    return false;
  }
  // Window and texel positions of the corners and the middle of the square.
  constexpr double kCorners[5][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5, 0.5}};
  double window[5][2], texel[5][2];
  for (int i = 0; i < 5; ++i) {
    const double s = kCorners[i][0], t = kCorners[i][1];
    double p[3];
    Apply(projection, 2 * s - 1, 2 * t - 1, depth, p);
    window[i][0] = (p[0] + 1) / 2 * viewport_width;
    window[i][1] = (p[1] + 1) / 2 * viewport_height;
    Apply(texture, s * u, t, 0, p);
    texel[i][0] = p[0] * plane_width;
    texel[i][1] = p[1] * plane_height;
  }
  // The map from window to texel positions, from the first three points; it must be a
  // quarter turn or mirror (each entry -1, 0 or 1) and move by whole texels.
  const double wx[2] = {window[1][0] - window[0][0], window[1][1] - window[0][1]};
  const double wy[2] = {window[2][0] - window[0][0], window[2][1] - window[0][1]};
  const double det = wx[0] * wy[1] - wx[1] * wy[0];
  if (std::fabs(det) < 1) return false;
  const double tx[2] = {texel[1][0] - texel[0][0], texel[1][1] - texel[0][1]};
  const double ty[2] = {texel[2][0] - texel[0][0], texel[2][1] - texel[0][1]};
  double a[2][2];
  for (int r = 0; r < 2; ++r) {
    a[r][0] = std::round((tx[r] * wy[1] - ty[r] * wx[1]) / det);
    a[r][1] = std::round((ty[r] * wx[0] - tx[r] * wy[0]) / det);
  }
  for (int r = 0; r < 2; ++r) {
    if (std::fabs(a[r][0]) + std::fabs(a[r][1]) != 1) return false;
  }
  if (a[0][0] * a[1][1] - a[0][1] * a[1][0] == 0) return false;
  double b[2];
  for (int r = 0; r < 2; ++r) {
    b[r] = std::round(texel[0][r] - a[r][0] * window[0][0] - a[r][1] * window[0][1]);
  }
  // Every point, the fourth corner and the middle too (a perspective would move them), within
  // a thousandth of a texel of where the whole-texel map puts it.
  constexpr double kSlack = 1e-3;
  for (int i = 0; i < 5; ++i) {
    for (int r = 0; r < 2; ++r) {
      const double mapped = a[r][0] * window[i][0] + a[r][1] * window[i][1] + b[r];
      if (std::fabs(mapped - texel[i][r]) > kSlack) return false;
    }
  }
  return true;
}

VideoView::VideoView(int32_t view_id, int32_t layer_id) : View(view_id, layer_id) {
  texture_matrix_dirty_ = true;
}

VideoView::~VideoView() {
  if (vertex_buffer_) GlUtil::DeleteBuffers(1, &vertex_buffer_);
  if (tex_coord_buffer_) GlUtil::DeleteBuffers(1, &tex_coord_buffer_);
}

YuvPlaneSet* VideoView::InUse() {
  return uses_pixel_buffer_ ? static_cast<YuvPlaneSet*>(&pixel_buffer_textures_)
                            : &memory_textures_;
}

const YuvPlaneSet& VideoView::planes() const {
  return uses_pixel_buffer_ ? static_cast<const YuvPlaneSet&>(pixel_buffer_textures_)
                            : memory_textures_;
}

void VideoView::UpdateFrame(const vyx::VideoFrame& frame, const platform::PlaneRect* part) {
  if (frame.width != frame_width_ || frame.height != frame_height_ ||
      frame.rotation != frame_rotation_) {
    texture_matrix_dirty_ = true;
    frame_width_ = frame.width;
    frame_height_ = frame.height;
    frame_rotation_ = frame.rotation;
  }
  const bool was_pixel_buffer = uses_pixel_buffer_;
  const float was_u = InUse()->visible_u();
  if (frame.data) {
    memory_textures_.Update(frame, &mesh_);
    uses_pixel_buffer_ = false;
  } else {
    pixel_buffer_textures_.Update(frame, &mesh_, part);
    uses_pixel_buffer_ = true;
  }
  // The fit depends on the texture set and its padding too.
  if (uses_pixel_buffer_ != was_pixel_buffer || InUse()->visible_u() != was_u) {
    texture_matrix_dirty_ = true;
  }
  frame_format_ = frame.format;
}

int32_t VideoView::HandleOperation(std::unique_ptr<RenderOperation>& operation) {
  switch (operation->code) {
    case kOpSetImageFile:
      if (!operation->HasPayload(kPlacementFloats, 0, 0)) return kOpResultUnknown;
      ApplyPlacement(operation->values);
      VYX_LOG(rtc::kLogDebug, kTag, "image param pos %f %f size %f %f r %f", position_.x,
              position_.y, size_.x, size_.y, rotation_angle_);
      operation.reset();
      return kOpResultHandled;
    case kOpSetFrame: {
      if (!operation->frame) return kOpResultUnknown;
      const vyx::VideoFrame& frame = *operation->frame;
      const std::vector<int32_t>& ints = operation->ints;
      const bool has_part = ints.size() >= 4;
      platform::PlaneRect part;
      if (has_part) part = {ints[0], ints[1], ints[2], ints[3]};
      UpdateFrame(frame, has_part ? &part : nullptr);
      // Memory RGB rows come top first: flip once for the life of the view.
      if (!uses_pixel_buffer_ && !flipped_ &&
          (frame_format_ == kImageFormatARGB || frame_format_ == kImageFormatABGR)) {
        scale_.y = -scale_.y;
        flipped_ = true;
      }
      operation.reset();
      return kOpResultHandled;
    }
    case kOpToggleMirrorX:
      ToggleMirrorX();
      VYX_LOG(rtc::kLogDebug, kTag, "render operation flip !");
      return kOpResultHandled;
    case kOpToggleMirrorY:
      ToggleMirrorY();
      return kOpResultHandled;
    default:
      return kOpResultHandled;
  }
}

bool VideoView::UpdateTextureMatrix() {
  VYX_LOG(rtc::kLogDebug, kTag, "video view fix aspect width %d height %d", pixel_width_,
          pixel_height_);
  if (pixel_width_ == 0 || pixel_height_ == 0) return false;
  return InUse()->FitCut(&texture_matrix_, &size_,
                         static_cast<float>(pixel_width_) / static_cast<float>(pixel_height_),
                         0.5f);
}

int32_t VideoView::Render(int64_t /*ts*/) {
  if (memory_textures_.GetFormat() == YuvPlaneSet::kNoFormat &&
      pixel_buffer_textures_.GetFormat() == YuvPlaneSet::kNoFormat) {
    VYX_LOG(rtc::kLogDebug, kTag, "video view MORVO_RENDER_DATA_MISSED !");
    return kOpResultNothingToDraw;
  }
  YuvPlaneSet* planes = InUse();
  // Chosen again when the format or the padding changes: the first frame's program or
  // right-edge u would show later frames of another layout wrongly.
  if (planes->GetFormat() != program_format_) {
    program_format_ = planes->GetFormat();
    const char* name = ProgramName(program_format_);
    program_ = name && shader_library_ ? shader_library_->GetProgram(name) : nullptr;
  }
  if (!vertex_buffer_) {
    GlUtil::CreateVertexBuffer(&vertex_buffer_, mesh_.positions.data(),
                               static_cast<int32_t>(mesh_.positions.size()));
  }
  if (buffer_u_ != planes->visible_u()) {
    if (tex_coord_buffer_) GlUtil::DeleteBuffers(1, &tex_coord_buffer_);
    GlUtil::CreateVertexBuffer(&tex_coord_buffer_, mesh_.tex_coords.data(),
                               static_cast<int32_t>(mesh_.tex_coords.size()));
    buffer_u_ = planes->visible_u();
  }
  if (!program_) return kOpResultNothingToDraw;

  program_->Use();
  glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
  program_->SetAttrib("aVtx", nullptr, 3, 0);
  glBindBuffer(GL_ARRAY_BUFFER, tex_coord_buffer_);
  program_->SetAttrib("aPos", nullptr, 2, 0);
  program_->SetUniformMatrix4("uTxtMat", texture_matrix_.data(), false, 1);
  program_->SetUniformMatrix4("uProjMat", projection_matrix_.data(), false, 1);
  if (planes->BindTextures(program_, GL_TEXTURE0) > 0) {
    ChooseFilters(*planes);
    mesh_.Draw();
  }
  program_->SetAttrib("aVtx", nullptr, 3);
  program_->SetAttrib("aPos", nullptr, 2);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  program_->Unuse();
  return kOpResultHandled;
}

void VideoView::ChooseFilters(const YuvPlaneSet& planes) {
  GLint viewport[4] = {0, 0, 0, 0};
  if (nearest_when_aligned_) glGetIntegerv(GL_VIEWPORT, viewport);
  for (int i = 0; i < planes.plane_count(); ++i) {
    const bool nearest = nearest_when_aligned_ &&
                         PixelsMeetTexelCentres(projection_matrix_, texture_matrix_, mesh_.depth,
                                                planes.visible_u(), viewport[2], viewport[3],
                                                planes.plane_width(i), planes.plane_height(i));
    const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
    glActiveTexture(GL_TEXTURE0 + i);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  }
}

}  // namespace avcore
