// Whether a camera frame can go to the encoder as it is, without the render drawing it: when
// nothing between the camera and the encoder would change the picture, the render's output
// pass would only copy the camera's buffer (through a GL draw and a read-back) into another of
// the same size.
#ifndef RENDER_DIRECT_ROAD_H_
#define RENDER_DIRECT_ROAD_H_

#include <cstdint>

namespace avcore {

// What the decision looks at, for one driving frame, with the render's operations applied.
struct DirectRoadInputs {
  bool has_output = false;         // an encoder is linked to the render
  bool filter = false;             // the host's filter (or its delegate) processes frames
  bool frame_view_effect = false;  // the frame view draws through an effect other than the copy
  bool output_overlays = false;    // watermarks or adornments are shown on the output
  bool push_image = false;         // the push image is shown
  bool mixed_streams = false;      // a mixed stream is laid into the picture
  bool output_mirrored = false;    // the output is mirrored
  bool cropped = false;            // the camera's picture does not fill the output's rect
  bool pixel_buffer = false;       // the frame is a platform pixel buffer
  bool buffer_nv12 = false;        // ... in the NV12 layout (either range)
  bool buffer_full_range = false;  // ... with samples of the full range
  int32_t frame_width = 0;
  int32_t frame_height = 0;
  int32_t buffer_width = 0;
  int32_t buffer_height = 0;
  int32_t rotation = 0;  // degrees the frame asks to be turned by
  int32_t output_width = 0;
  int32_t output_height = 0;
  bool output_takes_buffers = false;  // the encoder is fed platform pixel buffers
};

// True when the frame's own buffer can be handed to the encoder: the encoder takes pixel
// buffers of the camera's NV12 layout at the output size, and nothing of the list above would
// draw, turn, mirror, crop or scale the picture.
bool TakesDirectRoad(const DirectRoadInputs& in);

// True when only the output's overlays keep the frame off the direct road and its buffer is of
// the full range the render's read-backs convert to: the overlays can then be laid into a copy
// of the buffer, with GL drawing just the part they cover.
bool LaysOverlaysIn(const DirectRoadInputs& in);

}  // namespace avcore

#endif  // RENDER_DIRECT_ROAD_H_
