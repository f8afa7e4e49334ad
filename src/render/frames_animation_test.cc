/*
 * Checks the time arithmetic of FramesAnimation through its static functions, then plays whole
 * packages on an image view. Each test image has its own red value, so the first byte of the
 * bitmap waiting on the view tells which one was handed over. Tests delete the PNG files midway to
 * tell a cached picture from a newly decoded one. Step takes the time in microseconds, and one
 * cycle lasts kCycle.
 */
#include "render/frames_animation.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "logging/scoped_temp_dir.h"
#include "render/equation.h"
#include "render/image_view.h"
#include "render/png_test_util.h"

namespace avcore {
namespace {

constexpr int64_t kCycle = 160000;

TEST(FramesAnimationTest, FrameLookupTakesTheLastStartReached) {
  const std::vector<int64_t> times = {0, 40000, 80000};
  const struct {
    int64_t t;
    int32_t frame;
  } kCases[] = {{-5, 0}, {0, 0}, {39999, 0}, {40000, 1}, {79999, 1}, {80000, 2}, {500000, 2}};
  for (const auto& c : kCases) EXPECT_EQ(FramesAnimation::FrameAt(times, c.t), c.frame) << c.t;
  // A single frame is shown even before its start time.
  EXPECT_EQ(FramesAnimation::FrameAt({7}, 0), 0);
}

TEST(FramesAnimationTest, PackageTimeFollowsTheTimeRanges) {
  // The fields are begin, end, whether the section may shrink, minimum and maximum. The maximum of
  // 0 is what marks the first section as repeating.
  const std::vector<AdornmentTimeRange> repeat = {{200, 400, false, 0, 0}};
  const std::vector<AdornmentTimeRange> shrink = {{200, 600, true, 100, 500}};
  const struct {
    const char* what;
    int64_t requested;
    const std::vector<AdornmentTimeRange>* ranges;
    int64_t t, expected;
  } kCases[] = {
      {"scaled", 2000, nullptr, 1000, 500},
      {"before the repeated section", 1500, &repeat, 100, 100},
      {"repeating", 1500, &repeat, 450, 250},
      {"last repeat", 1500, &repeat, 899, 299},
      {"after the repeats", 1500, &repeat, 900, 400},
      {"end after repeats", 1500, &repeat, 1500, 1000},
      {"before the shrunk section", 800, &shrink, 199, 199},
      {"in the shrunk section", 800, &shrink, 300, 400},
      {"after the shrunk section", 800, &shrink, 400, 600},
      {"end after shrinking", 800, &shrink, 800, 1000},
      {"too short to shrink: scaled", 250, &shrink, 125, 500},
  };
  const std::vector<AdornmentTimeRange> none;
  // The natural duration is 1000 throughout. At t = 899 the repeat gives 200 + 699 % 200 = 299,
  // the last step before the section is left. For requested 250, 750 would have to go but the
  // section can spare only 300, so 125 is scaled to 500.
  for (const auto& c : kCases) {
    EXPECT_EQ(FramesAnimation::PackageTime(c.t, c.requested, 1000, c.ranges ? *c.ranges : none),
              c.expected)
        << c.what;
  }
}

class FramesAnimationPlayTest : public testing::Test {
 protected:
  void SetUp() override {
    // Image k is a 2 x 2 picture whose red value is 10 x (k + 1).
    for (int k = 0; k < 4; ++k) {
      paths_.push_back(dir_.path() + "/f_" + std::to_string(k) + ".png");
      ASSERT_TRUE(WriteSolidPng(paths_.back(), 2, 2, static_cast<uint8_t>(10 * (k + 1)), 0, 0));
    }
    view_ = std::make_shared<ImageView>(11, 2);
  }

  // By default frame k shows image k, and each frame lasts 40000. Natural and requested durations
  // are equal, so no remapping takes place.
  std::shared_ptr<FramesAnimation> Start(int32_t cache_mode,
                                         std::vector<int32_t> images = {0, 1, 2, 3}) {
    FramesAnimationParams params;
    params.start = 0;
    params.duration = kCycle;
    params.natural_duration = kCycle;
    // Looping lets the tests step past kCycle into a second cycle.
    params.repeat_mode = kRepeatLoop;
    params.easing_type = kEasingLinear;
    params.cache_mode = cache_mode;
    params.image_paths = paths_;
    params.frame_images = std::move(images);
    params.frame_times = {0, 40000, 80000, 120000};
    params.x = 0.25f;
    params.y = 0.75f;
    params.width = 0.5f;
    params.height = 0.25f;
    params.depth = 1;
    params.rotation_angle = 0.5f;
    params.flip = true;
    auto animation = std::make_shared<FramesAnimation>(params);
    animation->SetView(view_);
    animation->Start();
    return animation;
  }
  // Red value of the picture waiting on the view, or -1.
  int Shown() const {
    // Reads the bitmap handed to the view without drawing it, so no GL context is needed. A
    // missing bitmap and one without pixels both count as -1.
    const auto& bitmap = view_->pending_bitmap();
    return bitmap && bitmap->pixels ? bitmap->pixels.get()[0] : -1;
  }

  logtest::ScopedTempDir dir_;
  std::vector<std::string> paths_;
  std::shared_ptr<ImageView> view_;
};

TEST_F(FramesAnimationPlayTest, PlacesTheViewOnceAndShowsEachFrameAtItsTime) {
  auto animation = Start(-1);
  ASSERT_TRUE(animation->Step(0));
  EXPECT_FLOAT_EQ(view_->position().x, -0.5f);
  EXPECT_FLOAT_EQ(view_->position().y, -0.5f);
  EXPECT_FLOAT_EQ(view_->size().x, 0.5f);
  EXPECT_FLOAT_EQ(view_->size().y, 0.25f);
  EXPECT_FLOAT_EQ(view_->scale().x, -1);
  EXPECT_TRUE(view_->has_rotation_axis());
  EXPECT_EQ(Shown(), 10);

  const struct {
    int64_t now;
    // 170000 lies 10000 into the second cycle, so frame 0 with red 10 is due again.
    int red;
  } kSteps[] = {{39999, 10}, {40000, 20}, {79999, 20}, {80000, 30}, {150000, 40}, {170000, 10}};
  for (const auto& s : kSteps) {
    ASSERT_TRUE(animation->Step(s.now));
    EXPECT_EQ(Shown(), s.red) << s.now;
  }
  EXPECT_FLOAT_EQ(view_->scale().x, -1);  // mirrored once only
}

TEST_F(FramesAnimationPlayTest, CacheModes) {
  // Keep everything: once decoded, frames show even after their files are gone.
  auto keep = Start(-1);
  // One step in each frame's span decodes all four images into their slots.
  for (int64_t now : {0, 40000, 80000, 120000}) keep->Step(now);
  for (const std::string& path : paths_) std::remove(path.c_str());
  keep->Step(kCycle);  // a new cycle shows frame 0 again, from the cache
  EXPECT_EQ(Shown(), 10);
  for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(keep->cached(k)) << k;

  // Decode each time, keep nothing: without files nothing shows.
  auto none = Start(0);
  none->Step(0);
  // The view still held red 10 from the first animation, so -1 shows that this step replaced it
  // with a picture that has no pixels, or none.
  EXPECT_EQ(Shown(), -1);
  for (size_t k = 0; k < 4; ++k) EXPECT_FALSE(none->cached(k)) << k;
}

TEST_F(FramesAnimationPlayTest, PositiveCacheModeDecodesAhead) {
  auto animation = Start(3);
  // The first step decodes frame 0 on the spot, then frame 1 ahead; the two steps after it add
  // frames 2 and 3.
  animation->Step(0);
  EXPECT_EQ(Shown(), 10);
  EXPECT_FALSE(animation->cached(0));  // taken out when shown
  EXPECT_TRUE(animation->cached(1));
  EXPECT_FALSE(animation->cached(2));
  animation->Step(1);
  animation->Step(2);
  EXPECT_TRUE(animation->cached(2));
  EXPECT_TRUE(animation->cached(3));
  animation->Step(3);  // three ahead already: nothing more
  EXPECT_FALSE(animation->cached(0));

  // The next frame comes from the cache, and decoding moves on one frame.
  std::remove(paths_[1].c_str());
  animation->Step(40000);
  EXPECT_EQ(Shown(), 20);
  EXPECT_FALSE(animation->cached(1));
  EXPECT_TRUE(animation->cached(0));  // frame 4 of a loop is frame 0
}

TEST_F(FramesAnimationPlayTest, ImageNumbersPastThePathListAreSkipped) {
  paths_.resize(1);
  // With one path left, only image 0 is valid; 5 lies past the list and -1 before it.
  auto animation = Start(-1, {0, 5, -1, 0});
  animation->Step(0);
  EXPECT_EQ(Shown(), 10);
  // Clears the picture of frame 0, so that one handed over by the next steps would be noticed.
  view_->SetBitmap(nullptr);
  animation->Step(40000);
  animation->Step(80000);
  EXPECT_EQ(Shown(), -1);  // nothing given to the view
  // The frame index moves on although its image was skipped, so a skipped frame is not tried again
  // on each step.
  EXPECT_EQ(animation->current_frame(), 2);
  animation->Step(120000);
  EXPECT_EQ(Shown(), 10);
}

TEST_F(FramesAnimationPlayTest, ResetKeepsDecodedImagesOfRemainingSlots) {
  auto animation = Start(-1);
  animation->Step(0);
  ASSERT_TRUE(animation->cached(0));
  FramesAnimationParams params;
  params.duration = kCycle;
  params.natural_duration = kCycle;
  params.cache_mode = -1;
  // The cache shrinks from four slots to two. Slot 0 keeps its picture and slot 1 is still empty,
  // as frame 1 was never reached.
  params.image_paths = {paths_[0], paths_[1]};
  params.frame_images = {1, 0};
  params.frame_times = {0, 80000};
  animation->Reset(params);
  EXPECT_TRUE(animation->cached(0));
  EXPECT_FALSE(animation->cached(1));
  // 90000 into the cycle is past the second start at 80000, so frame 1 is due, which now shows
  // image 0 with red 10.
  animation->Step(kCycle + 90000);
  EXPECT_EQ(Shown(), 10);
}

}  // namespace
}  // namespace avcore
