/*
 * Checks a MessageQueue on a fake monotonic clock: delays, cancelling, clearing, quitting and log
 * thresholds are exercised without real waiting. The fixture's queue sleeps through a fake socket
 * server that moves the shared clock by the time asked for, so a wait inside Get is what makes the
 * next delayed message due. Payloads count their own destruction, which shows whether the queue
 * deleted them or handed them back. A payload taken out by the draining helper or delivered to the
 * recording handler belongs to the receiver, which deletes it.
 */
#include "common/rtcore/rtc_base/message_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/async_socket.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/socket_server.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "platform/system/monotonic_clock.h"

namespace rtc {
namespace {

// A socket server whose waits take no real time: each one moves the fake clock forward by
// the time asked for and is recorded.
class FakeClockSocketServer : public SocketServer {
 public:
  // The clock is borrowed and must outlive the server.
  explicit FakeClockSocketServer(platform::ScopedFakeMonotonicClock* clock) : clock_(clock) {}
  std::unique_ptr<Socket> CreateSocket(int) override { return nullptr; }
  std::unique_ptr<Socket> CreateSocket(int, int) override { return nullptr; }
  std::unique_ptr<AsyncSocket> CreateNonBlockingSocket(int) override { return nullptr; }
  std::unique_ptr<AsyncSocket> CreateNonBlockingSocket(int, int) override { return nullptr; }
  void AttachQueue(MessageQueue*) override {}
  // A zero or negative wait is recorded but leaves the clock where it is. Nothing blocks here, so
  // after a positive wait the queue sees the new time at once.
  bool Wait(int cms, bool) override {
    waits.push_back(cms);
    if (cms > 0) clock_->AdvanceMillis(cms);
    return true;
  }
  // Counts instead of interrupting, since Wait has nothing to interrupt.
  void WakeUp() override { ++wakeups; }

  std::vector<int> waits;
  int wakeups = 0;

 private:
  platform::ScopedFakeMonotonicClock* clock_;
};

// A payload that adds one to a shared counter when destroyed. The counter is borrowed and must
// outlive the payload; a leak would leave the count too low.
class CountedData : public MessageData {
 public:
  CountedData(int value, int* destroyed) : value(value), destroyed_(destroyed) {}
  ~CountedData() override { ++*destroyed_; }
  const int value;

 private:
  int* destroyed_;
};

// Notes the ids it receives in order of delivery. It can also play a slow handler by moving the
// clock during delivery.
class RecordingHandler : public MessageHandler {
 public:
  void OnMessage(Message* msg) override {
    ids.push_back(msg->message_id);
    // `clock` may stay null only while advance_ms is 0.
    if (advance_ms > 0) clock->AdvanceMillis(advance_ms);
    // Delivery passes the payload to the handler; for messages without one this deletes null,
    // which does nothing.
    delete msg->pdata;
  }
  std::vector<uint32_t> ids;
  platform::ScopedFakeMonotonicClock* clock = nullptr;
  int advance_ms = 0;
};

class MessageQueueTest : public ::testing::Test {
 protected:
  MessageQueueTest() : ss_(&clock_), queue_(&ss_, true) {}

  // Drains what Get hands out without waiting past `cms`.
  std::vector<uint32_t> DrainIds(int cms) {
    // `cms` is passed anew to each Get, so it limits a single wait and not the drain as a whole.
    std::vector<uint32_t> ids;
    Message msg;
    while (queue_.Get(&msg, cms)) {
      ids.push_back(msg.message_id);
      delete msg.pdata;
    }
    return ids;
  }

  // Declaration order matters: the server points to the clock and the queue to the server, so each
  // is built after what it uses and destroyed before it. handler_ comes last and thus goes away
  // while the queue still exists.
  platform::ScopedFakeMonotonicClock clock_;
  FakeClockSocketServer ss_;
  MessageQueue queue_;
  RecordingHandler handler_;
};

// The clock stands still while posting, so PostAt at now + 100 ties with the two 100 ms delays.
// Message 5 is ready at once, 2 follows at 50, and 1, 3 and 4 share trigger 100 and keep their
// posting order.
TEST_F(MessageQueueTest, DelayedPostsLeaveByTriggerTimeThenPostingOrder) {
  queue_.PostDelayed(RTC_FROM_HERE, 100, &handler_, 1);
  queue_.PostDelayed(RTC_FROM_HERE, 50, &handler_, 2);
  queue_.PostDelayed(RTC_FROM_HERE, 100, &handler_, 3);
  queue_.PostAt(RTC_FROM_HERE, rtc::MonotonicMillis() + 100, &handler_, 4);
  queue_.Post(RTC_FROM_HERE, &handler_, 5);
  EXPECT_EQ(queue_.TimeToNextMessage(), 0);
  EXPECT_EQ(DrainIds(1000), (std::vector<uint32_t>{5, 2, 1, 3, 4}));
  // The loop slept up to each trigger instead of polling.
  EXPECT_EQ(ss_.waits[0], 50);
  // The clock goes from 0 to 50 for message 2, then from 50 to 100 for message 1: the second wait
  // is what remains of the delay, not the full 100.
  EXPECT_EQ(ss_.waits[1], 50);
  // -1 stands for an empty queue, as 0 already means that a message is ready.
  EXPECT_EQ(queue_.TimeToNextMessage(), -1);
}

// Ids count up from 0, so 0 is a valid id. A successful cancel hands the payload back to the
// caller, and the id is unknown from then on.
TEST_F(MessageQueueTest, CancelReturnsItsCodesAndACancelledPostNeverComes) {
  int destroyed = 0;
  const int64_t first =
      queue_.PostDelayedCancelable(RTC_FROM_HERE, 10, &handler_, 1, new CountedData(1, &destroyed));
  const int64_t second = queue_.PostDelayedCancelable(RTC_FROM_HERE, 10, &handler_, 2);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  MessageData* data = nullptr;
  EXPECT_EQ(queue_.CancelDelayed(first, &data), kCancelOk);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(static_cast<CountedData*>(data)->value, 1);
  delete data;
  EXPECT_EQ(queue_.CancelDelayed(first, &data), kCancelUnknownId);
  // A negative id gets the quitting code even though the queue still runs. It matches the -1 that
  // a post on a quitting queue returns, so a caller can pass that result straight on.
  EXPECT_EQ(queue_.CancelDelayed(-5, &data), kCancelQuitting);
  EXPECT_EQ(queue_.CancelDelayed(77, &data), kCancelUnknownId);

  // Once due, the second one has moved to the ready list: too late to cancel.
  clock_.AdvanceMillis(10);
  Message msg;
  // Peek makes the due message ready but leaves it in the queue, so the drain below still finds
  // it.
  ASSERT_TRUE(queue_.Peek(&msg, 0));
  EXPECT_EQ(queue_.CancelDelayed(second, &data), kCancelUnknownId);
  EXPECT_EQ(DrainIds(0), (std::vector<uint32_t>{2}));
  // Only the first message had a payload, and the test itself deleted it after the cancel.
  EXPECT_EQ(destroyed, 1);

  queue_.Quit();
  EXPECT_EQ(queue_.PostDelayedCancelable(RTC_FROM_HERE, 10, &handler_, 3), -1);
  // After Quit an id that was once issued also gets the quitting code, no longer kCancelUnknownId.
  EXPECT_EQ(queue_.CancelDelayed(1, &data), kCancelQuitting);
}

// Covers the three places a message can be: held back by Peek, ready, or delayed. With a list
// given, Clear moves the messages there and leaves their payloads to the caller.
TEST_F(MessageQueueTest, ClearHandsBackPeekedReadyAndDelayedInThatOrder) {
  int destroyed = 0;
  queue_.Post(RTC_FROM_HERE, &handler_, 1, new CountedData(1, &destroyed));
  queue_.Post(RTC_FROM_HERE, &handler_, 2, new CountedData(2, &destroyed));
  const int64_t id =
      queue_.PostDelayedCancelable(RTC_FROM_HERE, 30, &handler_, 3, new CountedData(3, &destroyed));
  // Posted after message 3 but due earlier, at 20 against 30, which is why 4 comes before 3 below.
  queue_.PostDelayed(RTC_FROM_HERE, 20, &handler_, 4, new CountedData(4, &destroyed));
  Message peeked;
  ASSERT_TRUE(queue_.Peek(&peeked, 0));
  EXPECT_EQ(peeked.message_id, 1u);

  MessageList removed;
  queue_.Clear(nullptr, kMQIdAll, &removed);
  std::vector<uint32_t> ids;
  // Payloads are deleted through `removed` and not through `peeked`, because a peeked message
  // still belongs to the queue.
  for (Message& msg : removed) {
    ids.push_back(msg.message_id);
    delete msg.pdata;
  }
  // Delayed entries come in heap storage order: the earlier trigger (4) sits at the top.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 4, 3}));
  EXPECT_EQ(destroyed, 4);  // none deleted by the queue, each handed back once
  MessageData* data = nullptr;
  EXPECT_EQ(queue_.CancelDelayed(id, &data), kCancelUnknownId);
  // A limit of 100 reaches past both triggers, 20 and 30, so a delayed entry left behind would
  // show up.
  EXPECT_TRUE(DrainIds(100).empty());
}

// Only the first post matches both handler and id. The second has the right id but another
// handler, the third the right handler but another id, so one payload is deleted and two messages
// remain.
TEST_F(MessageQueueTest, ClearMatchesHandlerAndIdAndDeletesWithoutAList) {
  int destroyed = 0;
  RecordingHandler other;
  queue_.Post(RTC_FROM_HERE, &handler_, 1, new CountedData(1, &destroyed));
  queue_.Post(RTC_FROM_HERE, &other, 1, new CountedData(2, &destroyed));
  queue_.PostDelayed(RTC_FROM_HERE, 5, &handler_, 2, new CountedData(3, &destroyed));
  queue_.Clear(&handler_, 1);
  EXPECT_EQ(destroyed, 1);
  // The 1 in this list is the message of `other`.
  EXPECT_EQ(DrainIds(10), (std::vector<uint32_t>{1, 2}));
}

// A message with kMQIdDispose serves to get its payload deleted by the queue. Get skips over it
// and goes on to the next message, so 9 is the first one returned.
TEST_F(MessageQueueTest, DisposeMessagesAreDeletedNeverReturned) {
  int destroyed = 0;
  queue_.Post(RTC_FROM_HERE, &handler_, kMQIdDispose, new CountedData(1, &destroyed));
  queue_.Post(RTC_FROM_HERE, &handler_, 9);
  EXPECT_EQ(DrainIds(0), (std::vector<uint32_t>{9}));
  EXPECT_EQ(destroyed, 1);
}

// Even with no time to spend, Get calls the socket server once, with a wait of 0.
TEST_F(MessageQueueTest, GetWithZeroWaitOnAnEmptyQueueWaitsOnceForNothing) {
  Message msg;
  EXPECT_FALSE(queue_.Get(&msg, 0));
  EXPECT_EQ(ss_.waits, (std::vector<int>{0}));
}

TEST_F(MessageQueueTest, QuittingQueueHandsOutWhatIsDueThenStops) {
  int destroyed = 0;
  queue_.Post(RTC_FROM_HERE, &handler_, 1);
  queue_.PostDelayed(RTC_FROM_HERE, 5, &handler_, 2);
  queue_.PostDelayed(RTC_FROM_HERE, 500, &handler_, 3);
  // Message 2 becomes due exactly at its trigger of 5, before the queue quits; message 3 stays 495
  // ms away.
  clock_.AdvanceMillis(5);
  queue_.Quit();
  queue_.Post(RTC_FROM_HERE, &handler_, 4, new CountedData(4, &destroyed));
  EXPECT_EQ(destroyed, 1);  // refused, and not leaked
  // Once the due messages are out, a quitting queue ends Get even with kForever, so the drain
  // terminates.
  EXPECT_EQ(DrainIds(MessageQueue::kForever), (std::vector<uint32_t>{1, 2}));
  queue_.Restart();
  // Message 3 survived Quit and Restart. 500 - 5 = 495 also shows that the drain did not move the
  // clock.
  EXPECT_EQ(queue_.TimeToNextMessage(), 495);
}

TEST_F(MessageQueueTest, SizeWarningAtMultiplesOfAHundredAboveAThousand) {
  LogCaptureForTest sink(0, kLogWarning);
  // Nothing is taken out, so the queue size equals the number of posts. The size passes 1000 on
  // the way, and `before` shows that this is quiet too.
  for (int i = 0; i < 1099; ++i) queue_.Post(RTC_FROM_HERE, &handler_, 1);
  const int before = sink.Count("MessageQueue msgq_ size seems too large");
  queue_.Post(RTC_FROM_HERE, &handler_, 1);
  const int at_1100 = sink.Count("MessageQueue msgq_ size seems too large 1100, posted_from: ");
  for (int i = 0; i < 50; ++i) queue_.Post(RTC_FROM_HERE, &handler_, 1);
  const int after = sink.Count("MessageQueue msgq_ size seems too large");
  sink.Stop();
  EXPECT_EQ(before, 0);  // 1001 .. 1099 stay quiet
  EXPECT_EQ(at_1100, 1);
  EXPECT_EQ(after, 1);  // nor does 1150
  queue_.Clear();
}

// The message is built by hand and never posted, hence the Unknown@Unknown origin in the log line.
// Only the handler moves the clock, so the measured time is exactly advance_ms: 49 stays quiet and
// 50 is logged.
TEST_F(MessageQueueTest, SlowDispatchIsLoggedFromFiftyMilliseconds) {
  LogCaptureForTest sink(0, kLogInfo);
  handler_.clock = &clock_;
  Message msg;
  msg.phandler = &handler_;
  msg.message_id = 7;
  handler_.advance_ms = 49;
  queue_.Dispatch(&msg);
  EXPECT_EQ(sink.Count("ms to dispatch"), 0);
  handler_.advance_ms = 50;
  queue_.Dispatch(&msg);
  sink.Stop();
  EXPECT_EQ(sink.Count("Message took 50ms to dispatch. Posted from: Unknown@Unknown msg_id 7 "
                       "gCheckPerformance 0"),
            1);
}

// The last argument of Post marks the message as time-sensitive. Posted at 0 and fetched at 200,
// it is reported with a delay of 200 ms.
TEST_F(MessageQueueTest, LateTimeSensitiveMessageIsReported) {
  LogCaptureForTest sink(0, kLogWarning);
  queue_.Post(RTC_FROM_HERE, &handler_, 3, nullptr, true);
  clock_.AdvanceMillis(200);
  EXPECT_EQ(DrainIds(0), (std::vector<uint32_t>{3}));
  sink.Stop();
  EXPECT_EQ(sink.Count("Get: id: 3  delay: 200ms"), 1);
}

// Destroying a handler removes its ready and its delayed messages together with their payloads,
// while those of other handlers stay. The drain limit of 20 reaches past the 10 ms trigger of
// message 2, which would otherwise appear.
TEST_F(MessageQueueTest, DestroyedHandlerLeavesNoMessagesBehind) {
  int destroyed = 0;
  {
    RecordingHandler doomed;
    queue_.Post(RTC_FROM_HERE, &doomed, 1, new CountedData(1, &destroyed));
    queue_.PostDelayed(RTC_FROM_HERE, 10, &doomed, 2, new CountedData(2, &destroyed));
    queue_.Post(RTC_FROM_HERE, &handler_, 3);
  }
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(DrainIds(20), (std::vector<uint32_t>{3}));
}

// Clearing can re-enter itself: deleting the payload of `outer` destroys the handler it owns, and
// that handler clears message 2 from the same queue while the first clear is still under way. Each
// payload must still be deleted exactly once.
TEST_F(MessageQueueTest, HandlerEndedByDataOfAnotherHandlersClearedMessage) {
  struct OwningData : public MessageData {
    std::unique_ptr<RecordingHandler> owned = std::make_unique<RecordingHandler>();
  };
  int destroyed = 0;
  {
    RecordingHandler outer;
    auto data = std::make_unique<OwningData>();
    // Must precede the release below, since `data` still has to supply the inner handler's
    // address.
    queue_.Post(RTC_FROM_HERE, data->owned.get(), 2, new CountedData(2, &destroyed));
    queue_.Post(RTC_FROM_HERE, &outer, 1, data.release());
  }  // clearing `outer` deletes its data, whose handler then clears its own message
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(queue_.ReadyCountForTesting(), 0u);
}

TEST_F(MessageQueueTest, FunctorPostRunsOnDispatch) {
  int runs = 0;
  queue_.PostFunctor(RTC_FROM_HERE, [&runs] { ++runs; });
  Message msg;
  ASSERT_TRUE(queue_.Get(&msg, 0));
  queue_.Dispatch(&msg);
  EXPECT_EQ(runs, 1);
  EXPECT_GE(ss_.wakeups, 1);
}

// The watcher and the counter are declared outside the inner scope, so they are still alive when
// the queue's destructor fires the signal and deletes one ready and one delayed payload.
TEST(MessageQueueLifecycleTest, DestructionFiresTheSignalAndDeletesQueuedData) {
  platform::ScopedFakeMonotonicClock clock;
  FakeClockSocketServer ss(&clock);
  RecordingHandler handler;
  int destroyed = 0;
  struct Watcher : public sigslot::has_slots<> {
    void OnDestroyed() { ++fired; }
    int fired = 0;
  } watcher;
  {
    MessageQueue queue(&ss, true);
    queue.SignalQueueDestroyed.connect(&watcher, &Watcher::OnDestroyed);
    queue.Post(RTC_FROM_HERE, &handler, 1, new CountedData(1, &destroyed));
    queue.PostDelayedCancelable(RTC_FROM_HERE, 10, &handler, 2, new CountedData(2, &destroyed));
  }
  EXPECT_EQ(watcher.fired, 1);
  EXPECT_EQ(destroyed, 2);
}

// Run in a fresh process, where no other queue (such as the main thread's) is registered.
TEST(MessageQueueRegistryDeathTest, LastQueueTakesTheRegistryWithIt) {
  // The threadsafe style runs the test binary again for the child process. The child gathers its
  // checks in `ok` and reports them through its exit code, because a failed expectation there
  // would not reach the parent. The registry must be absent at first, exist with two queues,
  // vanish with the last one, and come back for a later queue.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::ScopedFakeMonotonicClock clock;
        FakeClockSocketServer ss(&clock);
        bool ok = !MessageQueueRegistry::ExistsForTesting();
        {
          MessageQueue first(&ss, true);
          MessageQueue second(&ss, true);
          ok = ok && MessageQueueRegistry::ExistsForTesting();
        }
        ok = ok && !MessageQueueRegistry::ExistsForTesting();
        {
          MessageQueue again(&ss, true);
          ok = ok && MessageQueueRegistry::ExistsForTesting();
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rtc
