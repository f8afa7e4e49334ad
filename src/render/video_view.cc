#include "render/video_view.h"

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
    // By the chroma order each two-plane program reads: Cb first (BT.601 full range, as the
    // camera's '420f' frames are), or Cr first.
    case kImageFormatNV12:
      return "pNV21Full";
    case kImageFormatNV21:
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

}  // namespace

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

void VideoView::UpdateFrame(const vyx::VideoFrame& frame) {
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
    pixel_buffer_textures_.Update(frame, &mesh_);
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
      UpdateFrame(frame);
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
  if (planes->BindTextures(program_, GL_TEXTURE0) > 0) mesh_.Draw();
  program_->SetAttrib("aVtx", nullptr, 3);
  program_->SetAttrib("aPos", nullptr, 2);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  program_->Unuse();
  return kOpResultHandled;
}

}  // namespace avcore
