/*
 * Reads the pixels of a texture or renderbuffer through one routine, ReadPixelsRgbaRect, where all
 * the framebuffer work happens. The vector overload of ReadPixelsRgba sizes its storage and calls
 * the pointer overload, which asks for the rectangle at (0, 0). The read binding, pack alignment
 * and row length are queried before they change and put back afterwards.
 */
#include "platform/gl/read_pixels.h"

#include <GLES3/gl3.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "platform/gl/egl_context.h"
#include "platform/gl/gl_work.h"

namespace platform {
namespace {

// GL_PACK_REVERSE_ROW_ORDER_ANGLE.
constexpr GLenum kPackReverseRowOrder = 0x93A4;

}  // namespace

bool CanReadTopRowFirst() {
  // Every context comes from the same driver: asked once, with a context current.
  static std::atomic<int> offered{-1};
  // Relaxed order is enough: the int is all that is shared, and two threads that both see -1 ask
  // twice and store the same answer.
  int known = offered.load(std::memory_order_relaxed);
  if (known < 0) {
    const auto* list = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    // Leaves the answer at -1, so a later call with a context current can still find out.
    if (!list) return false;
    known = HasExtension(list, "GL_ANGLE_pack_reverse_row_order") ? 1 : 0;
    offered.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

bool ReadPixelsRgba(uint32_t attachment, uint32_t name, int width, int height, uint8_t* dst,
                    int dst_stride, bool top_row_first) {
  return ReadPixelsRgbaRect(attachment, name, 0, 0, width, height, dst, dst_stride, top_row_first);
}

bool ReadPixelsRgbaRect(uint32_t attachment, uint32_t name, int x, int y, int width, int height,
                        uint8_t* dst, int dst_stride, bool top_row_first) {
  // GL takes the row length in pixels, hence the multiple of 4. For a width of 100, a stride of
  // 400 or 404 passes, while 402 and 396 are refused.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || !dst || dst_stride % 4 != 0 ||
      dst_stride < width * 4) {
    return false;
  }
  // Refused before any GL state is touched.
  if (top_row_first && !CanReadTopRowFirst()) return false;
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
    // A stride of 448 bytes gives 112 pixels, so with a width of 100 GL skips 48 bytes after each
    // row.
    glPixelStorei(GL_PACK_ROW_LENGTH, dst_stride / 4);
    if (top_row_first) glPixelStorei(kPackReverseRowOrder, 1);
    glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, dst);
    if (top_row_first) glPixelStorei(kPackReverseRowOrder, 0);
    CountGlReadBack();
    glPixelStorei(GL_PACK_ROW_LENGTH, saved_row_length);
    glPixelStorei(GL_PACK_ALIGNMENT, saved_pack);
  }
  // Runs for an incomplete framebuffer too. Deleting the framebuffer leaves the attached image
  // alive.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(saved_read));
  glDeleteFramebuffers(1, &fbo);
  return complete;
}

bool ReadPixelsRgba(uint32_t attachment, uint32_t name, int width, int height,
                    std::vector<uint8_t>* rgba) {
  if (width <= 0 || height <= 0) return false;
  // The cast comes first so the product is not computed in int: 30000 x 20000 x 4 is 2.4 billion,
  // beyond its range.
  rgba->resize(static_cast<size_t>(width) * height * 4);
  return ReadPixelsRgba(attachment, name, width, height, rgba->data(), width * 4);
}

}  // namespace platform
