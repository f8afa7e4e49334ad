// The sharpening library's parallel loop: a process-wide pool of worker threads that runs one
// job at a time, the calling thread taking part as worker 0. Rows are handed out in shrinking
// chunks (guided scheduling) from one atomic counter. Workers spin briefly before they block,
// so back-to-back frames find them awake. A process-wide busy guard makes nested or
// concurrent loops run on their own caller, so every call processes every row exactly once.
// No processor affinity is set on any thread. At exit the workers are stopped and joined.
#ifndef KESH_PAL_POOL_H_
#define KESH_PAL_POOL_H_

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kesh {

// Processors available to the process; at least 1.
int32_t cpu_count();

// A loop body, run on row ranges [start, end).
class PalLoop {
 public:
  virtual ~PalLoop() = default;
  virtual void operator()(int32_t start, int32_t end) const = 0;
};

// Runs `body` over [start, end), split over up to `threads` threads (the caller included);
// returns when every row is done.
void pal_parallel_for(int32_t start, int32_t end, const PalLoop& body, int32_t threads);

class PalPool;

// One parallel run. Workers hold it by shared pointer, so it may outlive its run; by then
// every row is handed out and the body is never called again.
class PalJob {
 public:
  PalJob(PalPool* pool, const PalLoop& body, int32_t start, int32_t end, int32_t threads);

  // Takes chunks of the range and runs the body on them until none remain; the rows taken.
  int32_t execute(int32_t worker_id);
  bool HasRowsLeft() const { return dispatched_.load() < end_ - start_; }

  PalPool* pool() const { return pool_; }

  // Each on a cache line of its own: every thread of the run hits them.
  alignas(64) std::atomic<int32_t> joined{0};
  alignas(64) std::atomic<int32_t> finished{0};
  std::atomic<bool> completed{false};

 private:
  PalPool* const pool_;
  const PalLoop& body_;
  const int32_t start_;
  const int32_t end_;
  const int32_t divisor_;
  alignas(64) std::atomic<int32_t> dispatched_{0};
};

// One worker thread of the pool, ids 1 to n. Owned by the pool; its destructor stops and
// joins the thread.
class PalWorkerThread {
 public:
  PalWorkerThread(PalPool* pool, int32_t id);
  ~PalWorkerThread();

  PalWorkerThread(const PalWorkerThread&) = delete;
  PalWorkerThread& operator=(const PalWorkerThread&) = delete;

  // Hands a job over; wakes the worker only when it is blocked.
  void Post(std::shared_ptr<PalJob> job);
  // Asks the thread to end after its current job.
  void RequestStop();
  bool started() const { return started_; }
  // True on the worker's own thread.
  bool IsCurrent() const { return started_ && pthread_equal(thread_, pthread_self()) != 0; }

 private:
  static void* ThreadMain(void* self);
  void loop();

  PalPool* const pool_;
  const int32_t id_;
  pthread_t thread_{};
  bool started_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> has_job_{false};  // set under lock_, read while spinning
  std::atomic<bool> awake_{true};
  std::mutex lock_;  // guards job_ and the hand-over
  std::condition_variable wake_;
  std::shared_ptr<PalJob> job_;
};

class PalPool {
 public:
  // The process-wide pool, created on first use and never destroyed.
  static PalPool& instance();

  PalPool(const PalPool&) = delete;
  PalPool& operator=(const PalPool&) = delete;

  // Runs `body` over [start, end) with up to `threads` threads, or on the caller alone when
  // a job is already running, the range is short or the pool was shut down.
  void run(int32_t start, int32_t end, const PalLoop& body, int32_t threads);
  // Stops and joins every worker; later runs use the caller alone. The exit hook.
  void shutdown();

  int32_t max_threads() const { return max_threads_; }
  int32_t worker_count();

  // Called by the worker that finishes a job last.
  void SignalCompleted();

 private:
  PalPool();
  // With lock_ held: makes the pool hold exactly `n` workers.
  void setWorkerCount(int32_t n);
  void WaitCompleted(PalJob* job);

  const int32_t max_threads_;
  std::mutex lock_;  // guards the fields below; held while workers are created or joined
  std::vector<std::unique_ptr<PalWorkerThread>> workers_;
  std::shared_ptr<PalJob> current_job_;
  bool shut_down_ = false;
  std::mutex completion_lock_;
  std::condition_variable completion_;
};

}  // namespace kesh

#endif  // KESH_PAL_POOL_H_
