// Reads a colour attachment back into memory through a read framebuffer of its own, so the
// caller's framebuffer bindings and pack alignment stay as they are.
#ifndef PLATFORM_GL_READ_PIXELS_H_
#define PLATFORM_GL_READ_PIXELS_H_

#include <cstdint>
#include <vector>

namespace platform {

// `attachment` is GL_TEXTURE_2D (a texture name) or GL_RENDERBUFFER (a renderbuffer name).
// Fills `rgba` with width x height RGBA pixels, tightly packed, GL's bottom row first. False
// when the attachment cannot be read (an incomplete framebuffer).
bool ReadPixelsRgba(uint32_t attachment, uint32_t name, int width, int height,
                    std::vector<uint8_t>* rgba);

// The same into caller memory whose rows are `dst_stride` bytes apart (a multiple of 4, at
// least width x 4), so a picture lands in its buffer without a copy in between. With
// `top_row_first` GL's top row comes first, written so by the driver (only where
// CanReadTopRowFirst says so; false otherwise).
bool ReadPixelsRgba(uint32_t attachment, uint32_t name, int width, int height, uint8_t* dst,
                    int dst_stride, bool top_row_first = false);

// The same for the part of the attachment from (x, y), GL's coordinates (bottom left origin).
bool ReadPixelsRgbaRect(uint32_t attachment, uint32_t name, int x, int y, int width, int height,
                        uint8_t* dst, int dst_stride, bool top_row_first = false);

// Whether the current context's driver writes read-backs top row first on request
// (GL_ANGLE_pack_reverse_row_order). False without a current context.
bool CanReadTopRowFirst();

}  // namespace platform

#endif  // PLATFORM_GL_READ_PIXELS_H_
