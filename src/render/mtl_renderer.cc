/*
 * Works out what a drawing backend needs to put a frame on screen: viewport, texture coordinates
 * and colour conversion. The setters only store a value and mark the part it affects as dirty;
 * PrepareDraw then recomputes the dirty parts for the frame at hand. The viewport is also
 * recomputed when the buffer size changes. setupColorSpace stands apart from PrepareDraw and keeps
 * its own cache, so a caller runs it separately for the frame's colour space.
 */
#include "render/mtl_renderer.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "common/rtcore/rtc_base/logging.h"

namespace avcore {
namespace {

// The view-log prefix: module, class and tag.
#define RENDERER_LOG(tag) RTC_LOG(kLogInfo) << "[rnd][Renderer][" << (tag) << "] "

constexpr int32_t kMatrixBt709 = 1;
constexpr int32_t kMatrixBt601 = 6;
constexpr int32_t kRangeLimited = 1;
constexpr int32_t kRangeFull = 2;
// About -16/255, which brings limited-range black (luma 16) to 0.
constexpr float kLimitedOffset = -0.062745101749897f;

struct Row {
  int32_t matrix, range;
  MTLRenderer::ColorConversion conversion;
};

// The columns are the weights of Y, U and V on red, green and blue. With U and V at 0.5 the offset
// cancels both, leaving a grey. The first row is also the fallback of setupColorSpace, so it must
// stay first.
const Row kRows[] = {
    {kMatrixBt601,
     kRangeLimited,
     {{{1.164f, 1.164f, 1.164f, 0}, {0, -0.392f, 2.017f, 0}, {1.596f, -0.813f, 0, 0}},
      {kLimitedOffset, -0.5f, -0.5f, 0}}},
    {kMatrixBt601,
     kRangeFull,
     {{{1, 1, 1, 0}, {0, -0.344f, 1.772f, 0}, {1.402f, -0.714f, 0, 0}}, {0, -0.5f, -0.5f, 0}}},
    {kMatrixBt709,
     kRangeLimited,
     {{{1.164f, 1.164f, 1.164f, 0}, {0, -0.213f, 2.112f, 0}, {1.793f, -0.533f, 0, 0}},
      {kLimitedOffset, -0.5f, -0.5f, 0}}},
    {kMatrixBt709,
     kRangeFull,
     {{{1, 1, 1, 0}, {0, -0.187324f, 1.8556f, 0}, {1.5748f, -0.468124f, 0, 0}},
      {0, -0.5f, -0.5f, 0}}},
};

// Quad corners top-left, top-right, bottom-left, bottom-right.
const float kCoordinates[4][8] = {
    {0, 0, 1, 0, 0, 1, 1, 1},  // 0
    {0, 1, 0, 0, 1, 1, 1, 0},  // 90
    {1, 1, 0, 1, 1, 0, 0, 0},  // 180
    {1, 0, 1, 1, 0, 0, 0, 1},  // 270
};

// Indices count corners, not floats: corner 1 is c[2] and c[3].
void SwapPairs(float* c, int a, int b) {
  std::swap(c[2 * a], c[2 * b]);
  std::swap(c[2 * a + 1], c[2 * b + 1]);
}

}  // namespace

void MTLRenderer::create() {
  RENDERER_LOG("api") << " create ";
  present_ = -1;
  // Forgets the last size and marks everything dirty, so the next PrepareDraw recomputes it all.
  // Mode, rotation, mirror and display size keep their values.
  buffer_width_of_last_ = buffer_height_of_last_ = 0;
  dirty_of_display_mode_ = dirty_of_transform_ = true;
}

void MTLRenderer::setBackgroundColor(float red, float green, float blue) {
  RENDERER_LOG("api") << "setBackgroundColor " << red << "-" << green << "-" << blue;
  clear_color_[0] = red;
  clear_color_[1] = green;
  clear_color_[2] = blue;
  clear_color_[3] = 255.0;
}

void MTLRenderer::setDisplayMode(int32_t mode) {
  RENDERER_LOG("api") << "setDisplayMode " << mode;
  display_mode_ = mode;
  dirty_of_display_mode_ = true;
}

void MTLRenderer::setMirror(bool mirror) {
  RENDERER_LOG("api") << "setMirror " << mirror;
  mirror_enabled_ = mirror;
  dirty_of_transform_ = true;
}

void MTLRenderer::setRotation(int32_t degrees) {
  RENDERER_LOG("api") << "setRotation " << degrees;
  // Only the renderer's own share of the angle; PrepareDraw adds the buffer's rotation before the
  // coordinates are chosen.
  rotation_ = degrees;
  dirty_of_transform_ = true;
}

void MTLRenderer::changeDisplaySize(int32_t width, int32_t height) {
  RENDERER_LOG("api") << "changeDisplaySize " << width << " x " << height;
  display_width_ = width;
  display_height_ = height;
  dirty_of_display_mode_ = true;
}

void MTLRenderer::setupColorSpace(const avbase::ColorSpace& color_space) {
  // The flag matters on the first call: a colour space equal to the default-constructed one would
  // otherwise return with the conversion still all zeros.
  if (has_color_conversion_ && color_space == color_space_) return;
  // The requested space is stored even when the fallback row is used, so repeated frames of an
  // unlisted space return early and log once.
  color_space_ = color_space;
  const Row* row = &kRows[0];
  bool found = false;
  for (const Row& candidate : kRows) {
    if (candidate.matrix == color_space.matrix() && candidate.range == color_space.range()) {
      row = &candidate;
      found = true;
    }
  }
  if (!found) {
    RENDERER_LOG("api") << "use default BT601 Limited by matrix "
                        << static_cast<int>(color_space.matrix()) << " range "
                        << color_space.range();
  }
  color_conversion_ = row->conversion;
  has_color_conversion_ = true;
}

void MTLRenderer::setupDisplayMode(int32_t buffer_width, int32_t buffer_height) {
  // Repeated frames of one size stop here, until setDisplayMode, changeDisplaySize or create marks
  // the viewport dirty.
  if (buffer_width == buffer_width_of_last_ && buffer_height == buffer_height_of_last_ &&
      !dirty_of_display_mode_) {
    return;
  }
  RENDERER_LOG("api") << "buffer width " << buffer_width << " height " << buffer_height;
  const double disp_w = display_width_, disp_h = display_height_;
  // An empty buffer has no scale: it keeps the whole display.
  const float sx = buffer_width > 0 ? static_cast<float>(disp_w / buffer_width) : 1.0f;
  const float sy = buffer_height > 0 ? static_cast<float>(disp_h / buffer_height) : 1.0f;
  // Scales both sides by one factor, keeping the aspect ratio, and splits the rest evenly. For a
  // 640 x 320 buffer on a 640 x 640 display, sx is 1 and sy is 2. Fit takes 1: 640 x 320 at y 160.
  // Fill takes 2: 1280 x 640 at x -320, cropping both sides.
  auto centred = [&](float s) {
    viewport_.width = buffer_width * static_cast<double>(s);
    viewport_.height = buffer_height * static_cast<double>(s);
    viewport_.originX = (disp_w - viewport_.width) * 0.5;
    viewport_.originY = (disp_h - viewport_.height) * 0.5;
  };
  switch (display_mode_) {
    case kDisplayAuto: {
      // Fills when buffer and display are both landscape or both portrait, and fits otherwise, so
      // that a turned picture is not cropped heavily. A square counts as either orientation.
      const bool same_orientation = (buffer_width >= buffer_height && disp_w >= disp_h) ||
                                    (buffer_height >= buffer_width && disp_h >= disp_w);
      centred(same_orientation ? std::max(sx, sy) : std::min(sx, sy));
      break;
    }
    case kDisplayStretch:
      viewport_.originX = viewport_.originY = 0;
      viewport_.width = disp_w;
      viewport_.height = disp_h;
      break;
    case kDisplayFit:
      centred(std::min(sx, sy));
      break;
    case kDisplayFill:
      centred(std::max(sx, sy));
      break;
    // Other modes show the buffer unscaled, one pixel to one, from the origin.
    default:
      viewport_.originX = viewport_.originY = 0;
      viewport_.width = buffer_width;
      viewport_.height = buffer_height;
      break;
  }
  viewport_.znear = viewport_.zfar = 1;
  buffer_width_of_last_ = buffer_width;
  buffer_height_of_last_ = buffer_height;
  dirty_of_display_mode_ = false;
}

void MTLRenderer::setRotation(int32_t degrees, bool mirror) {
  const int index = degrees == 0     ? 0
                    : degrees == 90  ? 1
                    : degrees == 180 ? 2
                    : degrees == 270 ? 3
                                     : -1;
  // An angle not in the table leaves the current coordinates in place.
  if (index < 0) return;
  std::memcpy(texture_coordinates_, kCoordinates[index], sizeof(texture_coordinates_));
  if (!mirror) return;
  // Both branches flip u, so the mirror runs across the frame's own width whatever the rotation.
  // At 0 and 180 u changes from left to right on screen; at 90 and 270 it changes from top to
  // bottom, so rows are swapped instead. At 90 the top-left corner goes from (0, 1) to (1, 1).
  if (index % 2 == 0) {
    SwapPairs(texture_coordinates_, 0, 1);
    SwapPairs(texture_coordinates_, 2, 3);
  } else {
    SwapPairs(texture_coordinates_, 0, 2);
    SwapPairs(texture_coordinates_, 1, 3);
  }
}

void MTLRenderer::PrepareDraw(int32_t buffer_width, int32_t buffer_height,
                              int32_t buffer_rotation) {
  const int32_t r = buffer_rotation + rotation_;
  if (dirty_of_transform_) {
    setRotation(r, mirror_enabled_);
    dirty_of_transform_ = false;
  }
  // A quarter turn exchanges the sides on screen: a 1280 x 720 buffer at 90 is laid out as 720 x
  // 1280.
  if (r == 90 || r == 270) {
    setupDisplayMode(buffer_height, buffer_width);
  } else {
    setupDisplayMode(buffer_width, buffer_height);
  }
}

}  // namespace avcore
