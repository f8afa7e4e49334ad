#include "kesh/pal_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/rtcore/rtc_base/checks.h"
#include "kesh/kesh_log.h"

namespace kesh {
namespace {

constexpr int kWorkerSpins = 2000;
constexpr int kCallerSpins = 10000;
constexpr int32_t kThreadFailedLine = 268;

// Non-zero while a parallel loop runs anywhere in the process.
std::atomic<int32_t> g_busy{0};

// One spin step: 16 pause instructions in the first 16 steps and every odd one, else a
// yield of the processor.
void SpinStep(int i) {
  if (i < 16 || (i & 1)) {
    for (int k = 0; k < 16; ++k) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } else {
    sched_yield();
  }
}

void RunOnCaller(int32_t start, int32_t end, const PalLoop& body) { body(start, end); }

}  // namespace

int32_t cpu_count() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) count = sysconf(_SC_NPROCESSORS_CONF);
  return count <= 0 ? 1 : static_cast<int32_t>(count);
}

void pal_parallel_for(int32_t start, int32_t end, const PalLoop& body, int32_t threads) {
  if (end <= start) return;
  int32_t idle = 0;
  if (!g_busy.compare_exchange_strong(idle, 1)) return RunOnCaller(start, end, body);
  struct ClearBusy {
    ~ClearBusy() { g_busy.store(0); }
  } clear_busy;
  if (end - start < 2) return RunOnCaller(start, end, body);
  PalPool::instance().run(start, end, body, threads);
}

PalJob::PalJob(PalPool* pool, const PalLoop& body, int32_t start, int32_t end, int32_t threads)
    : pool_(pool),
      body_(body),
      start_(start),
      end_(end),
      divisor_(std::max(std::min(4 * threads, 100), 2 * threads)) {}

int32_t PalJob::execute(int32_t) {
  const int32_t length = end_ - start_;
  int32_t taken = 0;
  for (;;) {
    const int32_t chunk = std::max(1, (length - dispatched_.load()) / divisor_);
    const int32_t old = dispatched_.fetch_add(chunk);
    if (old >= length) break;
    const int32_t stop = std::min(old + chunk, length);
    body_(start_ + old, start_ + stop);
    taken += stop - old;
  }
  return taken;
}

PalWorkerThread::PalWorkerThread(PalPool* pool, int32_t id) : pool_(pool), id_(id) {
  const int result = pthread_create(&thread_, nullptr, &PalWorkerThread::ThreadMain, this);
  started_ = result == 0;
  if (!started_) {
    KESH_LOG(3, kThreadFailedLine, "id %d can not create thread, ret: %d", id_, result);
  }
}

PalWorkerThread::~PalWorkerThread() {
  if (!started_) return;
  // A loop body that shuts the pool down would make a worker join itself and leave its thread
  // running over the freed worker.
  RTC_DCHECK(!IsCurrent()) << "a pool worker is stopped from its own thread";
  RequestStop();
  pthread_join(thread_, nullptr);
}

void* PalWorkerThread::ThreadMain(void* self) {
  static_cast<PalWorkerThread*>(self)->loop();
  return nullptr;
}

void PalWorkerThread::Post(std::shared_ptr<PalJob> job) {
  bool awake;
  {
    std::lock_guard<std::mutex> lock(lock_);
    job_ = std::move(job);
    has_job_.store(true);
    awake = awake_.load();
  }
  // An awake worker finds the job by itself.
  if (!awake) wake_.notify_one();
}

void PalWorkerThread::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stop_.load()) return;
    stop_.store(true);
    has_job_.store(true);
  }
  wake_.notify_one();
}

void PalWorkerThread::loop() {
  while (!stop_.load()) {
    for (int i = 0; i < kWorkerSpins && !has_job_.load(); ++i) SpinStep(i);
    std::shared_ptr<PalJob> job;
    {
      std::unique_lock<std::mutex> lock(lock_);
      while (!has_job_.load()) {
        awake_.store(false);
        wake_.wait(lock);
        awake_.store(true);
      }
      job = std::move(job_);
      job_.reset();
      has_job_.store(false);
    }
    if (!job || stop_.load() || !job->HasRowsLeft()) continue;
    // Counted before the first chunk is taken, so the job cannot look complete while this
    // worker still runs the body.
    job->joined.fetch_add(1);
    job->execute(id_);
    const int32_t finished = job->finished.fetch_add(1) + 1;
    if (finished == job->joined.load() && !job->completed.exchange(true)) {
      pool_->SignalCompleted();
    }
  }
}

PalPool& PalPool::instance() {
  static PalPool* const pool = new PalPool();
  return *pool;
}

PalPool::PalPool() : max_threads_(cpu_count()) {
  // Workers left spinning at exit would run while the process tears down its statics.
  std::atexit([] { instance().shutdown(); });
}

int32_t PalPool::worker_count() {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int32_t>(workers_.size());
}

void PalPool::shutdown() {
  std::lock_guard<std::mutex> lock(lock_);
  shut_down_ = true;
  setWorkerCount(0);
}

void PalPool::setWorkerCount(int32_t n) {
  const int32_t count = static_cast<int32_t>(workers_.size());
  if (n < count) {
    for (int32_t i = n; i < count; ++i) workers_[i]->RequestStop();
    workers_.resize(n);  // each destructor joins its thread
  }
  for (int32_t id = count + 1; id <= n; ++id) {
    workers_.push_back(std::make_unique<PalWorkerThread>(this, id));
  }
}

void PalPool::run(int32_t start, int32_t end, const PalLoop& body, int32_t threads) {
  const int32_t active = std::min(max_threads_, threads);
  if (active < 2 || end - start < 2) return RunOnCaller(start, end, body);
  std::shared_ptr<PalJob> job;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!current_job_ && !shut_down_) {
      setWorkerCount(active - 1);
      job = std::make_shared<PalJob>(this, body, start, end, active);
      current_job_ = job;
      // Handed over under the pool lock, so the exit hook cannot change the workers meanwhile.
      for (const auto& worker : workers_) {
        if (worker->started()) worker->Post(job);
      }
    }
  }
  if (!job) return RunOnCaller(start, end, body);
  job->execute(0);
  WaitCompleted(job.get());
  std::lock_guard<std::mutex> lock(lock_);
  current_job_.reset();
}

void PalPool::WaitCompleted(PalJob* job) {
  // Every row is handed out by now; a worker that took any counted itself first.
  if (job->completed.load()) return;
  if (job->joined.load() == 0) {
    job->completed.store(true);
    return;
  }
  for (int i = 0; i < kCallerSpins && !job->completed.load(); ++i) SpinStep(i);
  std::unique_lock<std::mutex> lock(completion_lock_);
  completion_.wait(lock, [job] { return job->completed.load(); });
}

void PalPool::SignalCompleted() {
  // Passing through the lock orders the flag before a waiter's check.
  { std::lock_guard<std::mutex> lock(completion_lock_); }
  completion_.notify_all();
}

}  // namespace kesh
