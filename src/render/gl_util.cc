/*
 * Creates, refills and deletes textures, framebuffers and vertex buffers on the current context.
 * The texture and framebuffer helpers read the caller's binding first and put it back, so they can
 * run in the middle of a view's own drawing; the vertex buffer helper leaves the array buffer
 * binding at 0. GL errors are only logged and the helpers carry on, so a 0 from CreateTexture does
 * not mean that GL took the upload.
 */
#include "render/gl_util.h"

#include <cstring>

#include "logging/log_printf.h"
#include "platform/gl/gl_work.h"

namespace GlUtil {
namespace {

constexpr char kTag[] = "GlUtil";
constexpr char kLowEndAdreno[] = "Adreno (TM) 200";

// Bytes of one pixel of an unsigned-byte upload in `format`.
size_t BytesPerPixel(GLenum format) {
  switch (format) {
    case GL_RGBA:
      return 4;
    case GL_RGB:
      return 3;
    case GL_LUMINANCE_ALPHA:
    case GL_RG:
      return 2;
    // Formats not listed count as one byte a pixel, which fits single-channel ones such as
    // GL_ALPHA.
    default:
      return 1;
  }
}

}  // namespace

std::atomic<bool> kLowEndAdrenoQuirk{false};

// Takes one pending error and clears it. An error left by an earlier unchecked call is therefore
// logged under the next label.
void CheckGlError(const char* label) {
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) VYX_LOG(rtc::kLogDebug, kTag, "Error %08x after %s\n", error, label);
}

int32_t CreateTexture(GLuint* texture, const void* pixels, GLenum format, int32_t width,
                      int32_t height, int32_t flags) {
  GLint saved = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved);
  glGenTextures(1, texture);
  VYX_LOG(rtc::kLogDebug, kTag, "new texture w %d h %d id %d", width, height, *texture);
  CheckGlError("glGenTextures");
  glBindTexture(GL_TEXTURE_2D, *texture);
  CheckGlError("glBindTexture");
  // Rows are tightly packed. With GL's default alignment of 4, a GL_RGB row 3 pixels wide (9
  // bytes) would be read as 12 and the picture would shear.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  CheckGlError("glPixelStorei");
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format,
               GL_UNSIGNED_BYTE, pixels);
  CheckGlError("glTexImage2D");
  if (pixels) platform::CountGlUpload(int64_t{width} * height);
  const bool mipmap = (flags & kTextureMipmap) != 0;
  const bool nearest = (flags & kTextureNearest) != 0;
  // A mipmap filter is chosen only when levels are generated below: sampling one with level 0
  // alone leaves the texture incomplete. For example, flags 0x21 give GL_NEAREST_MIPMAP_NEAREST
  // and flags 0 give GL_LINEAR.
  const GLint min_filter = nearest ? (mipmap ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST)
                                   : (mipmap ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nearest ? GL_NEAREST : GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S,
                  (flags & kTextureRepeatS) ? GL_REPEAT : GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T,
                  (flags & kTextureRepeatT) ? GL_REPEAT : GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (mipmap) {
    glGenerateMipmap(GL_TEXTURE_2D);
    CheckGlError("glGenerateMipmap");
  }
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved));
  CheckGlError("glBindTexture");
  return 0;
}

int32_t UpdateTexture(GLuint texture, const uint8_t* pixels, int32_t width, GLenum format,
                      int32_t first_row, int32_t height) {
  if (!pixels) return -1;
  GLint saved = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const size_t row_bytes = static_cast<size_t>(width) * BytesPerPixel(format);
  // `pixels` points at row 0 of the whole picture. With 4 RGBA pixels a row and first_row 2, the
  // upload starts 2 x 16 = 32 bytes in.
  pixels += static_cast<size_t>(first_row) * row_bytes;
  // Specifies level 0 anew, so the size may differ from the last upload; other mipmap levels keep
  // their old content.
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format,
               GL_UNSIGNED_BYTE, pixels);
  CheckGlError("glTexImage2D");
  platform::CountGlUpload(int64_t{width} * height);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved));
  return 0;
}

void DeleteTextures(const GLuint* textures, int32_t count) {
  glDeleteTextures(count, textures);
  CheckGlError("glDeleteTextures");
  VYX_LOG(rtc::kLogDebug, kTag, "delete texture id %d", count > 0 ? textures[0] : 0);
}

int32_t CreateFramebuffer(GLuint* framebuffer, GLuint* texture, int32_t width, int32_t height,
                          int32_t flags) {
  GLint saved = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved);
  CreateTexture(texture, nullptr, GL_RGBA, width, height, flags);
  glGenFramebuffers(1, framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, *framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *texture, 0);
  // The status belongs to the bound framebuffer, so it must be read before the caller's binding
  // returns.
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(saved));
  if (status == GL_FRAMEBUFFER_COMPLETE) return 0;
  // Both new names stay in the out parameters on failure; deleting them is left to the caller.
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  VYX_LOG(rtc::kLogError, kTag, "frame buffer failed");
  return -1;
}

void CheckRenderer() {
  const GLubyte* renderer = glGetString(GL_RENDERER);
  if (!renderer) return;
  const char* name = reinterpret_cast<const char*>(renderer);
  VYX_LOG(rtc::kLogDebug, kTag, "glGetString(GL_RENDERER) %s", name);
  // Matches the whole string, so a longer name with the same beginning does not set the flag.
  if (strcmp(name, kLowEndAdreno) == 0) kLowEndAdrenoQuirk.store(true);
}

int32_t CreateVertexBuffer(GLuint* buffer, const float* values, int32_t count) {
  glGenBuffers(1, buffer);
  glBindBuffer(GL_ARRAY_BUFFER, *buffer);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count) * 4, values, GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  CheckGlError("glBindBuffer");
  return 0;
}

void DeleteBuffers(int32_t count, const GLuint* buffers) {
  glDeleteBuffers(count, buffers);
  CheckGlError("glDeleteBuffers");
}

}  // namespace GlUtil
