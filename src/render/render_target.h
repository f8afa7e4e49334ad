// Off-screen render target: a framebuffer with an RGBA texture, read back as RGBA or I420.
// Runs on the thread where its context is current. Owners call ReleaseTarget before
// deleting it.
#ifndef RENDER_RENDER_TARGET_H_
#define RENDER_RENDER_TARGET_H_

#include <GLES3/gl3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace avcore {

class RenderTarget {
 public:
  RenderTarget() = default;
  virtual ~RenderTarget();
  RenderTarget(const RenderTarget&) = delete;
  RenderTarget& operator=(const RenderTarget&) = delete;

  virtual void Init(int32_t width, int32_t height);
  virtual void BindSelf(bool clear);
  virtual void Restore();
  // RGBA bytes, bottom row first as GL delivers them; GetBufferSize bytes.
  virtual void FetchABGR(uint8_t* dst);
  // Upright I420. Chroma planes are ((w + 1) / 2) x ((h + 1) / 2) with that stride; for the
  // even sizes the render graph uses this is w / 2 x h / 2.
  virtual void FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v);
  virtual uint32_t GetBufferSize();
  virtual int32_t GetStride();
  virtual void ReleaseTarget();
  void SetSize(int32_t width, int32_t height);

  GLuint texture() const { return texture_; }
  GLuint framebuffer() const { return framebuffer_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

 protected:
  void SaveBindings();
  void RestoreBindings();

  GLuint texture_ = 0;
  GLuint framebuffer_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  GLint saved_viewport_[4] = {0, 0, 0, 0};
  GLint saved_framebuffer_ = 0;
  struct FreeBytes {
    void operator()(uint8_t* bytes) const { free(bytes); }
  };
  // Zeroed by calloc, whose large blocks are fresh pages that nothing touches before the first
  // read-back: a target that is never read back this way (the main target of a push) costs
  // no page faults and no resident memory for it.
  std::unique_ptr<uint8_t[], FreeBytes> read_back_;
  size_t read_back_size_ = 0;
};

// Bytes of an I420 picture of this size with rounded-up chroma planes.
size_t I420BufferSize(int32_t width, int32_t height);

}  // namespace avcore

#endif  // RENDER_RENDER_TARGET_H_
