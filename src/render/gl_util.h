// Small GL helpers of the render graph: textures, framebuffers, vertex buffers, error checks
// and the renderer check. Every function needs a current context.
#ifndef RENDER_GL_UTIL_H_
#define RENDER_GL_UTIL_H_

#include <GLES3/gl3.h>

#include <atomic>
#include <cstdint>

namespace GlUtil {

// CreateTexture flags.
constexpr int32_t kTextureMipmap = 1;
constexpr int32_t kTextureRepeatS = 2;
constexpr int32_t kTextureRepeatT = 4;
constexpr int32_t kTextureNearest = 0x20;

// Set by CheckRenderer on the low-end renderer that needs the lighter beauty shader.
extern std::atomic<bool> kLowEndAdrenoQuirk;

void CheckGlError(const char* label);
int32_t CreateTexture(GLuint* texture, const void* pixels, GLenum format, int32_t width,
                      int32_t height, int32_t flags);
int32_t UpdateTexture(GLuint texture, const uint8_t* pixels, int32_t width, GLenum format,
                      int32_t first_row, int32_t height);
void DeleteTextures(const GLuint* textures, int32_t count);
int32_t CreateFramebuffer(GLuint* framebuffer, GLuint* texture, int32_t width, int32_t height,
                          int32_t flags);
void CheckRenderer();
int32_t CreateVertexBuffer(GLuint* buffer, const float* values, int32_t count);
void DeleteBuffers(int32_t count, const GLuint* buffers);

}  // namespace GlUtil

#endif  // RENDER_GL_UTIL_H_
