// The signaling protocol's command interface as the signaling plugin sees it (SignalingBase),
// and the interface through which the protocol reports back to the plugin
// (SignalingBaseCallback). Both are used on the signaling plugin's thread only.
#ifndef NETSDK_SIGNALING_NUBO_SIGNALING_BASE_H_
#define NETSDK_SIGNALING_NUBO_SIGNALING_BASE_H_

#include <cstdint>
#include <string>

#include "netsdk/common/netsdk_config.h"
#include "netsdk/common/netsdk_msgs.h"

namespace avbase {
class Buffer;
}  // namespace avbase

namespace qivnet {

class SignalingBaseCallback {
 public:
  virtual ~SignalingBaseCallback() = default;
  // Each int result is the result of the post: 0, or -1 when the message was refused.
  virtual int OnSubscribeResult(const StreamParam& stream, int32_t result,
                                const RtpExtensionList& audio_exts,
                                const RtpExtensionList& video_exts, const std::string& tag,
                                const SignalCommonStatus& status) = 0;
  virtual int OnSubscribeUpdate(const StreamParam& stream, int32_t result, const std::string& tag,
                                const SignalCommonStatus& status) = 0;
  virtual int OnUnsubscribe(const std::string& url, int32_t result, const std::string& tag,
                            const SignalCommonStatus& status) = 0;
  virtual int OnPublishResult(const StreamParam& stream, int32_t result,
                              const RtpExtensionList& audio_exts,
                              const RtpExtensionList& video_exts, const std::string& tag,
                              const SignalCommonStatus& status) = 0;
  virtual int OnPublishUpdate(const StreamParam& stream, int32_t result, const std::string& tag,
                              const SignalCommonStatus& status) = 0;
  virtual int OnUnpublish(const std::string& url, int32_t result, const std::string& tag,
                          const SignalCommonStatus& status) = 0;
  // `data` may be null; it is copied.
  virtual int OnMessage(const std::string& url, int32_t code, const uint8_t* data, int32_t length,
                        int64_t param1, int64_t param2, const std::string& text) = 0;
  // The packet is the caller's; a holder takes its own reference.
  virtual int OnSendByteData(avbase::ReferCountedObject<avbase::Buffer>* packet, uint8_t flag) = 0;
  virtual void OnReceiveRtpRtcp() = 0;
  // The record is the caller's; a holder takes its own reference.
  virtual int OnQosMessage(const std::string& url, int32_t code, QosMsgParamBase* param) = 0;
  virtual int OnFirstTempResponse() = 0;
  virtual int OnMobilityResult(const std::string& domain, const std::string& session_id,
                               const std::string& nonce, const SignalCommonStatus& status) = 0;
  virtual int OnSlbIpChange(const std::string& ip, uint16_t port) = 0;
  virtual void OnTransportSnAcked(uint16_t sn) = 0;
  virtual void OnSignalingResend() = 0;
};

class SignalingBase {
 public:
  virtual ~SignalingBase() = default;
  virtual void Reset() = 0;
  virtual int Subscribe(const StreamSubMsg& msg, const std::string& tag) = 0;
  virtual int SubscribeUpdate(const StreamSubUpdateMsg& msg, const std::string& tag) = 0;
  virtual int Unsubscribe(const std::string& url, const std::string& tag) = 0;
  virtual int Publish(const StreamPubMsg& msg, const std::string& tag) = 0;
  virtual int PublishUpdate(const StreamPubUpdateMsg& msg, const std::string& tag) = 0;
  virtual int Unpublish(const std::string& url, const std::string& tag) = 0;
  virtual int SendRtcpNotify(const NotifySendMsg& msg) = 0;
  virtual void OnTimer() = 0;
  virtual void Disconnect() = 0;
  virtual int OnReceiveRtcpMsg(Msg* msg) = 0;
  virtual void ReceiveJoinInfo(const JoinInfoMsg* msg) = 0;
  virtual bool RtpHeaderExtensionIsAudio(int32_t type) = 0;
  virtual bool RtpHeaderExtensionIsVideo(int32_t type) = 0;
  virtual void RegisterConfig(const SignalingConfig& config) = 0;
  virtual void SetClientRole(uint8_t role) = 0;
  virtual void OnTransportStatistic(const TransportStatisticMsg& stats) = 0;
  virtual const SignalingConfig* GetSignalingConfig() = 0;
};

}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_SIGNALING_BASE_H_
