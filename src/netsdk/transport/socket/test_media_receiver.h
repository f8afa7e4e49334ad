// Test helper: a MediaReceiver that records every callback and lets a test wait for them.
// Header-only so it stays out of the library.
#ifndef NETSDK_TRANSPORT_SOCKET_TEST_MEDIA_RECEIVER_H_
#define NETSDK_TRANSPORT_SOCKET_TEST_MEDIA_RECEIVER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/transport/socket/media_receiver.h"

namespace qivnet {

struct RecordedTransportEvent {
  int type;
  std::string ip;
  int remote_port;
  int local_port;
  int error;
};

class TestMediaReceiver : public MediaReceiver {
 public:
  void OnReceiveRtpRtcp(avbase::ReferCountedObject<avbase::Buffer>*& buffer) override {
    if (on_receive) on_receive();
    Record([&] { packets.emplace_back(buffer->Payload(), buffer->Payload() + buffer->size()); });
  }
  void OnSendResult(uint64_t sent) override {
    Record([&] { send_results.push_back(sent); });
  }
  void OnTransportEvent(int type, const std::string& ip, int remote_port, int local_port,
                        int error) override {
    Record([&] { events.push_back({type, ip, remote_port, local_port, error}); });
  }
  void OnTransportInfo(const TransportInfo& info) override {
    Record([&] { infos.push_back(info); });
  }

  // Waits (at most 5 s) until `done` holds under the lock; false on time-out.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), done);
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint64_t> send_results;
  std::vector<RecordedTransportEvent> events;
  std::vector<TransportInfo> infos;
  // Runs on the calling thread before a packet is recorded (a test may block in it).
  std::function<void()> on_receive;

 private:
  template <class F>
  void Record(F f) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      f();
    }
    cv.notify_all();
  }
};

}  // namespace qivnet

#endif  // NETSDK_TRANSPORT_SOCKET_TEST_MEDIA_RECEIVER_H_
