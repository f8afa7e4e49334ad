// Reads a PNG file into an RGBA bitmap with colour premultiplied by alpha. Any PNG colour
// type comes back as RGBA. Runs on any thread; the render graph calls it on its GL thread.
#ifndef RENDER_PNG_READER_H_
#define RENDER_PNG_READER_H_

#include <memory>
#include <string>

#include "render/draw_bitmap.h"

namespace avcore {

// Larger sides are refused: width x height x 4 must stay a sane allocation.
constexpr int32_t kPngMaxSide = 16384;

// Empty on a missing, unreadable, malformed or oversized file (logged).
std::shared_ptr<DrawBitmap> PngReader(const std::string& path);

}  // namespace avcore

#endif  // RENDER_PNG_READER_H_
