// Owns the current transport and joins it to the rest of the network kit. Runs on the plugin
// thread it shares with the QoS plugin: connect, disconnect, reset, reconnect and socket-change
// messages become transport operations; byte-data messages are sent. Received datagrams are
// classified (RTCP APP to the signaling processor, RTCP and RTP to the media data processor),
// traffic is counted and published every `statsInterval` ms, a stop in received data is
// reported, and transport callbacks become transport events for the engine. A failed websocket
// is reconnected by a message to itself. The MediaReceiver callbacks arrive on the transport's
// own thread, concurrently with the plugin thread: what they touch is atomic.
#ifndef NETSDK_TRANSPORT_TRANSPORT_PLUGIN_H_
#define NETSDK_TRANSPORT_TRANSPORT_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "netsdk/common/netsdk_config.h"
#include "netsdk/common/thread/plugin.h"
#include "netsdk/common/thread/plugin_addr.h"
#include "netsdk/transport/socket/media_receiver.h"
#include "netsdk/transport/socket/transport.h"

namespace qivnet {

// Errors of the connect-failure event.
constexpr int kTransportErrUnknownType = 6;
constexpr int kTransportErrConnect = 7;

class TransportPlugin : public Plugin, public MediaReceiver {
 public:
  TransportPlugin();
  ~TransportPlugin() override;

  void SetMediaDataProcessor(const PluginAddr& addr);
  void SetSignalingProcessor(const PluginAddr& addr);

  // Replaces the transport by a new one of `type` connected to the server. 0, or -1 after a
  // connect-failure event.
  int Connect(int type, const std::string& ip, int port, const std::string& url,
              const std::string& tag, const TransportConfig& config, bool reset_counters);

  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;

  void OnReceiveRtpRtcp(avbase::ReferCountedObject<avbase::Buffer>*& buffer) override;
  void OnSendResult(uint64_t sent) override;
  void OnTransportEvent(int type, const std::string& ip, int remote_port, int local_port,
                        int error) override;
  void OnTransportInfo(const TransportInfo& info) override;

 protected:
  // The transport for `type` (0 UDP, 1 websocket), or null for a type this build cannot make.
  virtual std::unique_ptr<Transport> CreateTransport(int type);

 private:
  void SendTransportEvent(int trans_type, int type, const std::string& ip, int remote_port,
                          int local_port, int error, const std::string& tag,
                          const TransportInfo* info);
  void ReconnectIfWebsocket(int type);
  void ClearEventState();
  void DeleteTransport(const std::string& tag);
  void OnByteData(Msg* msg);
  void OnReconnect();
  void OnSocketChange(Msg* msg);
  void StatisticInfo(bool notify);
  bool UdpChangeAllowed();

  // Touched on the plugin thread only; the transport's threads read current_type_.
  std::unique_ptr<Transport> transport_;
  // The current transport's type, -1 without one.
  std::atomic<int> current_type_{-1};
  PluginAddr signaling_addr_;
  PluginAddr media_addr_;

  std::atomic<uint64_t> recv_bytes_{0}, recv_packets_{0}, sent_bytes_{0}, sent_packets_{0},
      send_failures_{0};
  std::atomic<uint64_t> last_recv_bytes_{0}, last_recv_packets_{0}, last_sent_bytes_{0},
      last_sent_packets_{0}, last_send_failures_{0};
  std::atomic<int64_t> last_stats_ms_{0};

  // The last connect's parameters; written on the plugin thread only.
  int type_ = kTransportTypeSocket;
  std::string ip_;
  int port_ = 0;
  std::string url_;
  TransportConfig config_;
  // The settings the transport's threads read, copied from config_.
  std::atomic<int> stats_interval_ms_{TransportConfig().statsInterval};
  std::atomic<int> ws_ping_timeout_ms_{TransportConfig().wsPingTimeout};
  std::atomic<int> ws_support_reconnect_{TransportConfig().wsSupportReconnect};

  std::atomic<int64_t> last_error_ms_{0};
  std::atomic<int> last_error_{0};
  std::atomic<int64_t> ws_window_ms_{0};
  std::atomic<uint64_t> not_recv_ms_{0};
  std::atomic<int> not_recv_threshold_ms_{5000};
};

}  // namespace qivnet

#endif  // NETSDK_TRANSPORT_TRANSPORT_PLUGIN_H_
