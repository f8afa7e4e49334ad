/*
 * Checks the monitor's arithmetic by feeding it hand-made counts and times and reading back
 * pending counts, deltas, averages and maxima. Most tests use one thread and exact numbers; one
 * races a counting worker against a reader to check the order in which the totals are loaded.
 */
#include "core/task_queue_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/core_task.h"
#include "core/plugin_data.h"

namespace avcore {
namespace {

TEST(TaskQueueMonitorTest, VideoDataTypesSelectTheVideoRow) {
  const struct {
    int32_t type;
    bool video;
  } kCases[] = {{kPluginDataRawVideo, true},
                {kPluginDataEncodedVideo, true},
                {kPluginDataRawAudio, false},
                {kPluginDataEncodedAudio, false},
                {0, false},
                {5, false}};
  for (const auto& c : kCases) EXPECT_EQ(IsVideoDataType(c.type), c.video) << c.type;
}

TEST(TaskQueueMonitorTest, PendingCountsQueuedLessConsumedOrExecuted) {
  TaskQueueMonitor monitor;
  for (int i = 0; i < 10; ++i) monitor.IncQueued(kTaskRowVideo);
  monitor.IncConsumeState(kTaskRowVideo, 0);
  monitor.IncConsumeState(kTaskRowVideo, 1);
  monitor.IncConsumeState(kTaskRowVideo, 1);
  monitor.IncConsumeState(kTaskRowVideo, 0);
  // Executed data does not leave the pending count; only a consume report does.
  monitor.IncExecuted(kTaskRowVideo);
  // Ten queued less two reports in each of the two states leaves 6.
  EXPECT_EQ(monitor.GetPending(kTaskRowVideo), 6);
  for (int i = 0; i < 4; ++i) {
    monitor.IncQueued(kTaskRowCommand);
    monitor.IncExecuted(kTaskRowCommand);
  }
  EXPECT_EQ(monitor.GetPending(kTaskRowCommand), 0);
  EXPECT_EQ(monitor.GetPending(kTaskRowAudio), 0);
  // Row 3 is one past the last row and reads as empty.
  EXPECT_EQ(monitor.GetPending(3), 0);
  // Rows and kinds out of range are ignored.
  monitor.IncQueued(-1);
  monitor.IncQueued(3);
  monitor.IncConsumeState(2, 0);
  monitor.IncConsumeState(0, 2);
  EXPECT_EQ(monitor.GetPending(kTaskRowAudio), 0);
}

TEST(TaskQueueMonitorTest, MoreConsumedThanQueuedResetsTheCounters) {
  TaskQueueMonitor monitor;
  monitor.IncQueued(kTaskRowAudio);
  monitor.IncDataOutput(0);
  monitor.IncConsumeState(kTaskRowAudio, 0);
  monitor.IncConsumeState(kTaskRowAudio, 1);
  monitor.RecordInlineTask(7);
  // One queued less two consumed is -1, which is reported as 0 and clears the counters.
  EXPECT_EQ(monitor.GetPending(kTaskRowAudio), 0);
  EXPECT_EQ(monitor.GetOutputDelta(0), 0);  // reset with the rest
  monitor.IncQueued(kTaskRowAudio);
  // Counting starts afresh: had the old totals stayed, this would be 2 - 2 = 0.
  EXPECT_EQ(monitor.GetPending(kTaskRowAudio), 1);
  EXPECT_EQ(monitor.GetLongestRun(), 7);  // statistics survive a reset
}

TEST(TaskQueueMonitorTest, PendingReadWhileItemsComeAndGoResetsNothing) {
  // Items queued and run (or consumed) between the two reads of a pending count must not show
  // as a negative count, which would reset every counter.
  TaskQueueMonitor monitor;
  // These five serve as a marker: the worker never touches the output count, so it can only change
  // through a reset.
  for (int i = 0; i < 5; ++i) monitor.IncDataOutput(kTaskRowAudio);
  std::atomic<bool> reading{false};
  std::atomic<bool> done{false};
  // The worker holds back until the reader has entered its loop, so that counting and reading
  // overlap.
  std::thread worker([&] {
    while (!reading) std::this_thread::yield();
    for (int i = 0; i < 500000; ++i) {
      // Each item is counted in before it is counted out, so the true pending count never falls
      // below zero and a negative one could only come from the reader.
      monitor.IncQueued(kTaskRowCommand);
      monitor.IncExecuted(kTaskRowCommand);
      monitor.IncQueued(kTaskRowVideo);
      monitor.IncConsumeState(kTaskRowVideo, i % 2);
    }
    done = true;
  });
  while (!done) {
    reading = true;
    monitor.GetPending(kTaskRowCommand);
    monitor.GetPending(kTaskRowVideo);
  }
  worker.join();
  // Still 5 only if no read along the way took a pending count for negative.
  EXPECT_EQ(monitor.GetOutputDelta(kTaskRowAudio), 5);
}

TEST(TaskQueueMonitorTest, DeltasCoverTheTimeSinceThePreviousCall) {
  TaskQueueMonitor monitor;
  for (int i = 0; i < 5; ++i) monitor.IncDataOutput(0);
  monitor.IncDataOutput(1);
  EXPECT_EQ(monitor.GetOutputDelta(0), 5);
  EXPECT_EQ(monitor.GetOutputDelta(0), 0);
  EXPECT_EQ(monitor.GetOutputDelta(1), 1);
  EXPECT_EQ(monitor.GetOutputDelta(2), 0);

  monitor.IncQueued(kTaskRowVideo);
  monitor.IncQueued(kTaskRowVideo);
  monitor.IncConsumeState(kTaskRowVideo, 1);
  monitor.IncConsumeState(kTaskRowVideo, 1);
  // Both reports were in state 1, so state 0 below has nothing to show; each state has its own
  // snapshot.
  EXPECT_EQ(monitor.GetCountDelta(kTaskRowVideo, 1), 2);
  EXPECT_EQ(monitor.GetCountDelta(kTaskRowVideo, 1), 0);
  EXPECT_EQ(monitor.GetCountDelta(kTaskRowVideo, 0), 0);
  monitor.IncQueued(kTaskRowCommand);
  monitor.IncExecuted(kTaskRowCommand);
  // For commands the executed total is what counts; the index plays no part.
  EXPECT_EQ(monitor.GetCountDelta(kTaskRowCommand, 0), 1);
  EXPECT_EQ(monitor.GetCountDelta(kTaskRowCommand, 0), 0);
  EXPECT_EQ(monitor.GetCountDelta(5, 0), 0);
}

TEST(TaskQueueMonitorTest, AverageExecutionTimeIsTakenOnce) {
  TaskQueueMonitor monitor;
  EXPECT_EQ(monitor.TakeAverageExecTime(), 0);
  monitor.RecordInlineTask(2000000);  // too long to be a real inline run: ignored
  // The run was above the limit of 1000000 us, so it must not show in the maximum either.
  EXPECT_EQ(monitor.GetLongestRun(), 0);
  monitor.RecordInlineTask(10);
  monitor.RecordInlineTask(20);
  monitor.RecordInlineTask(30);
  // (10 + 20 + 30) / 3 = 20; taking it clears the sum and the count, so the next call gives 0.
  EXPECT_EQ(monitor.TakeAverageExecTime(), 20);
  EXPECT_EQ(monitor.TakeAverageExecTime(), 0);
  // The maximum is not part of what is taken and stays.
  EXPECT_EQ(monitor.GetLongestRun(), 30);
}

TEST(TaskQueueMonitorTest, RecordTaskKeepsTheSlowestAndLongestWaitingLocations) {
  // The two tasks are chosen so that the slowest is not the one that waited longest, which would
  // show up a mix-up of the two names.
  TaskQueueMonitor monitor;
  auto fast = CoreTask::create(rtc::Location("Fast", "a.cc:1"), "t", kTaskCommand, [] {});
  auto slow = CoreTask::create(rtc::Location("Slow", "b.cc:2"), "t", kTaskCommand, [] {});
  fast->set_enqueued(1000);
  slow->set_enqueued(1000);
  // 1550 - 1000 - 50 = 500.
  monitor.RecordTask(/*run*/ 50, /*end*/ 1550, *fast);   // waited 500
  // 1400 - 1000 - 300 = 100, so the longest wait stays with the first task.
  monitor.RecordTask(/*run*/ 300, /*end*/ 1400, *slow);  // waited 100
  EXPECT_EQ(monitor.GetLongestRun(), 300);
  EXPECT_EQ(monitor.GetSlowestTask(), "Slow@b.cc:2");
  EXPECT_EQ(monitor.GetLongestWait(), 500);
  EXPECT_EQ(monitor.GetLongestWaitingTask(), "Fast@a.cc:1");
  EXPECT_EQ(monitor.GetWaitCount(), 2);
  EXPECT_EQ(monitor.GetWaitTimeSum(), 600);
  // (50 + 300) / 2 = 175.
  EXPECT_EQ(monitor.TakeAverageExecTime(), 175);
}

}  // namespace
}  // namespace avcore
