// The signaling processor of stream mode 0. Every command becomes a version-3 packet sent
// through the reliable delivery layer and handed to the callback's OnSendByteData; the layer's
// resend timers run on this processor's OnTimer. Each command gets a transaction time-out: an
// unanswered subscribe or publish is stopped at the server and reported with result 8 (first
// command, sfu_connect_timeout) or 6 (signal_response_timeout), an unanswered update with 6.
// After the device's public address changed (a mobility notice) it sends the network refresh.
//
// Not thread-safe: every call, OnTimer included, comes from the signaling plugin's thread.
#ifndef NETSDK_SIGNALING_NUBO_RELIABLE_SIGNALING_PROCESSOR_H_
#define NETSDK_SIGNALING_NUBO_RELIABLE_SIGNALING_PROCESSOR_H_

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "netsdk/common/netsdk_records.h"
#include "netsdk/signaling/nubo/rtcp_app_signal_reliable.h"
#include "netsdk/signaling/nubo/signaling_processor.h"

namespace qivnet {

class ReliableSignalingProcessor : public SignalingProcessor,
                                   public RtcpAppSignalReliableCallback,
                                   public ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  explicit ReliableSignalingProcessor(uint32_t stream_mode);
  ~ReliableSignalingProcessor() override;

  void OnMobility(const std::string& nonce) override;
  void Reset() override;
  int OnReceiveRtcpMsg(Msg* msg) override;
  void SendMessage(const nubo::NuboCommand& command, const std::string& name, uint8_t reliable,
                   bool quiet) override;
  void OnTimer() override;
  bool SendSignaling(int32_t command_type, const std::string& url, void* extra_data,
                     int32_t message_type, const std::string& tag, uint8_t reliable,
                     bool callback) override;
  void ReceiveJoinInfo(const JoinInfo& join) override;
  void StopSignalingResend(uint16_t message_id) override;

  // The reliable layer's timer service.
  void SendMsgDelayedMs(ReliableSignalingTimeoutMsg* msg, int64_t delay_ms) override;
  void RemoveMsg(ReliableSignalingTimeoutMsg* msg) override;
  // The reliable layer's callback.
  int SendDataForSignalReliable(const uint8_t* data, size_t length, int param,
                                const std::string& name, uint16_t message_id) override;
  bool OnRecvData(const uint8_t* data, size_t length) override;
  void OnMsgAcked(uint16_t sn) override;
  void OnAckTransportSn(uint16_t sn) override;

  void SendMobilityRefreshRtcpApp(const std::string& nonce);

  size_t timer_count() const { return timers_.size(); }
  size_t sent_record_count() const { return sent_records_.size(); }

 private:
  struct SentRecord {
    uint16_t message_id = 0;
    int64_t send_time = 0;
    uint8_t flag = 0;
  };

  void OnTimeOutMessage(SignalCommandRecord* record);
  void OnStreamTimeout(const SignalCommandRecord& record, bool publish);
  void OnSignalingTimeout(const SignalCommandRecord& record);
  void ClearTimers();

  std::map<uint16_t, SentRecord> sent_records_;
  std::list<ReliableSignalingTimeoutMsg*> timers_;  // one reference each, ascending by due time
  RtcpAppSignalReliable reliable_;
  JoinInfo join_;
};

}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_RELIABLE_SIGNALING_PROCESSOR_H_
