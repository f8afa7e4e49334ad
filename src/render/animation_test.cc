/*
 * Tests the easing curves, the time base of a single animation and the engine that schedules many.
 * Time is passed in as plain numbers, so no test sleeps or reads a clock. A recording subclass
 * notes the hooks that Step, Start and Cancel trigger, and the tests compare their order, counts
 * and arguments. The fixture owns the view that the animations refer to weakly, so releasing it
 * shows what happens when a view goes away.
 */
#include "render/animation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "render/anim_engine_sync.h"
#include "render/equation.h"
#include "render/gl_test_util.h"
#include "render/view.h"

namespace avcore {
namespace {

constexpr int64_t kSecond = 1000000;

struct EquationCase {
  int32_t type;
  float progress;
  float expected;
};

TEST(EquationTest, ValuesOfEachEasing) {
  // Types 9 and -1 are expected to give the same constant 1 as kEasingConst. Values may leave the
  // range 0 to 1: back-in at 0.5 gives 0.25 x (2.2 - 3.4) = -0.3.
  const EquationCase cases[] = {
      {kEasingConst, 0.3f, 1.0f},
      {9, 0.3f, 1.0f},
      {-1, 0.7f, 1.0f},
      {kEasingLinear, 0.3f, 0.3f},
      {kEasingBackIn, 0.0f, 0.0f},
      {kEasingBackIn, 1.0f, 1.0f},
      {kEasingBackIn, 0.5f, 0.25f * (4.4f * 0.5f - 3.4f)},
      {kEasingElasticOut, 0.0f, 0.0f},
      {kEasingDecelerate, 0.5f, 0.75f},
      {kEasingBounceOut, 0.0f, 0.0f},
      {kEasingBounceOut, 0.5f, 1.0f},
      {kEasingBounceOut, 0.9f, 0.3f},
      {kEasingBounceOut, 1.0f / 3.0f, 1.0f},
      {kEasingBounceOut, 1.0f, 0.0f},
      {kEasingPullThenLoose, 0.0f, 0.0f},
      {kEasingPullThenLoose, 32.0f / 202.0f, 1.0f},
      {kEasingReturn, 0.25f, 0.5f},
      {kEasingReturn, 0.75f, 0.5f},
      {kEasingReturn, 1.0f, 0.0f},
  };
  for (const EquationCase& c : cases) {
    EXPECT_NEAR(GetEquation(c.type)->Calc(c.progress), c.expected, 1e-5)
        << "type " << c.type << " at " << c.progress;
  }
  // Elastic out settles at 1 with a decaying swing.
  EXPECT_NEAR(GetEquation(kEasingElasticOut)->Calc(1.0f), 1.0f, 1e-3);
  // Early in the swing the curve overshoots its final value, so users of the eased value must
  // accept more than 1.
  EXPECT_GT(GetEquation(kEasingElasticOut)->Calc(0.06f), 1.0f);
  // Repeated requests for a type return the same object, which fits Animation keeping the equation
  // as a raw pointer that it does not delete.
  EXPECT_EQ(GetEquation(3), GetEquation(3));
}

// A view that draws nothing. Step only checks that the view still exists, so no rendering is
// needed here.
class TestView : public View {
 public:
  TestView() : View(11, 1) {}
  int32_t Render(int64_t) override { return kOpResultNothingToDraw; }
  int32_t HandleOperation(std::unique_ptr<RenderOperation>&) override { return kOpResultNotMine; }
};

// Logs hook names in call order. The arguments of OnUpdate go into two parallel vectors, so index
// i in both belongs to the same update.
class RecordingAnimation : public Animation {
 public:
  explicit RecordingAnimation(const AnimationParams& params) : Animation(params) {}
  void OnAttach(const std::shared_ptr<Animation>&) override { events.push_back("attach"); }
  void OnFinish() override { events.push_back("finish"); }
  void OnCancel() override { events.push_back("cancel"); }
  void OnRepeat() override { events.push_back("repeat"); }
  void OnWait(int64_t) override { events.push_back("wait"); }
  void OnUpdate(int64_t elapsed, float value) override {
    events.push_back("update");
    elapsed_us.push_back(elapsed);
    values.push_back(value);
  }
  int Count(const std::string& event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
  std::vector<std::string> events;
  std::vector<int64_t> elapsed_us;
  std::vector<float> values;
};

class AnimationTest : public testing::Test {
 protected:
  std::shared_ptr<RecordingAnimation> Make(const AnimationParams& params) {
    auto animation = std::make_shared<RecordingAnimation>(params);
    // Without a view the weak pointer counts as expired, and the first Step would return false.
    animation->SetView(view_);
    return animation;
  }
  std::shared_ptr<TestView> view_ = std::make_shared<TestView>();
};

TEST_F(AnimationTest, ZeroDurationUpdatesWithZeroAndNeverEnds) {
  AnimationParams params;
  params.start = 100;
  auto animation = Make(params);
  animation->Start();
  // The loop makes 50 steps, one second apart. With a duration of 0, Step returns true straight
  // after the update and never reaches the end-of-cycle code.
  for (int64_t t = 100; t < 100 + 50 * kSecond; t += kSecond) {
    EXPECT_TRUE(animation->Step(t));
  }
  EXPECT_EQ(animation->Count("update"), 50);
  for (float v : animation->values) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(animation->Count("finish"), 0);
}

TEST_F(AnimationTest, RepeatsStartFromThePlannedEndAndHoldBeforeFinishing) {
  const int64_t t0 = 10 * kSecond;
  AnimationParams params;
  params.start = t0;
  params.duration = kSecond;
  params.interval = kSecond / 2;
  params.hold = kSecond / 4;
  // A count of 2 means two further cycles, three in total. They are planned at 10, 11.5 and 13 s;
  // the last one ends at 14 s and is held until 14.25 s.
  params.repeat_mode = 2;
  params.easing_type = kEasingLinear;
  auto animation = Make(params);
  animation->Start();
  std::vector<int64_t> cycle_starts = {animation->start()};
  // Frames every 100 ms, a little late.
  int64_t finished_at = -1;
  // Frames fall 3 ms after each tenth of a second. The frame at 11.003 s closes the first cycle,
  // yet the next start is 11.5 s, not 11.503 s, so lateness does not add up.
  for (int64_t t = t0 + 3000; t < t0 + 6 * kSecond; t += kSecond / 10) {
    const int64_t before = animation->start();
    if (!animation->Step(t)) {
      finished_at = t;
      break;
    }
    if (animation->start() != before) cycle_starts.push_back(animation->start());
  }
  ASSERT_EQ(cycle_starts.size(), 3u);
  EXPECT_EQ(cycle_starts[1], t0 + kSecond * 3 / 2);
  EXPECT_EQ(cycle_starts[2], t0 + 3 * kSecond);
  EXPECT_EQ(animation->Count("repeat"), 2);
  EXPECT_EQ(animation->Count("finish"), 1);
  // First frame at or after the end of the third cycle plus the hold.
  EXPECT_GE(finished_at, t0 + 4 * kSecond + kSecond / 4);
  EXPECT_LT(finished_at, t0 + 4 * kSecond + kSecond / 4 + kSecond / 10);
  EXPECT_EQ(animation->start(), -1);
  // The start of -1 makes further steps return false without calling any hook.
  EXPECT_FALSE(animation->Step(finished_at + 1));
}

TEST_F(AnimationTest, PingPongOnceRunsBackwardThenFinishes) {
  AnimationParams params;
  params.start = 0;
  params.duration = kSecond;
  params.repeat_mode = kRepeatPingPongOnce;
  params.easing_type = kEasingDecelerate;
  auto animation = Make(params);
  animation->Start();
  EXPECT_TRUE(animation->Step(kSecond / 4));
  EXPECT_NEAR(animation->values.back(), GetEquation(kEasingDecelerate)->Calc(0.25f), 1e-6);
  // A step exactly on the end closes the cycle: the direction flips, the mode drops to 0 and the
  // next start is 1 s. The backward pass therefore runs as an ordinary last cycle.
  EXPECT_TRUE(animation->Step(kSecond));  // end of the first cycle
  EXPECT_TRUE(animation->reversed());
  EXPECT_EQ(animation->repeat_mode(), 0);
  EXPECT_TRUE(animation->Step(kSecond + kSecond / 4));
  // The eased value is mirrored, not the progress: 1 - f(0.25) rather than f(0.75), which differ
  // unless the curve is symmetric.
  EXPECT_NEAR(animation->values.back(), 1.0f - GetEquation(kEasingDecelerate)->Calc(0.25f), 1e-6);
  EXPECT_FALSE(animation->Step(2 * kSecond));
  EXPECT_EQ(animation->Count("finish"), 1);
  EXPECT_EQ(animation->Count("repeat"), 1);
}

TEST_F(AnimationTest, WaitingStepsOnlyWait) {
  AnimationParams params;
  params.start = 5 * kSecond;
  params.duration = kSecond;
  auto animation = Make(params);
  animation->Start();
  EXPECT_TRUE(animation->Step(kSecond));
  EXPECT_TRUE(animation->Step(2 * kSecond));
  EXPECT_EQ(animation->Count("wait"), 2);
  EXPECT_EQ(animation->Count("update"), 0);
  // Waiting leaves the reference time at the planned start. The first update then reports 100 µs,
  // not the time since the last waiting step at 2 s.
  EXPECT_EQ(animation->last(), 5 * kSecond);
  animation->Step(5 * kSecond + 100);
  ASSERT_EQ(animation->elapsed_us.size(), 1u);
  EXPECT_EQ(animation->elapsed_us[0], 100);
}

TEST_F(AnimationTest, LoopWrapsProgressEvenAfterASkippedCycle) {
  AnimationParams params;
  params.duration = kSecond;
  params.repeat_mode = kRepeatLoop;
  params.easing_type = kEasingLinear;
  auto animation = Make(params);
  animation->Start();
  // Progress is 2.5 and wraps to 0.5, but the start advances by only one cycle per step, to 1 s
  // here and 2 s on the next call. Wrapping keeps the value right while the start catches up.
  EXPECT_TRUE(animation->Step(kSecond * 5 / 2));  // two and a half cycles late
  EXPECT_NEAR(animation->values.back(), 0.5f, 1e-6);
  EXPECT_EQ(animation->start(), kSecond);
  EXPECT_TRUE(animation->Step(kSecond * 5 / 2 + 1));
  EXPECT_EQ(animation->start(), 2 * kSecond);
}

TEST_F(AnimationTest, ResetOnFinishUpdatesWithZeroFirst) {
  AnimationParams params;
  params.duration = kSecond;
  params.easing_type = kEasingLinear;
  auto animation = Make(params);
  animation->SetResetOnFinish(true);
  animation->Start();
  // This single step makes two updates: the regular one with value 1, then the reset with value 0,
  // followed by the finish.
  EXPECT_FALSE(animation->Step(kSecond));
  ASSERT_GE(animation->events.size(), 3u);
  EXPECT_EQ(animation->events[animation->events.size() - 2], "update");
  EXPECT_EQ(animation->values.back(), 0.0f);
  EXPECT_EQ(animation->events.back(), "finish");
}

TEST_F(AnimationTest, EngineSchedulesStepsAndDropsFinishedAnimations) {
  AnimEngineSync engine;
  AnimationParams params;
  params.duration = kSecond;
  auto finite = Make(params);
  params.duration = 0;
  // The constructor copies the parameters, so changing the duration for the second animation
  // leaves the first one finite.
  auto endless = Make(params);
  engine.AddAnimation(finite);
  engine.AddAnimation(endless);
  // AddAnimation calls Start itself, so the attach hook has run before any Request.
  EXPECT_EQ(finite->Count("attach"), 1);
  // A disabled engine returns before emptying the pending stack, so both animations are still
  // there once it is enabled.
  engine.Request(0);  // disabled: nothing happens
  EXPECT_EQ(finite->Count("update"), 0);
  engine.EnableEngine();
  engine.Request(kSecond / 2);
  EXPECT_EQ(engine.scheduled_count(), 2u);
  EXPECT_EQ(finite->Count("update"), 1);
  engine.Request(2 * kSecond);
  EXPECT_EQ(engine.scheduled_count(), 1u);
  EXPECT_EQ(finite->Count("finish"), 1);

  // Cancelled: dropped at the next step without finishing.
  endless->Cancel();
  engine.Request(3 * kSecond);
  EXPECT_EQ(engine.scheduled_count(), 0u);
  EXPECT_EQ(endless->Count("cancel"), 1);
  EXPECT_EQ(endless->Count("finish"), 0);
}

TEST_F(AnimationTest, DestroyedViewEndsItsAnimationsWithoutFinish) {
  AnimEngineSync engine;
  engine.EnableEngine();
  AnimationParams params;
  params.duration = kSecond;
  auto animation = Make(params);
  engine.AddAnimation(animation);
  engine.Request(1);
  EXPECT_EQ(engine.scheduled_count(), 1u);
  // This drops the last owning reference to the view. The animation survives through the local
  // pointer, but its next step finds the view expired and the engine drops it.
  view_.reset();
  engine.Request(2);
  EXPECT_EQ(engine.scheduled_count(), 0u);
  EXPECT_EQ(animation->Count("finish"), 0);
}

TEST_F(AnimationTest, AnimationsAddedFromManyThreadsAllArrive) {
  AnimEngineSync engine;
  engine.EnableEngine();
  std::vector<std::shared_ptr<RecordingAnimation>> animations;
  AnimationParams params;  // endless
  for (int i = 0; i < 400; ++i) animations.push_back(Make(params));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&engine, &animations, t] {
      // Each thread takes every fourth index from its own offset, so the threads compete for the
      // stack but no animation is added twice.
      for (int i = t; i < 400; i += 4) engine.AddAnimation(animations[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The threads are joined by now, so this one call must collect all 400 and step each of them
  // once.
  engine.Request(1);
  EXPECT_EQ(engine.scheduled_count(), 400u);
  for (const auto& animation : animations) EXPECT_EQ(animation->Count("update"), 1);
}

TEST_F(AnimationTest, DestructionUnregistersTheId) {
  // Declared outside the inner block so that it is still alive when the animation's destructor
  // removes its id.
  RenderIdMap<Animation> ids;
  LogRecorder log;
  {
    AnimationParams params;
    params.animation_id = 42;
    auto animation = Make(params);
    ids.Add(42, animation);
    // Adding the same id again must leave one "has id" line in the log and still only one entry to
    // erase.
    ids.Add(42, animation);
    // The destructor unregisters only through this pointer; Add alone does not tell the animation
    // about the map.
    animation->SetIdMap(&ids);
    EXPECT_FALSE(ids.Find(42).expired());
  }
  EXPECT_EQ(ids.size(), 0u);
  EXPECT_EQ(log.Count("[VideoRender]video render vid has id 42"), 1);
  EXPECT_EQ(log.Count("[VideoRender]video render vid erase id 42"), 1);
}

}  // namespace
}  // namespace avcore
