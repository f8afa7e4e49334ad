#include "common/rtcore/rtc_base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/platform_thread_types.h"

namespace rtc {
namespace {

// A dead-lock would otherwise hang the test binary until the harness kills it.
constexpr int32_t kDeadlockTimeoutMs = 20000;
void WaitOrAbort(Event* event, const char* what) {
  if (!event->Wait(kDeadlockTimeoutMs)) {
    std::fprintf(stderr, "timed out waiting for %s: dead-lock\n", what);
    std::abort();
  }
}

// Spins (with short sleeps) until `done` holds; the states waited for are reached quickly.
template <class Pred>
void WaitUntil(Pred done) {
  for (int i = 0; i < kDeadlockTimeoutMs && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(done());
}

class OrderLog {
 public:
  void Add(int v) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(v);
  }
  std::vector<int> values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> values_;
};

class LoggingHandler : public MessageHandler {
 public:
  explicit LoggingHandler(OrderLog* log) : log_(log) {}
  void OnMessage(Message* msg) override {
    log_->Add(static_cast<int>(msg->message_id));
    delete msg->pdata;
  }

 private:
  OrderLog* log_;
};

#if !defined(NDEBUG)
// A loop that destroys its own Thread cannot join itself and would run on over the freed
// object; the check ends the process with the reason instead.
TEST(ThreadDeathTest, DestructionFromItsOwnLoopFires) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        struct Destroyer : MessageHandler {
          Thread* thread = nullptr;
          void OnMessage(Message*) override { delete thread; }
        } destroyer;
        destroyer.thread = new Thread();
        destroyer.thread->Start();
        destroyer.thread->Post(RTC_FROM_HERE, &destroyer);
        // Bounded, so a check that does not fire fails the test instead of hanging it.
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "a thread is destroyed by its own loop");
}
#endif

TEST(ThreadTest, NamesStartsAndRefusesWhatTheRulesForbid) {
  Thread thread;
  EXPECT_EQ(thread.name().rfind("Thread 0x", 0), 0u) << thread.name();
  EXPECT_TRUE(thread.SetName("worker", nullptr));
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start());
  EXPECT_FALSE(thread.SetName("other", nullptr));
  EXPECT_EQ(thread.name(), "worker");
  const int32_t id = thread.Invoke<int32_t>(RTC_FROM_HERE, [] { return CurrentThreadId(); });
  EXPECT_EQ(ThreadDirectory::Instance()->RunningThreadName(id), "worker");
  EXPECT_TRUE(thread.Invoke<bool>(RTC_FROM_HERE, [&thread] { return thread.IsCurrent(); }));
  thread.Stop();
  EXPECT_EQ(ThreadDirectory::Instance()->RunningThreadName(id), "");
  EXPECT_TRUE(thread.Start());  // restartable after Stop
  thread.Stop();
}

TEST(ThreadTest, CurrentIsNullOnAForeignThreadAndSetOnTheMainThread) {
  Thread* on_foreign = reinterpret_cast<Thread*>(1);
  std::thread([&on_foreign] { on_foreign = Thread::Current(); }).join();
  EXPECT_EQ(on_foreign, nullptr);
  ASSERT_NE(Thread::Current(), nullptr);
  EXPECT_FALSE(Thread::Current()->IsOwned());
  EXPECT_FALSE(Thread::Current()->Start());
}

TEST(ThreadTest, SendOnTheTargetRunsInlineAndAcrossThreadsBlocksForTheResult) {
  Thread thread;
  ASSERT_TRUE(thread.Start());
  const int result = thread.Invoke<int>(RTC_FROM_HERE, [&thread] {
    // A send to itself runs inline, before Invoke returns.
    int inner = 0;
    thread.Invoke<void>(RTC_FROM_HERE, [&inner] { inner = 41; });
    return inner + 1;
  });
  EXPECT_EQ(result, 42);
  // From a thread with no Thread of its own.
  int from_foreign = 0;
  std::thread([&] { from_foreign = thread.Invoke<int>(RTC_FROM_HERE, [] { return 7; }); }).join();
  EXPECT_EQ(from_foreign, 7);
}

TEST(ThreadTest, SendToAQuittingThreadReturnsWithoutRunning) {
  Thread thread;
  thread.Quit();
  bool ran = false;
  thread.Invoke<void>(RTC_FROM_HERE, [&ran] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ThreadTest, PostsAndSendsAreHandledInStampOrder) {
  OrderLog log;
  LoggingHandler handler(&log);
  Thread target;
  target.Post(RTC_FROM_HERE, &handler, 1);
  std::thread sender([&] { target.Send(RTC_FROM_HERE, &handler, 2); });
  WaitUntil([&] { return target.PendingSendCountForTesting() == 1; });
  target.Post(RTC_FROM_HERE, &handler, 3);
  ASSERT_TRUE(target.Start());
  sender.join();
  Event flushed(false, false);
  target.PostFunctor(RTC_FROM_HERE, [&flushed] { flushed.Set(); });
  WaitOrAbort(&flushed, "flush");
  EXPECT_EQ(log.values(), (std::vector<int>{1, 2, 3}));
}

TEST(ThreadTest, ClearingAPendingSendReleasesTheSenderWithoutRunningIt) {
  OrderLog log;
  LoggingHandler handler(&log);
  Thread target;  // never started: the send can only end by being cleared
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    target.Send(RTC_FROM_HERE, &handler, 5);
    returned = true;
  });
  WaitUntil([&] { return target.PendingSendCountForTesting() == 1; });
  EXPECT_FALSE(returned);
  target.Clear(&handler);
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(log.values().empty());
}

TEST(ThreadTest, DestroyingTheTargetReleasesPendingSenders) {
  OrderLog log;
  LoggingHandler handler(&log);
  auto target = std::make_unique<Thread>();
  std::thread sender([&] { target->Send(RTC_FROM_HERE, &handler, 5); });
  WaitUntil([&] { return target->PendingSendCountForTesting() == 1; });
  target.reset();
  sender.join();
  EXPECT_TRUE(log.values().empty());
}

// Tells, from another OS thread, whether the queue lock is held.
class LockProbeThread : public Thread {
 public:
  bool LockHeld() {
    bool held = true;
    std::thread([&] {
      if (crit_.TryEnter()) {
        held = false;
        crit_.Leave();
      }
    }).join();
    return held;
  }
};

// Records whether the queue lock was held while it was deleted.
class ProbingData : public MessageData {
 public:
  ProbingData(LockProbeThread* queue, std::vector<bool>* held) : queue_(queue), held_(held) {}
  ~ProbingData() override { held_->push_back(queue_->LockHeld()); }

  static MessageData* Make(LockProbeThread* queue, std::vector<bool>* held) {
    return std::make_unique<ProbingData>(queue, held).release();  // the queue owns it
  }

 private:
  LockProbeThread* queue_;
  std::vector<bool>* held_;
};

class IgnoringHandler : public MessageHandler {
 public:
  void OnMessage(Message*) override {}
};

// A data destructor may end a handler, which takes the registry lock, or wait for another
// thread that uses the queue: under the queue lock either could dead-lock.
TEST(ThreadTest, DiscardedDataIsDeletedWithTheQueueLockReleased) {
  LockProbeThread target;  // never started
  std::vector<bool> held;
  IgnoringHandler handler;
  const int64_t id = target.PostDelayedCancelable(RTC_FROM_HERE, 100000, &handler, 1,
                                                  ProbingData::Make(&target, &held));
  EXPECT_EQ(target.CancelDelayed(id, nullptr), kCancelOk);
  target.Post(RTC_FROM_HERE, &handler, 2, ProbingData::Make(&target, &held));
  target.PostDelayed(RTC_FROM_HERE, 100000, &handler, 3, ProbingData::Make(&target, &held));
  std::thread sender(
      [&] { target.Send(RTC_FROM_HERE, &handler, 4, ProbingData::Make(&target, &held)); });
  WaitUntil([&] { return target.PendingSendCountForTesting() == 1; });
  target.Clear(&handler);
  sender.join();
  target.Post(RTC_FROM_HERE, &handler, kMQIdDispose, ProbingData::Make(&target, &held));
  Message msg;
  EXPECT_FALSE(target.Get(&msg, 0));
  {
    IgnoringHandler short_lived;
    target.Post(RTC_FROM_HERE, &short_lived, 5, ProbingData::Make(&target, &held));
  }
  EXPECT_EQ(held, std::vector<bool>(6, false));
}

// A calls B, whose handler calls back into A, many times and from both sides at once.
TEST(ThreadTest, ThreadsSendingIntoEachOtherNeverDeadlock) {
  Thread a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  constexpr int kRounds = 300;
  std::atomic<int> a_done{0}, b_done{0};
  Event finished_a(true, false), finished_b(true, false);
  // Posts that sit in each queue while the sends cross, to exercise the ordering rules.
  std::atomic<int> noise{0};
  a.PostFunctor(RTC_FROM_HERE, [&] {
    for (int i = 0; i < kRounds; ++i) {
      b.PostFunctor(RTC_FROM_HERE, [&noise] { ++noise; });
      const int v = b.Invoke<int>(
          RTC_FROM_HERE, [&, i] { return a.Invoke<int>(RTC_FROM_HERE, [i] { return i; }); });
      if (v == i) ++a_done;
    }
    finished_a.Set();
  });
  b.PostFunctor(RTC_FROM_HERE, [&] {
    for (int i = 0; i < kRounds; ++i) {
      a.PostFunctor(RTC_FROM_HERE, [&noise] { ++noise; });
      const int v = a.Invoke<int>(
          RTC_FROM_HERE, [&, i] { return b.Invoke<int>(RTC_FROM_HERE, [i] { return i; }); });
      if (v == i) ++b_done;
    }
    finished_b.Set();
  });
  WaitOrAbort(&finished_a, "A's sends");
  WaitOrAbort(&finished_b, "B's sends");
  EXPECT_EQ(a_done.load(), kRounds);
  EXPECT_EQ(b_done.load(), kRounds);
  Event flushed(false, false);
  a.Invoke<void>(RTC_FROM_HERE, [] {});
  b.Invoke<void>(RTC_FROM_HERE, [] {});
  EXPECT_EQ(noise.load(), 2 * kRounds);
}

TEST(ThreadTest, AThirdThreadsSendWaitsUntilTheCallerIsBackInItsLoop) {
  Thread a, b, c;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(c.Start());
  OrderLog log;
  Event c_sent(false, false);
  a.Invoke<void>(RTC_FROM_HERE, [&] {
    b.Invoke<void>(RTC_FROM_HERE, [&] {
      c.PostFunctor(RTC_FROM_HERE, [&] {
        a.Invoke<void>(RTC_FROM_HERE, [&log] { log.Add(2); });
        c_sent.Set();
      });
      // Hold A inside its send until C's call is queued on A.
      WaitUntil([&] { return a.PendingSendCountForTesting() == 1; });
      log.Add(1);
    });
  });
  WaitOrAbort(&c_sent, "C's send");
  EXPECT_EQ(log.values(), (std::vector<int>{1, 2}));
}

TEST(ThreadTest, PostsFromManyThreadsAreAllDispatched) {
  Thread target;
  ASSERT_TRUE(target.Start());
  constexpr int kPosters = 4;
  constexpr int kPostsEach = 2000;
  std::atomic<int> handled{0};
  Event all_handled(true, false);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPostsEach; ++i) {
        target.PostFunctor(RTC_FROM_HERE, [&] {
          if (++handled == kPosters * kPostsEach) all_handled.Set();
        });
      }
    });
  }
  for (std::thread& t : posters) t.join();
  WaitOrAbort(&all_handled, "every posted message");
  EXPECT_EQ(handled.load(), kPosters * kPostsEach);
}

TEST(ThreadTest, SendRacingWithStopEitherRunsOrReturnsButNeverHangs) {
  for (int round = 0; round < 100; ++round) {
    Thread target;
    ASSERT_TRUE(target.Start());
    Event returned(true, false);
    std::thread sender([&] {
      target.Invoke<void>(RTC_FROM_HERE, [] {});
      returned.Set();
    });
    target.Stop();
    WaitOrAbort(&returned, "a send racing with Stop");
    sender.join();
  }
}

TEST(ThreadTest, LoopDispatchesDelayedMessagesAndTimedPumpReturnsWhenIdle) {
  Thread thread;
  ASSERT_TRUE(thread.Start());
  Event fired(false, false);
  thread.PostFunctor(RTC_FROM_HERE, [&] {
    struct Fire : public MessageHandler {
      explicit Fire(Event* e) : e_(e) {}
      void OnMessage(Message*) override { e_->Set(); }
      Event* e_;
    };
    static Fire fire(&fired);
    thread.PostDelayed(RTC_FROM_HERE, 5, &fire, 1);
  });
  WaitOrAbort(&fired, "the delayed message");
  // A timed pump on a queue with nothing to do comes back once its time is up.
  AutoThread scoped;
  EXPECT_TRUE(Thread::Current()->ProcessMessages(5));
}

// A handler destroyed on one thread clears its messages from every registered queue, through
// each queue's virtual Clear, while another thread's temporary identity (the one Send gives a
// foreign caller) is destroyed. The identity leaves the registry before its destructor chain
// changes its type; under ThreadSanitizer the old order is reported as a race on the vptr.
// The flags are relaxed on purpose: they order the steps without ordering the memory.
TEST(ThreadTest, ATemporaryIdentityLeavesTheRegistryBeforeItsTypeChanges) {
  struct Handler : public MessageHandler {
    void OnMessage(Message*) override {}
  };
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> step{0};
    std::thread foreign([&] {
      auto identity = std::make_unique<AutoThread>();
      step.store(1, std::memory_order_relaxed);
      while (step.load(std::memory_order_relaxed) != 2) std::this_thread::yield();
      identity.reset();
    });
    while (step.load(std::memory_order_relaxed) != 1) std::this_thread::yield();
    { Handler handler; }
    step.store(2, std::memory_order_relaxed);
    foreign.join();
  }
}

}  // namespace
}  // namespace rtc
