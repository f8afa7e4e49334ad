#include "render/direct_road.h"

#include <gtest/gtest.h>

#include <functional>

namespace avcore {
namespace {

// A camera frame at the output size with nothing to change it: the direct road.
DirectRoadInputs Plain() {
  DirectRoadInputs in;
  in.has_output = true;
  in.pixel_buffer = true;
  in.buffer_nv12 = true;
  in.frame_width = in.buffer_width = in.output_width = 544;
  in.frame_height = in.buffer_height = in.output_height = 960;
  in.output_takes_buffers = true;
  return in;
}

TEST(DirectRoadTest, EachInputThatChangesThePictureOrItsLayoutTurnsTheGraphOn) {
  const struct {
    const char* name;
    std::function<void(DirectRoadInputs&)> change;
    bool direct;
  } kCases[] = {
      {"nothing", [](DirectRoadInputs&) {}, true},
      {"a half turn", [](DirectRoadInputs& in) { in.rotation = 360; }, true},
      {"no encoder linked", [](DirectRoadInputs& in) { in.has_output = false; }, false},
      {"host filter", [](DirectRoadInputs& in) { in.filter = true; }, false},
      {"frame view effect", [](DirectRoadInputs& in) { in.frame_view_effect = true; }, false},
      {"watermark or adornment", [](DirectRoadInputs& in) { in.output_overlays = true; }, false},
      {"push image", [](DirectRoadInputs& in) { in.push_image = true; }, false},
      {"mixed stream", [](DirectRoadInputs& in) { in.mixed_streams = true; }, false},
      {"output mirror", [](DirectRoadInputs& in) { in.output_mirrored = true; }, false},
      {"crop", [](DirectRoadInputs& in) { in.cropped = true; }, false},
      {"rotation", [](DirectRoadInputs& in) { in.rotation = 90; }, false},
      {"memory frame", [](DirectRoadInputs& in) { in.pixel_buffer = false; }, false},
      {"BGRA buffer", [](DirectRoadInputs& in) { in.buffer_nv12 = false; }, false},
      {"encoder takes I420", [](DirectRoadInputs& in) { in.output_takes_buffers = false; }, false},
      {"scale: narrower frame",
       [](DirectRoadInputs& in) { in.frame_width = in.buffer_width = 368; }, false},
      {"scale: shorter frame",
       [](DirectRoadInputs& in) { in.frame_height = in.buffer_height = 640; }, false},
      {"padded buffer", [](DirectRoadInputs& in) { in.buffer_width = 576; }, false},
      {"taller buffer", [](DirectRoadInputs& in) { in.buffer_height = 976; }, false},
      {"output size unknown",
       [](DirectRoadInputs& in) {
         in.output_width = in.output_height = in.frame_width = in.frame_height = 0;
         in.buffer_width = in.buffer_height = 0;
       },
       false},
  };
  for (const auto& c : kCases) {
    DirectRoadInputs in = Plain();
    c.change(in);
    EXPECT_EQ(TakesDirectRoad(in), c.direct) << c.name;
  }
}

}  // namespace
}  // namespace avcore
