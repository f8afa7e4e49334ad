/*
 * Exercises the hooks on a bare pusher, reading the results back from the common parameters
 * singleton, the pusher's own members, a recorder of events and the captured log lines. Preview
 * state is set by hand instead of being reached through the normal calls. The common parameters
 * and the callback records are global, so tests restore or reset what they rely on.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_support/common_params.h"
#include "core/ex_event_msg.h"
#include "engine/pusher/engine_test_util.h"
#include "engine/pusher/native_live_pusher.h"
#include "logging/scoped_temp_dir.h"
#include "plugins/plugin_test_util.h"

namespace engine {
namespace {

using avcore::testing_util::LogLines;

// Makes members of the pusher public that the tests need to inspect or call directly.
class HookPusher : public testing_util::OpenPusher {
 public:
  using NativeLivePusher::audio_data_observer_;
  using NativeLivePusher::PostExEvent;
};

// What one observer callback received last, and how often it ran. The callbacks are plain
// functions that cannot capture, so they write to globals, which the test clears first.
struct Heard {
  int calls = 0;
  size_t samples = 0;
  void* user = nullptr;
};
Heard g_first;
Heard g_second;

void First(const void*, size_t samples, size_t, size_t, uint32_t, void* user) {
  ++g_first.calls;
  g_first.samples = samples;
  g_first.user = user;
}
void Second(const void*, size_t samples, size_t, size_t, uint32_t, void* user) {
  ++g_second.calls;
  g_second.samples = samples;
  g_second.user = user;
}

TEST(NativeLivePusherHooksTest, ForwardsTheCacheLogPathAndCommonParamsWithoutAnEngine) {
  const std::string old_path = avcore::CommonParams::GetInstance()->cache_log_path();
  logtest::ScopedTempDir dir;
  NativeLivePusher::SetCacheLogPath(dir.path());
  EXPECT_EQ(avcore::CommonParams::GetInstance()->cache_log_path(), dir.path());
  NativeLivePusher::SetCommonParams({{"appId", "hooks-app"}});
  const auto& params = avcore::CommonParams::GetInstance()->params();
  ASSERT_EQ(params.count("appId"), 1u);
  EXPECT_EQ(params.at("appId"), "hooks-app");
  EXPECT_EQ(params.count("build_info"), 1u);
  // The singleton outlives this test, so the earlier path is put back.
  NativeLivePusher::SetCacheLogPath(old_path);
}

TEST(NativeLivePusherHooksTest, SecondAudioObserverKeepsTheObjectAndSwapsTheCallback) {
  g_first = Heard();
  g_second = Heard();
  HookPusher pusher;
  int first_user = 0;
  int second_user = 0;
  EXPECT_EQ(pusher.SetAudioDataObserver(&First, &first_user), 0);
  // Holding a reference keeps the first object alive, so the equality check below cannot pass
  // through a new object at a reused address.
  auto observer = pusher.audio_data_observer_;
  ASSERT_NE(observer, nullptr);
  EXPECT_EQ(pusher.SetAudioDataObserver(&Second, &second_user), 0);
  EXPECT_EQ(pusher.audio_data_observer_, observer);
  const int16_t samples[4] = {};
  // Two samples on two channels use the four values of the array.
  observer->OnAudioData(samples, 2, 2, 2, 48000);
  EXPECT_EQ(g_first.calls, 0);
  EXPECT_EQ(g_second.calls, 1);
  EXPECT_EQ(g_second.samples, 2u);
  EXPECT_EQ(g_second.user, &second_user);
}

TEST(NativeLivePusherHooksTest, NoEventReachesTheHostAfterResetUserDataPtr) {
  HookPusher pusher;
  testing_util::EventRecorder recorder;
  pusher.InitEventNotify(&testing_util::EventRecorder::Callback, &recorder);
  pusher.PostExEvent(0xf003020b, 0, 0, 0, 0, 0, 0, "", "");
  // One event arriving first proves the route works, so the empty result after the reset is due to
  // the cleared pointer.
  EXPECT_EQ(recorder.TakeCodes(pusher.task_queue()).size(), 1u);
  pusher.ResetUserDataPtr();
  pusher.PostExEvent(0xf003020b, 0, 0, 0, 0, 0, 0, "", "");
  EXPECT_TRUE(recorder.TakeCodes(pusher.task_queue()).empty());
}

TEST(NativeLivePusherHooksTest, DisplayModeIsStoredOnlyWhilePreviewing) {
  LogLines logs;
  HookPusher pusher;
  const int32_t initial = pusher.config_->displayMode;
  pusher.SetDisplayMode(2);
  EXPECT_EQ(pusher.config_->displayMode, initial);
  EXPECT_EQ(logs.Count("SetDisplayMode return invalid state"), 1);

  pusher.initialized_ = true;
  pusher.state_ = kStatePreviewing;
  pusher.config_->audioOnly = true;
  pusher.SetDisplayMode(2);
  EXPECT_EQ(pusher.config_->displayMode, initial);
  pusher.config_->audioOnly = false;
  pusher.SetDisplayMode(2);
  EXPECT_EQ(pusher.config_->displayMode, 2);
  // The count spans both previewing calls: a single line shows that the audio-only one returned
  // before reaching it.
  EXPECT_EQ(logs.Count("SetDisplayMode success"), 1);
  // Init never ran, so the flag set by hand is cleared before the pusher is destroyed.
  pusher.initialized_ = false;
}

}  // namespace
}  // namespace engine
