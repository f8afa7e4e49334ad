// The network kit's plugin in front of the QoS engine. Lives on the engine's "trans_qos" plugin
// thread beside the transport plugin and owns at most one QoS handler (the bridge), created
// and deleted by the handler-life message. Stream operations, media packets, received RTP and
// RTCP, server notifications and configuration arrive as messages and become handler calls;
// every timer tick runs the handler's Process. The handler calls back through QosCallback,
// also from the QoS engine's threads: each callback only builds a message and posts it to the
// engine (events, received media), the transport plugin (outgoing RTP and RTCP) or the
// signaling plugin (notifications for the server).
#ifndef NETSDK_QOS_QOS_PLUGIN_H_
#define NETSDK_QOS_QOS_PLUGIN_H_

#include <cstdint>
#include <memory>
#include <string>

#include "netsdk/common/netsdk_config.h"
#include "netsdk/common/thread/plugin.h"
#include "netsdk/common/thread/plugin_addr.h"
#include "netsdk/qos/qivrtc_qos/qos_interface.h"

namespace qivnet {

class QosPlugin : public Plugin, public QosCallback {
 public:
  // `options` is the network engine's configuration map (copied); `option` is handed to every
  // new bridge.
  QosPlugin(const OptionMap& options, int32_t option);
  ~QosPlugin() override;

  void SetMediaDataProcessor(const PluginAddr& addr);
  void SetBufferDataProcessor(const PluginAddr& addr);
  void SetSignalingProcessor(const PluginAddr& addr);

  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;

  // QosCallback: each posts one message and returns the post's result (0, or -1 refused).
  int OnAudioStrategy(std::unique_ptr<AudioEncodingStrategy> event) override;
  int OnVideoStatusStrategy(std::unique_ptr<VideoEncodingStatusStrategy> event) override;
  int OnVideoEventStrategy(std::unique_ptr<VideoEncodingEventStrategy> event) override;
  int OnSendAudioPacket(avbase::ReferCountedObject<AudioPacket>* packet, uint32_t ssrc,
                        int32_t stream_id, const std::string& track_label) override;
  int OnSendVideoPacket(avbase::ReferCountedObject<VideoPacket>* packet, uint32_t ssrc,
                        int32_t stream_id, const std::string& track_label) override;
  int OnSendRtcpPacket(avbase::ReferCountedObject<avbase::Buffer>* buffer) override;
  int OnSendRtpPacket(avbase::ReferCountedObject<avbase::Buffer>* buffer) override;
  int OnMediaStreamEvent(std::unique_ptr<AVFirstEvent> event) override;
  int OnNotifySend(QosMsgParamBase* record) override;
  int OnMediaStats(std::unique_ptr<NetStats> event) override;
  int OnNetChange(int32_t mode) override;
  int OnConnectionEvent(std::unique_ptr<NetEventBase> event) override;

  // The current handler (plugin thread only; tests).
  QosInterface* handler() const { return handler_.get(); }

 private:
  void OnHandlerLife(const Msg* msg);

  // Created, used and deleted on the plugin thread only.
  std::unique_ptr<QosInterface> handler_;
  PluginAddr buffer_addr_;
  PluginAddr media_addr_;
  PluginAddr signaling_addr_;
  const OptionMap options_;
  const int32_t option_;
};

}  // namespace qivnet

#endif  // NETSDK_QOS_QOS_PLUGIN_H_
