#include "render/yuv_texture_ios.h"

#include <algorithm>

#include "common/pusher_records/media_frame.h"
#include "logging/log_printf.h"
#include "platform/gl/egl_context.h"
#include "render/grid_mesh.h"

namespace {

constexpr char kTag[] = "YUVTextureIOS";

// The samples of a plane of plane_width x plane_height that drawing `part` of a picture of
// width x height reads: the part scaled to the plane, and one sample around it.
platform::PlaneRect PlanePart(const platform::PlaneRect& part, int32_t width, int32_t height,
                              int32_t plane_width, int32_t plane_height) {
  const auto first = [](int32_t at, int32_t size, int32_t plane_size) {
    return std::max(at * plane_size / size - 1, 0);
  };
  const auto end = [](int32_t at, int32_t size, int32_t plane_size) {
    return std::min((at * plane_size + size - 1) / size + 1, plane_size);
  };
  const int32_t x0 = first(part.x, width, plane_width), y0 = first(part.y, height, plane_height);
  const int32_t x1 = end(part.x + part.width, width, plane_width);
  const int32_t y1 = end(part.y + part.height, height, plane_height);
  if (x0 >= x1 || y0 >= y1) return {0, 0, plane_width, plane_height};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

YUVTextureIOS::YUVTextureIOS() : YuvPlaneSet(rtc::kLogError, rtc::kLogInfo) {
  const int32_t status =
      platform::TextureCache::Create(platform::EglContext::CurrentContext(), &cache_);
  if (status != platform::kPixelBufferOk) {
    VYX_LOG(rtc::kLogError, kTag, "Error at CVOpenGLESTextureCacheCreate %d!", status);
  }
}

int32_t YUVTextureIOS::Update(const vyx::VideoFrame& frame, GridMesh* mesh) {
  return Update(frame, mesh, nullptr);
}

int32_t YUVTextureIOS::Update(const vyx::VideoFrame& frame, GridMesh* mesh,
                              const platform::PlaneRect* part) {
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
    platform::PlaneRect needed;
    if (part) needed = PlanePart(*part, width, height, widths_[i], heights_[i]);
    const int32_t status = cache_->CreateTextureFromImage(
        buffer, GL_TEXTURE_2D, static_cast<GLint>(gl_formats_[i]), widths_[i], heights_[i],
        gl_formats_[i], GL_UNSIGNED_BYTE, i, &plane_refs_[i], part ? &needed : nullptr);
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
