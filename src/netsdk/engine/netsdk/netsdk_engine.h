// The network engine: one per network-kit facade. A plugin itself, it owns the signaling,
// transport, DNS and QoS plugins of one connection, registers them on threads named by its own
// name ("<name>engine_sig" for the engine and signaling, "<name>trans_qos" for transport and
// QoS; DNS is synchronous), wires their addresses, keeps the connection state and the stream
// table, turns the facade's calls into messages for the plugins and their answers into results
// and events for the host's QivNetCallBack.
//
// Threads: Start, Stop, Reset, Publish, UnPublish, WriteFrame and SetUserConfig come from the
// host's thread (serialised by the facade). Messages, the timer and every host callback run on
// the "engine_sig" thread. `mutex_` guards the state and the connection data; it is never held
// while a host callback runs or while Stop and Reset wait for the signaling queue.
#ifndef NETSDK_ENGINE_NETSDK_NETSDK_ENGINE_H_
#define NETSDK_ENGINE_NETSDK_NETSDK_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/rtcore/rtc_base/thread_checker.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_config.h"
#include "netsdk/common/netsdk_records.h"
#include "netsdk/common/thread/plugin.h"
#include "netsdk/engine/netsdk/server_list.h"
#include "netsdk/engine/netsdk/stream_info.h"

namespace qivnet {

class DnsPlugin;
class NetEventBase;
class Packet;
class QosPlugin;
class SignalingPlugin;
class TransportPlugin;

// Engine states.
constexpr int32_t kEngineStopped = 0;
constexpr int32_t kEngineStarted = 1;
constexpr int32_t kEngineResolving = 2;
constexpr int32_t kEngineConnected = 3;

// Port of the media server after a DNS lookup, and of a server pushed without one.
constexpr uint32_t kDefaultServerPort = 1106;

class NetsdkEngine : public Plugin, public StreamDelegateCallback {
 public:
  // Creates the four plugins and reads the configuration from `join.options`.
  NetsdkEngine(const JoinInfo& join, bool communication_mode);
  // Stops a still running engine first, so no plugin is deleted while registered.
  ~NetsdkEngine() override;

  // Registers and wires the plugins. 0 (also when already started), -1 when a plugin is missing.
  int Start(void* user_data, QivNetCallBack* callback, VideoPacketCallback* video_callback,
            AudioPacketCallback* audio_callback);
  // Disconnects, empties the stream table and unregisters everything. Always 0.
  int Stop();
  // Reports the open requests (-13, after Reset returned), empties the stream table and
  // resets the plugins' connection; the engine stays started (state 1).
  void Reset();

  // Stream requests, from the host's thread.
  // The new stream's id, or -1.
  int Publish(const StreamParam& param, const std::string& inv);
  // 0, or -1 for an unknown or non-publish stream or a refused request.
  int UnPublish(int stream_id, const std::string& inv);
  // `packet` is a counted VideoPacket or AudioPacket. 0; -1 for bad arguments or a refused
  // post; -3 while the engine is stopped or the stream is not working.
  int WriteFrame(int stream_id, const std::string& track_label, Packet* packet);
  // 0, or -1 while stopped.
  int SetUserConfig(UserConfig config);

  // Plugin: messages and the work statistic, on the "engine_sig" thread.
  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;

  // StreamDelegateCallback: received media to the host's packet callbacks. 0, or -1 refused.
  void OnStreamDelegateNotify() override {}
  int SendVideoPacket(uint32_t stream_id, const std::string& track_label, uint32_t ssrc,
                      avbase::ReferCountedObject<VideoPacket>* packet) override;
  int SendAudioPacket(uint32_t stream_id, const std::string& track_label, uint32_t ssrc,
                      avbase::ReferCountedObject<AudioPacket>* packet) override;

  // Read-only views, mostly for tests.
  const std::string& name() const { return GetAddr().name; }
  int32_t state() const { return state_.load(); }
  uint32_t stream_mode() const { return stream_mode_; }
  StreamInfoManager* streams() { return &streams_; }
  size_t ServerCount();
  int32_t transport_type();
  bool degrade_done();
  bool ip_switching() const { return ip_switching_.load(); }
  bool udp_switching_tcp() const { return udp_switching_tcp_.load(); }
  uint8_t client_role() const { return client_role_.load(); }
  std::string remote_ip();
  SignalingPlugin* signaling() const { return signaling_.get(); }
  TransportPlugin* transport() const { return transport_.get(); }
  DnsPlugin* dns() const { return dns_.get(); }
  QosPlugin* qos() const { return qos_.get(); }

 private:
  bool AcceptsReceivedPacket(uint32_t stream_id, uint32_t ssrc, const void* packet) const;
  // The transport's last statistics block, in the order the statistics event stores it.
  struct TransportStats {
    uint64_t trb = 0, trp = 0, tsb = 0, tsp = 0, tsf = 0;
    uint64_t prb = 0, prp = 0, psb = 0, psp = 0, psf = 0;
  };

  // Lifecycle.
  void PluginReset(bool disconnect_signaling);
  // Needs `mutex_`: remote address, connected address, flags and server list back to empty.
  void ClearConnectionData();
  // Opens or closes the media-posting gate of the engine and its three threaded plugins;
  // closing also drops their queued media messages.
  void SetMediaPostEnable(bool enable);
  void DisconnectSignaling();
  // Passes an event to the host (when set), timed under `label`.
  void RaiseMediaEvent(NetEventBase* event, const char* label);
  void OnMediaEventMsg(Msg* msg);

  // Stream requests (connect paths hold `mutex_` while they run).
  bool VerifyPubStreamConfig(const StreamParam& param, const std::string& inv, bool allow_empty);
  // The connect path of a publish or subscribe stream: choose the server (or start a lookup)
  // and send the request.
  void ConnectStream(StreamInfoObject* stream, const std::string& inv);
  // PublishStream or SubscribeStream, by the stream's service.
  int SendStreamRequest(StreamInfoObject* stream, const std::string& inv);
  int PublishStream(StreamInfoObject* stream, const std::string& inv);
  int SubscribeStream(StreamInfoObject* stream, const std::string& inv);
  int DnsRequest(const std::string& url, const std::string& inv);
  // Both need `mutex_` held (they change the connected address and the join record).
  int TransPortConnectRequest(const std::string& url, const std::string& ip, uint32_t port,
                              const std::string& inv);
  void SendJoinInfo2Signaling(const std::string& url, const std::string& ip);
  void OnDnsResult(Msg* msg);
  void Degrade();

  // Stream answers.
  void OnPublish(Msg* msg);
  void OnSubscribe(Msg* msg);
  void OnUnPublish(Msg* msg);
  void OnUnSubscribe(Msg* msg);
  void OnPublishUpdate(Msg* msg);
  void OnSubscribeUpdate(Msg* msg);
  void OnStreamAnswer(Msg* msg, bool publish);
  void OnStreamUpdateAnswer(Msg* msg, bool publish);

  // Events and network changes.
  void OnSignalingCallback(Msg* msg);
  void OnNotifyStopRequest(Msg* msg);
  void OnNetworkDetection(Msg* msg);
  void OnMobility(Msg* msg);
  void OnRemoteIpChange(Msg* msg);
  // The report of the requests still open (status 3 or 4), or null when there is none. Reset
  // posts it once the plugins are reset, so the host's -13 results never come while the host's
  // thread is still inside Reset.
  std::unique_ptr<EngineResetCallBackMsg> NotifySignalingStream();
  void OnResetCallBack(Msg* msg);

  StreamInfoManager streams_;
  QivNetCallBack* callback_ = nullptr;             // not owned; set by Start
  VideoPacketCallback* video_callback_ = nullptr;  // not owned
  AudioPacketCallback* audio_callback_ = nullptr;  // not owned
  std::unique_ptr<SignalingPlugin> signaling_;
  std::unique_ptr<TransportPlugin> transport_;
  std::unique_ptr<DnsPlugin> dns_;
  std::unique_ptr<QosPlugin> qos_;

  // The host-thread calls: one caller at a time, as the facade serialises them.
  rtc::SingleCallerChecker host_checker_;
  std::mutex mutex_;
  // Written under `mutex_`; read anywhere.
  std::atomic<int32_t> state_{kEngineStopped};
  // Under `mutex_`.
  std::string remote_ip_;
  uint32_t remote_port_ = kDefaultServerPort;
  // The configuration blocks; transport_type and degrade_done change later, under `mutex_`.
  NetsdkEngineConfig config_;
  uint32_t stream_mode_ = 1;  // 0 communication ("rtc"), 1 streaming ("vyx")
  JoinInfo join_;             // under `mutex_`
  std::atomic<uint8_t> client_role_{0};
  // Engine thread only.
  TransportStats trans_stats_;
  NetStatsSignaling signal_stats_;
  std::atomic<int64_t> last_stats_ms_{0};
  std::atomic<bool> udp_switching_tcp_{false};
  std::atomic<bool> ip_switching_{false};
  // Under `mutex_`.
  ServerList servers_;
  std::string connected_ip_;
  uint32_t connected_port_ = 0;
};

}  // namespace qivnet

#endif  // NETSDK_ENGINE_NETSDK_NETSDK_ENGINE_H_
