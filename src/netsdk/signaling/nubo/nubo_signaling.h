// The signaling object the signaling plugin owns. Builds the request record of each command
// (subscribe, publish, their updates, unsubscribe, unpublish, notifications for the server,
// disconnect) and hands it to the processor of its mode: the reliable one for mode 0, the
// recording one otherwise. Forwards every outcome of the processor to the plugin. Owns the
// processor and the signaling configuration. Runs on the signaling plugin's thread only.
#ifndef NETSDK_SIGNALING_NUBO_NUBO_SIGNALING_H_
#define NETSDK_SIGNALING_NUBO_NUBO_SIGNALING_H_

#include <cstdint>
#include <memory>
#include <string>

#include "netsdk/signaling/nubo/signaling_base.h"
#include "netsdk/signaling/nubo/signaling_processor.h"

namespace qivnet {
namespace nubo {

class NuboSignaling : public SignalingBase, public SignalingProcessorCallback {
 public:
  explicit NuboSignaling(int mode);
  ~NuboSignaling() override;
  NuboSignaling(const NuboSignaling&) = delete;
  NuboSignaling& operator=(const NuboSignaling&) = delete;

  void set_callback(SignalingBaseCallback* callback) { callback_ = callback; }
  SignalingProcessor* processor() const { return processor_.get(); }

  // SignalingBase.
  void Reset() override;
  int Subscribe(const StreamSubMsg& msg, const std::string& tag) override;
  int SubscribeUpdate(const StreamSubUpdateMsg& msg, const std::string& tag) override;
  int Unsubscribe(const std::string& url, const std::string& tag) override;
  int Publish(const StreamPubMsg& msg, const std::string& tag) override;
  int PublishUpdate(const StreamPubUpdateMsg& msg, const std::string& tag) override;
  int Unpublish(const std::string& url, const std::string& tag) override;
  // Only upstream reports of msg_code 3 and codec changes are sent; -1 for anything else.
  int SendRtcpNotify(const NotifySendMsg& msg) override;
  void OnTimer() override;
  void Disconnect() override;
  int OnReceiveRtcpMsg(Msg* msg) override;
  void ReceiveJoinInfo(const JoinInfoMsg* msg) override;
  bool RtpHeaderExtensionIsAudio(int32_t type) override;
  bool RtpHeaderExtensionIsVideo(int32_t type) override;
  // A record with any of its five timing values below 1 is replaced by the defaults.
  void RegisterConfig(const SignalingConfig& config) override;
  void SetClientRole(uint8_t role) override;
  void OnTransportStatistic(const TransportStatisticMsg& stats) override;
  const SignalingConfig* GetSignalingConfig() override { return &config_; }

  // SignalingProcessorCallback.
  void OnMessage(const std::string& tag, int code, const uint8_t* data, int length, int64_t param1,
                 int64_t param2) override;
  void OnPublishResult(const StreamParam& stream, int result, const RtpExtensionList& audio_exts,
                       const RtpExtensionList& video_exts, const std::string& tag,
                       const SignalCommonStatus& status) override;
  void OnSubscribeResult(const StreamParam& stream, int result, const RtpExtensionList& audio_exts,
                         const RtpExtensionList& video_exts, const std::string& tag,
                         const SignalCommonStatus& status) override;
  void OnSubscribeUpdate(const StreamParam& stream, int result, const std::string& tag,
                         const SignalCommonStatus& status) override;
  void OnUnsubscribe(const std::string& url, int result, const std::string& tag,
                     const SignalCommonStatus& status) override;
  void OnPublishUpdate(const StreamParam& stream, int result, const std::string& tag,
                       const SignalCommonStatus& status) override;
  void OnUnpublish(const std::string& url, int result, const std::string& tag,
                   const SignalCommonStatus& status) override;
  void OnSendByteData(avbase::ReferCountedObject<avbase::Buffer>* buffer, bool connect) override;
  void OnQosMessage(const std::string& tag, int code, QosMsgParamBase* param) override;
  void OnNuboSignalConnected(const std::string& trace_id) override;
  void OnSignalingError(int code) override;
  void OnFirstTempResponse() override;
  void OnSignalingAbort() override;
  void OnMobilityResult(const std::string& domain, const std::string& session_id,
                        const std::string& nonce, const SignalCommonStatus& status) override;
  void OnSlbIpChange(const std::string& ip, uint16_t port) override;
  void OnTransportSnAcked(uint16_t sn) override;
  void OnSignalingResend() override;

 private:
  static std::unique_ptr<SignalingProcessor> CreateSignalingProcessor(int mode);
  int SendStream(bool publish, const StreamRequestMsg& msg, const std::string& tag);
  int SendUpdate(bool publish, const StreamUpdateMsg& msg, const std::string& tag);
  int SendStop(bool publish, const std::string& url, const std::string& tag);

  SignalingBaseCallback* callback_ = nullptr;  // not owned
  std::unique_ptr<SignalingProcessor> processor_;
  SignalingConfig config_;
};

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_NUBO_SIGNALING_H_
