/*
 * Checks how PlatformThread starts, loops, stops, names itself and sets its priority, and how
 * threads are identified. The thread functions write what they see into a Probe, which the test
 * reads after Stop has joined the worker. MORVO_RT_PRIORITY is set by the tests that depend on it,
 * before the thread or priority call that reads it.
 */
#include "common/rtcore/rtc_base/platform_thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/platform_thread_types.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "platform/system/thread_identity.h"

namespace rtc {
namespace {

// Shared by the test and its worker. Only calls is atomic; the name, policy and priority are plain
// fields and may be read only after Stop, whose join orders the accesses.
struct Probe {
  std::atomic<int> calls{0};
  std::string name;
  int policy = -1;
  int priority = -1;
  Event started{false, false};
  Event release{false, false};
};

// Reads the calling thread's settings, so it has to run on the worker itself.
void RecordScheduling(Probe* probe) {
  sched_param param;
  pthread_getschedparam(pthread_self(), &probe->policy, &param);
  probe->priority = param.sched_priority;
}

// Returning false ends the loop after a single call.
bool RunOnceAndQuit(void* obj) {
  auto* probe = static_cast<Probe*>(obj);
  probe->name = platform::CurrentThreadName();
  ++probe->calls;
  return false;
}

// Signals on the first call only and then keeps asking for more, so nothing but Stop ends the
// loop.
bool RunUntilStopped(void* obj) {
  auto* probe = static_cast<Probe*>(obj);
  if (++probe->calls == 1) probe->started.Set();
  return true;
}

TEST(PlatformThreadTest, LoopEndsWhenTheFunctionReturnsFalseAndCanRestart) {
  Probe probe;
  PlatformThread thread(&RunOnceAndQuit, &probe, nullptr);
  thread.Start();
  // Holds even if the function has already returned false, since the handle is kept until Stop.
  EXPECT_TRUE(thread.IsRunning());
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_EQ(probe.name, "rtcore");
  thread.Start();  // the stop flag was reset, so the thread runs again
  thread.Stop();
  EXPECT_EQ(probe.calls.load(), 2);
  thread.Stop();  // no thread: nothing happens
}

// Trace events of the loop, as "B:name=<thread name>" and "E".
std::mutex g_trace_mutex;
// Guarded by g_trace_mutex; while it is null, events are dropped.
std::vector<std::string>* g_trace_events = nullptr;
const unsigned char kTraceOn = 1;
// Points every category at a non-zero byte, which turns tracing on for all of them.
const unsigned char* TraceAll(const char*) { return &kTraceOn; }
void RecordRunEvent(char phase, const unsigned char*, const char* name, unsigned long long,
                    int num_args, const char** arg_names, const unsigned char*,
                    const unsigned long long* arg_values, unsigned char) {
  if (std::string(name) != "PlatformThread::Run") return;
  std::string event(1, phase);
  for (int i = 0; i < num_args; ++i) {
    // The argument value is the name's address stored as an integer. Casting it back works because
    // the PlatformThread that owns the string is still alive during the call.
    event += std::string(":") + arg_names[i] + "=" +
             reinterpret_cast<const char*>(static_cast<uintptr_t>(arg_values[i]));
  }
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  if (g_trace_events) g_trace_events->push_back(event);
}

TEST(PlatformThreadTest, EachLoopCallRunsInsideANamedTraceEvent) {
  std::vector<std::string> events;
  g_trace_events = &events;
  rtcore::tracing::SetupHooks(&TraceAll, &RecordRunEvent);
  Probe probe;
  PlatformThread thread(&RunOnceAndQuit, &probe, "traced");
  thread.Start();
  thread.Stop();
  // The hooks are removed only after Stop, when the worker can no longer call them.
  rtcore::tracing::SetupHooks(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  // Cleared before the local vector goes out of scope, so no pointer to it remains.
  g_trace_events = nullptr;
  EXPECT_EQ(events, (std::vector<std::string>{"B:name=traced", "E"}));
}

TEST(PlatformThreadTest, StopEndsARunningLoop) {
  Probe probe;
  PlatformThread thread(&RunUntilStopped, &probe, "AudioDeviceBufferTimer");
  thread.Start();
  // Makes sure that Stop meets a loop already in progress.
  ASSERT_TRUE(probe.started.Wait(Event::kForever));
  thread.Stop();
  const int calls = probe.calls.load();
  EXPECT_GE(calls, 1);
  // The object keeps the full name; only the name given to the system is cut.
  EXPECT_EQ(thread.name(), "AudioDeviceBufferTimer");
}

TEST(PlatformThreadTest, NamesAreCutToFifteenCharacters) {
  Probe probe;
  PlatformThread thread(&RunOnceAndQuit, &probe, "AudioDeviceBufferTimer");
  thread.Start();
  thread.Stop();
  // The first 15 characters are "AudioDeviceBuff".
  EXPECT_EQ(probe.name, std::string("AudioDeviceBufferTimer").substr(0, 15));
}

TEST(PlatformThreadTest, SingleCallThreadStaysNormalWhenRealtimeIsOff) {
  // Set before Start, because the worker reads it while applying its own priority.
  setenv("MORVO_RT_PRIORITY", "0", 1);
  Probe probe;
  PlatformThread thread([](void* obj) { RecordScheduling(static_cast<Probe*>(obj)); }, &probe,
                        "once", kRealtimePriority);
  thread.Start();
  thread.Stop();
  EXPECT_EQ(probe.policy, SCHED_OTHER);
  EXPECT_FALSE(PlatformThread::RealtimePriorityAllowed());
}

TEST(PlatformThreadTest, PriorityLevelsMapOntoTheFifoRange) {
  // For 15 to 47: 15+1, (15+47-1)/2 rounded down, 47-3, 47-2 and 47-1.
  const int expected[] = {16, 30, 44, 45, 46};
  for (int level = kLowPriority; level <= kRealtimePriority; ++level) {
    int priority = 0;
    EXPECT_TRUE(PlatformThread::SchedulingPriorityFor(level, 15, 47, &priority));
    EXPECT_EQ(priority, expected[level - 1]) << "level " << level;
    // 17-15 is 2, below the required width of 3.
    EXPECT_FALSE(PlatformThread::SchedulingPriorityFor(level, 15, 17, &priority));
    EXPECT_FALSE(PlatformThread::SchedulingPriorityFor(level, -1, 47, &priority));
  }
  int priority = 0;
  EXPECT_TRUE(PlatformThread::SchedulingPriorityFor(kHighPriority, 1, 4, &priority));
  EXPECT_EQ(priority, 2);  // max - 3 is not above min
  EXPECT_FALSE(PlatformThread::SchedulingPriorityFor(6, 1, 99, &priority));
}

// The one test that really raises a thread's priority; the thread blocks, so it cannot spin.
TEST(PlatformThreadTest, SetPriorityAppliesFifoScheduling) {
  setenv("MORVO_RT_PRIORITY", "1", 1);
  Probe probe;
  PlatformThread thread(
      [](void* obj) {
        auto* p = static_cast<Probe*>(obj);
        // Holds the worker until SetPriority has returned, so the recorded values are those after
        // the change.
        p->release.Wait(Event::kForever);
        RecordScheduling(p);
        return false;
      },
      &probe, "prio");
  thread.Start();
  // Kept instead of asserted, since the system may refuse real-time scheduling to an ordinary
  // user.
  const bool applied = thread.SetPriority(kHighPriority);
  // Needed whatever the result, or the join in Stop would wait forever.
  probe.release.Set();
  thread.Stop();
  // Switched off again before the possible skip, so later tests do not run with real-time
  // priorities on.
  setenv("MORVO_RT_PRIORITY", "0", 1);
  if (!applied) GTEST_SKIP() << "the system refused real-time scheduling";
  int expected = 0;
  ASSERT_TRUE(PlatformThread::SchedulingPriorityFor(kHighPriority,
                                                    sched_get_priority_min(SCHED_FIFO),
                                                    sched_get_priority_max(SCHED_FIFO), &expected));
  EXPECT_EQ(probe.policy, SCHED_FIFO);
  EXPECT_EQ(probe.priority, expected);
}

TEST(PlatformThreadTypesTest, IdentityOfTheCallingThread) {
  struct Seen {
    PlatformThreadRef ref;
    // Starts with the test thread's own identity, so the checks below fail if the worker writes
    // nothing.
    PlatformThreadId id;
  } seen = {CurrentThreadRef(), CurrentThreadId()};
  PlatformThread thread(
      [](void* obj) {
        auto* s = static_cast<Seen*>(obj);
        s->ref = CurrentThreadRef();
        s->id = CurrentThreadId();
      },
      &seen, "ids", kNormalPriority);
  thread.Start();
  thread.Stop();
  EXPECT_TRUE(IsThreadRefEqual(CurrentThreadRef(), pthread_self()));
  EXPECT_FALSE(IsThreadRefEqual(seen.ref, CurrentThreadRef()));
  EXPECT_NE(seen.id, CurrentThreadId());
}

}  // namespace
}  // namespace rtc
