/*
 * Runs the task manager on the real thread pool, with tasks that only count their runs in place of
 * slice coding, and checks that execution returns after every queued task has run, that a short
 * list fails without hanging, and that a pool already in use is shared. The last test leaves out
 * manager and pool and executes a slice task directly to check its set-up failures. The pool size
 * is process-wide state, so the fixture restores it after each test.
 */
#include "codec/h264/encoder/task_manage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/pike_thread_pool.h"
#include "codec/h264/common/trace_capture_for_test.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/slice_encoding_task.h"
#include "codec/h264/encoder/slice_threading.h"

namespace PikeEnc {
namespace {

// Counts its runs; owned by the manager's lists once added.
class CountingTask : public PikeCommon::IPikeTask {
 public:
  CountingTask(PikeCommon::IPikeTaskSink* task_sink, std::atomic<int>* runs) : runs_(runs) {
    // The sink leads back to the manager; without it the finished task could not be counted and
    // the manager's wait would not end.
    sink = task_sink;
  }
  int32_t Perform() override {
    // Atomic because pool threads do the counting while the test's thread reads the totals.
    runs_->fetch_add(1);
    return 0;
  }

 private:
  std::atomic<int>* runs_;
};

// A manager whose layer 0 gets `listed` counting slice tasks while claiming `count`.
class CountingTaskManage : public CPikeTaskManageBase {
 public:
  // A `listed` below `count` imitates a layer whose list came out short. It may be at most 64, as
  // each task keeps a pointer to its own entry in `runs`.
  CountingTaskManage(int32_t count, int32_t listed) : count_(count), listed_(listed) {}
  std::atomic<int> runs[64] = {};

 protected:
  int32_t CreateTasks(SPikeEncoderContext* /*ctx*/, int32_t did) override {
    // Init calls this for every spatial layer; the others keep a task count of 0, so executing
    // them has nothing to queue.
    if (did != 0) return 0;
    SetTaskNum(0, count_);
    for (int32_t i = 0; i < listed_; ++i) {
      if (!AddTask(kSliceEncoding, 0, new CountingTask(this, &runs[i]))) return 1;
    }
    return 0;
  }

 private:
  int32_t count_;
  int32_t listed_;
};

class TaskManageTest : public ::testing::Test {
 protected:
  TaskManageTest() {
    param_.iMultipleThreadIdc = 4;
    ctx_.pSvcParam = &param_;
    ctx_.sLogCtx.pCodecInstance = &trace_;
    // ExecuteTaskList reads the map-changed flag through pCurDq, so even tests without a map
    // update need a layer here.
    ctx_.pCurDq = &layer_;
  }
  ~TaskManageTest() override {
    // Takes effect only once no test still holds the pool, so each test must give back its
    // references first.
    PikeCommon::CPikeThreadPool::SetThreadNum(PikeCommon::CPikeThreadPool::kDefaultThreadNum);
  }

  PikeCommon::PikeCodecTrace trace_;
  SPikeSvcCodingParam param_;
  SDqLayer layer_;
  SPikeEncoderContext ctx_;
};

// With twice as many tasks as threads, some tasks have to wait in the queue, so returning too
// early would show up as a count below `frame`.
TEST_F(TaskManageTest, EightTasksOnFourThreadsAllReportBeforeExecuteReturns) {
  CountingTaskManage manager(8, 8);
  ASSERT_EQ(manager.Init(&ctx_), 0);
  EXPECT_EQ(manager.GetThreadPoolThreadNum(), 4);
  for (int frame = 1; frame <= 3; ++frame) {  // the tasks are reused every frame
    ASSERT_EQ(manager.ExecuteTaskList(0), 0);  // no map change: nothing to update
    ASSERT_EQ(manager.ExecuteTasks(IPikeTaskManage::kSliceEncoding), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(manager.runs[i].load(), frame) << i;
  }
  // A layer without slices returns at once.
  ASSERT_EQ(manager.ExecuteTaskList(1), 0);
  EXPECT_EQ(manager.ExecuteTasks(IPikeTaskManage::kSliceEncoding), 0);
  manager.Uninit();
}

TEST_F(TaskManageTest, ShortListWaitsOnlyForTheQueuedTasksAndFails) {
  CountingTaskManage manager(8, 5);
  ASSERT_EQ(manager.Init(&ctx_), 0);
  // Makes layer 0 current; with the map unchanged it queues nothing.
  ASSERT_EQ(manager.ExecuteTaskList(0), 0);
  EXPECT_EQ(manager.ExecuteTasks(IPikeTaskManage::kSliceEncoding), ENC_RETURN_UNEXPECTED);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(manager.runs[i].load(), 1) << i;
  manager.Uninit();
}

TEST_F(TaskManageTest, RefusedThreadCountIsLoggedAndTheExistingPoolShared) {
  PikeCommon::TraceCaptureForTest capture(&trace_);
  // Two threads are set while the pool is free, then the reference pins that size, so the
  // manager's request for 4 during Init is refused.
  PikeCommon::CPikeThreadPool::SetThreadNum(2);
  PikeCommon::CPikeThreadPool* held = PikeCommon::CPikeThreadPool::AddReference();
  ASSERT_NE(held, nullptr);
  CountingTaskManage manager(8, 8);
  ASSERT_EQ(manager.Init(&ctx_), 0);
  EXPECT_EQ(capture.Count("Set Thread Num to 4 did not succeed, current thread num in use: 2"), 1);
  EXPECT_EQ(manager.GetThreadPoolThreadNum(), 2);
  ASSERT_EQ(manager.ExecuteTaskList(0), 0);
  EXPECT_EQ(manager.ExecuteTasks(IPikeTaskManage::kSliceEncoding), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(manager.runs[i].load(), 1) << i;
  manager.Uninit();
  // Released last, so that the fixture's destructor finds the pool free and can restore the
  // default size.
  held->RemoveInstance();
}

// A slice task whose set-up fails reports the failure to the frame and gives back its slot.
class SliceTaskSetupTest : public TaskManageTest {
 protected:
  SliceTaskSetupTest() {
    PikeCommon::PikeMutexInit(&smt_.mutexThreadBsBufferUsage);
    PikeCommon::PikeMutexInit(&smt_.mutexEncoderError);
    for (auto& buffer : buffers_) buffer.resize(64);
    for (int t = 0; t < MAX_THREADS_NUM; ++t) {
      smt_.pThreadBsBuffer[t] = buffers_[t].data();
      smt_.iThreadBsBufferSize[t] = static_cast<int32_t>(buffers_[t].size());
    }
    smt_.iThreadBsBufferNum = MAX_THREADS_NUM;
    ctx_.pSliceThreading = &smt_;
  }
  ~SliceTaskSetupTest() override {
    PikeCommon::PikeMutexDestroy(&smt_.mutexThreadBsBufferUsage);
    PikeCommon::PikeMutexDestroy(&smt_.mutexEncoderError);
  }

  SSliceThreading smt_;
  std::vector<uint8_t> buffers_[MAX_THREADS_NUM];
};

TEST_F(SliceTaskSetupTest, FailuresAreOredIntoTheFrameAndFreeTheSlot) {
  struct Case {
    const char* name;
    int taken_slots;  // slots in use before the task starts
    int32_t expected;
  };
  // With a free slot the layer has no slice records, so fetching the thread's slice fails.
  const Case cases[] = {{"no free slot", 4, ENC_RETURN_UNEXPECTED},
                        {"no slice record", 1, ENC_RETURN_UNEXPECTED}};
  for (const Case& c : cases) {
    // Marks the first slots as used: a value of 1 leaves slot 0 taken and the others free, while 4
    // must cover every slot for the first case to hold.
    for (int t = 0; t < MAX_THREADS_NUM; ++t) smt_.bThreadBsBufferUsage[t] = t < c.taken_slots;
    // Errors are ORed in, so a value left from the previous case would hide a failure that was not
    // reported.
    ctx_.iEncoderError = ENC_RETURN_SUCCESS;
    // Execute is called directly on this thread, so no manager has to be told and the sink can be
    // null.
    CPikeLoadBalancingSlicingEncodingTask task(nullptr, &ctx_, 0);
    EXPECT_EQ(task.Execute(), c.expected) << c.name;
    EXPECT_EQ(ctx_.iEncoderError, c.expected) << c.name;
    for (int t = 0; t < MAX_THREADS_NUM; ++t) {
      // In the second case the task takes a free slot before it fails, and must return that one
      // without releasing slot 0, which it never owned.
      EXPECT_EQ(smt_.bThreadBsBufferUsage[t], t < c.taken_slots) << c.name << " slot " << t;
    }
  }
}

}  // namespace
}  // namespace PikeEnc
