// The websocket transport: the same datagrams as the UDP transport, one per binary websocket
// message, for networks where UDP does not get through. One thread "netsdk_trans_ws" drives
// libcurl (10 ms waits), sends the queued packets once the upgrade is accepted, pings the
// server and gives up on a silent server or a transfer stalled past the reconnect interval,
// each with one transport event. The transport plugin's thread calls the public operations.
#ifndef NETSDK_TRANSPORT_WS_WS_TRANSPORT_H_
#define NETSDK_TRANSPORT_WS_WS_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/rtcore/rtc_base/thread_checker.h"
#include "netsdk/transport/socket/transport.h"

namespace qivnet {

struct cws_client;

// Errors of the events that end the thread.
constexpr int kWsErrNoClient = 1;
constexpr int kWsErrFdset = 2;
constexpr int kWsErrNoDescriptor = 3;
constexpr int kWsErrNotRunning = 4;
constexpr int kWsErrPingTimeout = 5;

class WsTransport : public Transport {
 public:
  explicit WsTransport(MediaReceiver* receiver);
  ~WsTransport() override;

  int Connect(const std::string& ip, int port, const TransportConfig& config,
              const std::string& tag, const std::string& url) override;
  // Queues the packet; the thread sends it once connected.
  int64_t Send(const SendItem& item) override;
  // Not supported: received data arrives through the receiver.
  int Receive(avbase::ReferCountedObject<avbase::Buffer>*& out) override;
  void DisConnect(const std::string& tag) override;

  // "lumo://" (and anything before it) becomes "ws://"; other urls stay.
  static std::string ConvertUrl(const std::string& url);

 private:
  static void OnConnect(void* data, void* easy, const char* protocols);
  static void OnText(void* data, void* easy, const char* text, size_t len);
  static void OnBinary(void* data, void* easy, const void* mem, size_t len);
  static void OnPing(void* data, void* easy, const char* reason, size_t len);
  static void OnPong(void* data, void* easy, const char* reason, size_t len);
  static void OnClose(void* data, void* easy, int code, const char* reason, size_t len);

  void WsLoop();
  // False when the thread must end (the event was reported).
  bool SendQueuedAndPing();
  void CleanReadinfo();
  void Fail(int type, int error);

  std::unique_ptr<cws_client> client_;
  std::atomic<bool> running_{false};
  std::atomic<bool> connected_{false};
  int ping_seq_ = 0;
  int64_t last_ping_ms_ = 0;
  int64_t last_pong_ms_ = 0;
  int64_t last_running_ms_ = 0;
  std::map<int, int64_t> pings_;
  std::thread thread_;
  std::mutex send_mutex_;
  std::deque<SendItem> send_queue_;
  int ping_interval_ms_ = 3000;
  int reconnect_interval_ms_ = 5000;
  int ping_timeout_ms_ = 20000;
  std::string ip_;
  int port_ = 0;
  // Connect and disconnect: one caller at a time (the transport plugin's thread).
  rtc::SingleCallerChecker control_checker_;
};

}  // namespace qivnet

#endif  // NETSDK_TRANSPORT_WS_WS_TRANSPORT_H_
