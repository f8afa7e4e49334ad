// Uploads crash files through a network client from a private task thread. UploadFile returns
// at once; its result arrives where the client reports (the task thread for local failures,
// the client's own thread for transfer outcomes). 200 is the only success.
#ifndef CRASH_CRASH_UPLOADER_H_
#define CRASH_CRASH_UPLOADER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace avbase {
namespace crash {

// Posts the upload; the callback is called exactly once, on a thread of the client's.
class INetworkClient {
 public:
  using Callback = std::function<void(int64_t code, const std::string& message)>;
  virtual ~INetworkClient() = default;
  virtual void PostFile(const std::string& url, const std::string& file_name,
                        const std::string& content, const Callback& callback) = 0;
};

class IThreadTaskLoop {
 public:
  virtual ~IThreadTaskLoop() = default;
  virtual void PostTask(std::function<void()> task) = 0;
};

// One worker thread running tasks in posting order; destruction drops the queued tasks, lets
// the running one finish and joins.
class TaskThreadImpl : public IThreadTaskLoop {
 public:
  TaskThreadImpl();
  ~TaskThreadImpl() override;
  void PostTask(std::function<void()> task) override;

 private:
  void Run();

  std::atomic<bool> running_{true};
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::thread worker_;  // last: starts after the members above exist
};

class CrashUploader {
 public:
  struct ResponseData {
    int64_t code = 0;
    std::string message;
  };
  using ResultCallback = std::function<void(const ResponseData&)>;

  // Null arguments are replaced by the platform network client and a new task thread.
  CrashUploader(std::shared_ptr<INetworkClient> client, std::shared_ptr<IThreadTaskLoop> loop);
  ~CrashUploader();

  void UploadFile(const std::string& url, const std::string& name, const std::string& path,
                  ResultCallback callback);
  // Blocks at most `timeout_ms`; 408 "Request Timeout" after that.
  ResponseData UploadFileSync(const std::string& url, const std::string& name,
                              const std::string& path, uint64_t timeout_ms);

 private:
  static void DoUpload(const std::shared_ptr<INetworkClient>& client, const std::string& url,
                       const std::string& name, const std::string& path,
                       const ResultCallback& callback);

  std::shared_ptr<INetworkClient> client_;
  std::shared_ptr<IThreadTaskLoop> loop_;
};

// The callback form PostFile expects; with a loop the result is posted to it.
INetworkClient::Callback WrapperCallback(std::shared_ptr<IThreadTaskLoop> loop,
                                         CrashUploader::ResultCallback callback);

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_CRASH_UPLOADER_H_
