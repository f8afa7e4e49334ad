// Plane textures of frames whose planes are in memory. Planes are allocated as wide as the
// frame's first stride, and the mesh's right-edge u hides the padding, so rows are never
// repacked; while the layout stays the same the textures are only re-specified.
#ifndef RENDER_YUV_TEXTURE_H_
#define RENDER_YUV_TEXTURE_H_

#include "render/yuv_plane_set.h"

class YUVTexture : public YuvPlaneSet {
 public:
  YUVTexture();
  ~YUVTexture() override;  // deletes the plane textures; the context must be current

  // -1 for a frame without data, of a format without a layout, wider than its stride, or
  // whose data block is too small for its planes.
  int32_t Update(const vyx::VideoFrame& frame, GridMesh* mesh) override;

 private:
  void DeleteTextures();
  // True when every plane, read from the frame's plane offsets, lies inside its data block.
  bool FitsFrame(const vyx::VideoFrame& frame) const;

  int32_t width_ = -1;
  int32_t height_ = -1;
  int32_t stride_ = -1;
  int32_t layout_format_ = kNoFormat;
};

#endif  // RENDER_YUV_TEXTURE_H_
