/*
 * Checks naming, delivery, counting and shutdown of plugins, using recording test plugins joined
 * to a real core. Items go in through links or through the core, and the tests compare results,
 * monitor counts and recorded events. Work on a threaded queue is asynchronous, so tests flush a
 * plugin before reading what it recorded. The fixture shuts down the plugins it holds when a test
 * ends.
 */
#include "core/plugin_interface.h"

#include <gtest/gtest.h>

#include "core/core_errors.h"
#include "core/micro_core.h"
#include "core/task_queue_monitor.h"
#include "core/test_plugin.h"
#include "platform/system/thread_identity.h"

namespace avcore {
namespace {

using testing_util::Blocker;
using testing_util::ScopedLogCapture;
using testing_util::TestPlugin;

class PluginInterfaceTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestPlugin> Make(int32_t id, const std::string& prefix = "Test") {
    auto plugin = std::make_shared<TestPlugin>(&core_, id, prefix);
    // Has to follow make_shared, since Init needs an owning shared pointer.
    plugin->Init();
    plugins_.push_back(plugin);
    return plugin;
  }
  ~PluginInterfaceTest() override {
    // The plugin destructor does not stop the queue, so each one is shut down here. A test that
    // already called UnInit on a plugin still in the list gets a second call, which must do no
    // harm.
    for (auto& plugin : plugins_) plugin->UnInit();
  }

  // Declared first and so destroyed last: the plugins keep a raw pointer to it.
  MicroCoreHandler core_;
  std::vector<std::shared_ptr<TestPlugin>> plugins_;
};

TEST_F(PluginInterfaceTest, NamesThePluginAndItsQueueAfterPrefixAndId) {
  auto plugin = Make(7, "Abc");
  EXPECT_EQ(plugin->name(), "Abc7");
  EXPECT_EQ(plugin->tag(), "tp");
  EXPECT_EQ(plugin->GetTaskQueue()->name(), "Abc7_tid");
  std::string thread_name;
  plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                         [&] { thread_name = platform::CurrentThreadName(); });
  // Linux keeps 15 characters of a thread name.
  EXPECT_EQ(std::string("Abc7_tid").substr(0, thread_name.size()), thread_name);
  // The prefix comparison above would also pass for an empty thread name, so that case is ruled
  // out here.
  EXPECT_FALSE(thread_name.empty());
  const std::string description = plugin->GetDescription();
  // The text starts with an address that changes between runs, so the comparison begins at the
  // first underscore.
  EXPECT_EQ(description.substr(description.find('_')), "_Abc7_7");
  EXPECT_TRUE(plugin->initialised());
}

TEST_F(PluginInterfaceTest, LinkSendDataCountsByKindInBothMonitors) {
  auto source = Make(1);
  auto destination = Make(2);
  ASSERT_EQ(core_.LinkSourceDest(source, destination, nullptr), kCoreOk);
  destination->Flush();
  // A second link made by hand, beside the core's own; sending needs only the two ends, not the
  // core's record. The last case, type 5, is not a listed data type and must land in the audio
  // row.
  auto link = std::make_shared<PluginLinkInfo>(source, destination, nullptr);
  const struct {
    int32_t type;
    int32_t row;
  } kCases[] = {{kPluginDataRawVideo, kTaskRowVideo},
                {kPluginDataEncodedVideo, kTaskRowVideo},
                {kPluginDataRawAudio, kTaskRowAudio},
                {5, kTaskRowAudio}};
  auto& in = *destination->GetTaskQueue()->monitor();
  auto& out = *source->GetTaskQueue()->monitor();
  for (const auto& c : kCases) {
    EXPECT_EQ(link->SendData(std::make_shared<PluginData>(c.type)), kCoreOk);
    destination->Flush();
    EXPECT_EQ(in.GetPending(c.row), 1) << c.type;  // until the consumer reports it
    // Brings the row back to zero for the next case; without it the second video item would find 2
    // pending instead of 1.
    in.IncConsumeState(c.row, 0);
    // Both video cases expect 1 from the same row, so each read has to give the output since the
    // previous read, not a running total.
    EXPECT_EQ(out.GetOutputDelta(c.row), 1) << c.type;
    EXPECT_EQ(out.GetOutputDelta(1 - c.row), 0) << c.type;
  }
  EXPECT_EQ(destination->Events().back(), "data5 link");
  EXPECT_EQ(link->SendData(nullptr), kErrCoreEmptyPointer);
}

TEST_F(PluginInterfaceTest, SendDataToAReleasedDestinationCountsNothing) {
  auto source = Make(1);
  auto link = std::make_shared<PluginLinkInfo>(source, Make(2), nullptr);
  // The queue must be stopped before the last reference goes in the next line.
  plugins_.back()->UnInit();
  plugins_.pop_back();  // the link does not keep the destination alive
  EXPECT_EQ(link->SendData(std::make_shared<PluginData>(kPluginDataRawVideo)), kErrCoreStopped);
  // Locking the destination fails before the source's counter is touched, so the video row stays
  // at 0.
  EXPECT_EQ(source->GetTaskQueue()->monitor()->GetOutputDelta(1), 0);
}

TEST_F(PluginInterfaceTest, DropAtTheDataCapIsStillCountedAsQueuedAndOutput) {
  auto source = Make(1);
  auto destination = Make(2);
  auto link = std::make_shared<PluginLinkInfo>(source, destination, nullptr);
  Blocker blocker;
  // With the worker held, nothing drains, so exactly kDataCap items fit and the next one is
  // refused.
  blocker.BlockOn(*destination->GetTaskQueue());
  for (int i = 0; i < SerialTaskQueue::kDataCap; ++i) {
    ASSERT_EQ(link->SendData(std::make_shared<PluginData>(kPluginDataRawAudio)), kCoreOk);
  }
  EXPECT_EQ(link->SendData(std::make_shared<PluginData>(kPluginDataRawAudio)), kErrCoreRefused);
  // The accepted items plus the refused one, because the queued count is raised before the post is
  // tried. The source's output count below includes the refusal for the same reason.
  EXPECT_EQ(destination->GetTaskQueue()->monitor()->GetPending(kTaskRowAudio),
            SerialTaskQueue::kDataCap + 1);
  EXPECT_EQ(source->GetTaskQueue()->monitor()->GetOutputDelta(0), SerialTaskQueue::kDataCap + 1);
  blocker.Release();
}

TEST_F(PluginInterfaceTest, DeliveryIntoAQueueWithoutThreadRunsInline) {
  // Built without Make, which has no parameter for the thread mode, and added to the list by hand
  // so the fixture still shuts it down.
  auto plugin =
      std::make_shared<TestPlugin>(&core_, 3, "Inline", SerialTaskQueue::kThreadModeNoThread);
  plugin->Init();
  plugins_.push_back(plugin);
  auto source = Make(1);
  auto link = std::make_shared<PluginLinkInfo>(source, plugin, nullptr);
  EXPECT_EQ(link->SendData(std::make_shared<PluginData>(kPluginDataRawAudio)), kCoreOk);
  EXPECT_EQ(core_.SendData(plugin, std::make_shared<PluginData>(kPluginDataRawVideo)), kCoreOk);
  // No flush is needed, as both sends ran DataProcess before returning. Raw audio is type 2 and
  // came by the link; raw video is type 11 and came straight from the core, with no link.
  EXPECT_EQ(plugin->Events(), (std::vector<std::string>{"data2 link", "data11 direct"}));
}

TEST_F(PluginInterfaceTest, DeliveryIntoAStoppedQueueWithoutThreadIsRefused) {
  auto plugin =
      std::make_shared<TestPlugin>(&core_, 3, "Inline", SerialTaskQueue::kThreadModeNoThread);
  plugin->Init();
  auto source = Make(1);
  auto link = std::make_shared<PluginLinkInfo>(source, plugin, nullptr);
  // The local pointer keeps the plugin alive, so the refusals below come from the stopped queue
  // and not from a link that lost its end.
  plugin->UnInit();
  EXPECT_EQ(link->SendData(std::make_shared<PluginData>(kPluginDataRawAudio)), kErrCoreStopped);
  EXPECT_EQ(core_.SendData(plugin, std::make_shared<PluginData>(kPluginDataRawVideo)),
            kErrCoreStopped);
  EXPECT_TRUE(plugin->Events().empty());
}

TEST_F(PluginInterfaceTest, UnInitUnlinksEveryPeerAndStopsTheQueue) {
  ScopedLogCapture logs;
  auto a = Make(1);
  auto middle = Make(2);
  auto c = Make(3);
  core_.LinkSourceDest(a, middle, nullptr);
  core_.LinkSourceDest(middle, c, nullptr);
  // Lets the link notices run first, so that the last events read later are the ones caused by
  // UnInit.
  a->Flush();
  c->Flush();
  EXPECT_EQ(middle->UnInit(), kCoreOk);
  EXPECT_TRUE(middle->uninitialised());
  EXPECT_TRUE(middle->GetTaskQueue()->IsStopped());
  EXPECT_EQ(logs.Count("Plugin common UNinit success. plugin="), 1);
  // The unlink notices run on the peers' own queues, so these must drain before the events are
  // read. Plugin 1 was the source of its link and sees unlink; plugin 3 was the destination and
  // sees dest_unlink.
  a->Flush();
  c->Flush();
  EXPECT_EQ(a->Events().back(), "unlink 1>2");
  EXPECT_EQ(c->Events().back(), "dest_unlink 2>3");
  EXPECT_EQ(core_.GetLinkCount(), 0u);
  EXPECT_EQ(core_.SendMsg(2, std::make_shared<PluginMsg>(9)), kCoreOk);  // no longer registered
}

}  // namespace
}  // namespace avcore

namespace avcore {
namespace {

TEST(PluginInterfaceDeathTest, RefusesAThreadModeWithoutAThread) {
  // This style runs the test binary afresh for the dying statement, rather than carrying on in a
  // fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MicroCoreHandler core;
  // Mode 3 is neither 1 nor 2, so the constructor's check aborts before a queue is made; the
  // pattern matches the end of its message.
  EXPECT_DEATH(testing_util::TestPlugin(&core, 1, "Shared", 3), "thread mode 3 is not supported");
}

}  // namespace
}  // namespace avcore
