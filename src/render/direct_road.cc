#include "render/direct_road.h"

namespace avcore {

bool TakesDirectRoad(const DirectRoadInputs& in) {
  if (!in.has_output || !in.output_takes_buffers) return false;
  if (in.filter || in.frame_view_effect || in.output_overlays || in.push_image ||
      in.mixed_streams || in.output_mirrored || in.cropped) {
    return false;
  }
  if (!in.pixel_buffer || !in.buffer_nv12 || in.rotation % 360 != 0) return false;
  // The encoder codes the buffer whole: it must be the output's size, not only the frame.
  return in.output_width > 0 && in.output_height > 0 && in.frame_width == in.output_width &&
         in.frame_height == in.output_height && in.buffer_width == in.output_width &&
         in.buffer_height == in.output_height;
}

bool LaysOverlaysIn(const DirectRoadInputs& in) {
  DirectRoadInputs without = in;
  without.output_overlays = false;
  return in.output_overlays && in.buffer_full_range && TakesDirectRoad(without);
}

}  // namespace avcore
