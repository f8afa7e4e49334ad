/*
 * Sends each signaling command once and leaves the repeats to a recorder that the timer drives. A
 * command gets a message id, is saved as pending and is issued; a reliable one also enters the
 * recorder, where it stays until a response removes it, it is cleared or it times out. On each
 * timer tick the recorder reports due resends and timeouts into two lists, which are worked off
 * after its lock is released. Serialized packets and timeout results leave through the callback.
 * The recorder is reached under recorder_mutex_, apart from setting its callback in the
 * constructor.
 */
#include "netsdk/signaling/nubo/recorder_signaling_processor.h"

#include <cstdlib>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/signaling/nubo/signaling_helper.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "recorder_signaling_processor.cc";
// Upper bound for one serialized packet, as this is the capacity handed to the serializer.
constexpr size_t kPacketBlock = 4096;
constexpr uint8_t kTlvVersionPlain = 2;
// Result code the plugin gets when a command ran out of time without a final response.
constexpr int kResultTimeout = 6;

}  // namespace

RecorderSignalingProcessor::RecorderSignalingProcessor(uint32_t stream_mode)
    : SignalingProcessor(stream_mode) {
  // Hands over a bare pointer to this object; due resends and timeouts come back through OnSend
  // and OnTimeOut.
  recorder_.SetCallabck(this);
}

RecorderSignalingProcessor::~RecorderSignalingProcessor() {
  std::lock_guard<std::recursive_mutex> lock(recorder_mutex_);
  recorder_.ClearAll();
}

size_t RecorderSignalingProcessor::recorded_count() {
  std::lock_guard<std::recursive_mutex> lock(recorder_mutex_);
  return recorder_.size();
}

bool RecorderSignalingProcessor::SendSignaling(int32_t command_type, const std::string& url,
                                               void* extra_data, int32_t message_type,
                                               const std::string& tag, uint8_t reliable,
                                               bool /*callback*/) {
  // The base class goes first: when it returns false, no message id is used up and nothing is
  // recorded or issued here.
  if (!SignalingProcessor::SendSignaling(command_type, url, extra_data, message_type, tag, 1,
                                         true)) {
    return false;
  }
  // Every command is recorded with the callback flag: its outcome is always reported.
  SignalCommandRecord record =
      BuildSignalCommandRecord(command_type, message_type, url, extra_data, tag, 1);
  const uint16_t message_id = NextMessageId();
  record.message_id = message_id;
  // Saved before the command is issued, so the id is already known when a response arrives.
  SavePendingCommand(message_id, record);
  // A message type of 0 means the caller left the choice open: a subscribe command becomes a
  // subscribe message, any other command a publish message.
  int32_t wire_type = message_type;
  if (wire_type == 0)
    wire_type = command_type == nubo::kSignalSub ? nubo::kNuboSub : nubo::kNuboPub;
  IssueCommand(static_cast<uint32_t>(wire_type), message_id, extra_data, tag, 1);
  record.last_send_time = QivnetNowMillis();
  // The lock covers just the insertion. Issuing above runs without it, because that path can end
  // in the plugin's callback.
  if (reliable != 0) {
    std::lock_guard<std::recursive_mutex> lock(recorder_mutex_);
    recorder_.Add(record);
  } else {
    IssueCommand(static_cast<uint32_t>(message_type), message_id, extra_data, tag, 0);
    // Must come after the last issue, which still reads the extra data.
    FreeExtraDataIfUnsaved(&record);
  }
  return false;
}

void RecorderSignalingProcessor::SendMessage(const nubo::NuboCommand& command,
                                             const std::string& /*name*/, uint8_t /*reliable*/,
                                             bool /*quiet*/) {
  // Until the buffer is created this function owns the block and frees it itself on failure.
  // Afterwards the block belongs to the buffer, and only the reference is released.
  auto* block = static_cast<uint8_t*>(malloc(kPacketBlock));
  const size_t length = container().Serialize(command, block, kPacketBlock, kTlvVersionPlain);
  // A length of 0 means serialization failed, and the command is dropped without a packet.
  if (length == 0) {
    free(block);
    return;
  }
  auto* buffer = avbase::NewBuffer(block, static_cast<uint32_t>(length));
  if (callback_ != nullptr) {
    callback_->OnSendByteData(buffer, false);
  } else {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "Send message failed");
  }
  // Gives up this function's own reference. A callback that needs the packet after returning has
  // to copy it or take a reference.
  buffer->Release();
}

void RecorderSignalingProcessor::OnTimer() {
  SignalingProcessor::OnTimer();
  std::vector<SignalCommandRecord> sends;
  std::vector<SignalCommandRecord> timeouts;
  {
    std::lock_guard<std::recursive_mutex> lock(recorder_mutex_);
    // Process calls back into OnSend and OnTimeOut while the lock is held; these just queue the
    // record. Swapping with the empty local lists takes the work out and leaves the members empty
    // for the next tick.
    recorder_.Process();
    sends.swap(due_sends_);
    timeouts.swap(due_timeouts_);
  }
  // Runs unlocked, since both steps can call into the plugin. Resends go first, then the timeouts.
  for (const SignalCommandRecord& record : sends) ResendRecord(record);
  for (const SignalCommandRecord& record : timeouts) ReportTimeOut(record);
}

// Only queues a copy. Sending from here would reach the plugin with recorder_mutex_ held.
int RecorderSignalingProcessor::OnSend(const SignalCommandRecord& record) {
  due_sends_.push_back(record);
  return 0;
}

void RecorderSignalingProcessor::OnTimeOut(const SignalCommandRecord& record) {
  due_timeouts_.push_back(record);
}

void RecorderSignalingProcessor::ClearSignaling(const std::string& url) {
  {
    // An empty url clears every record, any other just the records of that url. The inner scope
    // drops the lock before the base class does its own clearing.
    std::lock_guard<std::recursive_mutex> lock(recorder_mutex_);
    if (url.empty()) {
      recorder_.ClearAll();
    } else {
      recorder_.Clear(url);
    }
  }
  SignalingProcessor::ClearSignaling(url);
}

void RecorderSignalingProcessor::Reset() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "recorder signal reset");
  SignalingProcessor::Reset();
  std::lock_guard<std::recursive_mutex> lock(recorder_mutex_);
  recorder_.ClearAll();
}

void RecorderSignalingProcessor::SignalingResponse(uint16_t message_id, uint32_t message_type) {
  std::lock_guard<std::recursive_mutex> lock(recorder_mutex_);
  SignalCommandRecord record;
  // An unknown id is ignored, so a duplicate response finds nothing and changes nothing.
  if (!recorder_.Find(message_id, &record)) return;
  NETSDK_LOG(kSource, kNetsdkLogInfo, record.tag.c_str(), "remove command, msgid=%u sub_type=%d",
             message_id, static_cast<int>(message_type));
  recorder_.Remove(message_id);
}

void RecorderSignalingProcessor::StopSignalingResend(uint16_t message_id) {
  std::lock_guard<std::recursive_mutex> lock(recorder_mutex_);
  SignalCommandRecord record;
  // Unlike a response, this stops the repeats without removing the record from the recorder.
  if (recorder_.Find(message_id, &record)) recorder_.StopCommandResend(message_id);
}

void RecorderSignalingProcessor::OnMobility(const std::string& nonce) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "",
             "on ip-switch, stream_mode=%d server_type=%d stat=%d nonce=%s history_nonce=%s",
             static_cast<int>(stream_mode_), static_cast<int>(server_type_),
             static_cast<int>(state_), nonce.c_str(), history_nonce_.c_str());
  // Goes on only in the connected state with an empty nonce; the connection is then reported lost.
  // With a nonce, or in any other state, the call ends after the log line.
  if (state_ != kSignalStateConnected || !nonce.empty()) return;
  NETSDK_LOG(kSource, kNetsdkLogError, "", "Mobility failed, stat=%d nonce2=%s history_nonce=%s",
             static_cast<int>(state_), nonce.c_str(), history_nonce_.c_str());
  OnConnectionLost(kSignalErrMobility);
}

const SignalingConfig* RecorderSignalingProcessor::GetSignalingConfig() {
  // Gives null as long as no callback is set.
  return callback_ != nullptr ? callback_->GetSignalingConfig() : nullptr;
}

void RecorderSignalingProcessor::ResendRecord(const SignalCommandRecord& record) {
  // A resend keeps the original message id, so a response to any of the copies matches the same
  // record.
  const uint16_t id = static_cast<uint16_t>(record.message_id);
  const char* tag = record.tag.c_str();
  void* extra = record.data();
  uint32_t wire_type = 0;
  switch (record.command_type) {
    case nubo::kSignalSub:
      // Writes the current cookie into the saved parameters, since the one stored when the command
      // was recorded may be out of date. Publish does the same.
      if (extra != nullptr) static_cast<nubo::SubscribeParam*>(extra)->extension.cookie = cookie_;
      wire_type = nubo::kNuboSub;
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "Send command subscribe msgid=%u", id);
      break;
    case nubo::kSignalPub:
      if (extra != nullptr) static_cast<nubo::PublishParam*>(extra)->extension.cookie = cookie_;
      wire_type = nubo::kNuboPub;
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "Send command publish msgid=%u", id);
      break;
    case nubo::kSignalSubUpdate:
      wire_type = nubo::kNuboSubU;
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "Send command sub update msgid=%u", id);
      break;
    case nubo::kSignalPubUpdate:
      wire_type = nubo::kNuboPubU;
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "Send command pub update msgid=%u", id);
      break;
    case nubo::kSignalUnsub:
      // Unsubscribe and unpublish share one wire type; the separate cases differ in their log
      // text.
      wire_type = nubo::kNuboStop;
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "Send command unsub msgid=%u", id);
      break;
    case nubo::kSignalUnpub:
      wire_type = nubo::kNuboStop;
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "Send command unpub msgid=%u", id);
      break;
    case nubo::kSignalNoti:
      wire_type = nubo::kNuboNoti;
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "Send command noitfy msgid=%u", id);
      break;
    case nubo::kSignalDisc:
      wire_type = nubo::kNuboDisc;
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "Send command disconect msgid=%u", id);
      break;
    default:
      NETSDK_LOG(kSource, kNetsdkLogError, tag, "Send command unkonwn msgid=%u", id);
      // An unknown command type has no wire type, so nothing is issued.
      return;
  }
  IssueCommand(wire_type, id, extra, record.tag, 1);
}

void RecorderSignalingProcessor::ReportTimeOut(const SignalCommandRecord& record) {
  const uint16_t id = static_cast<uint16_t>(record.message_id);
  // Released with the pending record: a late final response is logged as unsaved.
  auto it = pending_.find(id);
  if (it != pending_.end()) {
    // Frees the saved command data before the plugin is told. From here on use just the record's
    // own values, such as url, tag and times, and not its data pointer.
    FreeRecord(&it->second);
    pending_.erase(it);
  }
  if (callback_ == nullptr) return;
  const int64_t now = QivnetNowMillis();
  SignalCommonStatus status;
  // The total time runs from creation, not from the last send: created at 1000 and timed out at
  // 11000 gives sct 10000, and three sends give stc 3.
  status.sst = record.create_time;
  status.set = now;
  status.sct = now - record.create_time;
  status.stc = record.send_count;
  StreamParam stream;
  // With no response there is nothing but the url to report, so the extension lists stay empty as
  // well.
  stream.url = record.url;
  const RtpExtensionList none;
  switch (record.command_type) {
    case nubo::kSignalSub:
      callback_->OnSubscribeResult(stream, kResultTimeout, none, none, record.tag, status);
      break;
    case nubo::kSignalPub:
      callback_->OnPublishResult(stream, kResultTimeout, none, none, record.tag, status);
      break;
    case nubo::kSignalSubUpdate:
      callback_->OnSubscribeUpdate(stream, kResultTimeout, record.tag, status);
      break;
    case nubo::kSignalPubUpdate:
      callback_->OnPublishUpdate(stream, kResultTimeout, record.tag, status);
      break;
    case nubo::kSignalUnsub:
      callback_->OnUnsubscribe(record.url, kResultTimeout, record.tag, status);
      NETSDK_LOG(kSource, kNetsdkLogInfo, record.tag.c_str(), "without unsub resp");
      break;
    case nubo::kSignalUnpub:
      callback_->OnUnpublish(record.url, kResultTimeout, record.tag, status);
      NETSDK_LOG(kSource, kNetsdkLogInfo, record.tag.c_str(), "without unpub resp");
      break;
    // Other commands, such as notifications and disconnects, time out without a report to the
    // plugin.
    default:
      break;
  }
}

}  // namespace qivnet
