// The crash upload client: one multipart form POST per file (field "file", type text/plain,
// boundary "MorvoBoundary+" and 16 random hexadecimal digits), on the client's own transfer
// thread. TLS verification stays on, only http and https are spoken, and every transfer is
// bounded in time; destroying the client aborts a transfer in flight and joins its thread.
#ifndef CRASH_LINUX_NETWORK_CLIENT_H_
#define CRASH_LINUX_NETWORK_CLIENT_H_

#include <atomic>
#include <memory>

#include "crash/crash_uploader.h"

namespace avbase {
namespace crash {

class LinuxNetworkClient : public INetworkClient {
 public:
  LinuxNetworkClient();
  ~LinuxNetworkClient() override;

  // (400, "Param error") for an empty URL, name or content and (404, "Url error") for a URL
  // that is not http(s), both at once on the caller's thread; later the HTTP status (0
  // without a response) with the transfer error's text, or an empty text.
  void PostFile(const std::string& url, const std::string& file_name, const std::string& content,
                const Callback& callback) override;

 private:
  void Transfer(const std::string& url, const std::string& file_name, const std::string& content,
                const Callback& callback);

  std::shared_ptr<std::atomic<bool>> stopping_;
  std::unique_ptr<TaskThreadImpl> transfers_;
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_LINUX_NETWORK_CLIENT_H_
