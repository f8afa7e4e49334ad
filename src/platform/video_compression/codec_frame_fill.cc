/*
 * Turns one locked pixel buffer into the codec's input planes. FillCodecPlanes checks the format,
 * takes a read lock and picks a path: BGRA bound for NV12 is converted straight into the
 * destination, other BGRA goes through an NV12 picture in scratch memory, and NV12 input is used
 * where it lies. The last two end in WriteLayout, which copies, splits or widens the samples.
 * Chroma sizes round up, so odd widths and heights keep their last column and row.
 */
#include "platform/video_compression/codec_frame_fill.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include "platform/video/yuv_full_range.h"

#include <vector>

#include "platform/video/pixel_buffer.h"

namespace platform {

namespace {

// Borrowed planes: they point into a locked buffer or the scratch picture and must not outlive
// either.
struct Nv12View {
  const uint8_t* y;
  int y_stride;
  const uint8_t* uv;
  int uv_stride;
};

// 8-bit samples into 16-bit ones holding 10-bit values.
void WidenPlane(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                int height) {
  for (int row = 0; row < height; ++row) {
    const uint8_t* in = src + static_cast<size_t>(row) * src_stride;
    // Strides count bytes, so the row is located before the pointer becomes 16-bit. A sample of
    // 255 turns into 1020, not 1023.
    auto* out = reinterpret_cast<uint16_t*>(dst + static_cast<size_t>(row) * dst_stride);
    for (int col = 0; col < width; ++col) out[col] = static_cast<uint16_t>(in[col] << 2);
  }
}

// Writes an NV12 picture in the codec's layout.
void WriteLayout(const Nv12View& src, int width, int height, CodecPlaneLayout layout,
                 const CodecPlanes& out) {
  switch (layout) {
    case CodecPlaneLayout::kNv12:
      libyuv::NV12Copy(src.y, src.y_stride, src.uv, src.uv_stride, out.data[0], out.stride[0],
                       out.data[1], out.stride[1], width, height);
      return;
    case CodecPlaneLayout::kI420:
      libyuv::NV12ToI420(src.y, src.y_stride, src.uv, src.uv_stride, out.data[0], out.stride[0],
                         out.data[1], out.stride[1], out.data[2], out.stride[2], width, height);
      return;
    case CodecPlaneLayout::kI010: {
      // Through 8-bit planar first, then widened by a plain two-bit shift (libyuv's widening
      // also replicates the top bits into the bottom ones, which changes every sample).
      const int chroma_width = (width + 1) / 2;
      const int chroma_height = (height + 1) / 2;
      // Packed planes without padding: 33x17 needs 561 luma bytes and two chroma planes of 17 * 9
      // = 153, 867 in all.
      std::vector<uint8_t> planar(static_cast<size_t>(width) * height +
                                  2 * static_cast<size_t>(chroma_width) * chroma_height);
      uint8_t* y = planar.data();
      uint8_t* u = y + static_cast<size_t>(width) * height;
      uint8_t* v = u + static_cast<size_t>(chroma_width) * chroma_height;
      libyuv::NV12ToI420(src.y, src.y_stride, src.uv, src.uv_stride, y, width, u, chroma_width, v,
                         chroma_width, width, height);
      WidenPlane(y, width, out.data[0], out.stride[0], width, height);
      WidenPlane(u, chroma_width, out.data[1], out.stride[1], chroma_width, chroma_height);
      WidenPlane(v, chroma_width, out.data[2], out.stride[2], chroma_width, chroma_height);
      return;
    }
  }
}

}  // namespace

bool FillCodecPlanes(PixelBuffer* buffer, int width, int height, CodecPlaneLayout layout,
                     const CodecPlanes& out, std::vector<uint8_t>* scratch) {
  const PixelFormat format = buffer->Format();
  if (format != PixelFormat::kNV12VideoRange && format != PixelFormat::kNV12FullRange &&
      format != PixelFormat::kBGRA) {
    return false;
  }
  // Once this lock succeeds, each path runs down to the Unlock below; an early return would leave
  // the buffer locked.
  if (buffer->Lock(kPixelBufferLockReadOnly) != kPixelBufferOk) return false;
  // For BGRA, plane 0 holds the packed pixels, so src.y is then the pixel address and src.uv stays
  // null.
  Nv12View src{buffer->BaseAddress(0), static_cast<int>(buffer->BytesPerRow(0)), nullptr, 0};
  bool written = false;
  if (format == PixelFormat::kBGRA && layout == CodecPlaneLayout::kNv12) {
    // Straight into the codec's planes: no picture in between.
    written = ArgbToNv12FullRange(src.y, src.y_stride, out.data[0], out.stride[0], out.data[1],
                                  out.stride[1], width, height) == 0;
  } else if (format == PixelFormat::kBGRA) {
    // BGRA input (the render target's buffers) goes through NV12 like the pool's own buffers.
    std::vector<uint8_t> local;
    std::vector<uint8_t>& converted = scratch != nullptr ? *scratch : local;
    const int chroma_width = (width + 1) / 2;
    const int chroma_height = (height + 1) / 2;
    // The old contents do not matter, as the conversion overwrites them. A vector that has been
    // this large before is resized without allocating.
    converted.resize(static_cast<size_t>(width) * height +
                     static_cast<size_t>(chroma_width) * 2 * chroma_height);
    uint8_t* y = converted.data();
    uint8_t* uv = y + static_cast<size_t>(width) * height;
    written = ArgbToNv12FullRange(src.y, src.y_stride, y, width, uv, chroma_width * 2, width,
                                  height) == 0;
    if (written) WriteLayout(Nv12View{y, width, uv, chroma_width * 2}, width, height, layout, out);
  } else {
    // Either NV12 range ends up here and its samples are not rescaled: video range stays video
    // range.
    src.uv = buffer->BaseAddress(1);
    src.uv_stride = static_cast<int>(buffer->BytesPerRow(1));
    WriteLayout(src, width, height, layout, out);
    written = true;
  }
  buffer->Unlock(kPixelBufferLockReadOnly);
  return written;
}

}  // namespace platform
