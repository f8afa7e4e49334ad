/*
 * Lets go of the block and the pixel buffer still held at destruction.
 */
#include "engine/records/custom_video_frame.h"

#include <cstdlib>

#include "platform/video/pixel_buffer.h"

namespace vyx {

CustomVideoFrame::~CustomVideoFrame() {
  // The block is null for pixel-buffer input, which free ignores.
  std::free(data);
  if (pixelBuffer) pixelBuffer->Release();
}

}  // namespace vyx
