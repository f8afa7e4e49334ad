/*
 * Exercises the parallel loop: the chunk sizes of one job, exactly-once coverage of rows, work
 * shared with workers, the fall-back to the caller and the stopping of the pool. Loop bodies are
 * lambdas wrapped in FunctionLoop, and RowCounter supplies one that counts visits per row. Tests
 * run in one process share the process-wide pool, so its workers carry over and a worker count
 * holds only right after the loop that set it. The tests that shut the pool down do so in a child
 * process, because a shut-down pool never gets workers again.
 */
#include "kesh/pal_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kesh {
namespace {

class FunctionLoop : public PalLoop {
 public:
  explicit FunctionLoop(std::function<void(int32_t, int32_t)> fn) : fn_(std::move(fn)) {}
  void operator()(int32_t start, int32_t end) const override { fn_(start, end); }

 private:
  std::function<void(int32_t, int32_t)> fn_;
};

// Counts how often each row of [0, rows) was passed to the body.
struct RowCounter {
  explicit RowCounter(int32_t rows) : counts(static_cast<size_t>(rows)) {}
  FunctionLoop Loop() {
    // The loop keeps a pointer to this counter, so the counter must outlive every run of it.
    return FunctionLoop([this](int32_t start, int32_t end) {
      // Atomic counts let a row handed to two threads by mistake show up as 2 instead of being
      // lost in a data race.
      for (int32_t r = start; r < end; ++r) counts[r].fetch_add(1);
    });
  }
  bool EachOnce() const {
    return std::all_of(counts.begin(), counts.end(), [](const auto& c) { return c.load() == 1; });
  }
  std::vector<std::atomic<int>> counts;
};

TEST(PalJobTest, ChunksShrinkWithWhatIsLeft) {
  std::vector<std::pair<int32_t, int32_t>> chunks;
  FunctionLoop body([&](int32_t start, int32_t end) { chunks.emplace_back(start, end); });
  // The divisor is max(min(4 * 4, 100), 2 * 4) = 16. Running the job directly, without the pool,
  // keeps every chunk on this thread and makes the sequence deterministic.
  PalJob job(&PalPool::instance(), body, 100, 820, 4);  // 720 rows, divisor 16
  EXPECT_EQ(720, job.execute(0));
  ASSERT_GE(chunks.size(), 3u);
  // Each chunk is a sixteenth of what is left, rounded down: 720 / 16 = 45, then 675 / 16 = 42,
  // then 633 / 16 = 39.
  EXPECT_EQ(std::make_pair(100, 145), chunks[0]);
  EXPECT_EQ(std::make_pair(145, 187), chunks[1]);
  EXPECT_EQ(std::make_pair(187, 226), chunks[2]);
  // Below 32 rows left the quotient is 1 or 0, and the lower bound of 1 keeps the job advancing to
  // the end.
  EXPECT_EQ(1, chunks.back().second - chunks.back().first);
  EXPECT_EQ(820, chunks.back().second);
  for (size_t i = 1; i < chunks.size(); ++i) EXPECT_EQ(chunks[i - 1].second, chunks[i].first);
  EXPECT_FALSE(job.HasRowsLeft());
  EXPECT_EQ(0, job.execute(1));  // a late taker finds nothing
}

TEST(PalParallelForTest, EveryRowRunsExactlyOnceForAnyThreadCount) {
  for (int32_t threads = 1; threads <= 8; ++threads) {
    // One row takes the caller-only path. Two and three rows can be fewer than the threads, so
    // some workers may find nothing left.
    for (int32_t rows : {1, 2, 3, 17, 720}) {
      RowCounter counter(rows);
      pal_parallel_for(0, rows, counter.Loop(), threads);
      EXPECT_TRUE(counter.EachOnce()) << threads << " threads, " << rows << " rows";
    }
  }
  // An empty range returns before the body is called, so the single counter stays at 0.
  RowCounter none(1);
  pal_parallel_for(5, 5, none.Loop(), 4);
  EXPECT_EQ(0, none.counts[0].load());
}

TEST(PalParallelForTest, WorkersTakePartInALongRun) {
  if (PalPool::instance().max_threads() < 2) GTEST_SKIP() << "one processor";
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable cv;
  bool worker_ran = false;
  bool waited_ok = true;
  FunctionLoop body([&](int32_t start, int32_t) {
    // The caller's wait releases this mutex, which lets a worker enter the body and set the flag.
    std::unique_lock<std::mutex> lock(mutex);
    if (std::this_thread::get_id() != caller) {
      worker_ran = true;
      cv.notify_all();
    } else if (start == 0) {
      // The caller holds the first chunk until a worker has taken another one.
      waited_ok = cv.wait_for(lock, std::chrono::seconds(10), [&] { return worker_ran; });
    }
  });
  // With two threads the divisor is 8, so the first chunk is 90 rows and 630 remain for the worker
  // while the caller waits. If the worker gets row 0 itself, the caller has no need to wait.
  pal_parallel_for(0, 720, body, 2);
  EXPECT_TRUE(waited_ok);
  EXPECT_TRUE(worker_ran);
}

TEST(PalParallelForTest, ShortRangesAndNestedLoopsRunOnTheirCaller) {
  const std::thread::id caller = std::this_thread::get_id();
  bool on_caller = false;
  // A single row cannot be split, so the request for 8 threads is ignored.
  pal_parallel_for(
      3, 4,
      FunctionLoop([&](int32_t, int32_t) { on_caller = std::this_thread::get_id() == caller; }), 8);
  EXPECT_TRUE(on_caller);

  std::atomic<int> inner_off_thread{0};
  std::atomic<int> inner_rows{0};
  FunctionLoop outer([&](int32_t start, int32_t end) {
    const std::thread::id here = std::this_thread::get_id();
    for (int32_t r = start; r < end; ++r) {
      // The outer loop holds the busy guard, so each inner loop runs on whichever thread called
      // it, be that the caller or a worker. An inner loop leaves the guard set, since only the
      // call that took it clears it.
      pal_parallel_for(0, 16, FunctionLoop([&](int32_t s, int32_t e) {
                         if (std::this_thread::get_id() != here) inner_off_thread++;
                         inner_rows += e - s;
                       }),
                       4);
    }
  });
  pal_parallel_for(0, 64, outer, 4);
  EXPECT_EQ(0, inner_off_thread.load());
  EXPECT_EQ(64 * 16, inner_rows.load());
}

TEST(PalPoolTest, ChangingTheThreadCountStopsOrStartsWorkers) {
  PalPool& pool = PalPool::instance();
  if (pool.max_threads() < 4) GTEST_SKIP() << "fewer than 4 processors";
  RowCounter a(100), b(100), c(100);
  // The caller counts as one of the 4 threads, so the pool keeps 3 workers. They stay after the
  // loop ends, which is why the count can be read afterwards.
  pal_parallel_for(0, 100, a.Loop(), 4);
  EXPECT_EQ(3, pool.worker_count());
  pal_parallel_for(0, 100, b.Loop(), 2);
  EXPECT_EQ(1, pool.worker_count());
  pal_parallel_for(0, 100, c.Loop(), 64);  // capped at the processor count
  EXPECT_EQ(pool.max_threads() - 1, pool.worker_count());
  EXPECT_TRUE(a.EachOnce() && b.EachOnce() && c.EachOnce());
}

// The exit hook, in a child process: it joins every worker, and loops after it still cover
// every row, on the caller.
TEST(PalPoolDeathTest, ShutdownJoinsTheWorkersAndLaterLoopsRunOnTheCaller) {
  // This style runs the child as a fresh start of the test binary. A plain fork would copy the
  // pool's records of its workers but not their threads, and joining those could not work.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PalPool& pool = PalPool::instance();
        RowCounter before(500);
        pal_parallel_for(0, 500, before.Loop(), 4);
        pool.shutdown();
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> off_thread{0};
        RowCounter after(500);
        pal_parallel_for(0, 500, FunctionLoop([&](int32_t s, int32_t e) {
                           if (std::this_thread::get_id() != caller) off_thread++;
                           after.Loop()(s, e);
                         }),
                         4);
        const bool ok =
            before.EachOnce() && after.EachOnce() && off_thread == 0 && pool.worker_count() == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

#if !defined(NDEBUG)
// Stopping a worker joins its thread; a loop body that shuts the pool down from a worker would
// make that worker join itself. The check ends the process with the reason instead.
TEST(PalPoolDeathTest, ShutdownFromAWorkersLoopBodyFires) {
  // The pool here asks for two threads, so exactly one worker exists and it is the one that calls
  // shutdown.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (PalPool::instance().max_threads() < 2) GTEST_SKIP() << "one processor";
  EXPECT_DEATH(
      {
        const std::thread::id caller = std::this_thread::get_id();
        std::mutex mutex;
        std::condition_variable cv;
        bool worker_ran = false;
        FunctionLoop body([&](int32_t start, int32_t) {
          if (std::this_thread::get_id() != caller) {
            {
              // The flag is set in a scope of its own, so the mutex is free again before shutdown
              // is called.
              std::lock_guard<std::mutex> lock(mutex);
              worker_ran = true;
            }
            // Shutdown destroys the worker this code runs on, and the destructor's check fires
            // before it reaches the join.
            PalPool::instance().shutdown();
          } else if (start == 0) {
            // The caller holds the first chunk until a worker has taken another one; bounded,
            // so a check that does not fire fails the test instead of hanging it.
            std::unique_lock<std::mutex> lock(mutex);
            // Nothing notifies cv, so the caller normally stays here until the process dies or the
            // ten seconds run out.
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return worker_ran; });
          }
        });
        pal_parallel_for(0, 720, body, 2);
      },
      "a pool worker is stopped from its own thread");
}
#endif

TEST(CpuCountTest, IsAtLeastOne) { EXPECT_GE(cpu_count(), 1); }

}  // namespace
}  // namespace kesh
