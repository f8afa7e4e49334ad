// Render target that draws straight into pixel buffers taken from a pool capped at two, so a
// rendered frame can go to the encoder without a copy, or be read back as BGRA or I420.
// Per frame: BindSelf -> draw -> GetPixelBuffer (the caller takes the buffer) or
// FetchYUV420P -> Restore. Runs on the thread where its context is current.
#ifndef RENDER_RENDER_TARGET_IOS_H_
#define RENDER_RENDER_TARGET_IOS_H_

#include <memory>
#include <vector>

#include "platform/video/pixel_buffer.h"
#include "render/render_target.h"

namespace platform {
class CacheTexture;
class PixelBufferPool;
class TextureCache;
}  // namespace platform

namespace avcore {

class RenderTargetiOS : public RenderTarget {
 public:
  RenderTargetiOS();
  ~RenderTargetiOS() override;

  void Init(int32_t width, int32_t height) override;
  void BindSelf(bool clear) override;
  void Restore() override;
  // BGRA bytes, rows of the buffer's own stride (GetStride pixels), bottom row first.
  void FetchABGR(uint8_t* dst) override;
  void FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v) override;
  uint32_t GetBufferSize() override;
  int32_t GetStride() override;  // in pixels
  void ReleaseTarget() override;

  // Flushes GL and hands out the current buffer with its reference (null when the frame was
  // dropped).
  platform::PixelBufferPtr GetPixelBuffer();
  // False when the pool had no buffer for this frame (the encoder holds them all): nothing
  // was drawn, so the frame is dropped whatever it would be read as.
  bool has_buffer() const { return pixel_buffer_ != nullptr; }
  // Reads `texture` (a picture of the target's size) straight into a buffer of the pool,
  // bottom row first as a draw into the target would leave it, or top row first with
  // `flip_rows`; stands for a pass that only copies the picture. Null when the pool is out
  // of buffers or the texture cannot be read.
  platform::PixelBufferPtr ReadTexture(uint32_t texture, bool flip_rows);

 private:
  void DownloadTexture();
  // A buffer from the pool into pixel_buffer_; false (logged) when there is none.
  bool TakeBuffer();

  platform::PixelBufferPtr pixel_buffer_;
  std::unique_ptr<platform::PixelBufferPool> pool_;
  int32_t allocation_threshold_ = 0;  // the pool's auxiliary attributes
  std::unique_ptr<platform::CacheTexture> texture_ref_;
  std::unique_ptr<platform::TextureCache> texture_cache_;
  int32_t minimum_buffer_count_ = 2;
  size_t bytes_per_row_ = 0;  // of the pool's buffers
  std::vector<uint8_t> row_;  // one row, for turning a read-back upside down
};

}  // namespace avcore

#endif  // RENDER_RENDER_TARGET_IOS_H_
