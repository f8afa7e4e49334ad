// Carries the signaling protocol for the network engine. Runs on the engine's shared
// "engine_sig" plugin thread: stream operations, configuration, client role, join information,
// disconnect, received signaling bytes, transport statistics and notifications for the server
// arrive as messages and become calls on the owned signaling object; its results and events
// go to the event address as messages, and its packets to the transport address as byte-data
// messages. Signaling traffic is counted and reported at most once every 5001 ms.
#ifndef NETSDK_SIGNALING_SIGNALING_PLUGIN_H_
#define NETSDK_SIGNALING_SIGNALING_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "netsdk/common/thread/plugin.h"
#include "netsdk/common/thread/plugin_addr.h"
#include "netsdk/signaling/nubo/signaling_base.h"

namespace qivnet {

namespace nubo {
class NuboSignaling;
}  // namespace nubo

class SignalingPlugin : public Plugin, public SignalingBaseCallback {
 public:
  // Mode 0 ("rtc") sends through the reliable layer, any other ("vyx") records and resends.
  explicit SignalingPlugin(int mode);
  ~SignalingPlugin() override;

  void SetTransportAddr(const PluginAddr& addr) { transport_addr_ = addr; }

  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;

  int OnSubscribeResult(const StreamParam& stream, int32_t result,
                        const RtpExtensionList& audio_exts, const RtpExtensionList& video_exts,
                        const std::string& tag, const SignalCommonStatus& status) override;
  int OnSubscribeUpdate(const StreamParam& stream, int32_t result, const std::string& tag,
                        const SignalCommonStatus& status) override;
  int OnUnsubscribe(const std::string& url, int32_t result, const std::string& tag,
                    const SignalCommonStatus& status) override;
  int OnPublishResult(const StreamParam& stream, int32_t result, const RtpExtensionList& audio_exts,
                      const RtpExtensionList& video_exts, const std::string& tag,
                      const SignalCommonStatus& status) override;
  int OnPublishUpdate(const StreamParam& stream, int32_t result, const std::string& tag,
                      const SignalCommonStatus& status) override;
  int OnUnpublish(const std::string& url, int32_t result, const std::string& tag,
                  const SignalCommonStatus& status) override;
  int OnMessage(const std::string& url, int32_t code, const uint8_t* data, int32_t length,
                int64_t param1, int64_t param2, const std::string& text) override;
  int OnSendByteData(avbase::ReferCountedObject<avbase::Buffer>* packet, uint8_t flag) override;
  void OnReceiveRtpRtcp() override;
  int OnQosMessage(const std::string& url, int32_t code, QosMsgParamBase* param) override;
  int OnFirstTempResponse() override;
  int OnMobilityResult(const std::string& domain, const std::string& session_id,
                       const std::string& nonce, const SignalCommonStatus& status) override;
  int OnSlbIpChange(const std::string& ip, uint16_t port) override;
  void OnTransportSnAcked(uint16_t sn) override;
  void OnSignalingResend() override;

  nubo::NuboSignaling* signaling() const { return signaling_.get(); }

 private:
  void Reset();
  void StatisticInfo();
  int PostStreamResult(SignalingStreamResult* msg, const char* title, const StreamParam& stream,
                       int32_t result, const std::string& tag, const SignalCommonStatus& status);

  std::unique_ptr<nubo::NuboSignaling> signaling_;
  PluginAddr transport_addr_;
  // Added to on the plugin thread, read and exchanged while a report is built.
  std::atomic<uint64_t> sent_total_{0}, sent_reported_{0};
  std::atomic<uint64_t> acked_total_{0}, acked_reported_{0};
  std::atomic<uint64_t> resent_total_{0}, resent_reported_{0};
  std::atomic<uint64_t> received_total_{0}, received_reported_{0};
  // Plugin thread only.
  int64_t last_report_ms_ = 0;
  int32_t highest_acked_ = -1;
};

}  // namespace qivnet

#endif  // NETSDK_SIGNALING_SIGNALING_PLUGIN_H_
