/*
 * Reads a crash file and hands its text to a network client, doing this work on a task thread so
 * that the caller need not wait for the disk. An upload is queued as a task holding its own copies
 * of the arguments; the task reads the file and either reports a local failure itself or passes
 * the callback on to the client. The blocking form uses the same path and waits on a future for
 * the outcome. Code 400 marks a missing client or unreadable or empty file, and 408 an expired
 * wait.
 */
#include "crash/crash_uploader.h"

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "common/rtcore/rtc_base/checks.h"
#include "crash/linux_network_client.h"

namespace avbase {
namespace crash {
namespace {

constexpr int64_t kCodeInnerError = 400;
constexpr int64_t kCodeTimeout = 408;
constexpr char kNoClient[] = "inner error! network client not exist!!";
constexpr char kReadFailed[] = "inner error! read file failed!!";
constexpr char kTimeout[] = "Request Timeout";

}  // namespace

TaskThreadImpl::TaskThreadImpl() : worker_([this] { Run(); }) {}

TaskThreadImpl::~TaskThreadImpl() {
  // The join below would wait for the very thread it runs on.
  RTC_DCHECK(worker_.get_id() != std::this_thread::get_id())
      << "a task thread is destroyed by one of its own tasks";
  // Cleared before the queue is emptied, so a PostTask that gets the lock afterwards sees the stop
  // and adds nothing.
  running_ = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    tasks_.clear();
    wake_.notify_all();
  }
  worker_.join();
}

void TaskThreadImpl::PostTask(std::function<void()> task) {
  if (!task) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (!running_) return;
  tasks_.push_back(std::move(task));
  wake_.notify_one();
}

void TaskThreadImpl::Run() {
  while (running_) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> hold(lock_);
      // The stop is tested again under the lock: one that came after the loop's test would be
      // missed, and the worker would wait for ever while its destruction joins it.
      if (tasks_.empty() && running_) wake_.wait(hold);
      // A wake-up proves nothing by itself: after a stop or a spurious one, task stays empty and
      // the outer loop tests running_ again.
      if (!tasks_.empty() && running_) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    // Runs with the lock released, so a task can post further tasks without deadlocking on the
    // mutex.
    if (task) task();
  }
}

INetworkClient::Callback WrapperCallback(std::shared_ptr<IThreadTaskLoop> loop,
                                         CrashUploader::ResultCallback callback) {
  return [loop, callback](int64_t code, const std::string& message) {
    if (!callback) return;
    // The message is copied because a posted task can run after the client's reference has ended.
    CrashUploader::ResponseData data{code, message};
    if (loop) {
      loop->PostTask([callback, data] { callback(data); });
    } else {
      callback(data);
    }
  };
}

CrashUploader::CrashUploader(std::shared_ptr<INetworkClient> client,
                             std::shared_ptr<IThreadTaskLoop> loop)
    : client_(client ? std::move(client) : std::make_shared<LinuxNetworkClient>()),
      loop_(loop ? std::move(loop) : std::make_shared<TaskThreadImpl>()) {}

// The loop goes first: a queued upload must not run against a client being destroyed.
CrashUploader::~CrashUploader() { loop_.reset(); }

void CrashUploader::DoUpload(const std::shared_ptr<INetworkClient>& client, const std::string& url,
                             const std::string& name, const std::string& path,
                             const ResultCallback& callback) {
  // With no loop given, the result is delivered directly on whichever thread reports it.
  const INetworkClient::Callback done = WrapperCallback(nullptr, callback);
  if (!client) {
    done(kCodeInnerError, kNoClient);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  // An empty file opens normally and leaves the stream good, so only the content test catches it.
  if (!in || content.str().empty()) {
    done(kCodeInnerError, kReadFailed);
    return;
  }
  client->PostFile(url, name, content.str(), done);
}

void CrashUploader::UploadFile(const std::string& url, const std::string& name,
                               const std::string& path, ResultCallback callback) {
  if (!loop_) {
    DoUpload(client_, url, name, path, callback);
    return;
  }
  std::shared_ptr<INetworkClient> client = client_;
  loop_->PostTask(
      [client, url, name, path, callback] { DoUpload(client, url, name, path, callback); });
}

CrashUploader::ResponseData CrashUploader::UploadFileSync(const std::string& url,
                                                          const std::string& name,
                                                          const std::string& path,
                                                          uint64_t timeout_ms) {
  // Shared with the callback, which may come after a time-out.
  auto result = std::make_shared<std::promise<ResponseData>>();
  std::future<ResponseData> future = result->get_future();
  // The promise accepts one value; a second call of this callback would throw from set_value.
  UploadFile(url, name, path, [result](const ResponseData& data) { result->set_value(data); });
  // The steady clock keeps the deadline unaffected by changes to the system time. With timeout_ms
  // 50 and no answer, the caller gets 408 after about 50 ms.
  if (future.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)) ==
      std::future_status::ready) {
    return future.get();
  }
  return ResponseData{kCodeTimeout, kTimeout};
}

}  // namespace crash
}  // namespace avbase
