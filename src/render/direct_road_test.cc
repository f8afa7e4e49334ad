/*
 * Table-driven check of TakesDirectRoad and LaysOverlaysIn. Plain() builds an input that passes
 * both size and format checks, a row's lambda spoils it in one respect, and the loop compares both
 * functions with the row's expected answers. The loop then turns the overlays on and asks
 * LaysOverlaysIn again, so one row covers the frame with and without a watermark. No GL context or
 * encoder is needed, since both functions read nothing but the struct.
 */
#include "render/direct_road.h"

#include <gtest/gtest.h>

#include <functional>

namespace avcore {
namespace {

// A camera frame at the output size with nothing to change it: the direct road.
DirectRoadInputs Plain() {
  // The fields not set here keep their defaults (flags false, rotation 0), so a row states just
  // its own difference.
  DirectRoadInputs in;
  in.has_output = true;
  in.pixel_buffer = true;
  in.buffer_nv12 = true;
  // Matters to LaysOverlaysIn alone; TakesDirectRoad accepts either range, which is why the
  // video-range row expects true, then false.
  in.buffer_full_range = true;
  // Frame and buffer sizes are compared with the output separately, so all three must agree; the
  // padded row widens just the buffer to 576 and is refused.
  in.frame_width = in.buffer_width = in.output_width = 544;
  in.frame_height = in.buffer_height = in.output_height = 960;
  in.output_takes_buffers = true;
  return in;
}

// Each case is decided twice: as it stands, and with a watermark on the output, which a
// full-range camera buffer can take in a copy whenever nothing else keeps it off the road.
TEST(DirectRoadTest, EachInputThatChangesThePictureOrItsLayoutTurnsTheGraphOn) {
  const struct {
    const char* name;
    std::function<void(DirectRoadInputs&)> change;
    bool direct;
    bool laid_in;  // with a watermark on the output
  } kCases[] = {
      {"nothing", [](DirectRoadInputs&) {}, true, true},
      {"a half turn", [](DirectRoadInputs& in) { in.rotation = 360; }, true, true},
      {"no encoder linked", [](DirectRoadInputs& in) { in.has_output = false; }, false, false},
      {"host filter", [](DirectRoadInputs& in) { in.filter = true; }, false, false},
      {"frame view effect", [](DirectRoadInputs& in) { in.frame_view_effect = true; }, false,
       false},
      {"watermark or adornment", [](DirectRoadInputs& in) { in.output_overlays = true; }, false,
       true},
      {"push image", [](DirectRoadInputs& in) { in.push_image = true; }, false, false},
      {"mixed stream", [](DirectRoadInputs& in) { in.mixed_streams = true; }, false, false},
      {"output mirror", [](DirectRoadInputs& in) { in.output_mirrored = true; }, false, false},
      {"crop", [](DirectRoadInputs& in) { in.cropped = true; }, false, false},
      {"rotation", [](DirectRoadInputs& in) { in.rotation = 90; }, false, false},
      {"memory frame", [](DirectRoadInputs& in) { in.pixel_buffer = false; }, false, false},
      {"BGRA buffer", [](DirectRoadInputs& in) { in.buffer_nv12 = false; }, false, false},
      {"video-range buffer", [](DirectRoadInputs& in) { in.buffer_full_range = false; }, true,
       false},
      {"encoder takes I420", [](DirectRoadInputs& in) { in.output_takes_buffers = false; }, false,
       false},
      {"scale: narrower frame",
       [](DirectRoadInputs& in) { in.frame_width = in.buffer_width = 368; }, false, false},
      {"scale: shorter frame",
       [](DirectRoadInputs& in) { in.frame_height = in.buffer_height = 640; }, false, false},
      {"padded buffer", [](DirectRoadInputs& in) { in.buffer_width = 576; }, false, false},
      {"taller buffer", [](DirectRoadInputs& in) { in.buffer_height = 976; }, false, false},
      {"output size unknown",
       [](DirectRoadInputs& in) {
         // Zeroing all six sizes keeps them equal to each other, so the refusal can come from
         // nothing but the greater-than-zero checks.
         in.output_width = in.output_height = in.frame_width = in.frame_height = 0;
         in.buffer_width = in.buffer_height = 0;
       },
       false, false},
  };
  for (const auto& c : kCases) {
    // Built afresh for each row, because the change and the overlay flag set below would otherwise
    // carry over into the next one.
    DirectRoadInputs in = Plain();
    c.change(in);
    EXPECT_EQ(TakesDirectRoad(in), c.direct) << c.name;
    // Without overlays there is nothing to lay in, so the answer must be false even where laid_in
    // is true, as in the first row; the watermark row sets the flag itself and expects true here.
    EXPECT_EQ(LaysOverlaysIn(in), in.output_overlays && c.laid_in) << c.name;
    // Set after the TakesDirectRoad check, which overlays would turn false.
    in.output_overlays = true;
    EXPECT_EQ(LaysOverlaysIn(in), c.laid_in) << c.name << " with a watermark";
  }
}

}  // namespace
}  // namespace avcore
