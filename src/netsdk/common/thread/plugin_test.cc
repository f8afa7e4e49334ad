/*
 * Exercises plugins, their threads and the dispatcher together, on real loops. TestPlugin records
 * what its handler and timer see. Where a test needs an exact queue it posts kBlockMsgId and waits
 * for `entered`: the loop then sits in the handler, so what follows stays queued until `block`
 * opens, and WaitMsgsProcessed returns once it was handled. Timer tests move a fake clock and wake
 * the loops by hand. Each threaded test uses thread names of its own, so queues and drop counts do
 * not mix.
 */
#include "netsdk/common/thread/plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/thread/dispatcher.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

constexpr int32_t kBlockMsgId = 9001;
constexpr int32_t kTickEchoMsgId = 9002;
// Recorded in the same list as the message ids, so it has to differ from them.
constexpr int kTickEvent = -1;

// A gate that stays open once opened: a Wait that comes after Open returns at once, so it does not
// matter which thread is first. Reset closes it for another round.
class Latch {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records every message id it handles and every tick (as kTickEvent). A message with
// kBlockMsgId holds the plugin thread until `block` opens.
class TestPlugin : public Plugin {
 public:
  TestPlugin() { SetPluginName(mutable_addr(), "TestPlugin"); }
  // Unregistering has to happen here, while the handlers and their members still exist: the loop
  // may call OnProcessMsg until the plugin is stopped.
  ~TestPlugin() override { Dispatcher::Instance().UnregPlugin(this); }

  void OnProcessMsg(Msg* msg) override {
    if (msg->id == kBlockMsgId) {
      // Tells the test that this message has left the queue, so from now on the queue holds only
      // what is posted behind it. The id itself is recorded after the block opens.
      entered.Open();
      block.Wait();
    }
    Record(msg->id);
  }
  void OnTime() override {
    Record(kTickEvent);
    // Posts to itself from inside the tick, so the recorded order shows whether the message is
    // handled before the next tick.
    if (echo_ticks) PostMsgTo(new Msg(kTickEchoMsgId), GetAddr());
  }

  std::vector<int> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int Count(int event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }
  // Waits (bounded) until `event` was seen `count` times.
  bool WaitForCount(int event, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives up with false after 5 seconds. More than `count` also passes, so exact numbers are
    // checked with Count.
    return cv_.wait_for(lock, std::chrono::seconds(5),
                        [&] { return std::count(events_.begin(), events_.end(), event) >= count; });
  }

  Latch block;
  Latch entered;
  std::atomic<bool> echo_ticks{false};

 private:
  void Record(int event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> events_;
};

Msg* Discardable(int32_t id = kMsgIdByteData) { return new Msg(id, true); }

TEST(DispatcherDeathTest, FirstPluginEverRegisteredGetsIdZero) {
  // This style runs the statement in a newly started process, where no plugin was registered
  // before; in the test process the ids may already have moved on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestPlugin plugin;
        Dispatcher::Instance().RegPlugin(&plugin, "", kPluginTypeSync, 0);
        _exit(plugin.GetAddr().id == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DispatcherTest, KeepsAPositiveIdAndNumbersTheRest) {
  TestPlugin preset, zero, fresh;
  preset.mutable_addr()->id = 5;
  zero.mutable_addr()->id = 0;
  Dispatcher& dispatcher = Dispatcher::Instance();
  // Registered first, so id 0, if still free, goes to this plugin and not to the one that expects
  // a new non-zero id.
  EXPECT_EQ(dispatcher.RegPlugin(&fresh, "", kPluginTypeSync, 0), 0);
  EXPECT_EQ(dispatcher.RegPlugin(&preset, "", kPluginTypeSync, 0), 0);
  EXPECT_EQ(dispatcher.RegPlugin(&zero, "", kPluginTypeSync, 0), 0);
  EXPECT_EQ(preset.GetAddr().id, 5u);
  EXPECT_NE(zero.GetAddr().signed_id(), 0);
  EXPECT_NE(fresh.GetAddr().id, zero.GetAddr().id);
  EXPECT_EQ(dispatcher.RegPlugin(nullptr, "", kPluginTypeSync, 0), -1);
}

TEST(DispatcherTest, RoutesByExactAddress) {
  NetsdkLogCaptureForTest capture;
  TestPlugin sender, receiver;
  Dispatcher::Instance().RegPlugin(&sender, "", kPluginTypeSync, 0);
  Dispatcher::Instance().RegPlugin(&receiver, "", kPluginTypeSync, 0);
  // A synchronous plugin has handled the message when PostMsgTo returns.
  EXPECT_EQ(sender.PostMsgTo(new Msg(42), receiver.GetAddr()), 0);
  EXPECT_EQ(receiver.events(), std::vector<int>{42});

  PluginAddr other_case = receiver.GetAddr();
  other_case.name[0] = 't';
  EXPECT_EQ(sender.PostMsgTo(new Msg(43), other_case), -1);
  EXPECT_TRUE(capture.Contains("dispatcher postmsg failed, cannot found service"));
  PluginAddr other_type = receiver.GetAddr();
  other_type.type = 1;
  EXPECT_EQ(sender.PostMsgTo(new Msg(44), other_type), -1);
  EXPECT_EQ(receiver.events(), std::vector<int>{42});

  receiver.SetEventAddr(sender.GetAddr());
  receiver.SetSinkAddr(receiver.GetAddr());
  EXPECT_EQ(receiver.SendMsg(new Msg(45), true), 0);
  EXPECT_EQ(receiver.SendMsg(new Msg(46), false), 0);
  EXPECT_EQ(sender.events(), std::vector<int>{45});
  EXPECT_EQ(receiver.events(), (std::vector<int>{42, 46}));
  EXPECT_EQ(sender.PostMsgTo(nullptr, receiver.GetAddr()), -1);
}

TEST(PluginTest, SendingGates) {
  TestPlugin sender, receiver;
  Dispatcher::Instance().RegPlugin(&sender, "", kPluginTypeSync, 0);
  Dispatcher::Instance().RegPlugin(&receiver, "", kPluginTypeSync, 0);
  const int32_t ids[] = {1, 3, 4, 101, 10001, 10005};
  const auto post_all = [&] {
    std::vector<int> passed;
    for (int32_t id : ids) {
      const bool discardable = id >= kMsgIdByteData;
      if (sender.PostMsgTo(new Msg(id, discardable), receiver.GetAddr()) == 0) {
        passed.push_back(id);
      }
    }
    return passed;
  };
  sender.SetMessagePostEnable(false);
  // Ids 1 and 3 are control messages and pass the closed gate; 4, 101 and the two discardable ids
  // are refused and deleted.
  EXPECT_EQ(post_all(), (std::vector<int>{1, 3}));
  sender.SetMessagePostEnable(true);
  sender.SetMediaMessagePostEnable(false);
  // With just the media switch off the discardable flag decides: 10001 and 10005 were built with
  // it and are refused.
  EXPECT_EQ(post_all(), (std::vector<int>{1, 3, 4, 101}));
  // A data message whose sender cleared its discardable flag passes.
  EXPECT_EQ(sender.PostMsgTo(new Msg(kMsgIdByteData, false), receiver.GetAddr()), 0);
}

TEST(PluginThreadTest, QueueBoundDropsOnlyDiscardableMessages) {
  NetsdkLogCaptureForTest capture;
  TestPlugin plugin;
  Dispatcher::Instance().RegPlugin(&plugin, "t_queue", kPluginTypeThreaded, 1000);
  PluginThread* thread = plugin.plugin_thread();
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(PluginThread::msg_queue_size(), kDefaultMsgQueueSize);
  const PluginAddr& addr = plugin.GetAddr();
  thread->PostMsg(addr, new Msg(kBlockMsgId));
  plugin.entered.Wait();
  // A drop needs queued > size, so messages 0 to kDefaultMsgQueueSize, size + 1 in all, go in; the
  // next one finds size + 1 queued and is dropped.
  for (int i = 0; i < kDefaultMsgQueueSize + 1; ++i) {
    ASSERT_EQ(thread->PostMsg(addr, Discardable()), 0) << i;
  }
  EXPECT_EQ(thread->PostMsg(addr, Discardable()), -1);
  // A full queue still takes a message without the flag, and a control message even with it.
  EXPECT_EQ(thread->PostMsg(addr, new Msg(77)), 0);
  EXPECT_EQ(thread->PostMsg(addr, new Msg(kMsgIdPluginReset, true)), 0);
  EXPECT_TRUE(capture.Contains("drop msgid=10001 dst plugin["));
  plugin.block.Open();
  plugin.WaitMsgsProcessed();
  EXPECT_EQ(plugin.Count(kMsgIdByteData), kDefaultMsgQueueSize + 1);
  EXPECT_EQ(plugin.Count(77), 1);
  EXPECT_EQ(plugin.Count(kMsgIdPluginReset), 1);
  EXPECT_EQ(PluginThreadWatcher::Instance().GetMsgCountDelta()["t_queue"][addr.name], 1u);
}

TEST(PluginThreadTest, DropLinesAreRateLimitedButEveryDropCounts) {
  NetsdkLogCaptureForTest capture;
  // Declared before the plugin, so the fake clock outlives the plugin's use of its thread.
  platform::ScopedFakeMonotonicClock clock(100000000000ull);
  TestPlugin plugin;
  Dispatcher::Instance().RegPlugin(&plugin, "t_drop", kPluginTypeThreaded, 1000);
  PluginThread* thread = plugin.plugin_thread();
  const PluginAddr& addr = plugin.GetAddr();
  // Reads away drops counted earlier, so the later delta holds this test's alone.
  PluginThreadWatcher::Instance().GetMsgCountDelta();
  thread->PostMsg(addr, new Msg(kBlockMsgId));
  plugin.entered.Wait();
  // Leaves one message queued: with size 0 a discardable message is dropped because 1 > 0, while
  // an empty queue would still accept it.
  thread->PostMsg(addr, new Msg(77));
  PluginThread::SetMsgQueueSize(0);
  EXPECT_EQ(thread->PostMsg(addr, Discardable()), -1);
  // 3000 ms is less than the 5001 ms kept between drop lines, so the next drop is counted but not
  // logged.
  clock.AdvanceMillis(3000);
  EXPECT_EQ(thread->PostMsg(addr, Discardable()), -1);
  PluginThread::SetMsgQueueSize(-1);
  EXPECT_EQ(thread->PostMsg(addr, Discardable()), 0);  // a negative size never drops
  // The size is shared by the whole process, so it is put back for the other tests.
  PluginThread::SetMsgQueueSize(kDefaultMsgQueueSize);
  EXPECT_EQ(capture.Count("drop msgid="), 1);
  auto delta = PluginThreadWatcher::Instance().GetMsgCountDelta();
  EXPECT_EQ(delta["t_drop"][addr.name], 2u);
  EXPECT_TRUE(PluginThreadWatcher::Instance().GetMsgCountDelta().empty());
  plugin.block.Open();
  plugin.WaitMsgsProcessed();
}

#if !defined(NDEBUG)
// Destruction joins the loop; when a plugin drops the last reference from the loop itself,
// that join cannot wait for it and the loop would go on over a freed thread object.
TEST(PluginThreadDeathTest, DestructionOnItsOwnLoopFires) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        struct Dropper : PluginThread::Callback {
          PluginThreadRef* thread = nullptr;
          // Drops the only reference on the loop itself, so the destructor runs there and its
          // check fires.
          void OnProcessMsg(Msg*) override { thread->Release(); }
        } dropper;
        auto* thread = new PluginThreadRef("t_death", false, 1000);
        thread->AddRef();
        dropper.thread = thread;
        PluginAddr addr;
        addr.id = 7;
        thread->Register(addr, &dropper);
        thread->Start();
        thread->PostMsg(addr, new Msg(1001));
        // Bounded, so a check that does not fire fails the test instead of hanging it.
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "a plugin thread is destroyed on its own loop");
}
#endif

TEST(PluginThreadTest, APostedPacketLivesUntilHandled) {
  TestPlugin sender, receiver;
  Dispatcher::Instance().RegPlugin(&sender, "", kPluginTypeSync, 0);
  Dispatcher::Instance().RegPlugin(&receiver, "t_packet", kPluginTypeThreaded, 1000);
  receiver.plugin_thread()->PostMsg(receiver.GetAddr(), new Msg(kBlockMsgId));
  receiver.entered.Wait();
  auto* packet = new avbase::ReferCountedObject<VideoPacket>(4);
  packet->AddRef();
  ASSERT_EQ(sender.PostMsgTo(new VideoPacketMsg(packet), receiver.GetAddr()), 0);
  packet->AddRef();
  // The loop is held, yet two releases in a row both return 1: the value tells that references
  // remain, not how many.
  EXPECT_EQ(packet->Release(), 1);  // the queued message still holds it
  EXPECT_EQ(packet->Release(), 1);  // the writer's reference is gone; still alive
  receiver.block.Open();
  receiver.WaitMsgsProcessed();  // handled and deleted: ASan reports a leak otherwise
  EXPECT_EQ(receiver.Count(kMsgIdVideoPacket), 1);
}

TEST(PluginThreadTest, FlushAndClearDiscardableLeaveOtherMessagesInOrder) {
  TestPlugin plugin;
  Dispatcher::Instance().RegPlugin(&plugin, "t_flush", kPluginTypeThreaded, 1000);
  PluginThread* thread = plugin.plugin_thread();
  const PluginAddr& addr = plugin.GetAddr();
  thread->PostMsg(addr, new Msg(kBlockMsgId));
  plugin.entered.Wait();
  thread->PostMsg(addr, new Msg(1001));
  thread->PostMsg(addr, Discardable());
  thread->PostMsg(addr, new Msg(1002));
  // Runs while the loop is held, so 1001, the discardable message and 1002 are all still queued;
  // the two that stay keep their order.
  plugin.ClearMsgAllowedDiscard();
  plugin.block.Open();
  plugin.WaitMsgsProcessed();
  EXPECT_EQ(plugin.events(), (std::vector<int>{kBlockMsgId, 1001, 1002}));

  // Both latches are still open from the first round; without the reset the loop would run past
  // the block.
  plugin.block.Reset();
  plugin.entered.Reset();
  thread->PostMsg(addr, new Msg(kBlockMsgId));
  plugin.entered.Wait();
  thread->PostMsg(addr, new Msg(1003));
  thread->PostMsg(addr, Discardable());
  plugin.Flush();
  plugin.block.Open();
  plugin.WaitMsgsProcessed();
  EXPECT_EQ(plugin.Count(1003), 0);
  EXPECT_EQ(plugin.Count(kMsgIdByteData), 0);
}

TEST(PluginThreadTest, WaitAndStopHandleEarlierMessagesFirst) {
  TestPlugin plugin;
  Dispatcher::Instance().RegPlugin(&plugin, "t_stop", kPluginTypeThreaded, 1000);
  PluginThread* thread = plugin.plugin_thread();
  const PluginAddr& addr = plugin.GetAddr();
  thread->PostMsg(addr, new Msg(kBlockMsgId));
  plugin.entered.Wait();
  for (int i = 0; i < 50; ++i) thread->PostMsg(addr, new Msg(500 + i));
  // The 50 messages are already queued, so the waiter's marker lands behind them whether it runs
  // before or after the block opens; 549 is the last of them.
  std::thread waiter([&] { plugin.WaitMsgsProcessed(); });
  plugin.block.Open();
  waiter.join();
  EXPECT_EQ(plugin.Count(549), 1);

  for (int i = 0; i < 50; ++i) thread->PostMsg(addr, new Msg(600 + i));
  // This is the only plugin on the thread, so stopping it joins the loop, and the stop marker sits
  // behind message 649.
  Dispatcher::Instance().UnregPlugin(&plugin);
  EXPECT_EQ(plugin.state(), 0);
  // The pointer still holds after the stop, because the plugin keeps its reference until it is
  // destroyed.
  EXPECT_FALSE(thread->IsRunning());
  EXPECT_EQ(plugin.Count(649), 1);
}

TEST(PluginThreadTest, SharedThreadTakesTheSmallerTimerInterval) {
  TestPlugin first, faster, slower, untimed;
  Dispatcher& dispatcher = Dispatcher::Instance();
  // Type 0 lives on a thread but asks for no timer; its interval of 5 becomes the thread's
  // starting value.
  dispatcher.RegPlugin(&untimed, "t_share", 0, 5);
  PluginThread* thread = untimed.plugin_thread();
  EXPECT_FALSE(thread->timer_flag());
  dispatcher.RegPlugin(&first, "t_share", kPluginTypeThreaded, 50);
  EXPECT_TRUE(thread->timer_flag());
  EXPECT_EQ(thread->timer_interval(), 5);  // the untimed plugin's interval stayed
  dispatcher.RegPlugin(&faster, "t_share2", kPluginTypeThreaded, 50);
  dispatcher.RegPlugin(&slower, "t_share2", kPluginTypeThreaded, 100);
  EXPECT_EQ(faster.plugin_thread(), slower.plugin_thread());
  EXPECT_EQ(faster.plugin_thread()->timer_interval(), 50);
  TestPlugin fastest;
  dispatcher.RegPlugin(&fastest, "t_share2", kPluginTypeThreaded, 15);
  EXPECT_EQ(faster.plugin_thread()->timer_interval(), 15);
}

TEST(PluginThreadTest, TimerRunsWhenTheFakeClockMoves) {
  platform::ScopedFakeMonotonicClock clock(200000000000ull);
  TestPlugin plugin;
  // Start reads the clock on this thread, so the 15 ms count from here, before the first advance.
  Dispatcher::Instance().RegPlugin(&plugin, "t_timer", kPluginTypeThreaded, 15);
  clock.AdvanceMillis(14);
  PluginThreadManager::WakeAllThreadsForTest();
  clock.AdvanceMillis(1);
  PluginThreadManager::WakeAllThreadsForTest();
  EXPECT_TRUE(plugin.WaitForCount(kTickEvent, 1));
  // Nothing is due at 14 ms and one tick at 15; the next would come at 30.
  EXPECT_EQ(plugin.Count(kTickEvent), 1);
}

TEST(PluginThreadTest, LateThreadRunsOneMissedTickPerWakeUpOnItsGrid) {
  platform::ScopedFakeMonotonicClock clock(300000000000ull);
  TestPlugin plugin;
  plugin.echo_ticks = true;
  Dispatcher::Instance().RegPlugin(&plugin, "t_late", kPluginTypeThreaded, 15);
  PluginThread* thread = plugin.plugin_thread();
  thread->PostMsg(plugin.GetAddr(), new Msg(kBlockMsgId));
  plugin.entered.Wait();
  // Ticks fell due at 15, 30, 45, 60, 75 and 90 ms; once they have run, the next wait is 105 - 100
  // = 5 ms.
  clock.AdvanceMillis(100);  // blocked past six ticks
  plugin.block.Open();
  ASSERT_TRUE(plugin.WaitForCount(kTickEchoMsgId, 6));
  std::vector<int> events = plugin.events();
  ASSERT_EQ(events.front(), kBlockMsgId);
  // Each tick's own message is handled before the next tick runs.
  for (size_t i = 1; i + 1 < events.size(); i += 2) {
    EXPECT_EQ(events[i], kTickEvent) << i;
    EXPECT_EQ(events[i + 1], kTickEchoMsgId) << i;
  }
  // The grid keeps its phase: the seventh tick is due at 105 ms, not 100 + 15.
  clock.AdvanceMillis(4);
  PluginThreadManager::WakeAllThreadsForTest();
  // Gives the loop real time to run a tick too early if its grid had shifted; at 104 ms the next
  // one is still 1 ms away.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(plugin.Count(kTickEvent), 6);
  clock.AdvanceMillis(1);
  PluginThreadManager::WakeAllThreadsForTest();
  EXPECT_TRUE(plugin.WaitForCount(kTickEvent, 7));
}

TEST(PluginThreadTest, ThreadRestartsForANewPluginAfterTheLastStopped) {
  auto first = std::make_unique<TestPlugin>();
  Dispatcher::Instance().RegPlugin(first.get(), "t_restart", kPluginTypeThreaded, 1000);
  Dispatcher::Instance().UnregPlugin(first.get());
  // The stop has to come first, since the manager keeps a running thread listed. The last
  // reference goes here, so the second plugin gets a new thread under the old name.
  first.reset();  // the manager forgets the stopped thread
  TestPlugin second;
  Dispatcher::Instance().RegPlugin(&second, "t_restart", kPluginTypeThreaded, 1000);
  EXPECT_TRUE(second.plugin_thread()->IsRunning());
  EXPECT_EQ(second.PostMsgTo(new Msg(5), second.GetAddr()), 0);
  EXPECT_TRUE(second.WaitForCount(5, 1));
}

}  // namespace
}  // namespace qivnet
