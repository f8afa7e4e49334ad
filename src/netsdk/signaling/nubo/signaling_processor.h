// The transaction layer of the signaling protocol. Numbers every outgoing command (ids from
// 100, wrapping at 65535), keeps it in the pending table until its final response, answers
// the server's STOP, DISC and NOTI requests (a request id seen within 4 s is dropped), turns
// notifications into QoS records, acknowledges publish and subscribe answers, re-sends them
// with the server's cookie, holds commands back while the connection is being established,
// and supervises the connection with heartbeats (warned, recovered, broken). Outcomes go to
// the SignalingProcessorCallback.
//
// This class cannot send: SendMessage is empty and SendSignaling is only the connection-state
// gate; the concrete processors complete both. Not thread-safe: every call, OnTimer included,
// comes from the signaling plugin's thread; container callbacks arrive on it from
// OnReceiveRtcpMsg.
#ifndef NETSDK_SIGNALING_NUBO_SIGNALING_PROCESSOR_H_
#define NETSDK_SIGNALING_NUBO_SIGNALING_PROCESSOR_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "netsdk/common/netsdk_config.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/netsdk_records.h"
#include "netsdk/common/stream_param.h"
#include "netsdk/signaling/nubo/fenk_rtcp_app.h"

namespace avbase {
class Buffer;
}  // namespace avbase

namespace qivnet {

class Msg;

// The server's answer code that carries a cookie to repeat the command with.
constexpr uint16_t NUBO_SIGNALING_COOKIE_CODE = 601;

// Connection states.
constexpr uint32_t kSignalStateConnected = 0;
constexpr uint32_t kSignalStateConnecting = 1;
constexpr uint32_t kSignalStateNotConnected = 2;

// OnMessage codes.
constexpr int kSignalMsgMobilityStarted = 2;
constexpr int kSignalMsgServerStop = 3;  // url: the stopped stream; param1: the server's code
constexpr int kSignalMsgServerDisconnect = 4;
constexpr int kSignalMsgNotifyBody = 5;
constexpr int kSignalMsgHeartbeatWarning = 13;
constexpr int kSignalMsgHeartbeatRecovered = 14;

// OnSignalingError codes.
constexpr int kSignalErrHeartbeatRefused = -1;
constexpr int kSignalErrMobility = -10;
constexpr int kSignalErrHeartbeatBroken = -11;

// The extra data record of one command. Copies of a command's record (pending table, recorder,
// hold-on list) share it; the last one to let go releases it, once.
class CommandExtraData {
 public:
  CommandExtraData(int32_t command_type, const std::string& url, void* data)
      : command_type_(command_type), url_(url), data_(data) {}
  ~CommandExtraData();
  CommandExtraData(const CommandExtraData&) = delete;
  CommandExtraData& operator=(const CommandExtraData&) = delete;

  void* get() const { return data_; }
  // Hands the data on (to a command issued again); nothing is left to release here.
  void* Take() {
    void* data = data_;
    data_ = nullptr;
    return data;
  }
  void set_message_id(uint16_t id) { message_id_ = id; }

 private:
  int32_t command_type_;
  uint16_t message_id_ = 0;
  std::string url_;
  void* data_;
};

// One issued command.
struct SignalCommandRecord {
  // The extra data record, or null.
  void* data() const { return extra_data ? extra_data->get() : nullptr; }

  std::string tag;
  int32_t command_type = 0;  // SignalCommandType
  int64_t create_time = 0;
  std::string url;
  int64_t last_send_time = 0;
  int64_t stop_time = 0;
  uint32_t send_count = 1;
  // The body record, shared by the record's copies.
  std::shared_ptr<CommandExtraData> extra_data;
  int32_t message_type = 0;
  int32_t message_id = -1;
  uint8_t callback = 0;
  uint8_t first_response = 0;
  uint8_t connect = 0;
  int32_t transport_sn = -1;
  uint8_t timed_out = 0;
};

// A record created now with the caller's fields and the rest at their defaults.
SignalCommandRecord BuildSignalCommandRecord(int32_t command_type, int32_t message_type,
                                             const std::string& url, void* extra_data,
                                             const std::string& tag, uint8_t callback);

// The processor's owner. Called on the processor's thread only.
class SignalingProcessorCallback {
 public:
  virtual void OnMessage(const std::string& tag, int code, const uint8_t* data, int length,
                         int64_t param1, int64_t param2) = 0;
  virtual void OnPublishResult(const StreamParam& stream, int result,
                               const RtpExtensionList& audio_exts,
                               const RtpExtensionList& video_exts, const std::string& tag,
                               const SignalCommonStatus& status) = 0;
  virtual void OnSubscribeResult(const StreamParam& stream, int result,
                                 const RtpExtensionList& audio_exts,
                                 const RtpExtensionList& video_exts, const std::string& tag,
                                 const SignalCommonStatus& status) = 0;
  virtual void OnSubscribeUpdate(const StreamParam& stream, int result, const std::string& tag,
                                 const SignalCommonStatus& status) = 0;
  virtual void OnUnsubscribe(const std::string& url, int result, const std::string& tag,
                             const SignalCommonStatus& status) = 0;
  virtual void OnPublishUpdate(const StreamParam& stream, int result, const std::string& tag,
                               const SignalCommonStatus& status) = 0;
  virtual void OnUnpublish(const std::string& url, int result, const std::string& tag,
                           const SignalCommonStatus& status) = 0;
  // The buffer is the caller's; take a reference to keep it.
  virtual void OnSendByteData(avbase::ReferCountedObject<avbase::Buffer>* buffer, bool connect) = 0;
  // The record is the caller's; take a reference to keep it.
  virtual void OnQosMessage(const std::string& tag, int code, QosMsgParamBase* param) = 0;
  virtual void OnNuboSignalConnected(const std::string& trace_id) = 0;
  virtual void OnSignalingError(int code) = 0;
  virtual const SignalingConfig* GetSignalingConfig() = 0;
  virtual void OnFirstTempResponse() = 0;
  virtual void OnSignalingAbort() = 0;
  virtual void OnMobilityResult(const std::string& domain, const std::string& session_id,
                                const std::string& nonce, const SignalCommonStatus& status) = 0;
  virtual void OnSlbIpChange(const std::string& ip, uint16_t port) = 0;
  virtual void OnTransportSnAcked(uint16_t sn) = 0;
  virtual void OnSignalingResend() = 0;

 protected:
  ~SignalingProcessorCallback() = default;
};

class SignalingProcessor : public nubo::FenkRtcpAppInterface::FenkRtcpAppHandlerInterface {
 public:
  explicit SignalingProcessor(uint32_t stream_mode);
  ~SignalingProcessor() override;
  SignalingProcessor(const SignalingProcessor&) = delete;
  SignalingProcessor& operator=(const SignalingProcessor&) = delete;

  void OnRequest(const nubo::NuboCommand& command) override;
  void OnFinalResponse(const nubo::NuboCommand& command) override;
  void OnTempResponse(const nubo::NuboCommand& command) override;
  void OnMobility(const std::string& nonce) override;
  virtual void Reset();
  // A received signaling packet (a ByteDataMsg with its signaling flag): 0, or -1 otherwise.
  virtual int OnReceiveRtcpMsg(Msg* msg);
  virtual void SendMessage(const nubo::NuboCommand& command, const std::string& name,
                           uint8_t reliable, bool quiet);
  // Heartbeat supervision; called on every timer tick.
  virtual void OnTimer();
  // Drops the pending records of `url`, or every pending and held record for "".
  virtual void ClearSignaling(const std::string& url);
  // The connection-state gate: true when the command may be sent now. On false the extra data
  // has been taken over: held with the command while connecting, released when refused.
  virtual bool SendSignaling(int32_t command_type, const std::string& url, void* extra_data,
                             int32_t message_type, const std::string& tag, uint8_t reliable,
                             bool callback);
  virtual void ReceiveJoinInfo(const JoinInfo& join);
  virtual void SignalingResponse(uint16_t message_id, uint32_t message_type);
  virtual void StopSignalingResend(uint16_t message_id);

  void PostHeartbeatRequest();
  void OnConnectionLost(int code);
  void SendSignalingWithCookie(int32_t command_type, const std::string& url, void* extra_data,
                               int32_t message_type, const std::string& tag);
  void SendHoldOnMsg();
  uint16_t NextMessageId();
  void SavePendingCommand(uint16_t message_id, const SignalCommandRecord& record);
  void IssueCommand(uint32_t message_type, uint16_t message_id, void* extra_data,
                    const std::string& tag, uint8_t reliable);
  void SendFinalResponse(uint32_t message_type, uint16_t message_id, void* extra_data);
  void SendFinalResponseAck(uint32_t message_type, uint16_t message_id, void* extra_data);
  void RefreshLiveness();
  void FreeExtraDataIfUnsaved(SignalCommandRecord* record);

  void set_callback(SignalingProcessorCallback* callback) { callback_ = callback; }
  void set_server_type(uint32_t type) { server_type_ = type; }
  void set_client_role(uint8_t role) { client_role_ = role; }
  uint8_t client_role() const { return client_role_; }
  uint32_t state() const { return state_; }
  uint32_t server_type() const { return server_type_; }
  uint32_t stream_mode() const { return stream_mode_; }
  const std::string& cookie() const { return cookie_; }
  void ClearCookie() { cookie_.clear(); }
  size_t pending_count() const { return pending_.size(); }
  size_t hold_on_count() const { return hold_on_.size(); }

 protected:
  struct MobilityRecord {
    int64_t start_time = 0;
    std::map<uint16_t, std::string> refresh_map;
    std::string session_id;
    std::string domain;
    std::string nonce;
  };

  void ResetMobilityRecord();
  void FreeRecord(SignalCommandRecord* record);

  nubo::FenkRtcpAppInterface& container() { return *container_; }
  SignalingProcessorCallback* callback() const { return callback_; }

  std::string cookie_;
  uint32_t server_type_ = 1;
  std::unique_ptr<nubo::FenkRtcpApp> container_;
  SignalingProcessorCallback* callback_ = nullptr;  // not owned
  uint16_t next_message_id_ = 100;
  std::map<uint16_t, SignalCommandRecord> duplicate_filter_;
  std::map<uint16_t, SignalCommandRecord> pending_;
  std::list<SignalCommandRecord> hold_on_;
  uint32_t state_ = kSignalStateNotConnected;
  int64_t last_receive_time_ = 0;
  int64_t warned_at_ = 0;
  int64_t last_heartbeat_post_ = 0;
  std::string trace_id_;
  bool first_temp_response_ = true;
  bool first_response_ = true;
  bool connect_ = true;
  uint8_t client_role_ = 0;
  uint8_t last_sent_role_ = 0;
  bool first_heartbeat_sent_ = false;
  MobilityRecord mobility_;
  uint32_t stream_mode_;
  std::string history_nonce_;

 private:
  void OnReceiveHeartBeat(uint16_t code);
  void OnHeartBroken();
  void OnHeartRecovered();
  void OnHeartWarned();
  void OnStreamFinalResponse(const nubo::NuboCommand& command, SignalCommandRecord* record,
                             const SignalCommonStatus& status);
  void OnUpdateFinalResponse(const nubo::NuboCommand& command, SignalCommandRecord* record,
                             const SignalCommonStatus& status);
  void OnStopFinalResponse(const nubo::NuboCommand& command, SignalCommandRecord* record,
                           const SignalCommonStatus& status);
  void OnRefreshFinalResponse(const nubo::NuboCommand& command);
  void OnNotify(const nubo::NuboCommand& command);
};

}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_SIGNALING_PROCESSOR_H_
