#include "render/yuv_texture_ios.h"

#include "common/pusher_records/media_frame.h"
#include "logging/log_printf.h"
#include "platform/gl/egl_context.h"
#include "render/grid_mesh.h"

namespace {

constexpr char kTag[] = "YUVTextureIOS";

}  // namespace

YUVTextureIOS::YUVTextureIOS() : YuvPlaneSet(rtc::kLogError, rtc::kLogInfo) {
  const int32_t status =
      platform::TextureCache::Create(platform::EglContext::CurrentContext(), &cache_);
  if (status != platform::kPixelBufferOk) {
    VYX_LOG(rtc::kLogError, kTag, "Error at CVOpenGLESTextureCacheCreate %d!", status);
  }
}

int32_t YUVTextureIOS::Update(const vyx::VideoFrame& frame, GridMesh* mesh) {
  platform::PixelBuffer* buffer = frame.pixelBuffer;
  if (!buffer) return -1;
  const int32_t width = buffer->Width();
  const int32_t height = buffer->Height();
  int32_t format = kNoFormat;
  switch (buffer->Format()) {
    case platform::PixelFormat::kNV12VideoRange:
    case platform::PixelFormat::kNV12FullRange:
      format = avcore::kImageFormatNV12;
      break;
    case platform::PixelFormat::kBGRA:
      format = avcore::kImageFormatARGB;
      break;
    default:
      return -1;
  }
  UpdateRotation(frame.rotation);
  // The cache maps a plane at its own width, so there is no row padding to hide.
  SetupFormat(format, width, height);
  // Chroma planes of an odd size have the rounded-up count of samples; the cache maps a plane
  // only at its own size.
  for (int i = 0; i < plane_count_ && i < buffer->PlaneCount(); ++i) {
    widths_[i] = buffer->PlaneWidth(i);
    heights_[i] = buffer->PlaneHeight(i);
  }
  SetVisibleWidth(mesh, 1.0f);
  for (auto& ref : plane_refs_) ref.reset();
  for (GLuint& texture : textures_) texture = 0;
  if (cache_) cache_->Flush();
  for (int i = 0; i < plane_count_ && cache_; ++i) {
    const int32_t status = cache_->CreateTextureFromImage(
        buffer, GL_TEXTURE_2D, static_cast<GLint>(gl_formats_[i]), widths_[i], heights_[i],
        gl_formats_[i], GL_UNSIGNED_BYTE, i, &plane_refs_[i]);
    if (status != platform::kPixelBufferOk) {
      VYX_LOG(rtc::kLogError, kTag, "texture cache create texture failed %d", status);
      continue;
    }
    textures_[i] = plane_refs_[i]->name();
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  format_ = format;
  return 0;
}
