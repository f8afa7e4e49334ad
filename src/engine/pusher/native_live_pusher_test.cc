#include "engine/pusher/native_live_pusher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/ex_event_msg.h"
#include "core/serial_task_queue.h"
#include "engine/records/live_pusher_config.h"
#include "logging/scoped_temp_dir.h"
#include "plugins/plugin_test_util.h"

namespace engine {
namespace {

// Reaches the engine's internal steps.
class TestPusher : public NativeLivePusher {
 public:
  using NativeLivePusher::micro_core_;
  using NativeLivePusher::PostExEvent;
  using NativeLivePusher::ReleasePlugins;
};

TEST(NativeLivePusherTest, StartsCreatedWithDefaultsAndRefusesUnInitWhenNotInitialised) {
  EXPECT_EQ(NativeLivePusher::GetSDKVersion(), "4.4.8");
  TestPusher pusher;
  EXPECT_EQ(pusher.state(), kStateCreated);
  EXPECT_EQ(pusher.task_queue()->name(), "live_pusher_tid");
  ASSERT_NE(pusher.config(), nullptr);
  EXPECT_EQ(pusher.config()->fps, avcore::LivePusherConfig().fps);
  EXPECT_EQ(pusher.UnInit(), kErrInvalidState);
  pusher.ReleasePlugins();
  pusher.ReleasePlugins();  // a second release finds nothing to do
}

TEST(NativeLivePusherTest, ConstructionAndDestructionAreLogged) {
  avcore::testing_util::LogLines logs;
  std::shared_ptr<avcore::SerialTaskQueue> queue;
  {
    NativeLivePusher pusher;
    queue = pusher.task_queue();
    EXPECT_EQ(logs.Count("create native live pusher="), 1);
  }
  EXPECT_EQ(logs.Count("UnInit return invalid state"), 1);
  EXPECT_EQ(logs.Count("release native pusher="), 1);
  EXPECT_TRUE(queue->IsStopped());
}

TEST(NativeLivePusherTest, EventsTakeTheExternalMessageRoad) {
  TestPusher pusher;
  std::shared_ptr<const avcore::ExEventMsg> seen;
  pusher.micro_core_.RegisterExternMsgHandler(
      [&](const std::shared_ptr<const avcore::PluginMsg>& msg) {
        seen = std::static_pointer_cast<const avcore::ExEventMsg>(msg);
        return 0;
      });
  pusher.PostExEvent(0xf0030201, 1, 2, 3, 4, 5, 6, "", "");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->type, avcore::kPluginMsgExEvent);
  EXPECT_EQ(seen->id, 0xf0030201u);
  EXPECT_EQ(seen->value5, 5);
  EXPECT_EQ(seen->value6, 6);
}

struct Host {
  int creates = 0;
};
void FilterCreate(void* user, platform::EglContext*) { static_cast<Host*>(user)->creates++; }
uint32_t FilterProcess(uint32_t texture, uint32_t, uint32_t, int64_t, void*) { return texture; }
void Destroy(void*) {}
void DetectorCreate(void* user) { static_cast<Host*>(user)->creates++; }
intptr_t DetectorProcess(void*, uint32_t, uint32_t, int32_t, int32_t, void*, void*) { return 0; }

TEST(NativeLivePusherTest, ForwardsBridgeCallbacks) {
  NativeLivePusher pusher;
  Host host;
  EXPECT_EQ(pusher.SetCustomFilterCallbacks(&host, &FilterCreate, nullptr, &Destroy), -2);
  EXPECT_EQ(pusher.SetCustomFilterCallbacks(&host, &FilterCreate, &FilterProcess, &Destroy), 0);
  EXPECT_EQ(pusher.SetCustomDetectorCallbacks(&host, nullptr, &DetectorProcess, &Destroy), -2);
  EXPECT_EQ(pusher.SetCustomDetectorCallbacks(&host, &DetectorCreate, &DetectorProcess, &Destroy),
            0);
}

TEST(NativeLivePusherTest, CacheDirectoryIsCreatedOwnerOnlyUnderTheCaches) {
  logtest::ScopedTempDir dir;  // points the caches directory into itself
  const std::string path = NativeLivePusher::GetCacheDirectory();
  EXPECT_EQ(path, dir.caches() + "/MorvoLivePusher_Cache/");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace engine
