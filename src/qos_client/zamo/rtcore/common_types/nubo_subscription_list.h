// Per published stream that is pushed by subscription: whether the server lists it as
// subscribed, when that last changed, and whether the stream is allowed. The QoS engine feeds
// the published streams and the server's video-subscription notifications; the engine and the
// video send side ask whether a stream should be pushed. Every operation takes the list's
// mutex for its whole run, so any thread may call.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_NUBO_SUBSCRIPTION_LIST_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_NUBO_SUBSCRIPTION_LIST_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rtcore_qos {

// One published stream as the engine hands it over.
struct PublishStreamInfo {
  int32_t stream_type = 0;
  std::string name;
  int32_t push_by_sub = 0;  // non-zero: the stream is pushed by subscription
};

class NuboSubscriptionList {
 public:
  // A stream the server stopped listing is still pushed for this long.
  static constexpr int64_t kKeepPushingMs = 500;

  // Drops entries of streams no longer published; adds ({off, 0, not allowed}) the published
  // streams pushed by subscription.
  void OnPublishUpdate(const std::vector<PublishStreamInfo>& streams);
  // Applies the server's subscribed list; true when any push flag changed.
  bool OnNotifyPushBySub(const std::vector<std::string>& names);
  // Starts pushing a listed stream on a key-frame request; true when it was not pushing.
  bool StartPushByFir(const std::string& name);
  bool ShouldPush(const std::string& name);
  // True for a stream not in the list.
  bool IsStreamAllowed(const std::string& name);

 private:
  struct Entry {
    bool push = false;
    int64_t change_time_ms = 0;  // when `push` last changed
    bool allowed = false;
  };

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_NUBO_SUBSCRIPTION_LIST_H_
