/*
 * Exercises the hub with plugins that record the callbacks they get as strings such as "link 1>2".
 * The tests compare return codes, log lines and those records. Callbacks run on the plugins' own
 * queues, so a test flushes the queues before it reads Events. Other tests hold a queue blocked,
 * or send from a second thread, to check releasing a plugin or replacing a handler at an awkward
 * moment.
 */
#include "core/micro_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/core_errors.h"
#include "core/msg_center.h"
#include "core/task_queue_monitor.h"
#include "core/test_plugin.h"

namespace avcore {
namespace {

using testing_util::Blocker;
using testing_util::ScopedLogCapture;
using testing_util::TestPlugin;
using testing_util::Trace;

// Gives each test a core and keeps the plugins built by Make, so that FlushAll can drain them and
// the destructor can shut them down. `core_` is declared before `plugins_` and is therefore
// destroyed after it, which matters because the plugins are given its address.
class MicroCoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestPlugin> Make(int32_t id) {
    auto plugin = std::make_shared<TestPlugin>(&core_, id);
    // No test registers a plugin by hand, yet messages find it by id, so Init has to come before
    // SendMsg.
    plugin->Init();
    plugins_.push_back(plugin);
    return plugin;
  }
  void FlushAll() {
    for (auto& plugin : plugins_) plugin->Flush();
  }
  ~MicroCoreTest() override {
    for (auto& plugin : plugins_) plugin->UnInit();
  }

  MicroCoreHandler core_;
  std::vector<std::shared_ptr<TestPlugin>> plugins_;
};

TEST_F(MicroCoreTest, LinkingTheSamePairTwiceIsRefusedAndNotifiedOnce) {
  ScopedLogCapture logs;
  auto a = Make(1);
  auto b = Make(2);
  EXPECT_EQ(core_.LinkSourceDest(a, b, nullptr), kCoreOk);
  EXPECT_EQ(core_.LinkSourceDest(a, b, nullptr), kErrCoreRefused);
  EXPECT_EQ(logs.Count("MicroCoreHandler::LinkSourceDest, link is already exist, srcid=1, dstid=2"),
            1);
  // The refused request counts too, because it is logged before the list is searched. Checked
  // here, as the reverse link below adds a third line.
  EXPECT_EQ(logs.Count("link plugin: source="), 2);
  // The reverse direction is another link.
  EXPECT_EQ(core_.LinkSourceDest(b, a, nullptr), kCoreOk);
  FlushAll();
  EXPECT_EQ(a->Events(), (std::vector<std::string>{"link 1>2", "dest_link 2>1"}));
  EXPECT_EQ(b->Events(), (std::vector<std::string>{"dest_link 1>2", "link 2>1"}));
  EXPECT_EQ(core_.GetLinkCount(), 2u);
}

// A configuration that is equal by name, so separate objects can describe the same link. The cast
// gives null for an empty pointer or another type, and IsSame is then false.
class NamedConfig : public PluginLinkConfig {
 public:
  explicit NamedConfig(std::string name) : name_(std::move(name)) {}
  bool IsSame(const std::shared_ptr<PluginLinkConfig>& other) override {
    auto named = std::dynamic_pointer_cast<NamedConfig>(other);
    return named && named->name_ == name_;
  }
  std::string ToString() override { return name_; }

 private:
  std::string name_;
};

TEST_F(MicroCoreTest, LinksWithDifferentConfigurationsAreDistinct) {
  ScopedLogCapture logs;
  auto a = Make(1);
  auto b = Make(2);
  EXPECT_EQ(core_.LinkSourceDest(a, b, std::make_shared<NamedConfig>("main")), kCoreOk);
  EXPECT_EQ(logs.Count(", link conf=[main]"), 1);
  // A new object with the same name, so the refusal comes from IsSame and not from comparing
  // pointers.
  EXPECT_EQ(core_.LinkSourceDest(a, b, std::make_shared<NamedConfig>("main")), kErrCoreRefused);
  EXPECT_EQ(core_.LinkSourceDest(a, b, std::make_shared<NamedConfig>("side")), kCoreOk);
  EXPECT_EQ(core_.LinkSourceDest(a, b, nullptr), kCoreOk);
  EXPECT_EQ(logs.Count(", link conf=[ ]"), 1);
  EXPECT_EQ(core_.UnLinkSourceDest(a, b, std::make_shared<NamedConfig>("side")), kCoreOk);
  // Three links were made, "main", "side" and the empty one; removing "side" leaves two.
  EXPECT_EQ(core_.GetLinkCount(), 2u);
}

TEST_F(MicroCoreTest, UnlinkNotifiesBothEndsAndRefusesUnknownLinks) {
  auto a = Make(1);
  auto b = Make(2);
  EXPECT_EQ(core_.UnLinkSourceDest(a, b, nullptr), kErrCoreNotFound);
  core_.LinkSourceDest(a, b, nullptr);
  EXPECT_EQ(core_.UnLinkSourceDest(a, b, nullptr), kCoreOk);
  // The first removal took the link off the list, so this one fails and adds no second "unlink" to
  // the events below.
  EXPECT_EQ(core_.UnLinkSourceDest(a, b, nullptr), kErrCoreNotFound);
  FlushAll();
  EXPECT_EQ(a->Events(), (std::vector<std::string>{"link 1>2", "unlink 1>2"}));
  EXPECT_EQ(b->Events(), (std::vector<std::string>{"dest_link 1>2", "dest_unlink 1>2"}));
}

TEST_F(MicroCoreTest, EmptyPointersAreRefused) {
  auto a = Make(1);
  EXPECT_EQ(core_.LinkSourceDest(a, nullptr, nullptr), kErrCoreEmptyPointer);
  EXPECT_EQ(core_.LinkSourceDest(nullptr, a, nullptr), kErrCoreEmptyPointer);
  EXPECT_EQ(core_.UnLinkSourceDest(a, nullptr, nullptr), kErrCoreEmptyPointer);
  EXPECT_EQ(core_.RegisterPlugin(nullptr), kErrCoreEmptyPointer);
  EXPECT_EQ(core_.UnRegisterPlugin(nullptr), kErrCoreEmptyPointer);
  EXPECT_EQ(core_.SendData(a, nullptr), kErrCoreEmptyPointer);
  EXPECT_EQ(core_.SendData(nullptr, std::make_shared<PluginData>(2)), kErrCoreEmptyPointer);
  EXPECT_EQ(core_.SendMsg(1, nullptr), kErrCoreEmptyPointer);
  // The centre is called directly, because the core would refuse an empty pointer first, with its
  // own code.
  MsgCenter center;
  EXPECT_EQ(center.RegisterPlugin(nullptr), kErrCoreMsgCenterEmptyPointer);
  EXPECT_EQ(center.UnRegisterPlugin(nullptr), kErrCoreMsgCenterEmptyPointer);
  EXPECT_EQ(center.SendMsg(1, nullptr), kErrCoreMsgCenterEmptyPointer);
}

TEST_F(MicroCoreTest, UnregisteringAPluginRemovesItsLinksOnly) {
  auto p = Make(1);
  auto a = Make(2);
  auto b = Make(3);
  auto c = Make(4);
  core_.LinkSourceDest(p, a, nullptr);
  core_.LinkSourceDest(b, p, nullptr);
  core_.LinkSourceDest(a, c, nullptr);
  core_.LinkSourceDest(p, c, nullptr);
  core_.LinkSourceDest(b, c, nullptr);
  FlushAll();
  // Counted after a flush, so the link notifications are all in and the difference shows the
  // unlinks alone.
  const size_t before =
      a->Events().size() + b->Events().size() + c->Events().size() + p->Events().size();
  EXPECT_EQ(core_.UnRegisterPlugin(p), kCoreOk);
  FlushAll();
  const size_t after =
      a->Events().size() + b->Events().size() + c->Events().size() + p->Events().size();
  // Plugin 1 has three links, 1>2, 3>1 and 1>4, and each notifies two ends: 3 * 2 = 6.
  EXPECT_EQ(after - before, 6u);
  EXPECT_EQ(a->Events().back(), "dest_unlink 1>2");
  EXPECT_EQ(b->Events().back(), "unlink 3>1");
  EXPECT_EQ(c->Events().back(), "dest_unlink 1>4");
  // Of five links, 2>4 and 3>4 do not touch plugin 1 and remain.
  EXPECT_EQ(core_.GetLinkCount(), 2u);
  // The remaining links keep their order and identity.
  EXPECT_EQ(core_.LinkSourceDest(a, c, nullptr), kErrCoreRefused);
  EXPECT_EQ(core_.LinkSourceDest(b, c, nullptr), kErrCoreRefused);
}

TEST_F(MicroCoreTest, MessagesGoToTheRegisteredPluginOnItsQueue) {
  ScopedLogCapture logs;
  auto first = Make(5);
  EXPECT_EQ(core_.SendMsg(0, std::make_shared<PluginMsg>(9)), kErrCoreEmptyPointer);
  // Nobody has id 42, yet the result is success: kCoreOk does not prove that a message was
  // delivered.
  EXPECT_EQ(core_.SendMsg(42, std::make_shared<PluginMsg>(9)), kCoreOk);
  EXPECT_EQ(core_.SendMsg(5, std::make_shared<PluginMsg>(9)), kCoreOk);
  first->Flush();
  EXPECT_EQ(first->Events(), (std::vector<std::string>{"Test5 msg9"}));
  EXPECT_EQ(logs.Count(", New"), 1);

  // A second plugin under the same id replaces the first.
  auto second = std::make_shared<TestPlugin>(&core_, 5, "Other");
  // Made without Make, this plugin is not in `plugins_`, so the test has to call UnInit itself.
  second->Init();
  EXPECT_EQ(logs.Count(", Replace"), 1);
  core_.SendMsg(5, std::make_shared<PluginMsg>(12));
  second->Flush();
  // Flushed as well, so that a message wrongly sent to the first plugin would show up in its
  // count.
  first->Flush();
  EXPECT_EQ(second->Events(), (std::vector<std::string>{"Other5 msg12"}));
  EXPECT_EQ(first->Events().size(), 1u);
  second->UnInit();

  core_.ReleaseAll();
  EXPECT_EQ(core_.SendMsg(5, std::make_shared<PluginMsg>(9)), kErrCoreStopped);
  EXPECT_EQ(logs.Count("msg center must registe first"), 1);
  EXPECT_EQ(core_.SendExternMsg(std::make_shared<PluginMsg>(10)), kCoreOk);
}

TEST_F(MicroCoreTest, ReleaseAllNotifiesEveryLink) {
  auto a = Make(1);
  auto b = Make(2);
  core_.LinkSourceDest(a, b, nullptr);
  core_.ReleaseAll();
  FlushAll();
  EXPECT_EQ(core_.GetLinkCount(), 0u);
  EXPECT_EQ(a->Events().back(), "unlink 1>2");
  EXPECT_EQ(b->Events().back(), "dest_unlink 1>2");
}

TEST_F(MicroCoreTest, MessageForAPluginReleasedMeanwhileIsDropped) {
  // The trace lives outside the plugin, so it can still be read when the plugin is gone.
  auto trace = std::make_shared<Trace>();
  auto plugin = std::make_shared<TestPlugin>(&core_, 8, "Gone", 1, trace);
  plugin->Init();
  Blocker blocker;
  // Holds up the plugin's thread, so the message is still waiting when the plugin is released.
  blocker.BlockOn(*plugin->GetTaskQueue());
  EXPECT_EQ(core_.SendMsg(8, std::make_shared<PluginMsg>(9)), kCoreOk);
  core_.UnRegisterPlugin(plugin);
  // A reference of its own, needed to flush and stop the queue after the plugin is gone.
  auto queue = plugin->GetTaskQueue();
  plugin.reset();  // the queued message holds the plugin weakly
  blocker.Release();
  queue->Flush(true, true);
  EXPECT_TRUE(trace->Items().empty());
  queue->Stop();
}

TEST_F(MicroCoreTest, DirectDataReachesThePluginWithoutALink) {
  auto a = Make(1);
  EXPECT_EQ(core_.SendData(a, std::make_shared<PluginData>(kPluginDataRawVideo)), kCoreOk);
  a->Flush();
  EXPECT_EQ(a->Events(), (std::vector<std::string>{"data11 direct"}));
  EXPECT_EQ(a->GetTaskQueue()->monitor()->GetPending(kTaskRowVideo), 1);
  // The fixture's destructor calls UnInit on this plugin again, so a second call must be harmless.
  a->UnInit();
  EXPECT_EQ(core_.SendData(a, std::make_shared<PluginData>(kPluginDataRawVideo)), kErrCoreStopped);
}

TEST_F(MicroCoreTest, ExternalHandlerRunsOnTheSenderAndCanBeReplacedWhileInUse) {
  auto msg = std::make_shared<PluginMsg>(10);
  EXPECT_EQ(core_.SendExternMsg(msg), kCoreOk);  // no handler yet
  std::thread::id ran_on;
  core_.RegisterExternMsgHandler([&](const std::shared_ptr<const PluginMsg>& m) {
    ran_on = std::this_thread::get_id();
    // Type 10 gives 11, which shows that the sender gets the handler's own result.
    return m->type + 1;
  });
  EXPECT_EQ(core_.SendExternMsg(msg), 11);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Installed before the sender starts, so the thread can see only 1 or 2, never the 11 of the
  // first handler. It also retires the handler that refers to the local `ran_on`.
  core_.RegisterExternMsgHandler([](const std::shared_ptr<const PluginMsg>&) { return 1; });
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread sender([&] {
    while (!stop) {
      const int32_t result = core_.SendExternMsg(msg);
      EXPECT_TRUE(result == 1 || result == 2) << result;
      ++calls;
    }
  });
  // Replaces the handler at least 200 times, and goes on until the sender has made 10 calls, so
  // the two overlap even if the thread starts late.
  for (int i = 0; i < 200 || calls < 10; ++i) {
    const int value = 1 + i % 2;
    core_.RegisterExternMsgHandler(
        [value](const std::shared_ptr<const PluginMsg>&) { return value; });
  }
  stop = true;
  sender.join();
}

}  // namespace
}  // namespace avcore
