/*
 * Carries signaling commands over the reliable layer, for which this class is both callback and
 * timer service. SendSignaling stores a command in pending_ by message id, SendMessage serializes
 * it for the layer, and the layer hands the bytes back to SendDataForSignalReliable for sending.
 * Received bytes go through the layer to OnRecvData and the container's parser. OnTimer first
 * fires the resends queued in timers_, then looks for expired commands in pending_. A mobility
 * refresh is built from the stored join info, so ReceiveJoinInfo has to come before OnMobility.
 */
#include "netsdk/signaling/nubo/reliable_signaling_processor.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/rtcore/rtc_base/hex_encode.h"
#include "common/rtcore/rtc_base/media_buffer.h"
#include "common/rtcore/rtc_base/message_digest.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/signaling/nubo/nubo_names.h"
#include "netsdk/signaling/nubo/signaling_helper.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "reliable_signaling_processor.cc";
constexpr size_t kPacketBlock = 4096;
constexpr uint8_t kTlvVersionReliable = 3;
constexpr int kResultTimeout = 6;
constexpr int kResultFirstResponseTimeout = 8;

std::string Masked(const std::string& url) { return rtc::LoggableUrl(url); }

// Secrets in log lines: whether a value is there, never the value.
const char* Hidden(const std::string& value) { return value.empty() ? "" : "***"; }

// Without a '?' find returns npos and substr keeps the whole URL.
std::string UpToQuery(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

ReliableSignalingProcessor::ReliableSignalingProcessor(uint32_t stream_mode)
    : SignalingProcessor(stream_mode) {
  reliable_.SetCallback(this);
  reliable_.SetTimerHandler(this);
}

ReliableSignalingProcessor::~ReliableSignalingProcessor() {
  // The layer may not call back into a half-destroyed owner.
  reliable_.SetCallback(nullptr);
  reliable_.SetTimerHandler(nullptr);
  // Gives back the references of timers still queued, which nothing else would release once the
  // list is gone.
  ClearTimers();
}

// Releases the one reference each entry holds; the layer is not told.
void ReliableSignalingProcessor::ClearTimers() {
  for (ReliableSignalingTimeoutMsg* timer : timers_) timer->Release();
  timers_.clear();
}

// Resends belong to the reliable layer, which takes its timers off through RemoveMsg, so these two
// notices have nothing to do here.
void ReliableSignalingProcessor::StopSignalingResend(uint16_t /*message_id*/) {}
void ReliableSignalingProcessor::OnMsgAcked(uint16_t /*sn*/) {}

void ReliableSignalingProcessor::Reset() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "",
             "reliable signal reset, timeout_msgs=%zu message_sent_record=%zu", timers_.size(),
             sent_records_.size());
  SignalingProcessor::Reset();
  // After a reset a mobility refresh is refused until ReceiveJoinInfo is called again.
  join_ = JoinInfo();
  // The layer is reset while the list is still intact, so a RemoveMsg during its reset finds its
  // timer; ClearTimers then releases what is left.
  reliable_.Reset();
  ClearTimers();
  sent_records_.clear();
}

void ReliableSignalingProcessor::ReceiveJoinInfo(const JoinInfo& join) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "reliable signaling receive join info");
  join_ = join;
}

// Returns -1 for a message it does not take and 0 once the data went to the layer, which says
// nothing about whether the packet could be parsed. The id is tested before the cast, as only that
// kind of message is a ByteDataMsg.
int ReliableSignalingProcessor::OnReceiveRtcpMsg(Msg* msg) {
  if (msg == nullptr || msg->id != kMsgIdByteData) return -1;
  auto* data = static_cast<ByteDataMsg*>(msg);
  if (data->buffer == nullptr || !data->signaling) return -1;
  // Any signaling data counts as a sign of life, even if the layer or the parser then rejects it.
  last_receive_time_ = QivnetNowMillis();
  reliable_.OnReceiveData(data->buffer->Payload(), data->buffer->size());
  return 0;
}

bool ReliableSignalingProcessor::OnRecvData(const uint8_t* data, size_t length) {
  return container().Parse(data, length);
}

void ReliableSignalingProcessor::SendMessage(const nubo::NuboCommand& command,
                                             const std::string& name, uint8_t reliable,
                                             bool quiet) {
  NETSDK_LOG(kSource, kNetsdkLogDebug, "", "ReliableSignalingProcessor SendMessage");
  std::vector<uint8_t> block(kPacketBlock);
  const size_t length =
      container().Serialize(command, block.data(), block.size(), kTlvVersionReliable);
  // Nothing is sent, but a command already saved in pending_ stays there, so a subscribe or
  // publish still ends through its time-out.
  if (length == 0) return;
  reliable_.SendMsgForReliable(block.data(), length, reliable, 0, name, command.message_id, quiet);
}

int ReliableSignalingProcessor::SendDataForSignalReliable(const uint8_t* data, size_t length,
                                                          int /*param*/,
                                                          const std::string& /*name*/,
                                                          uint16_t message_id) {
  // The layer passes only the id, so the connect mark is read from the pending record at each
  // send. A resend of the connecting command therefore carries it too, while an id no longer
  // pending is sent without it.
  auto it = pending_.find(message_id);
  const bool connect = it != pending_.end() && it->second.connect != 0;
  if (connect) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "create_connect_msg msgid is %d", message_id);
  }
  if (callback_ == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "Send message failed");
    return -1;
  }
  // The callback gets its own copy of the layer's bytes. The reference made here is dropped right
  // after the call, so a callback that keeps the buffer longer needs its own.
  auto* block = static_cast<uint8_t*>(malloc(length));
  memcpy(block, data, length);
  auto* buffer = avbase::NewBuffer(block, static_cast<uint32_t>(length));
  callback_->OnSendByteData(buffer, connect);
  buffer->Release();
  return 0;
}

void ReliableSignalingProcessor::OnAckTransportSn(uint16_t sn) {
  if (callback_ != nullptr) callback_->OnTransportSnAcked(sn);
}

// The base call comes first, and if it returns false no id is used and nothing is recorded. It is
// given true for callback whatever the caller asked; the caller's value goes into the record,
// where the response and time-out handling find it.
bool ReliableSignalingProcessor::SendSignaling(int32_t command_type, const std::string& url,
                                               void* extra_data, int32_t message_type,
                                               const std::string& tag, uint8_t reliable,
                                               bool callback) {
  if (!SignalingProcessor::SendSignaling(command_type, url, extra_data, message_type, tag, reliable,
                                         true)) {
    return false;
  }
  SignalCommandRecord record =
      BuildSignalCommandRecord(command_type, message_type, url, extra_data, tag, callback);
  // Both marks are used up by the first subscribe or publish that comes along, and later commands
  // get 0. first_response selects the longer path in OnTimeOutMessage, with its own limit and
  // result; connect is passed on with the packet.
  if ((command_type == nubo::kSignalSub && message_type == nubo::kNuboSub) ||
      (command_type == nubo::kSignalPub && message_type == nubo::kNuboPub)) {
    if (first_response_) {
      first_response_ = false;
      record.first_response = 1;
    }
    if (connect_) {
      connect_ = false;
      record.connect = 1;
    }
  }
  const uint16_t message_id = NextMessageId();
  record.message_id = message_id;
  // Has to precede IssueCommand: sending leads to SendDataForSignalReliable and SendMsgDelayedMs,
  // and both look the id up in pending_. Saved later, the connect mark and the sent record would
  // be lost.
  SavePendingCommand(message_id, record);
  if (command_type != nubo::kSignalNoti) {
    if (command_type == nubo::kSignalNwrf && mobility_.start_time != 0) {
      // Ties this refresh to the nonce it was made for, so that a second address change, which
      // overwrites mobility_.nonce, leaves the earlier id with its own.
      mobility_.refresh_map[message_id] = mobility_.nonce;
    }
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
               "sig_type=%s sub_type=%s msgid=%d reliable=%d callback=%d url=%s",
               nubo::SignalCommandName(static_cast<uint32_t>(command_type)),
               nubo::NuboTypeLogName(static_cast<uint32_t>(message_type)), message_id, reliable,
               callback ? 1 : 0, Masked(url).c_str());
  }
  IssueCommand(static_cast<uint32_t>(message_type), message_id, extra_data, tag, reliable);
  if (command_type == nubo::kSignalNwrf) {
    // The refresh body is the caller's and lives only for the send.
    auto it = pending_.find(message_id);
    // SendMobilityRefreshRtcpApp passes a local variable, so a record that kept the pointer would
    // refer to a dead object after that method returns.
    if (it != pending_.end() && it->second.extra_data) it->second.extra_data->Take();
  }
  FreeExtraDataIfUnsaved(&record);
  return true;
}

// Queues a timer with a reference of its own and, on the first send of a transport number, notes
// which command it carries. The list is searched from the back and stays ascending; equal times
// keep their order of arrival. With 100, 200 and 300 queued, a new 200 goes between the old 200
// and 300.
void ReliableSignalingProcessor::SendMsgDelayedMs(ReliableSignalingTimeoutMsg* msg,
                                                  int64_t delay_ms) {
  const int64_t now = QivnetNowMillis();
  msg->due_time = now + delay_ms;
  msg->AddRef();
  auto it = timers_.end();
  while (it != timers_.begin()) {
    auto before = std::prev(it);
    if ((*before)->due_time <= msg->due_time) break;
    it = before;
  }
  timers_.insert(it, msg);

  // A resend arms its timer under the same number, and the record keeps the time of the first
  // send.
  if (sent_records_.count(msg->sn) != 0) return;
  auto pending = pending_.find(msg->message_id);
  if (pending == pending_.end()) return;
  pending->second.transport_sn = msg->sn;
  NETSDK_LOG(kSource, kNetsdkLogInfo, pending->second.tag.c_str(),
             "save sent record: sn=%u msgid=%u sigtype=%d url=%s", msg->sn, msg->message_id,
             pending->second.command_type, Masked(pending->second.url).c_str());
  sent_records_[msg->sn] = SentRecord{msg->message_id, now, 0};
}

// Takes every entry for this message off the list, releasing one reference per entry, and forgets
// the sent record, so a later timer with the same number would be recorded afresh.
void ReliableSignalingProcessor::RemoveMsg(ReliableSignalingTimeoutMsg* msg) {
  const uint16_t sn = msg->sn;
  const uint16_t message_id = msg->message_id;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (*it == msg) {
      (*it)->Release();  // the caller still holds a reference, so msg stays valid
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  if (sent_records_.erase(sn) != 0) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "remove acked record: sn=%u msgid=%u", sn, message_id);
  }
}

void ReliableSignalingProcessor::OnTimer() {
  SignalingProcessor::OnTimer();
  // Read once for the whole loop: a timer re-armed with a positive delay falls due after this time
  // and waits for a later call, so the loop ends.
  const int64_t now = QivnetNowMillis();
  while (!timers_.empty() && timers_.front()->due_time <= now) {
    ReliableSignalingTimeoutMsg* timer = timers_.front();
    // Off the list before the layer is called, since the layer may add or remove timers meanwhile.
    // The list's reference is kept until the Release below, so timer stays valid.
    timers_.pop_front();
    if (callback_ != nullptr) callback_->OnSignalingResend();
    auto pending = pending_.find(timer->message_id);
    // Counts the resend ahead of the layer's work; this number is reported as stc if the command
    // expires.
    if (pending != pending_.end()) ++pending->second.send_count;
    reliable_.TransactionTimeout(timer->sn, timer->message_id);
    timer->Release();
  }
  // By id, looked up again each time: a report may change the table.
  std::vector<uint16_t> ids;
  for (const auto& entry : pending_) {
    if (entry.second.timed_out == 0) ids.push_back(entry.first);
  }
  for (uint16_t id : ids) {
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second.timed_out == 0) OnTimeOutMessage(&it->second);
  }
}

// Expires one command if it is old enough. With a limit of 5000 ms, a command created at 1000
// expires on the first tick at or after 6000. The record is marked, not erased, so it is reported
// at most once and a late response still finds it. Without a callback or its config it stays
// unmarked and is tried again on the next tick.
void ReliableSignalingProcessor::OnTimeOutMessage(SignalCommandRecord* record) {
  if (callback_ == nullptr) return;
  const SignalingConfig* config = callback_->GetSignalingConfig();
  if (config == nullptr) return;
  int64_t limit = 0;
  if (record->first_response != 0) {
    limit = config->sfu_connect_timeout;
  } else if (record->command_type >= nubo::kSignalSub &&
             record->command_type <= nubo::kSignalUnpub) {
    limit = config->signal_response_timeout;
  } else {
    // Other commands have no time-out; the mark keeps later ticks from looking at them again.
    record->timed_out = 1;
    return;
  }
  const int64_t elapsed = QivnetNowMillis() - record->create_time;
  if (elapsed < limit) return;
  record->timed_out = 1;
  NETSDK_LOG(kSource, kNetsdkLogInfo, record->tag.c_str(),
             "timeout process, state=%d sn=%u msgid=%u timeout=%lld sigtype=%d sendcnt=%d url=%s",
             static_cast<int>(state_), static_cast<unsigned>(record->transport_sn & 0xFFFF),
             static_cast<unsigned>(record->message_id), static_cast<long long>(elapsed),
             record->command_type, static_cast<int>(record->send_count),
             Masked(record->url).c_str());
  // A late final response is still acknowledged, but no longer reported.
  record->callback = 0;
  // The handlers below send a command and call out, and either may change pending_, so they work
  // on a copy and not on the table's entry.
  const SignalCommandRecord copy = *record;
  switch (copy.command_type) {
    case nubo::kSignalSub:
      OnStreamTimeout(copy, false);
      break;
    case nubo::kSignalPub:
      OnStreamTimeout(copy, true);
      break;
    case nubo::kSignalSubUpdate:
    case nubo::kSignalPubUpdate:
      OnSignalingTimeout(copy);
      break;
    // A stop command such as kSignalUnpub expires with just the log line and the mark.
    default:
      break;
  }
}

// Stops the stream at the server, then reports the failure. The status spans the command's whole
// life: created at 1000 and expired at 31000 gives an sct of 30000.
void ReliableSignalingProcessor::OnStreamTimeout(const SignalCommandRecord& record, bool publish) {
  const int64_t now = QivnetNowMillis();
  SignalCommonStatus status;
  status.sst = record.create_time;
  status.set = now;
  status.sct = now - record.create_time;
  status.stc = record.send_count;
  const char* tag = record.tag.c_str();
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
             publish ? "pub timeout, msgid=%u sigtype=%d signal_cost_time=%lld sendcnt=%d url=%s"
                     : "sub timeout, msgid=%u sigtype=%d signal_cost_time=%lld sendcnt=%d url=%s",
             static_cast<unsigned>(record.message_id), record.command_type,
             static_cast<long long>(status.sct), static_cast<int>(status.stc),
             Masked(record.url).c_str());
  auto* stop = new nubo::StopParam();
  stop->url = record.url;
  // Sent before the report, so if the callback subscribes or publishes the same URL again, the
  // stop is issued ahead of that new command. It gets an id and a pending record of its own, which
  // OnTimer first examines on the next tick, and asks for no report.
  SendSignaling(publish ? nubo::kSignalUnpub : nubo::kSignalUnsub, record.url, stop,
                nubo::kNuboStop, record.tag, 1, false);
  if (callback_ == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag,
               publish ? "pub timeout, skip callback" : "sub timeout, skip callback");
    return;
  }
  int result = kResultTimeout;
  if (record.first_response != 0) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "first response timeout, msgid=%u sigtype=%d url=%s",
               static_cast<unsigned>(record.message_id), record.command_type,
               Masked(record.url).c_str());
    result = kResultFirstResponseTimeout;
  }
  StreamParam stream;
  stream.url = record.url;
  const RtpExtensionList none;
  if (publish) {
    callback_->OnPublishResult(stream, result, none, none, record.tag, status);
  } else {
    callback_->OnSubscribeResult(stream, result, none, none, record.tag, status);
  }
}

// Unlike OnStreamTimeout this sends no stop: only the update went unanswered, and the stream is
// left as it is.
void ReliableSignalingProcessor::OnSignalingTimeout(const SignalCommandRecord& record) {
  const int64_t now = QivnetNowMillis();
  SignalCommonStatus status;
  status.sst = record.create_time;
  status.set = now;
  status.sct = now - record.create_time;
  status.stc = record.send_count;
  const char* tag = record.tag.c_str();
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
             "sig timeout, msgid=%u sigtype=%d signal_cost_time=%lld sendcnt=%d url=%s",
             static_cast<unsigned>(record.message_id), record.command_type,
             static_cast<long long>(status.sct), static_cast<int>(status.stc),
             Masked(record.url).c_str());
  if (callback_ == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "sig timeout, skip callback");
    return;
  }
  StreamParam stream;
  stream.url = record.url;
  if (record.command_type == nubo::kSignalPubUpdate) {
    // OnTimeOutMessage passes only the two update types, so anything but a publish update is a
    // subscribe update.
    callback_->OnPublishUpdate(stream, kResultTimeout, record.tag, status);
  } else {
    callback_->OnSubscribeUpdate(stream, kResultTimeout, record.tag, status);
  }
}

// Acts only while connected. Without a nonce no refresh can be made, so the connection is given up
// as lost instead.
void ReliableSignalingProcessor::OnMobility(const std::string& nonce) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "",
             "Receive WanIpPortSwitched, stream_mode_=%d server_type=%d stat=%d nonce2=%s "
             "history_nonce=%s",
             static_cast<int>(stream_mode_), static_cast<int>(server_type_),
             static_cast<int>(state_), nonce.c_str(), history_nonce_.c_str());
  if (state_ != kSignalStateConnected) return;
  if (nonce.empty()) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "Mobility failed, stat=%d nonce2=%s history_nonce=%s",
               static_cast<int>(state_), nonce.c_str(), history_nonce_.c_str());
    OnConnectionLost(kSignalErrMobility);
    return;
  }
  SendMobilityRefreshRtcpApp(nonce);
  // Stored even if the refresh was refused, since the call above returns nothing.
  history_nonce_ = nonce;
}

// Builds the refresh URL from the join info and sends it. If a required join field is missing, it
// returns before touching mobility_. The join nonce and the version are not among the required
// fields and may be empty.
void ReliableSignalingProcessor::SendMobilityRefreshRtcpApp(const std::string& nonce) {
  const JoinInfo& j = join_;
  if (j.url.empty() || j.slb_address.empty() || j.session_id.empty() || j.user_id.empty() ||
      j.app_id.empty() || j.channel_id.empty() || j.timestamp == 0) {
    // The session id and the nonce are credentials of the refresh: only their presence shows.
    NETSDK_LOG(kSource, kNetsdkLogError, "",
               "Send mobility refresh failed, url=%s, slb_ip=%s, sessionid=%s, nonce=%s, "
               "timestamp=%llu, userid=%s, appid=%s, channelid=%s",
               Masked(j.url).c_str(), j.slb_address.c_str(), Hidden(j.session_id), Hidden(nonce),
               static_cast<unsigned long long>(j.timestamp), j.user_id.c_str(), j.app_id.c_str(),
               j.channel_id.c_str());
    return;
  }
  const std::string timestamp = std::to_string(j.timestamp);
  // The parts are joined without separators and their order decides the digest: a, c, u, n, 5, s,
  // m and i give "acun5smi". The nonce of the notice enters only here; the query below carries the
  // join nonce under that name.
  const std::string input = j.app_id + j.channel_id + j.user_id + j.nonce + timestamp +
                            j.slb_address + nonce + j.session_id;
  uint8_t digest[32];
  if (rtc::ComputeDigest("sha-256", input.data(), input.size(), digest, sizeof(digest)) !=
      sizeof(digest)) {
    return;
  }
  // 32 bytes become 64 hex characters.
  const std::string token = rtc::ToHex(reinterpret_cast<const char*>(digest), sizeof(digest));
  // The join URL's own query is cut off, as a new one is appended.
  const std::string domain = UpToQuery(j.url);
  const std::string refresh_url =
      domain + "?appid=" + j.app_id + "&channelid=" + j.channel_id + "&userid=" + j.user_id +
      "&nonce=" + j.nonce + "&timestamp=" + timestamp + "&vip=" + j.slb_address +
      "&sessionid=" + j.session_id + "&token=" + token + "&v=" + j.version;
  // The query carries the join nonce, the session id and the token: it is masked.
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "Send mobility refresh rtcpapp, url=%s",
             Masked(refresh_url).c_str());
  // A start time of 0 means no switch is under way. Another notice during a switch keeps the first
  // start time and sends no second start message, but still issues a new refresh.
  if (mobility_.start_time == 0) {
    mobility_.start_time = QivnetNowMillis();
    mobility_.domain = domain;
    mobility_.session_id = j.session_id;
    if (callback_ != nullptr) {
      callback_->OnMessage("", kSignalMsgMobilityStarted, nullptr, 0, 0, 0);
    }
  }
  // Set before SendSignaling, which copies it into refresh_map under the new message id. The start
  // time above must be set by then too, or that entry is skipped.
  mobility_.nonce = nonce;
  nubo::RefreshParam refresh;
  refresh.value = refresh_url;
  SendSignaling(nubo::kSignalNwrf, refresh_url, &refresh, nubo::kNuboNwrf, "", 0, true);
}

}  // namespace qivnet
