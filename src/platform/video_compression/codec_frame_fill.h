// Fills the input planes of the software codec from a pixel buffer, in the layout the codec
// was opened with. The compression session's encode step calls it; kept apart so that the
// conversions can be checked against a plain per-sample reference.
#ifndef PLATFORM_VIDEO_COMPRESSION_CODEC_FRAME_FILL_H_
#define PLATFORM_VIDEO_COMPRESSION_CODEC_FRAME_FILL_H_

#include <cstdint>
#include <vector>

namespace platform {

class PixelBuffer;

enum class CodecPlaneLayout {
  kNv12,  // 8-bit luma plane and interleaved chroma plane
  kI420,  // 8-bit planar 4:2:0
  kI010,  // 10-bit planar 4:2:0 in 16-bit samples: 8-bit values shifted up by two bits
};

// The destination: up to three planes with their strides in bytes.
struct CodecPlanes {
  uint8_t* data[3] = {nullptr, nullptr, nullptr};
  int stride[3] = {0, 0, 0};
};

// Writes the `width` x `height` picture of `buffer` (NV12 of either range, or BGRA, which is
// converted to full-range NV12 first) into `out`. The buffer is locked for reading for the
// duration. False when the buffer cannot be locked or has another format; nothing is
// written then. `scratch`, when given, holds the conversion's intermediate picture where the
// layout needs one, so a caller that fills frame after frame allocates it once.
bool FillCodecPlanes(PixelBuffer* buffer, int width, int height, CodecPlaneLayout layout,
                     const CodecPlanes& out, std::vector<uint8_t>* scratch = nullptr);

}  // namespace platform

#endif  // PLATFORM_VIDEO_COMPRESSION_CODEC_FRAME_FILL_H_
