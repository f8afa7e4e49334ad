/*
 * Follows the reports of short-lived notifiers, first into a plain vector and then into a queue's
 * monitor. The inner braces matter: the end of each block runs the destructor that makes the
 * report.
 */
#include "core/consume_notifier.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/plugin_data.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"

namespace avcore {
namespace {

TEST(ConsumeNotifierTest, ReportsOnceWhateverThePath) {
  std::vector<int> reports;
  auto record = [&](ConsumeState state) { reports.push_back(state); };
  { ConsumeNotifier untouched(record); }
  {
    ConsumeNotifier taken(record);
    taken.SetState(kConsumeTaken);
  }
  {
    ConsumeNotifier early(record);
    early.SetState(kConsumeTaken);
    early.Notify();
    early.SetState(kConsumeNotTaken);
  }
  {
    ConsumeNotifier cancelled(record);
    cancelled.Cancel();
    cancelled.Notify();
  }
  // The untouched notifier reports its default, 1; the taken one reports 0 when destroyed; the
  // early one reports 0 at Notify, and its later change is lost. The cancelled one adds nothing.
  EXPECT_EQ((std::vector<int>{1, 0, 0}), reports);
}

TEST(ConsumeNotifierTest, MonitorCallbackCountsTheMediaRow) {
  auto queue = std::make_shared<SerialTaskQueue>(SerialTaskQueue::kThreadModeNoThread, "q", nullptr,
                                                 nullptr);
  { ConsumeNotifier video(MonitorConsumeCallback(queue, kPluginDataRawVideo)); }
  {
    ConsumeNotifier audio(MonitorConsumeCallback(queue, kPluginDataRawAudio));
    audio.SetState(kConsumeTaken);
  }
  // No state was set on the video notifier, so it counted as not taken.
  EXPECT_EQ(1, queue->monitor()->GetCountDelta(kTaskRowVideo, kConsumeNotTaken));
  EXPECT_EQ(0, queue->monitor()->GetCountDelta(kTaskRowVideo, kConsumeTaken));
  EXPECT_EQ(1, queue->monitor()->GetCountDelta(kTaskRowAudio, kConsumeTaken));
  queue->Stop();
}

}  // namespace
}  // namespace avcore
