// Plane textures of frames that wrap a pixel buffer: NV12 (video or full range) and BGRA.
// The planes are mapped through the texture cache, never copied by the view.
#ifndef RENDER_YUV_TEXTURE_IOS_H_
#define RENDER_YUV_TEXTURE_IOS_H_

#include <memory>

#include "platform/gl/texture_cache.h"
#include "render/yuv_plane_set.h"

class YUVTextureIOS : public YuvPlaneSet {
 public:
  // Makes the texture cache on the current context; without one (logged) no frame maps.
  YUVTextureIOS();
  ~YUVTextureIOS() override = default;  // the context must be current

  // -1 for a frame without pixel buffer or of another pixel format; the previous textures
  // stay.
  int32_t Update(const vyx::VideoFrame& frame, GridMesh* mesh) override;
  // As Update, when the draws that follow read only `part` of the frame (its pixels, rows from
  // its first): the textures are sure to hold the frame's samples there and in the one sample
  // around it that filtering reads, and may hold anything elsewhere. Null: the whole frame.
  int32_t Update(const vyx::VideoFrame& frame, GridMesh* mesh, const platform::PlaneRect* part);

 private:
  std::unique_ptr<platform::TextureCache> cache_;
  // Declared after the cache: they go back to it before it is deleted.
  std::unique_ptr<platform::CacheTexture> plane_refs_[kMaxPlanes];
};

#endif  // RENDER_YUV_TEXTURE_IOS_H_
