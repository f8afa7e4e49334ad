#include "render/render_target_ios.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "libyuv/convert_argb.h"
#include "libyuv/convert_from_argb.h"
#include "logging/log_printf.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/read_pixels.h"
#include "platform/gl/texture_cache.h"
#include "platform/video/pixel_buffer_pool.h"
#include "render/gl_util.h"

namespace avcore {
namespace {

constexpr char kTag[] = "RenderTargetiOS";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RenderTargetiOS::RenderTargetiOS() = default;

RenderTargetiOS::~RenderTargetiOS() { ReleaseTarget(); }

void RenderTargetiOS::Init(int32_t width, int32_t height) {
  width_ = width;
  height_ = height;
  glGenFramebuffers(1, &framebuffer_);

  const int32_t status =
      platform::TextureCache::Create(platform::EglContext::CurrentContext(), &texture_cache_);
  if (status != platform::kPixelBufferOk) {
    VYX_LOG(rtc::kLogError, kTag, "CVOpenGLESTextureCacheCreate fail %d", status);
    return;
  }
  pool_ = platform::PixelBufferPool::Create(platform::PixelFormat::kBGRA, width, height,
                                            minimum_buffer_count_);
  if (!pool_) {
    VYX_LOG(rtc::kLogError, kTag, "create pixel buffer pool fail");
    return;
  }
  // Every allocation passes the threshold, so no more than two buffers are ever out.
  allocation_threshold_ = minimum_buffer_count_;

  // Warm the pool: allocate up to the threshold, then hand everything back.
  std::vector<platform::PixelBufferPtr> warm;
  for (;;) {
    platform::PixelBufferPtr buffer;
    if (pool_->CreatePixelBuffer(allocation_threshold_, &buffer) != platform::kPixelBufferOk) {
      break;
    }
    bytes_per_row_ = buffer->BytesPerRow(0);
    warm.push_back(std::move(buffer));
  }
}

void RenderTargetiOS::BindSelf(bool clear) {
  GlUtil::CheckGlError("BindSelf");
  SaveBindings();
  // The previous frame's buffer and texture were handed out or released.
  pixel_buffer_.reset();
  texture_ref_.reset();
  if (!pool_ || !texture_cache_) return;

  if (!TakeBuffer()) return;

  const int32_t status = texture_cache_->CreateTextureFromImage(
      pixel_buffer_.get(), GL_TEXTURE_2D, GL_RGBA, width_, height_, platform::kGlBgra,
      GL_UNSIGNED_BYTE, 0, &texture_ref_);
  if (status != platform::kPixelBufferOk || !texture_ref_) {
    VYX_LOG(rtc::kLogError, kTag, "Error at CVOpenGLESTextureCacheCreateTextureFromImage %d",
            status);
  }

  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, width_, height_);
  const GLuint name = texture_ref_ ? texture_ref_->name() : 0;
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
  if (clear) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
}

bool RenderTargetiOS::TakeBuffer() {
  int32_t status = pool_->CreatePixelBuffer(allocation_threshold_, &pixel_buffer_);
  if (status == platform::kPixelBufferWouldExceedAllocationThreshold) {
    // Released textures may still hold buffers: let them go and try once more.
    texture_cache_->Flush();
    status = pool_->CreatePixelBuffer(allocation_threshold_, &pixel_buffer_);
  }
  if (status == platform::kPixelBufferWouldExceedAllocationThreshold) {
    VYX_LOG(rtc::kLogError, kTag, "Pool is out of buffers, dropping frame");
    return false;
  }
  if (status != platform::kPixelBufferOk) {
    VYX_LOG(rtc::kLogError, kTag, "Error at CVPixelBufferPoolCreatePixelBuffer %d", status);
    return false;
  }
  return true;
}

platform::PixelBufferPtr RenderTargetiOS::ReadTexture(uint32_t texture, bool flip_rows) {
  pixel_buffer_.reset();
  texture_ref_.reset();
  if (!pool_ || !texture_cache_ || !TakeBuffer()) return nullptr;
  platform::PixelBufferPtr buffer = std::move(pixel_buffer_);
  if (buffer->Lock(platform::kPixelBufferLockReadWrite) != platform::kPixelBufferOk) {
    return nullptr;
  }
  uint8_t* base = buffer->BaseAddress(0);
  const int stride = static_cast<int>(buffer->BytesPerRow(0));
  // The driver turns the rows over as it writes them where it can, which saves swapping
  // them here afterwards.
  const bool driver_flips = flip_rows && platform::CanReadTopRowFirst();
  const bool read = platform::ReadPixelsRgba(GL_TEXTURE_2D, texture, width_, height_, base, stride,
                                             driver_flips);
  if (read && (!flip_rows || driver_flips)) {
    // Memory holds B, G, R, A; the texture holds R, G, B, A.
    libyuv::ABGRToARGB(base, stride, base, stride, width_, height_);
  } else if (read) {
    // Rows change places pairwise, each swapped to B, G, R, A on the way.
    const int row_bytes = width_ * 4;
    row_.resize(static_cast<size_t>(row_bytes));
    for (int top = 0, bottom = height_ - 1; top <= bottom; ++top, --bottom) {
      uint8_t* upper = base + static_cast<size_t>(top) * stride;
      uint8_t* lower = base + static_cast<size_t>(bottom) * stride;
      if (top == bottom) {
        libyuv::ABGRToARGB(upper, stride, upper, stride, width_, 1);
        break;
      }
      memcpy(row_.data(), upper, static_cast<size_t>(row_bytes));
      libyuv::ABGRToARGB(lower, stride, upper, stride, width_, 1);
      libyuv::ABGRToARGB(row_.data(), row_bytes, lower, stride, width_, 1);
    }
  }
  buffer->Unlock(platform::kPixelBufferLockReadWrite);
  if (!read) return nullptr;
  return buffer;
}

void RenderTargetiOS::Restore() {
  GlUtil::CheckGlError("Restore");
  glBindTexture(GL_TEXTURE_2D, 0);
  texture_ref_.reset();
  GlUtil::CheckGlError("glBindTexture");
  RestoreBindings();
  GlUtil::CheckGlError("Restore out");
}

void RenderTargetiOS::DownloadTexture() {
  // The platform's buffers see GPU writes after a flush; here the texture is copied back.
  if (texture_ref_ && texture_ref_->buffer() == pixel_buffer_.get()) texture_ref_->Download();
}

platform::PixelBufferPtr RenderTargetiOS::GetPixelBuffer() {
  glFlush();
  DownloadTexture();
  return std::move(pixel_buffer_);
}

void RenderTargetiOS::FetchABGR(uint8_t* dst) {
  const int64_t start = NowMs();
  GlUtil::CheckGlError("FetchABGR in");
  if (!pixel_buffer_) return;
  DownloadTexture();
  // A refused lock gives no address: copying from it would crash.
  if (pixel_buffer_->Lock(platform::kPixelBufferLockReadWrite) != platform::kPixelBufferOk) return;
  memcpy(dst, pixel_buffer_->BaseAddress(0),
         pixel_buffer_->BytesPerRow(0) * static_cast<size_t>(height_));
  pixel_buffer_->Unlock(platform::kPixelBufferLockReadWrite);
  GlUtil::CheckGlError("FetchABGR out");
  VYX_LOG(rtc::kLogDebug, kTag, "fetch waste %lld ms", static_cast<long long>(NowMs() - start));
}

void RenderTargetiOS::FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v) {
  GlUtil::CheckGlError("FetchYUV420P in");
  glFlush();
  if (!pixel_buffer_) return;  // the frame was dropped
  DownloadTexture();
  // A refused lock gives no address to convert from; the buffer still goes back to the pool.
  if (pixel_buffer_->Lock(platform::kPixelBufferLockReadWrite) == platform::kPixelBufferOk) {
    // Chroma stride rounds up: with w / 2 an odd width would overrun each chroma row.
    const int chroma_stride = (width_ + 1) / 2;
    // Full range, as every YUV picture of the kit is.
    libyuv::ARGBToJ420(pixel_buffer_->BaseAddress(0),
                       static_cast<int>(pixel_buffer_->BytesPerRow(0)), y, width_, u, chroma_stride,
                       v, chroma_stride, width_, -height_);
    pixel_buffer_->Unlock(platform::kPixelBufferLockReadWrite);
  }
  pixel_buffer_.reset();
  GlUtil::CheckGlError("FetchYUV420P out");
}

uint32_t RenderTargetiOS::GetBufferSize() {
  // FetchABGR copies whole rows of the buffer's stride; w x h x 4 would be too small for a
  // width whose rows are padded.
  const size_t row = bytes_per_row_ ? bytes_per_row_ : static_cast<size_t>(width_) * 4;
  return static_cast<uint32_t>(row * height_);
}

int32_t RenderTargetiOS::GetStride() {
  if (!pixel_buffer_) return bytes_per_row_ ? static_cast<int32_t>(bytes_per_row_ / 4) : 0;
  // The layout needs no address, so a refused lock changes nothing here; unlocking after it
  // would undo someone else's lock.
  const bool locked =
      pixel_buffer_->Lock(platform::kPixelBufferLockReadOnly) == platform::kPixelBufferOk;
  const int32_t stride = static_cast<int32_t>(pixel_buffer_->BytesPerRow(0) / 4);
  if (locked) pixel_buffer_->Unlock(platform::kPixelBufferLockReadOnly);
  return stride;
}

void RenderTargetiOS::ReleaseTarget() {
  if (framebuffer_ && glIsFramebuffer(framebuffer_)) glDeleteFramebuffers(1, &framebuffer_);
  framebuffer_ = 0;
  texture_ref_.reset();
  pixel_buffer_.reset();
  texture_cache_.reset();
  pool_.reset();
  allocation_threshold_ = 0;
}

}  // namespace avcore
