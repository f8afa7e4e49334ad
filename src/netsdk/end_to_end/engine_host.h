// The host of a network engine in end-to-end tests: records the publish results and the media
// events the engine reports, and lets a test wait for them. Callbacks come on the engine's
// thread; readers may be called from any thread.
#ifndef NETSDK_END_TO_END_ENGINE_HOST_H_
#define NETSDK_END_TO_END_ENGINE_HOST_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "netsdk/common/netsdk_records.h"

namespace qivnet {

class EngineHost : public QivNetCallBack {
 public:
  void OnPublish(const PublishResult& result, int code) override;
  void OnMediaEvents(NetEventBase* event) override;

  // The codes of the publish results so far, in order.
  std::vector<int> PublishCodes();
  // Waits up to `timeout_ms` for the `count`-th publish result; its code in `code`.
  bool WaitForPublish(size_t count, int* code, int timeout_ms);
  // Waits up to `timeout_ms` until `count` events of type `evt` came.
  bool WaitForEvent(int32_t evt, int count, int timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> publish_codes_;
  std::vector<int32_t> events_;
};

}  // namespace qivnet

#endif  // NETSDK_END_TO_END_ENGINE_HOST_H_
