/*
 * Drives the client side of a request/response signaling exchange carried in RTCP packets.
 * Outgoing commands are first judged by connection state in SendSignaling, which lets them pass,
 * queues them or refuses them; a saved command then waits under its message id until its final
 * response removes it and becomes a result callback. The first publish or subscribe answer
 * completes the connection, either directly or after a cookie round in which the command is sent
 * again, and the queued commands follow. Requests from the server are filtered for duplicates,
 * answered and reported upward. OnTimer keeps the connection alive with heartbeats and measures
 * silence against the last receive time, which the receive path, the heartbeat answers and the
 * disconnect handling share.
 */
#include "netsdk/signaling/nubo/signaling_processor.h"

#include <iterator>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/signaling/nubo/nubo_names.h"
#include "netsdk/signaling/nubo/qos_notify_decoder.h"
#include "netsdk/signaling/nubo/signaling_helper.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "signaling_processor.cc";
// Age limit for remembered request ids. The comparison is strict, so an entry aged 4000 ms stays
// and one aged 4001 ms goes, and purging happens only while a request with a new id is handled.
constexpr int64_t kDuplicateFilterMs = 4000;
// Notify type whose body is passed to the callback as raw bytes, without a decoder.
constexpr uint8_t kNotifyBody = 6;
constexpr uint16_t kCodeOk = 200;
// Marks a repeated answer. Publish, subscribe, update and stop responses with this code end
// without a result callback.
constexpr uint16_t kCodeRepeat = 409;
// Number of times an unreliable command is sent in a row, each copy with the same message id.
constexpr int kUnreliableCopies = 3;

using nubo::NuboCommand;

std::string Masked(const std::string& url) { return rtc::LoggableUrl(url); }

// The result code of a final response of `type`; 0 when the body is absent.
uint16_t ResponseCode(const NuboCommand& command) {
  // Zero differs from kCodeOk, so a missing body counts as failure: a heartbeat or refresh answer
  // without one ends in OnConnectionLost.
  if (command.extra_data == nullptr) return 0;
  // The message type alone decides the cast, so it has to agree with the struct that extra_data
  // really points to. Publish and subscribe share one result type, as do the two updates.
  switch (command.message_type) {
    case nubo::kNuboCon:
      return static_cast<const nubo::ConnectResult*>(command.extra_data)->code;
    case nubo::kNuboPub:
    case nubo::kNuboSub:
      return static_cast<const nubo::PublishResult*>(command.extra_data)->code;
    case nubo::kNuboPubU:
    case nubo::kNuboSubU:
      return static_cast<const nubo::UpdateResult*>(command.extra_data)->code;
    case nubo::kNuboNwrf:
      return static_cast<const nubo::RefreshResult*>(command.extra_data)->code;
    default:
      return static_cast<const nubo::CodeParam*>(command.extra_data)->code;
  }
}

// Measures a command from the creation of its record, so time spent before sending counts too. A
// record created at 1000 and answered at 1250 gives sst 1000, set 1250 and sct 250.
SignalCommonStatus StatusOf(const SignalCommandRecord& record, int64_t now) {
  SignalCommonStatus status;
  status.sst = record.create_time;
  status.set = now;
  status.sct = now - record.create_time;
  status.stc = record.send_count;
  return status;
}

}  // namespace

// Takes over extra_data by wrapping it in a shared holder, so copies of the record refer to the
// same data. The caller must not free the pointer afterwards. With a null pointer the holder stays
// empty, which is why users test it before calling into it.
SignalCommandRecord BuildSignalCommandRecord(int32_t command_type, int32_t message_type,
                                             const std::string& url, void* extra_data,
                                             const std::string& tag, uint8_t callback) {
  SignalCommandRecord record;
  record.tag = tag;
  record.command_type = command_type;
  record.create_time = QivnetNowMillis();
  record.url = url;
  if (extra_data != nullptr) {
    record.extra_data = std::make_shared<CommandExtraData>(command_type, url, extra_data);
  }
  record.message_type = message_type;
  record.callback = callback;
  return record;
}

// Runs when the last record sharing this holder lets go. The command type tells the release
// routine what kind of data it gets, so a wrong type at construction would make it free the wrong
// struct.
CommandExtraData::~CommandExtraData() {
  nubo::FreeCommandExtraData(command_type_, message_id_, url_, &data_);
}

SignalingProcessor::SignalingProcessor(uint32_t stream_mode)
    : container_(new nubo::FenkRtcpApp()), stream_mode_(stream_mode) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "create signal processor=%p stream_mode=%d",
             static_cast<void*>(this), static_cast<int>(stream_mode_));
  // Registers a raw pointer to this object, which the destructor has to take back.
  container_->SetHandler(this);
}

SignalingProcessor::~SignalingProcessor() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "",
             "destroy signal processor=%p stream_mode=%d server_type=%d", static_cast<void*>(this),
             static_cast<int>(stream_mode_), static_cast<int>(server_type_));
  // Detached before the records are released, so the container no longer refers to an object that
  // is being torn down.
  container_->RemoveHandler();
  for (auto& entry : pending_) FreeRecord(&entry.second);
  for (SignalCommandRecord& record : hold_on_) FreeRecord(&record);
}

// Gives up this record's share only. The data itself goes when no other copy of the record holds
// it, and calling this on an already emptied record does nothing.
void SignalingProcessor::FreeRecord(SignalCommandRecord* record) { record->extra_data.reset(); }

void SignalingProcessor::ResetMobilityRecord() {
  // The session id is a credential of the refresh: only its presence shows.
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "mobility record reset, domain=%s sessionid=%s nonce=%s",
             Masked(mobility_.domain).c_str(), mobility_.session_id.empty() ? "" : "***",
             mobility_.nonce.c_str());
  mobility_ = MobilityRecord();
}

void SignalingProcessor::OnMobility(const std::string& /*nonce*/) {}
void SignalingProcessor::SendMessage(const NuboCommand& /*command*/, const std::string& /*name*/,
                                     uint8_t /*reliable*/, bool /*quiet*/) {}
void SignalingProcessor::ReceiveJoinInfo(const JoinInfo& /*join*/) {}
void SignalingProcessor::SignalingResponse(uint16_t /*message_id*/, uint32_t /*message_type*/) {}
void SignalingProcessor::StopSignalingResend(uint16_t /*message_id*/) {}

// Brings the processor back to the unconnected state and drops pending and queued commands without
// reporting any result for them. The message id counter is left running, so a late answer to an
// earlier command does not at once match a new one.
void SignalingProcessor::Reset() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "signal processor reset, stream_mode=%d server_type=%d",
             static_cast<int>(stream_mode_), static_cast<int>(server_type_));
  cookie_.clear();
  trace_id_.clear();
  state_ = kSignalStateNotConnected;
  last_receive_time_ = 0;
  warned_at_ = 0;
  last_heartbeat_post_ = 0;
  // A non-zero type turns the queueing of commands during connecting back on; a caller that wants
  // type 0 has to set it again after a reset.
  server_type_ = 1;
  first_temp_response_ = true;
  connect_ = true;
  duplicate_filter_.clear();
  for (auto& entry : pending_) FreeRecord(&entry.second);
  pending_.clear();
  for (SignalCommandRecord& record : hold_on_) FreeRecord(&record);
  hold_on_.clear();
  first_heartbeat_sent_ = false;
  ResetMobilityRecord();
  history_nonce_.clear();
}

// Returns 0 once a packet has been handed to the parser, and -1 for a null message, another
// message id, a missing buffer or data not flagged as signaling.
int SignalingProcessor::OnReceiveRtcpMsg(Msg* msg) {
  if (msg == nullptr || msg->id != kMsgIdByteData) return -1;
  auto* data = static_cast<ByteDataMsg*>(msg);
  if (data->buffer == nullptr || !data->signaling) return -1;
  // Any signaling packet counts as a sign of life, whatever it holds. The stamp comes before
  // parsing, so a handler that zeroes the time while Parse runs has the last word.
  last_receive_time_ = QivnetNowMillis();
  container_->Parse(data->buffer->Payload(), data->buffer->size());
  return 0;
}

// Decides whether a command may go out now; it sends nothing itself. True means the command may
// proceed and extra_data is still the caller's. False means it was queued or refused, and
// extra_data has been taken over or released here, so the caller must not touch it again.
bool SignalingProcessor::SendSignaling(int32_t command_type, const std::string& url,
                                       void* extra_data, int32_t message_type,
                                       const std::string& tag, uint8_t /*reliable*/,
                                       bool /*callback*/) {
  // With server type 0 commands are not queued or refused: the first one moves the state to
  // connecting and later ones pass as well.
  if (server_type_ == 0) {
    if (state_ == kSignalStateNotConnected) state_ = kSignalStateConnecting;
    return true;
  }
  // Without a connection there is nothing to stop or disconnect, so those commands are refused.
  // Any other command passes and doubles as the one that opens the connection.
  if (state_ == kSignalStateNotConnected) {
    if (command_type == nubo::kSignalUnsub || command_type == nubo::kSignalUnpub ||
        command_type == nubo::kSignalDisc) {
      // Refused: nobody else will ever hold this extra data, so it is released here.
      nubo::FreeCommandExtraData(command_type, 0, url, &extra_data);
      return false;
    }
    state_ = kSignalStateConnecting;
    return true;
  }
  // While the first command is still unanswered, later ones wait in arrival order. Unsubscribe and
  // unpublish are queued here too, although they are refused when not connected; only disconnect
  // is turned away.
  if (state_ == kSignalStateConnecting) {
    if (command_type == nubo::kSignalDisc) {
      nubo::FreeCommandExtraData(command_type, 0, url, &extra_data);
      return false;
    }
    hold_on_.push_back(
        BuildSignalCommandRecord(command_type, message_type, url, extra_data, tag, 1));
    return false;
  }
  return true;
}

// Stamps the current cookie into a publish or subscribe body just before the state check, so a
// command that was built earlier still leaves with the latest cookie. Other message types pass
// through unchanged, and a null body is logged and dropped.
void SignalingProcessor::SendSignalingWithCookie(int32_t command_type, const std::string& url,
                                                 void* extra_data, int32_t message_type,
                                                 const std::string& tag) {
  if (extra_data == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag.c_str(), "cookie cmd fail, null extra data");
    return;
  }
  // The casts rely on message_type matching the body, as the two parameter structs are distinct
  // types.
  if (message_type == nubo::kNuboPub) {
    static_cast<nubo::PublishParam*>(extra_data)->extension.cookie = cookie_;
  } else if (message_type == nubo::kNuboSub) {
    static_cast<nubo::SubscribeParam*>(extra_data)->extension.cookie = cookie_;
  }
  SendSignaling(command_type, url, extra_data, message_type, tag, 1, true);
}

// Call this only after the state has become connected. In the connecting state SendSignaling would
// simply put each command back into hold_on_.
void SignalingProcessor::SendHoldOnMsg() {
  // Taken out first: a command held again while these leave must not be dropped with them.
  std::list<SignalCommandRecord> held;
  held.swap(hold_on_);
  for (SignalCommandRecord& record : held) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "send holdon cmd, type=%d, url=%s invoke id %s",
               record.command_type, Masked(record.url).c_str(), record.tag.c_str());
    // Moved out of the record, because the records in `held` are destroyed when this function
    // returns and would otherwise release data the command still needs.
    void* extra = record.extra_data ? record.extra_data->Take() : nullptr;
    SendSignalingWithCookie(record.command_type, record.url, extra, record.message_type,
                            record.tag);
  }
}

// Ids are 16 bits wide, so after 65535 the next one is 0. Uniqueness holds only among the latest
// 65536 commands.
uint16_t SignalingProcessor::NextMessageId() { return next_message_id_++; }

// Remembers a command so that its final response can be matched by id. Notify and disconnect
// commands are not kept, and FreeExtraDataIfUnsaved covers the same two types; a change to one
// list has to be made in the other.
void SignalingProcessor::SavePendingCommand(uint16_t message_id,
                                            const SignalCommandRecord& record) {
  if (record.command_type == nubo::kSignalNoti || record.command_type == nubo::kSignalDisc) return;
  // The holder is shared between record copies, so the id set here is also the one used when the
  // data is finally released.
  if (record.extra_data) record.extra_data->set_message_id(message_id);
  // emplace does not overwrite: if the id is still pending, the older record stays and this one is
  // not stored.
  pending_.emplace(message_id, record);
}

// A reliable command is handed over once. An unreliable one goes out kUnreliableCopies times, with
// only the first copy logged normally: quiet is false, true, true for the three copies, or true
// throughout for a notify.
void SignalingProcessor::IssueCommand(uint32_t message_type, uint16_t message_id, void* extra_data,
                                      const std::string& tag, uint8_t reliable) {
  NuboCommand command;
  command.message_id = message_id;
  command.message_type = message_type;
  command.kind = nubo::kNuboRequest;
  command.extra_data = extra_data;
  if (reliable != 0) {
    SendMessage(command, tag, 1, false);
    return;
  }
  for (int i = 0; i < kUnreliableCopies; ++i) {
    SendMessage(command, tag, 0, i > 0 || message_type == nubo::kNuboNoti);
  }
}

// Answers a server request under the request's own message id. Callers pass the address of a local
// variable as the body, so the body is valid only until this call returns.
void SignalingProcessor::SendFinalResponse(uint32_t message_type, uint16_t message_id,
                                           void* extra_data) {
  NuboCommand command;
  command.message_id = message_id;
  command.message_type = message_type;
  command.kind = nubo::kNuboFinalResponse;
  command.extra_data = extra_data;
  SendMessage(command, "finalresp", 1, true);
}

// Third step of the exchange, after request and final response. The body of the received response
// is passed along again as the body of the acknowledgement.
void SignalingProcessor::SendFinalResponseAck(uint32_t message_type, uint16_t message_id,
                                              void* extra_data) {
  NuboCommand command;
  command.message_id = message_id;
  command.message_type = message_type;
  command.kind = nubo::kNuboFinalResponseAck;
  command.extra_data = extra_data;
  SendMessage(command, "finalresp-ack", 1, false);
}

void SignalingProcessor::RefreshLiveness() { last_receive_time_ = QivnetNowMillis(); }

// Counterpart of SavePendingCommand: commands it declines to store have no pending entry to
// release their data later, so the data is dropped here.
void SignalingProcessor::FreeExtraDataIfUnsaved(SignalCommandRecord* record) {
  if (record->command_type == nubo::kSignalNoti || record->command_type == nubo::kSignalDisc) {
    FreeRecord(record);
  }
}

// Common end of a connection, reached from a broken or refused heartbeat and from a failed
// refresh. Pending and queued commands stay where they are; clearing them is left to Reset or
// ClearSignaling. The callback comes last, so the host already finds the unconnected state if it
// starts a new command from there.
void SignalingProcessor::OnConnectionLost(int code) {
  state_ = kSignalStateNotConnected;
  trace_id_.clear();
  first_heartbeat_sent_ = false;
  cookie_.clear();
  ResetMobilityRecord();
  if (callback_ != nullptr) callback_->OnSignalingError(code);
}

// Handles a request that the server started. The flow is duplicate check, purge, remember, then
// act by type; a type with no branch below is logged and remembered but gets no answer.
void SignalingProcessor::OnRequest(const NuboCommand& command) {
  const int64_t now = QivnetNowMillis();
  switch (command.message_type) {
    case nubo::kNuboNoti:
    case nubo::kNuboStop:
      break;
    case nubo::kNuboDisc:
      // With the time at zero, the silence seen by OnTimer becomes the whole clock value, so a
      // connected session that has posted a heartbeat is normally declared broken at the next
      // tick. This happens before the duplicate check, so a repeated disconnect does it too.
      last_receive_time_ = 0;
      break;
    default:
      NETSDK_LOG(kSource, kNetsdkLogDebug, "", "Neglect server notification %u @%lld\n",
                 command.message_type, static_cast<long long>(now));
      break;
  }
  // Only the message id is compared, not the type. A repeated id ends here and does not reach the
  // callback a second time.
  if (duplicate_filter_.count(command.message_id) != 0) return;
  for (auto it = duplicate_filter_.begin(); it != duplicate_filter_.end();) {
    it = now - it->second.create_time > kDuplicateFilterMs ? duplicate_filter_.erase(it)
                                                           : std::next(it);
  }
  // Stored without extra data or url: only the id and the creation time matter to the filter.
  duplicate_filter_.emplace(
      command.message_id,
      BuildSignalCommandRecord(nubo::kSignalServer, static_cast<int32_t>(command.message_type), "",
                               nullptr, "", 0));

  if (command.message_type == nubo::kNuboStop) {
    const auto* stop = static_cast<const nubo::StopParam*>(command.extra_data);
    NETSDK_LOG(kSource, kNetsdkLogInfo, "",
               "notify stop, msgid=%u, sender_ssrc=%u, code=%u, url=%s", command.message_id,
               command.ssrc, stop != nullptr ? stop->code : 0u,
               stop != nullptr ? Masked(stop->url).c_str() : "");
    nubo::CodeParam ok;
    ok.code = kCodeOk;
    // Answered with 200 even when the body is absent; in that case only the report to the callback
    // is left out.
    SendFinalResponse(nubo::kNuboStop, command.message_id, &ok);
    // Reported upward with its url and code: answered only, the server's stop would never reach
    // the engine's stop handling, and the host would go on pushing into a stream that is gone.
    if (stop != nullptr && callback_ != nullptr) {
      callback_->OnMessage(stop->url, kSignalMsgServerStop, nullptr, 0, stop->code, now);
    }
  } else if (command.message_type == nubo::kNuboDisc) {
    NETSDK_LOG(kSource, kNetsdkLogDebug, "", "Neglect server notification disconnect @%lld\n",
               static_cast<long long>(now));
    const auto* disc = static_cast<const nubo::CodeParam*>(command.extra_data);
    if (callback_ != nullptr) {
      // A local copy, so the bytes given to the callback are valid only during the call. Without a
      // body the length is 0.
      const std::string detail = disc != nullptr ? disc->detail : std::string();
      callback_->OnMessage("", kSignalMsgServerDisconnect,
                           reinterpret_cast<const uint8_t*>(detail.data()),
                           static_cast<int>(detail.size()), 0, 0);
    }
  } else if (command.message_type == nubo::kNuboNoti) {
    OnNotify(command);
  }
}

// Acknowledges first and looks at the content afterwards, so a notify of unknown type, or one that
// yields no record, has still been answered with 200.
void SignalingProcessor::OnNotify(const NuboCommand& command) {
  nubo::CodeParam ok;
  ok.code = kCodeOk;
  SendFinalResponse(nubo::kNuboNoti, command.message_id, &ok);
  const auto* notify = static_cast<const nubo::NotifyParam*>(command.extra_data);
  if (notify == nullptr || callback_ == nullptr) return;
  // Points into the notify body owned by the command; a callback that wants the bytes later has to
  // copy them.
  const auto* body = reinterpret_cast<const uint8_t*>(notify->body.data());
  const size_t size = notify->body.size();
  QosMsgParamBase* record = nullptr;
  int code = 0;
  switch (notify->type) {
    case nubo::kNotifyUpStream:
      record = nubo::DecodeUpStreamBody(body, size);
      code = nubo::kQosCodeUpStream;
      break;
    case nubo::kNotifyModifyCodec:
      NETSDK_LOG(kSource, kNetsdkLogInfo, "", "notify : recv modify codec notify");
      record = nubo::DecodeModifyCodecBody(body, size);
      code = nubo::kQosCodeModifyCodec;
      break;
    case nubo::kNotifySubInfo:
      record = nubo::DecodeSubInfoBody(body, size);
      code = nubo::kQosCodeSubInfo;
      break;
    case kNotifyBody:
      callback_->OnMessage("", kSignalMsgNotifyBody, body, static_cast<int>(size), 0, 0);
      return;
    case nubo::kNotifyDownStream:
      NETSDK_LOG(kSource, kNetsdkLogDebug, "", "notify : recv down stream notify");
      record = nubo::DecodeDownStreamBody(body, size);
      code = nubo::kQosCodeDownStream;
      break;
    default:
      NETSDK_LOG(kSource, kNetsdkLogError, "", "Unknown notify type %d", notify->type);
      return;
  }
  // No record came out of the body, so there is nothing to report or release.
  if (record == nullptr) return;
  callback_->OnQosMessage("", code, record);
  record->Release();  // the decoder's reference; the callback took its own to keep it
}

// Matches a final response to its saved command and passes it on by type. The callback check at
// the top is what allows the helpers called from here to use callback_ without testing it again.
void SignalingProcessor::OnFinalResponse(const NuboCommand& command) {
  if (callback_ == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "Skip msg, cause without callback");
    return;
  }
  // Heartbeats are sent without being saved, so they have to be handled before the lookup, which
  // would report them as unsaved.
  if (command.message_type == nubo::kNuboHebt) {
    OnReceiveHeartBeat(ResponseCode(command));
    return;
  }
  SignalingResponse(command.message_id, command.message_type);
  auto it = pending_.find(command.message_id);
  if (it == pending_.end()) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, "",
               "recv unsaved msg, msgid=%u subtype=%s msgtype=%d ssrc=%u", command.message_id,
               nubo::NuboTypeLogName(command.message_type), static_cast<int>(command.kind),
               command.ssrc);
    return;
  }
  // Copied and erased before anything is dispatched. A second response with the same id then finds
  // no entry, and callbacks that change pending_ cannot invalidate what is used below.
  SignalCommandRecord record = it->second;
  pending_.erase(it);
  const SignalCommonStatus status = StatusOf(record, QivnetNowMillis());
  const uint16_t code = ResponseCode(command);
  switch (command.message_type) {
    case nubo::kNuboCon:
      NETSDK_LOG(kSource, kNetsdkLogError, record.tag.c_str(), "skip connect rsp");
      break;
    case nubo::kNuboPub:
    case nubo::kNuboSub:
      OnStreamFinalResponse(command, &record, status);
      break;
    case nubo::kNuboPubU:
    case nubo::kNuboSubU:
      OnUpdateFinalResponse(command, &record, status);
      break;
    case nubo::kNuboStop:
      OnStopFinalResponse(command, &record, status);
      break;
    // For these two types, removing the pending entry is all that is needed.
    case nubo::kNuboMtud:
    case nubo::kNuboMtue:
      break;
    case nubo::kNuboDisc:
      state_ = kSignalStateNotConnected;
      trace_id_.clear();
      last_receive_time_ = 0;
      NETSDK_LOG(kSource, kNetsdkLogInfo, record.tag.c_str(),
                 "disconnect final-rsp, code=%d, signal_type=%d, url=%s", code, record.command_type,
                 Masked(record.url).c_str());
      if (code == kCodeRepeat) {
        NETSDK_LOG(kSource, kNetsdkLogError, record.tag.c_str(),
                   "Skip disconnect update msg, cause repeat");
      }
      break;
    case nubo::kNuboNwrf:
      OnRefreshFinalResponse(command);
      break;
    default:
      NETSDK_LOG(kSource, kNetsdkLogWarn, record.tag.c_str(),
                 "Unsupported final response type=%d msgid=%u sigtype=%d nubotype=%d url=%s",
                 static_cast<int>(command.message_type), command.message_id, record.command_type,
                 record.message_type, Masked(record.url).c_str());
      break;
  }
  FreeRecord(&record);
}

// Deals with publish and subscribe answers in three ways: a repeat is ignored, a cookie answer
// completes the connection and sends the command again, and anything else is acknowledged,
// translated and reported. The same result struct serves both message types.
void SignalingProcessor::OnStreamFinalResponse(const NuboCommand& command,
                                               SignalCommandRecord* record,
                                               const SignalCommonStatus& status) {
  const bool pub = command.message_type == nubo::kNuboPub;
  const char* tag = record->tag.c_str();
  auto* result = static_cast<nubo::PublishResult*>(command.extra_data);
  if (result == nullptr) return;
  if (result->code == kCodeRepeat) return;
  const std::string sdp_text = nubo::MiniSdpToString(result->sdp);
  if (result->code == NUBO_SIGNALING_COOKIE_CODE) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
               pub ? "[first_frame] pub fetch cookie and send pub again, final response code=%d, "
                     "msg id=%d invoke_id_ %s minisdp %s"
                   : "[first_frame] sub final response fetch cookie and send sub again, code=%d, "
                     "msg id=%d invoke_id_ %s minisdp %s",
               result->code, command.message_id, tag, sdp_text.c_str());
    // Stored before the state check, so later publish and subscribe commands use the new cookie
    // even if this response arrives in an unexpected state.
    cookie_ = result->extension.cookie;
    if (state_ != kSignalStateConnecting) {
      NETSDK_LOG(kSource, kNetsdkLogError, tag,
                 "Wrong state, receive NUBO_SIGNALING_COOKIE_CODE, current state %d",
                 static_cast<int>(state_));
      return;
    }
    // Has to precede the sends below, since SendSignaling queues commands while the state is
    // connecting. The original command goes first and the queued ones follow. No result is
    // reported yet; that is left to the answer to the repeated command.
    state_ = kSignalStateConnected;
    callback_->OnNuboSignalConnected(trace_id_);
    // The extra data moves to the re-sent command.
    void* extra = record->extra_data ? record->extra_data->Take() : nullptr;
    SendSignalingWithCookie(record->command_type, record->url, extra, record->message_type,
                            record->tag);
    SendHoldOnMsg();
    return;
  }
  SendFinalResponseAck(command.message_type, command.message_id, result);
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
             pub ? "[first_frame] pub final response, code=%d, msg id=%d need_callback=%d "
                   "signal_cost_time=%lld sendcnt=%d minisdp=%s"
                 : "[first_frame] sub final response and send ack, code=%d, msg id=%d, "
                   "need_callback=%d, signal_cost_time=%lld sendcnt=%d minisdp %s",
             result->code, command.message_id, record->callback, static_cast<long long>(status.sct),
             static_cast<int>(status.stc), sdp_text.c_str());
  if (record->callback == 0) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
               pub ? "[n_sig][inv:%s][pub] skip OnPublishResult callback, callback=%p "
                     "need_callback %d"
                   : "[n_sig][inv:%s][sub] skip OnSubscribeResult callback, callback=%p "
                     "need_callback %d",
               tag, static_cast<void*>(callback_), record->callback);
    return;
  }
  StreamParam stream;
  stream.url = record->url;
  stream.trace_id = result->trace_id;
  if (pub) stream.stream_mode = static_cast<int32_t>(stream_mode_);
  int signal_result = nubo::NuboCodeToSignalingCode(result->code, tag, record->url);
  nubo::ParseSdpToStreamParam(result->sdp, &stream, tag);
  // May alter signal_result when a success carries no streams. It therefore has to run after the
  // SDP is parsed and before the result decides whether the connection counts as established.
  if (pub) nubo::CheckSignalSuccessWithoutStreams(stream, tag, &signal_result);
  RtpExtensionList audio_exts;
  RtpExtensionList video_exts;
  nubo::BuildRtpHeaderExtentionParam(result->extension.session.rtp_extensions, &audio_exts,
                                     &video_exts);
  // A first successful answer without a cookie round also establishes the connection. The host
  // hears of the connection first, then queued commands are released, and only after that does it
  // get the result of this command. A failed answer leaves the state at connecting.
  if (signal_result == nubo::kSignalOk && state_ == kSignalStateConnecting) {
    callback_->OnNuboSignalConnected(trace_id_);
    trace_id_.clear();
    state_ = kSignalStateConnected;
    if (server_type_ != 0) SendHoldOnMsg();
  }
  if (pub) {
    callback_->OnPublishResult(stream, signal_result, audio_exts, video_exts, record->tag, status);
  } else {
    callback_->OnSubscribeResult(stream, signal_result, audio_exts, video_exts, record->tag,
                                 status);
  }
}

// Reports the answer to a publish or subscribe update. Unlike a first publish or subscribe, a
// repeat is acknowledged here before it is skipped, and the connection state is not touched.
void SignalingProcessor::OnUpdateFinalResponse(const NuboCommand& command,
                                               SignalCommandRecord* record,
                                               const SignalCommonStatus& status) {
  const bool pub = command.message_type == nubo::kNuboPubU;
  const char* tag = record->tag.c_str();
  auto* result = static_cast<nubo::UpdateResult*>(command.extra_data);
  if (result == nullptr) return;
  const std::string sdp_text = nubo::MiniSdpToString(result->sdp);
  if (!pub) SendFinalResponseAck(command.message_type, command.message_id, result);
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
             pub ? "pub upd final-rsp, code=%d, msg id=%u, need_callback=%d, "
                   "signal_cost_time=%lld sendcnt=%d url=%s minisdp %s"
                 : "sub upd final-rsp, code=%d, msg id=%u, need_callback=%d, "
                   "signal_cost_time=%lld sendcnt=%d url=%s minisdp %s",
             result->code, command.message_id, record->callback, static_cast<long long>(status.sct),
             static_cast<int>(status.stc), Masked(record->url).c_str(), sdp_text.c_str());
  if (pub) SendFinalResponseAck(command.message_type, command.message_id, result);
  if (result->code == kCodeRepeat) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag,
               pub ? "Skip pub update msg, cause repeat" : "Skip sub update msg, cause repeat");
    return;
  }
  if (record->callback == 0) {
    if (pub) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
                 "[n_sig][inv:%s][repub] skip OnPublishUpdate callback, callback=%p "
                 "need_callback %d",
                 tag, static_cast<void*>(callback_), record->callback);
    } else {
      NETSDK_LOG(kSource, kNetsdkLogError, tag,
                 "[n_sig][inv:%s][resub] skip OnSubscribeUpdate callback, callback=%p "
                 "need_callback %d",
                 tag, static_cast<void*>(callback_), record->callback);
    }
    return;
  }
  StreamParam stream;
  stream.url = record->url;
  if (pub) stream.stream_mode = static_cast<int32_t>(stream_mode_);
  nubo::ParseSdpToStreamParam(result->sdp, &stream, tag);
  const int signal_result = nubo::NuboCodeToSignalingCode(result->code, tag, record->url);
  if (pub) {
    callback_->OnPublishUpdate(stream, signal_result, record->tag, status);
  } else {
    callback_->OnSubscribeUpdate(stream, signal_result, record->tag, status);
  }
}

// Unsubscribe and unpublish share one stop message on the wire, so the command type saved with the
// record tells which of the two callbacks to use.
void SignalingProcessor::OnStopFinalResponse(const NuboCommand& command,
                                             SignalCommandRecord* record,
                                             const SignalCommonStatus& status) {
  const char* tag = record->tag.c_str();
  const uint16_t code = ResponseCode(command);
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
             "stop final-rsp, code=%u, signal_type=%d, need_callback=%d, signal_cost_time=%lld "
             "sendcnt=%d url=%s",
             code, record->command_type, record->callback, static_cast<long long>(status.sct),
             static_cast<int>(status.stc), Masked(record->url).c_str());
  const bool stop_command =
      record->command_type == nubo::kSignalUnsub || record->command_type == nubo::kSignalUnpub;
  // A repeat, a command that asked for no callback, or a record that is neither unsubscribe nor
  // unpublish ends here without a report.
  if (code == kCodeRepeat || record->callback == 0 || !stop_command) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "[n_sig][inv:%s]skip stop callback, code=%u cb=%d",
               tag, code, record->callback);
    return;
  }
  const int result = nubo::NuboCodeToSignalingCode(code, tag, record->url);
  if (record->command_type == nubo::kSignalUnsub) {
    callback_->OnUnsubscribe(record->url, result, record->tag, status);
  } else {
    callback_->OnUnpublish(record->url, result, record->tag, status);
  }
}

// Finishes a mobility episode. Any code other than 200 gives up the connection, including the 0
// that stands for a missing body.
void SignalingProcessor::OnRefreshFinalResponse(const NuboCommand& command) {
  const auto* result = static_cast<const nubo::RefreshResult*>(command.extra_data);
  const uint16_t code = ResponseCode(command);
  NETSDK_LOG(kSource, kNetsdkLogInfo, "",
             "Refresh final response: msgid=%u, code=%d, 302_ip=%s, 302_port=%d",
             command.message_id, code,
             result != nullptr ? result->extension.redirect_address.c_str() : "",
             result != nullptr ? result->extension.redirect_port : 0);
  if (code != kCodeOk) {
    OnConnectionLost(kSignalErrMobility);
    return;
  }
  // A success counts only if an episode is running and this message id belongs to it; otherwise
  // the answer is ignored.
  if (mobility_.start_time == 0 || mobility_.refresh_map.count(command.message_id) == 0) return;
  const int64_t now = QivnetNowMillis();
  SignalCommonStatus status;
  status.sst = mobility_.start_time;
  status.set = now;
  // Measured from the start of the episode, not from this particular refresh: an episode begun at
  // 1000 and answered at 1600 costs 600 ms, however many refreshes were sent.
  status.sct = now - mobility_.start_time;
  // The 1-based position of this refresh among the episode's refreshes.
  status.stc = static_cast<uint32_t>(
      std::distance(mobility_.refresh_map.begin(), mobility_.refresh_map.find(command.message_id)) +
      1);
  callback_->OnMobilityResult(mobility_.domain, mobility_.session_id, mobility_.nonce, status);
  // Reset only after the callback, which is given the domain, session id and nonce from this very
  // record.
  ResetMobilityRecord();
}

// An interim answer shows that the server has received the command, so resending stops while the
// command stays pending for its final response. The trace id kept here is handed to
// OnNuboSignalConnected later.
void SignalingProcessor::OnTempResponse(const NuboCommand& command) {
  const auto* temp = static_cast<const nubo::TempResponse*>(command.extra_data);
  if (temp != nullptr) trace_id_ = temp->trace_id;
  NETSDK_LOG(kSource, kNetsdkLogDebug, "", "StopSignalingResend msgid %d", command.message_id);
  StopSignalingResend(command.message_id);
  const char* name = "";
  if (command.message_type == nubo::kNuboCon) name = "connect";
  if (command.message_type == nubo::kNuboPub) name = "publish";
  if (command.message_type == nubo::kNuboSub) name = "subscribe";
  NETSDK_LOG(kSource, kNetsdkLogDebug, "",
             "Receive tempResponse from server tag %s traceid %s @%lld\n", name, trace_id_.c_str(),
             static_cast<long long>(QivnetNowMillis()));
  // Reported once until Reset arms the flag again. Without a callback the flag stays armed, so the
  // event is not lost.
  if (first_temp_response_ && callback_ != nullptr) {
    callback_->OnFirstTempResponse();
    first_temp_response_ = false;
  }
}

// Checks silence and sends heartbeats, but only while connected. Silence is judged only after a
// heartbeat has been posted. With a warning interval of 3000 and a timeout of 10000, for example,
// 3500 ms of silence gives a warning, further ones follow more than 3000 ms apart, and 10001 ms
// breaks the connection.
void SignalingProcessor::OnTimer() {
  if (state_ != kSignalStateConnected || callback_ == nullptr) return;
  const SignalingConfig* config = callback_->GetSignalingConfig();
  if (config == nullptr) return;
  const int64_t now = QivnetNowMillis();
  const int64_t silence = now - last_receive_time_;
  const bool posted = last_heartbeat_post_ != 0;
  if (silence > config->heartbeat_response_timeout && posted) {
    OnHeartBroken();
    // The connection is already given up at this point, so neither a warning nor another heartbeat
    // may follow in the same tick.
    return;
  }
  // warned_at_ doubles as a flag: non-zero means a warning is outstanding, so recovery is reported
  // only after one.
  if (silence < config->heartbeat_warn_interval && warned_at_ != 0 && posted) OnHeartRecovered();
  if (silence > config->heartbeat_warn_interval &&
      now - warned_at_ > config->heartbeat_warn_interval && posted) {
    warned_at_ = now;
    OnHeartWarned();
  }
  // Right after connecting the last post time is 0, so the first heartbeat normally leaves at the
  // first tick. Later ones follow the interval whether or not answers arrive.
  if (now - last_heartbeat_post_ > config->heartbeat_retransmission_interval) {
    PostHeartbeatRequest();
    last_heartbeat_post_ = now;
  }
}

void SignalingProcessor::OnHeartBroken() {
  last_receive_time_ = 0;
  // Zero also means that nothing has been posted, so the next connection is not judged by silence
  // until its own first heartbeat is out.
  last_heartbeat_post_ = 0;
  first_heartbeat_sent_ = false;
  // Logged before OnConnectionLost, which overwrites the state shown here.
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "heart broken, prev stat=%d", static_cast<int>(state_));
  OnConnectionLost(kSignalErrHeartbeatBroken);
}

void SignalingProcessor::OnHeartRecovered() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "heart Recover, prev stat=%d", static_cast<int>(state_));
  warned_at_ = 0;
  callback_->OnMessage("", kSignalMsgHeartbeatRecovered, nullptr, 0, 0, 0);
}

void SignalingProcessor::OnHeartWarned() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "heart Warning, prev stat=%d", static_cast<int>(state_));
  callback_->OnMessage("", kSignalMsgHeartbeatWarning, nullptr, 0, 0, 0);
}

// Sends one unreliable heartbeat with the current client role. It is not saved as pending, so a
// lost one is made up for by the next interval rather than by a resend.
void SignalingProcessor::PostHeartbeatRequest() {
  if (state_ != kSignalStateConnected) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, "",
               "post heart-beat fail, not connected yet, client_role=%u", client_role_);
    return;
  }
  nubo::HeartbeatParam heartbeat;
  heartbeat.client_role = client_role_;
  NuboCommand command;
  command.message_id = NextMessageId();
  command.message_type = nubo::kNuboHebt;
  command.kind = nubo::kNuboRequest;
  command.extra_data = &heartbeat;
  // The bookkeeping below affects logging only: the first heartbeat and each role change get a
  // line, while the role itself travels in every heartbeat.
  if (!first_heartbeat_sent_) {
    first_heartbeat_sent_ = true;
    last_sent_role_ = client_role_;
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "first heartbeat, msgid=%u client_role=%u",
               command.message_id, client_role_);
  } else if (client_role_ != last_sent_role_) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "",
               "client role change, msgid=%u client_role=%u last_role=%u", command.message_id,
               client_role_, last_sent_role_);
    last_sent_role_ = client_role_;
  }
  SendMessage(command, "Heartbeat", 0, false);
}

// A single answer other than 200 ends the connection at once, without waiting for the silence
// timeout.
void SignalingProcessor::OnReceiveHeartBeat(uint16_t code) {
  if (code == kCodeOk) {
    last_receive_time_ = QivnetNowMillis();
    return;
  }
  NETSDK_LOG(kSource, kNetsdkLogError, "", "Keep alive failed once, code=%u", code);
  OnConnectionLost(kSignalErrHeartbeatRefused);
}

// Forgets commands without reporting results; an answer that still arrives for one of them is
// logged as unsaved and dropped. A given url removes only pending commands with exactly that url
// and leaves queued ones alone. An empty url removes all pending commands and, for a non-zero
// server type, the queued ones too.
void SignalingProcessor::ClearSignaling(const std::string& url) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "clear all signaling, url=%s", Masked(url).c_str());
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (url.empty() || it->second.url == url) {
      FreeRecord(&it->second);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  if (url.empty() && server_type_ != 0) {
    for (SignalCommandRecord& record : hold_on_) FreeRecord(&record);
    hold_on_.clear();
  }
}

}  // namespace qivnet
