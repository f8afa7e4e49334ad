// Lock-free counters of one serial task queue: what entered it, what ran, what the plugin sent
// on and what its consumers reported, with run-time and wait-time statistics. Counting is one
// atomic add and a sign test; a negative count resets the counters (not the statistics).
#ifndef CORE_TASK_QUEUE_MONITOR_H_
#define CORE_TASK_QUEUE_MONITOR_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace avcore {

class CoreTask;

// Rows of the queued and executed counters; media kinds 0 and 1 share the first two values.
enum TaskQueueRow : int32_t {
  kTaskRowAudio = 0,
  kTaskRowVideo = 1,
  kTaskRowCommand = 2,
};

// True for the video data types (10 and 11); selects row or kind 1 of a data item.
bool IsVideoDataType(int32_t plugin_data_type);

class TaskQueueMonitor {
 public:
  static constexpr int kKinds = 2;
  static constexpr int kRows = 3;
  static constexpr int kConsumeStates = 2;
  // Inline runs longer than this are not counted.
  static constexpr int64_t kMaxInlineRunMicros = 1000000;

  TaskQueueMonitor() = default;
  virtual ~TaskQueueMonitor() = default;

  virtual int64_t GetPending(int32_t row);
  virtual void Reset();

  void IncQueued(int32_t row);
  void IncExecuted(int32_t row);
  void IncDataOutput(int32_t kind);
  void IncConsumeState(int32_t kind, int32_t state);

  void RecordTask(int64_t run_time_us, int64_t end_time_us, const CoreTask& task);
  void RecordInlineTask(int64_t run_time_us);
  int64_t TakeAverageExecTime();

  int64_t GetOutputDelta(int32_t kind);
  int64_t GetCountDelta(int32_t row, int32_t index);

  int64_t GetLongestRun() const { return longest_run_.load(std::memory_order_relaxed); }
  int64_t GetLongestWait() const { return longest_wait_.load(std::memory_order_relaxed); }
  int64_t GetWaitCount() const { return wait_count_.load(std::memory_order_relaxed); }
  int64_t GetWaitTimeSum() const { return wait_time_sum_.load(std::memory_order_relaxed); }
  std::string GetSlowestTask();
  std::string GetLongestWaitingTask();

 private:
  // Adds one to `counter`; a negative result (after a racing reset) resets the monitor.
  void Increment(std::atomic<int64_t>& counter);
  // a - b, or 0 after a reset when it is negative.
  int64_t NonNegative(int64_t difference);
  static void RaiseTo(std::atomic<int64_t>& maximum, int64_t value, bool* raised);

  std::atomic<int64_t> output_[kKinds] = {};
  std::atomic<int64_t> consumed_[kKinds][kConsumeStates] = {};
  std::atomic<int64_t> executed_[kRows] = {};
  std::atomic<int64_t> queued_[kRows] = {};
  std::atomic<int64_t> output_snapshot_[kKinds] = {};
  std::atomic<int64_t> consumed_snapshot_[kKinds][kConsumeStates] = {};
  std::atomic<int64_t> executed_commands_snapshot_{0};
  std::atomic<int64_t> run_count_{0};
  std::atomic<int64_t> run_time_sum_{0};
  std::atomic<int64_t> longest_run_{0};
  std::string slowest_task_;
  std::atomic<int64_t> wait_count_{0};
  std::atomic<int64_t> wait_time_sum_{0};
  std::atomic<int64_t> longest_wait_{0};
  std::string longest_waiting_task_;
  std::mutex name_lock_;
};

}  // namespace avcore

#endif  // CORE_TASK_QUEUE_MONITOR_H_
