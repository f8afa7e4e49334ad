/*
 * Draws into an off-screen framebuffer and copies the pixels back to memory as RGBA or full-range
 * I420. Init makes the GL objects and the read-back buffer; a frame then runs through BindSelf,
 * the drawing, a fetch and Restore. Both fetches read whichever framebuffer is bound at the time,
 * so they belong between BindSelf and Restore.
 */
#include "render/render_target.h"

#include "libyuv/convert.h"
#include "libyuv/convert_from_argb.h"
#include "logging/log_printf.h"
#include "platform/gl/gl_work.h"
#include "render/gl_util.h"

namespace avcore {
namespace {

constexpr char kTag[] = "RenderTarget";

}  // namespace

size_t I420BufferSize(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  // Odd sizes round up: 5 x 3 gives chroma planes of 3 x 2 = 6 bytes, so 15 + 2 * 6 = 27 in all.
  const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  return static_cast<size_t>(width) * height + 2 * chroma;
}

RenderTarget::~RenderTarget() {
  // ReleaseTarget zeroes both names, so nothing is deleted twice when it ran first.
  if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
  if (texture_) glDeleteTextures(1, &texture_);
}

void RenderTarget::Init(int32_t width, int32_t height) {
  width_ = width;
  height_ = height;
  GlUtil::CreateFramebuffer(&framebuffer_, &texture_, width, height, 0);
  read_back_size_ = static_cast<size_t>(width) * height * 4;
  read_back_.reset(static_cast<uint8_t*>(calloc(read_back_size_, 1)));
}

void RenderTarget::SaveBindings() {
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved_framebuffer_);
  glGetIntegerv(GL_VIEWPORT, saved_viewport_);
}

void RenderTarget::RestoreBindings() {
  const GLuint saved = static_cast<GLuint>(saved_framebuffer_);
  // The saved framebuffer may have been deleted in the meantime; the default one is bound instead.
  glBindFramebuffer(GL_FRAMEBUFFER, glIsFramebuffer(saved) ? saved : 0);
  glViewport(saved_viewport_[0], saved_viewport_[1], saved_viewport_[2], saved_viewport_[3]);
}

void RenderTarget::BindSelf(bool clear) {
  // There is one slot for saved state: a second BindSelf before Restore would save this target's
  // own bindings over the caller's.
  SaveBindings();
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, width_, height_);
  if (clear) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
}

void RenderTarget::Restore() { RestoreBindings(); }

void RenderTarget::FetchABGR(uint8_t* dst) {
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, dst);
  platform::CountGlReadBack();
  VYX_LOG(rtc::kLogDebug, kTag, "read pixel width %d height %d", width_, height_);
}

void RenderTarget::FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v) {
  if (!read_back_ || width_ <= 0 || height_ <= 0) return;
  // SetSize may have grown the size since Init: reading into the old buffer would overrun it.
  const size_t needed = static_cast<size_t>(width_) * height_ * 4;
  // The buffer only grows: Init at 640 x 360 holds 921600 bytes, and 1280 x 720 needs 3686400. A
  // smaller size keeps the larger buffer.
  if (needed > read_back_size_) {
    read_back_.reset(static_cast<uint8_t*>(calloc(needed, 1)));
    // After a failed allocation the null buffer makes later calls return at the top check until
    // Init runs again.
    read_back_size_ = read_back_ ? needed : 0;
    if (!read_back_) return;
  }
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, read_back_.get());
  platform::CountGlReadBack();
  // Chroma stride rounds up: with w / 2 an odd width would overrun each chroma row.
  const int chroma_stride = (width_ + 1) / 2;
  // The negative height starts at the last row, so the picture comes out upright. Full range,
  // as every YUV picture of the kit is (platform/video/yuv_full_range.h).
  libyuv::ABGRToJ420(read_back_.get(), width_ * 4, y, width_, u, chroma_stride, v, chroma_stride,
                     width_, -height_);
}

uint32_t RenderTarget::GetBufferSize() { return static_cast<uint32_t>(width_) * height_ * 4; }

int32_t RenderTarget::GetStride() { return width_ * 4; }

void RenderTarget::ReleaseTarget() {
  if (framebuffer_ && glIsFramebuffer(framebuffer_)) {
    glDeleteFramebuffers(1, &framebuffer_);
  }
  // Zeroed names make a second call, or the destructor, skip the deletes.
  framebuffer_ = 0;
  if (texture_ && glIsTexture(texture_)) GlUtil::DeleteTextures(&texture_, 1);
  texture_ = 0;
  read_back_.reset();
  read_back_size_ = 0;
}

void RenderTarget::SetSize(int32_t width, int32_t height) {
  width_ = width;
  height_ = height;
}

}  // namespace avcore
