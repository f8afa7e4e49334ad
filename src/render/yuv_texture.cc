/*
 * Uploads frames held in memory into plane textures, rebuilding them when the layout changes and
 * refilling them when it does not. Update compares size, stride and format with the values it last
 * recorded; both paths check the frame with FitsFrame before any plane is read. The first texture
 * name doubles as the sign that textures exist.
 */
#include "render/yuv_texture.h"

#include "common/pusher_records/media_frame.h"
#include "logging/log_printf.h"
#include "render/gl_util.h"
#include "render/grid_mesh.h"

namespace {

constexpr char kTag[] = "YUVTexture";

}  // namespace

YUVTexture::YUVTexture() : YuvPlaneSet(rtc::kLogDebug, rtc::kLogDebug) { cut_log_ = true; }

YUVTexture::~YUVTexture() { DeleteTextures(); }

// Relies on plane_count_ still describing the existing textures, so it has to run before
// SetupFormat or a reset changes the count.
void YUVTexture::DeleteTextures() {
  if (textures_[0] == 0) return;
  GlUtil::DeleteTextures(textures_, plane_count_);
  for (GLuint& texture : textures_) texture = 0;
}

bool YUVTexture::FitsFrame(const vyx::VideoFrame& frame) const {
  if (frame.dataSize <= 0) return false;
  size_t offset = 0;
  for (int i = 0; i < plane_count_; ++i) {
    if (frame.planeSizes[i] < 0) return false;
    // A plane starts where the previous planeSizes end, but needs just the bytes that are
    // uploaded. A 4x2 I420 frame with plane sizes 8, 2 and 2 needs 12 bytes.
    if (offset + PlaneBytes(i) > static_cast<size_t>(frame.dataSize)) return false;
    offset += static_cast<size_t>(frame.planeSizes[i]);
  }
  return true;
}

int32_t YUVTexture::Update(const vyx::VideoFrame& frame, GridMesh* mesh) {
  VYX_LOG(rtc::kLogVerbose, kTag, "yuv texture update ...");
  UpdateRotation(frame.rotation);
  if (!frame.data) return -1;
  const int32_t stride = frame.strides[0];
  // A new format or stride needs a new layout too: the old one would read another amount
  // of data from the frame than it holds.
  if (frame.width != width_ || frame.height != height_ || stride != stride_ ||
      frame.format != layout_format_) {
    width_ = frame.width;
    height_ = frame.height;
    stride_ = stride;
    layout_format_ = frame.format;
    DeleteTextures();
    format_ = kNoFormat;
  } else if (textures_[0] != 0) {
    if (!FitsFrame(frame)) return -1;
    const uint8_t* plane = frame.data;
    for (int i = 0; i < plane_count_; ++i) {
      GlUtil::UpdateTexture(textures_[i], plane, widths_[i], gl_formats_[i], 0, heights_[i]);
      plane += frame.planeSizes[i];
    }
    return 0;
  }

  // Reached after a layout change, and also with an unchanged layout that has no textures yet, so
  // a frame that failed here is followed by a new attempt.
  if (frame.width < 1 || frame.height < 1 || stride < frame.width) return -1;
  // The share of each row that is picture: 1080 pixels in a stride of 1088 give about 0.9926,
  // which becomes the right-edge u.
  const float ratio = static_cast<float>(frame.width) / static_cast<float>(stride);
  VYX_LOG(rtc::kLogDebug, kTag, "format line size(%d) / width(%d) = %f", stride, frame.width,
          ratio);
  if (!SetupFormat(frame.format, stride, frame.height)) {
    // SetupFormat leaves the old count in place when it fails; zero keeps it from describing
    // planes that were deleted above.
    plane_count_ = 0;
    return -1;
  }
  if (!FitsFrame(frame)) {
    VYX_LOG(rtc::kLogDebug, kTag, "frame data too small for its planes");
    plane_count_ = 0;
    return -1;
  }
  SetVisibleWidth(mesh, ratio);
  VYX_LOG(rtc::kLogDebug, kTag, "reallocYUV texture");
  VYX_LOG(rtc::kLogDebug, kTag, "texture count %d", plane_count_);
  const uint8_t* plane = frame.data;
  for (int i = 0; i < plane_count_; ++i) {
    VYX_LOG(rtc::kLogDebug, kTag, "texture w %d h %d", widths_[i], heights_[i]);
    GlUtil::CreateTexture(&textures_[i], plane, gl_formats_[i], widths_[i], heights_[i], 0);
    plane += frame.planeSizes[i];
  }
  format_ = frame.format;
  VYX_LOG(rtc::kLogDebug, kTag, "render create texture");
  return 0;
}
