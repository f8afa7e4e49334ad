// Test helpers of the QoS engine: a handle on a simulated clock, running code on the call's
// worker queue, and waiting for callbacks that arrive on it.
#ifndef QOS_CLIENT_ZAMO_ZAMO_ZAMO_TEST_SUPPORT_H_
#define QOS_CLIENT_ZAMO_ZAMO_ZAMO_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>

#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "qos_client/zamo/rtcore/call/call_object/call.h"
#include "qos_client/zamo/zamo/zamo_api.h"
#include "qos_client/zamo/zamo/zamo_handle.h"

namespace zamo_test {

// A started handle on a simulated clock.
class HandleOnSimulatedClock {
 public:
  HandleOnSimulatedClock() : handle_(zamo_create_with_clock(&clock_)) {}
  ~HandleOnSimulatedClock() { zamo_destroy(handle_); }
  HandleOnSimulatedClock(const HandleOnSimulatedClock&) = delete;
  HandleOnSimulatedClock& operator=(const HandleOnSimulatedClock&) = delete;

  zamo_handle_s* get() { return handle_; }
  rtcore::SimulatedClock& clock() { return clock_; }

 private:
  rtcore::SimulatedClock clock_;
  zamo_handle_s* const handle_;
};

// Runs `fn` on the call's worker queue and returns when it has run.
inline void RunOnWorker(zamo_handle_s* handle, std::function<void()> fn) {
  rtc::Event done(false, false);
  handle->call->worker_queue()->PostTask([&] {
    fn();
    done.Set();
  });
  done.Wait(5000);
}

inline zamo_pub_stream_t PubStream(uint32_t ssrc, bool audio, const char* label) {
  zamo_pub_stream_t record{};
  record.ssrc = ssrc;
  record.is_audio = audio ? 1 : 0;
  std::snprintf(record.msid, sizeof(record.msid), "%s", label);
  std::snprintf(record.cname, sizeof(record.cname), "cname");
  std::snprintf(record.codec, sizeof(record.codec), "%s", audio ? "opus" : "H264");
  record.pt = audio ? 111 : 96;
  record.spl_rt = 48000;
  record.chn_cnt = 1;
  record.def_bw = audio ? 64000 : 500000;
  record.min_bw = audio ? 16000 : 100000;
  record.W = 640;
  record.H = 360;
  record.fps = 15;
  return record;
}

inline zamo_sub_stream_t SubStream(uint32_t ssrc, bool audio, const char* label) {
  zamo_sub_stream_t record{};
  record.ssrc = ssrc;
  record.is_audio = audio ? 1 : 0;
  std::snprintf(record.msid, sizeof(record.msid), "%s", label);
  std::snprintf(record.cname, sizeof(record.cname), "remote");
  std::snprintf(record.codec, sizeof(record.codec), "%s", audio ? "opus" : "H264");
  record.pt = audio ? 111 : 96;
  record.spl_rt = 48000;
  record.chn_cnt = 1;
  return record;
}

// A count that callbacks raise from other threads and tests wait on (5 s cap).
class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace zamo_test

#endif  // QOS_CLIENT_ZAMO_ZAMO_ZAMO_TEST_SUPPORT_H_
