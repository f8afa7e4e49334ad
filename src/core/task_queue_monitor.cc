/*
 * Keeps running totals of a queue's traffic in atomics and answers questions by subtracting them:
 * pending is what entered less what left, and a delta is the total less the snapshot of the
 * previous call. A negative difference means that the totals no longer agree, so all of them start
 * again from zero. Run and wait statistics are separate and outlive such a reset. Only the two
 * task names need a mutex.
 */
#include "core/task_queue_monitor.h"

#include "core/core_task.h"

namespace avcore {

namespace {

constexpr int32_t kPluginDataEncodedVideoType = 10;
constexpr int32_t kPluginDataRawVideoType = 11;
constexpr auto kRelaxed = std::memory_order_relaxed;

// Guards the array indexes: a bad row, kind or state is dropped by the counting methods instead of
// touching memory outside the arrays.
bool InRange(int32_t value, int32_t limit) { return value >= 0 && value < limit; }

}  // namespace

bool IsVideoDataType(int32_t plugin_data_type) {
  return plugin_data_type == kPluginDataEncodedVideoType ||
         plugin_data_type == kPluginDataRawVideoType;
}

void TaskQueueMonitor::Increment(std::atomic<int64_t>& counter) {
  // Release: a reader that sees an item executed or consumed also sees it queued.
  if (counter.fetch_add(1, std::memory_order_release) + 1 < 0) Reset();
}

int64_t TaskQueueMonitor::NonNegative(int64_t difference) {
  if (difference >= 0) return difference;
  Reset();
  return 0;
}

// A failed exchange reloads `current`, so the loop ends either with `value` stored or with another
// thread's maximum at least as large. A tie does not raise, so the first task to reach a maximum
// keeps its name.
void TaskQueueMonitor::RaiseTo(std::atomic<int64_t>& maximum, int64_t value, bool* raised) {
  int64_t current = maximum.load(kRelaxed);
  while (value > current) {
    if (maximum.compare_exchange_weak(current, value, kRelaxed)) {
      if (raised) *raised = true;
      return;
    }
  }
}

void TaskQueueMonitor::IncQueued(int32_t row) {
  if (InRange(row, kRows)) Increment(queued_[row]);
}

void TaskQueueMonitor::IncExecuted(int32_t row) {
  if (InRange(row, kRows)) Increment(executed_[row]);
}

void TaskQueueMonitor::IncDataOutput(int32_t kind) {
  if (InRange(kind, kKinds)) Increment(output_[kind]);
}

void TaskQueueMonitor::IncConsumeState(int32_t kind, int32_t state) {
  if (InRange(kind, kKinds) && InRange(state, kConsumeStates)) Increment(consumed_[kind][state]);
}

void TaskQueueMonitor::RecordTask(int64_t run_time_us, int64_t end_time_us, const CoreTask& task) {
  run_count_.fetch_add(1, kRelaxed);
  run_time_sum_.fetch_add(run_time_us, kRelaxed);
  bool raised = false;
  RaiseTo(longest_run_, run_time_us, &raised);
  if (raised) {
    // Taken only for a new maximum, so most tasks in a steady queue are recorded without a lock.
    std::lock_guard<std::mutex> lock(name_lock_);
    slowest_task_ = task.location();
  }
  // The time from enqueueing to the end, less the run itself: enqueued at 1000, ended at 1550
  // after running 50, gives a wait of 500.
  const int64_t wait = end_time_us - task.enqueued() - run_time_us;
  wait_count_.fetch_add(1, kRelaxed);
  wait_time_sum_.fetch_add(wait, kRelaxed);
  raised = false;
  RaiseTo(longest_wait_, wait, &raised);
  if (raised) {
    std::lock_guard<std::mutex> lock(name_lock_);
    longest_waiting_task_ = task.location();
  }
}

// There is no task object here, so neither a name nor a wait is recorded. A run of exactly the
// limit still counts.
void TaskQueueMonitor::RecordInlineTask(int64_t run_time_us) {
  if (run_time_us > kMaxInlineRunMicros) return;
  run_count_.fetch_add(1, kRelaxed);
  run_time_sum_.fetch_add(run_time_us, kRelaxed);
  RaiseTo(longest_run_, run_time_us, nullptr);
}

int64_t TaskQueueMonitor::TakeAverageExecTime() {
  const int64_t count = run_count_.load(kRelaxed);
  const int64_t sum = run_time_sum_.load(kRelaxed);
  // Avoids a division by zero when nothing ran since the previous call.
  if (count == 0) return sum;
  run_count_.store(0, kRelaxed);
  run_time_sum_.store(0, kRelaxed);
  return sum / count;
}

int64_t TaskQueueMonitor::GetPending(int32_t row) {
  // What left the queue is read before what entered it: the other order lets an item queued
  // and run between the two reads show as a negative count, which resets every counter.
  constexpr auto kAcquire = std::memory_order_acquire;
  if (row == kTaskRowCommand) {
    // Pairs with the release in Increment: once an execution is seen, the queueing that happened
    // before it is seen by the next load too.
    const int64_t executed = executed_[row].load(kAcquire);
    return NonNegative(queued_[row].load(kRelaxed) - executed);
  }
  // Media items stay pending until a consumer reports them in either state; having been executed
  // is not enough.
  if (row == kTaskRowAudio || row == kTaskRowVideo) {
    const int64_t consumed = consumed_[row][0].load(kAcquire) + consumed_[row][1].load(kAcquire);
    return NonNegative(queued_[row].load(kRelaxed) - consumed);
  }
  return 0;
}

int64_t TaskQueueMonitor::GetOutputDelta(int32_t kind) {
  if (!InRange(kind, kKinds)) return 0;
  const int64_t now = output_[kind].load(kRelaxed);
  // The exchange makes this total the base of the next call: totals of 5 and then 8 give deltas of
  // 5 and 3.
  const int64_t delta = now - output_snapshot_[kind].exchange(now, kRelaxed);
  return NonNegative(delta);
}

// `index` picks the consume state for the media rows and is ignored for commands, which have a
// single executed total.
int64_t TaskQueueMonitor::GetCountDelta(int32_t row, int32_t index) {
  if (row == kTaskRowAudio || row == kTaskRowVideo) {
    if (!InRange(index, kConsumeStates)) return 0;
    const int64_t now = consumed_[row][index].load(kRelaxed);
    return NonNegative(now - consumed_snapshot_[row][index].exchange(now, kRelaxed));
  }
  if (row == kTaskRowCommand) {
    const int64_t now = executed_[row].load(kRelaxed);
    return NonNegative(now - executed_commands_snapshot_.exchange(now, kRelaxed));
  }
  return 0;
}

// Totals and snapshots must be cleared together: a snapshot left at 5 beside a total of 0 would
// make the next delta negative and cause another reset.
void TaskQueueMonitor::Reset() {
  for (int k = 0; k < kKinds; ++k) {
    output_[k].store(0, kRelaxed);
    output_snapshot_[k].store(0, kRelaxed);
    for (int s = 0; s < kConsumeStates; ++s) {
      consumed_[k][s].store(0, kRelaxed);
      consumed_snapshot_[k][s].store(0, kRelaxed);
    }
  }
  for (int r = 0; r < kRows; ++r) {
    executed_[r].store(0, kRelaxed);
    queued_[r].store(0, kRelaxed);
  }
  executed_commands_snapshot_.store(0, kRelaxed);
}

std::string TaskQueueMonitor::GetSlowestTask() {
  std::lock_guard<std::mutex> lock(name_lock_);
  return slowest_task_;
}

std::string TaskQueueMonitor::GetLongestWaitingTask() {
  std::lock_guard<std::mutex> lock(name_lock_);
  return longest_waiting_task_;
}

}  // namespace avcore
