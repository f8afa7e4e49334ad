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

 private:
  void UpdateFrame(const vyx::VideoFrame& frame);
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
};

}  // namespace avcore

#endif  // RENDER_VIDEO_VIEW_H_
