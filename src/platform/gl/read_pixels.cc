#include "platform/gl/read_pixels.h"

#include <GLES3/gl3.h>

#include <cstddef>

#include "platform/gl/gl_work.h"

namespace platform {

bool ReadPixelsRgba(uint32_t attachment, uint32_t name, int width, int height, uint8_t* dst,
                    int dst_stride) {
  if (width <= 0 || height <= 0 || !dst || dst_stride % 4 != 0 || dst_stride < width * 4) {
    return false;
  }
  GLint saved_read = 0, saved_pack = 0, saved_row_length = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &saved_read);
  glGetIntegerv(GL_PACK_ALIGNMENT, &saved_pack);
  glGetIntegerv(GL_PACK_ROW_LENGTH, &saved_row_length);
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  if (attachment == GL_RENDERBUFFER) {
    glFramebufferRenderbuffer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, name);
  } else {
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, attachment, name, 0);
  }
  const bool complete = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (complete) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, dst_stride / 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, dst);
    CountGlReadBack();
    glPixelStorei(GL_PACK_ROW_LENGTH, saved_row_length);
    glPixelStorei(GL_PACK_ALIGNMENT, saved_pack);
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(saved_read));
  glDeleteFramebuffers(1, &fbo);
  return complete;
}

bool ReadPixelsRgba(uint32_t attachment, uint32_t name, int width, int height,
                    std::vector<uint8_t>* rgba) {
  if (width <= 0 || height <= 0) return false;
  rgba->resize(static_cast<size_t>(width) * height * 4);
  return ReadPixelsRgba(attachment, name, width, height, rgba->data(), width * 4);
}

}  // namespace platform
