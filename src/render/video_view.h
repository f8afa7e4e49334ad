// Draws the latest video frame given by kOpSetFrame: frames with planes in memory through a
// YUVTexture, frames over a pixel buffer through a YUVTextureIOS. The picture fills the view,
// cropped equally on both sides, turned by the frame rotation and right side up; mirror
// operations flip it. Runs on the render thread.
#ifndef RENDER_VIDEO_VIEW_H_
#define RENDER_VIDEO_VIEW_H_

#include <memory>

#include "common/pusher_records/media_frame.h"
#include "render/view.h"
#include "render/yuv_texture.h"
#include "render/yuv_texture_ios.h"

namespace avcore {

class VideoView : public View {
 public:
  VideoView(int32_t view_id, int32_t layer_id);
  ~VideoView() override;

  int32_t Render(int64_t ts) override;
  int32_t HandleOperation(std::unique_ptr<RenderOperation>& operation) override;
  bool UpdateTextureMatrix() override;

  // The texture set of the last frame.
  const YuvPlaneSet& planes() const;
  const GridMesh& mesh() const { return mesh_; }
  // On (the default), a plane whose texels meet the view's pixels one to one is sampled at
  // the nearest texel, which reads the same colours as linear sampling for less work; off,
  // every plane is sampled linearly.
  void set_nearest_when_aligned(bool on) { nearest_when_aligned_ = on; }

 private:
  // `part`: see kOpSetFrame; null for the whole frame.
  void UpdateFrame(const vyx::VideoFrame& frame, const platform::PlaneRect* part);
  // Sets each bound plane's filter for this draw (units GL_TEXTURE0 + i).
  void ChooseFilters(const YuvPlaneSet& planes);
  YuvPlaneSet* InUse();

  YUVTextureIOS pixel_buffer_textures_;
  YUVTexture memory_textures_;
  int32_t frame_rotation_ = -1;
  int32_t frame_width_ = 0;
  int32_t frame_height_ = -1;
  GLuint vertex_buffer_ = 0;
  GLuint tex_coord_buffer_ = 0;
  bool uses_pixel_buffer_ = false;
  int32_t frame_format_ = kImageFormatNV12;
  bool flipped_ = false;
  int32_t program_format_ = YuvPlaneSet::kNoFormat;  // format `program_` was chosen for
  float buffer_u_ = 0;                               // right-edge u in `tex_coord_buffer_`
  bool nearest_when_aligned_ = true;
};

// True when a draw of the clip square at `depth` through `projection`, with texture
// coordinates 0..u by 0..1 through `texture`, puts every pixel centre of a viewport of
// viewport_width x viewport_height on a texel centre of a plane_width x plane_height plane:
// no scaling and no shift by part of a texel, only quarter turns and mirroring.
bool PixelsMeetTexelCentres(const Matrix4& projection, const Matrix4& texture, float depth, float u,
                            int32_t viewport_width, int32_t viewport_height, int32_t plane_width,
                            int32_t plane_height);

}  // namespace avcore

#endif  // RENDER_VIDEO_VIEW_H_
