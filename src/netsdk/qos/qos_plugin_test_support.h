// Test helper: a synchronous plugin that records the messages reaching it, for the QoS plugin's
// tests. Header-only so it stays out of the library.
#ifndef NETSDK_QOS_QOS_PLUGIN_TEST_SUPPORT_H_
#define NETSDK_QOS_QOS_PLUGIN_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/thread/dispatcher.h"
#include "netsdk/common/thread/plugin.h"

namespace qivnet {

// Copies the values of interest out of each message, so tests can check them after the message has
// been handled. A mutex and a condition variable let messages come from other threads while a test
// counts or waits.
class RecordingSinkForTest : public Plugin {
 public:
  // Fields that do not apply to a message keep their defaults. The -1 values mark "not set" where
  // 0 could be a real value.
  struct Received {
    int32_t id = 0;
    int32_t ssrc = 0;  // media packets: the first int32 value
    int32_t stream_id = -1;
    std::string label;
    int32_t codec = 0;
    int32_t event_type = -1;  // media events: the event's type
    int32_t mode = -1;        // network change
    std::vector<uint8_t> bytes;
  };

  explicit RecordingSinkForTest(const char* name) {
    SetPluginName(mutable_addr(), name);
    Dispatcher::Instance().RegPlugin(this, "", kPluginTypeSync, 0);
  }
  // Unregistering in the destructor body comes before the members are destroyed, so the mutex and
  // the list still exist at that point.
  ~RecordingSinkForTest() override { Dispatcher::Instance().UnregPlugin(this); }

  void OnProcessMsg(Msg* msg) override {
    Received r;
    r.id = msg->id;
    // The two buffer messages are separate types, so the id must pick the cast before the buffer
    // is read.
    if (msg->id == kMsgIdByteData || msg->id == kMsgIdRtcp) {
      avbase::Buffer* buffer = msg->id == kMsgIdByteData ? static_cast<ByteDataMsg*>(msg)->buffer
                                                         : static_cast<RtcpMsg*>(msg)->buffer;
      if (buffer != nullptr && buffer->Payload() != nullptr) {
        r.bytes.assign(buffer->Payload(), buffer->Payload() + buffer->size());
      }
    } else if (msg->id == kMsgIdVideoPacket) {
      auto* video = static_cast<VideoPacketMsg*>(msg);
      r.ssrc = video->value1;
      r.stream_id = video->stream_id;
      r.label = video->track_label;
      r.codec = video->packet != nullptr ? video->packet->codec : 0;
    } else if (msg->id == kMsgIdAudioPacket) {
      auto* audio = static_cast<AudioPacketMsg*>(msg);
      r.ssrc = audio->value1;
      r.stream_id = audio->stream_id;
      r.label = audio->track_label;
      r.codec = audio->packet != nullptr ? audio->packet->codec : 0;
    } else if (msg->id >= kMsgIdMediaCodecEvent && msg->id <= kMsgIdMediaStatsEvent) {
      r.event_type = static_cast<MediaEventMsg*>(msg)->event->evt;
    } else if (msg->id == kMsgIdQosNetChange) {
      r.mode = static_cast<QosNetChangeMsg*>(msg)->mode;
    }
    // Runs outside the lock, so the forward function may query this sink, and before the record is
    // stored, so a waiter that sees the message knows the forward call has finished.
    if (forward_) forward_(msg);
    {
      // The inner scope releases the lock before the notify, so a woken waiter can take it at
      // once.
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(r);
    }
    cv_.notify_all();
  }

  // Also hands every message to `forward` (set before traffic starts).
  void set_forward(std::function<void(Msg*)> forward) { forward_ = std::move(forward); }

  // Returns copies in arrival order, which stay valid while more messages come in.
  std::vector<Received> Of(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Received> out;
    for (const Received& r : received_) {
      if (r.id == id) out.push_back(r);
    }
    return out;
  }
  // `match` runs with the mutex held, and the mutex is not recursive, so it must not call back
  // into this sink.
  size_t CountOf(int32_t id, const std::function<bool(const Received&)>& match) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // Adds 1 for a hit and 0 otherwise; `match` is asked only when the id fits.
    for (const Received& r : received_) n += r.id == id && match(r);
    return n;
  }
  // Waits up to 5 s for `count` messages of `id` that `match` accepts.
  bool WaitFor(
      int32_t id, size_t count,
      const std::function<bool(const Received&)>& match = [](const Received&) { return true; }) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Messages recorded before the call count too: with one already there and `count` 2, one more
    // ends the wait. On timeout the result is the condition's last value.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      size_t n = 0;
      for (const Received& r : received_) n += r.id == id && match(r);
      return n >= count;
    });
  }

 private:
  // Read without the lock, which is why it must be set before messages arrive.
  std::function<void(Msg*)> forward_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> received_;
};

}  // namespace qivnet

#endif  // NETSDK_QOS_QOS_PLUGIN_TEST_SUPPORT_H_
