/*
 * Holds commands in the order they were added; Process walks them, dropping the expired and
 * handing the due ones to the callback. Lookups by message id act on the first match only, while
 * Clear drops every record of one URL. The time limits are asked from the callback on each pass,
 * so a changed configuration applies from the next one.
 */
#include "netsdk/signaling/nubo/command_recorder.h"

#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/netsdk_logger.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "command_recorder.cc";

bool HasId(const SignalCommandRecord& record, uint16_t message_id) {
  // The record's id is wider than 16 bits, so a negative value or one above 65535 matches no
  // message id.
  return record.message_id == static_cast<int32_t>(message_id);
}

}  // namespace

void CommandRecorder::SetCallabck(CommandRecorderCallback* callback) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "command recoder callback=%p",
             static_cast<void*>(callback));
  callback_ = callback;
}

void CommandRecorder::Add(const SignalCommandRecord& record) { commands_.push_back(record); }

bool CommandRecorder::Find(uint16_t message_id, SignalCommandRecord* out) const {
  for (const SignalCommandRecord& record : commands_) {
    if (HasId(record, message_id)) {
      *out = record;
      return true;
    }
  }
  return false;
}

void CommandRecorder::Remove(uint16_t message_id) {
  for (auto it = commands_.begin(); it != commands_.end(); ++it) {
    if (HasId(*it, message_id)) {
      commands_.erase(it);
      return;
    }
  }
}

void CommandRecorder::Clear(const std::string& url) {
  for (auto it = commands_.begin(); it != commands_.end();) {
    if (it->url != url) {
      ++it;
      continue;
    }
    NETSDK_LOG(kSource, kNetsdkLogInfo, it->tag.c_str(), "clear cmd, msg id=%u, type=%d, url=%s",
               static_cast<unsigned>(it->message_id), it->message_type,
               rtc::LoggableUrl(it->url).c_str());
    // Erasing returns the next element, so the loop advances only on the records it keeps.
    it = commands_.erase(it);
  }
}

void CommandRecorder::ClearAll() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "clear all cmds, size=%zu", commands_.size());
  commands_.clear();
}

void CommandRecorder::StopCommandResend(uint16_t message_id) {
  NETSDK_LOG(kSource, kNetsdkLogDebug, "", "StopCommandResend id  %d", message_id);
  for (SignalCommandRecord& record : commands_) {
    if (HasId(record, message_id)) {
      // Stops the resends but keeps the record, so the command can still be found and still
      // expires.
      record.stop_time = QivnetNowMillis();
      return;
    }
  }
}

void CommandRecorder::Process() {
  const int64_t now = QivnetNowMillis();
  const SignalingConfig* config = callback_ != nullptr ? callback_->GetSignalingConfig() : nullptr;
  const int64_t expiry = config != nullptr ? config->signal_response_timeout : expiry_ms_;
  const int64_t interval =
      config != nullptr ? config->signal_retransmission_interval : resend_interval_ms_;
  for (auto it = commands_.begin(); it != commands_.end();) {
    SignalCommandRecord& record = *it;
    // Strictly greater: with the default 4000 ms a record survives at 4000 and goes at 4001.
    // Expiry comes first, so an expired command is not sent once more.
    if (now - record.create_time > expiry) {
      // The callback must not remove this record, because the iterator is still needed for the
      // erase. The same holds for OnSend below.
      if (callback_ != nullptr) callback_->OnTimeOut(record);
      // Without a callback the record's extra data goes with the record.
      it = commands_.erase(it);
      continue;
    }
    // A last send time of 0 means not sent yet, so there is nothing to repeat.
    if (record.last_send_time != 0 && record.stop_time == 0 &&
        now - record.last_send_time > interval) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, record.tag.c_str(),
                 "resend cmd type=%d, msg id=%d, sendcount=%d", record.command_type,
                 record.message_id, static_cast<int>(record.send_count));
      // Time and count are updated before the callback, so OnSend sees the values of this send.
      record.last_send_time = now;
      ++record.send_count;
      if (callback_ != nullptr) callback_->OnSend(record);
    }
    ++it;
  }
}

}  // namespace qivnet
