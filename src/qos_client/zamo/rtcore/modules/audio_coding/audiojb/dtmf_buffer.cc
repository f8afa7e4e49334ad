/*
 * Decodes telephone-event payloads and serves the resulting events to playout by RTP timestamp.
 * ParseEvent only unpacks the bytes; InsertEvent checks the ranges, folds repeats into the listed
 * event and keeps the list sorted. GetEvent relies on that order when it cuts an open event at the
 * start of its successor, and it also removes finished events, so playout drains the list by
 * asking. SetSampleRate supplies the two sample counts GetEvent works with.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dtmf_buffer.h"

#include <algorithm>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

namespace {
constexpr int kMaxEventNo = 15;
constexpr int kMaxVolume = 63;
constexpr int kMaxDuration = 65535;
constexpr size_t kPayloadLength = 4;
}  // namespace

DtmfBuffer::DtmfBuffer(int fs_hz) { SetSampleRate(fs_hz); }

DtmfBuffer::~DtmfBuffer() = default;

void DtmfBuffer::Flush() { buffer_.clear(); }

int DtmfBuffer::ParseEvent(uint32_t rtp_timestamp, const uint8_t* payload, size_t payload_length,
                           DtmfEvent* event) {
  RTC_CHECK(event);
  // An empty block of a redundant-audio packet arrives as no payload at all: too short, like
  // any other short one, never a reason to stop the process.
  if (payload == nullptr || payload_length < kPayloadLength) {
    ZAMO_LOG(kLogWarning) << "ParseEvent payload too short";
    return kPayloadTooShort;
  }
  event->event_no = payload[0];
  // The top bit is the end flag and the low six bits the volume. An event number above 15 or a
  // zero duration passes here and is refused by InsertEvent.
  event->end_bit = (payload[1] & 0x80) != 0;
  event->volume = payload[1] & 0x3F;
  event->duration = payload[2] << 8 | payload[3];
  event->timestamp = rtp_timestamp;
  return kOk;
}

// `a` plays before `b`. Equal timestamps are not "newer": counting them as newer would make
// both orders true for two events of one timestamp, which breaks the sort.
bool DtmfBuffer::CompareEvents(const DtmfEvent& a, const DtmfEvent& b) {
  if (a.timestamp == b.timestamp) return a.event_no < b.event_no;
  // Unsigned subtraction keeps the order across a timestamp wrap: from 0xFFFFFFF0 to 0x10 the
  // difference is 0x20, so the former plays first.
  return b.timestamp - a.timestamp < 0x7FFFFFFFu;
}

int DtmfBuffer::InsertEvent(const DtmfEvent& event) {
  if (event.event_no < 0 || event.event_no > kMaxEventNo || event.volume < 0 ||
      event.volume > kMaxVolume || event.duration <= 0 || event.duration > kMaxDuration) {
    ZAMO_LOG(kLogWarning) << "InsertEvent invalid parameters";
    return kInvalidEventParameters;
  }
  for (DtmfEvent& listed : buffer_) {
    if (listed.event_no != event.event_no || listed.timestamp != event.timestamp) continue;
    // The duration grows before the end flag is set, so the ending packet still counts; packets
    // that arrive after it change nothing.
    if (!listed.end_bit) listed.duration = std::max(listed.duration, event.duration);
    if (event.end_bit) listed.end_bit = true;
    return kOk;
  }
  buffer_.push_back(event);
  buffer_.sort(CompareEvents);
  return kOk;
}

bool DtmfBuffer::GetEvent(uint32_t current_timestamp, DtmfEvent* event) {
  auto it = buffer_.begin();
  while (it != buffer_.end()) {
    uint32_t event_end = it->timestamp + static_cast<uint32_t>(it->duration);
    bool next_available = false;
    if (!it->end_bit) {
      event_end += max_extrapolation_samples_;
      auto next = std::next(it);
      if (next != buffer_.end()) {
        event_end = std::min(event_end, next->timestamp);
        next_available = true;
      }
    }
    if (current_timestamp >= it->timestamp && current_timestamp <= event_end) {
      if (event) *event = *it;
      if (it->end_bit && current_timestamp + frame_len_samples_ >= event_end) buffer_.erase(it);
      return true;
    }
    if (current_timestamp > event_end) {
      // next_available is also false for an ended event, so one that playout jumped over is still
      // reported once. An open event with a successor is dropped unreported.
      if (!next_available) {
        if (event) *event = *it;
        buffer_.erase(it);
        return true;
      }
      it = buffer_.erase(it);
      continue;
    }
    ++it;
  }
  return false;
}

size_t DtmfBuffer::Length() const { return buffer_.size(); }

bool DtmfBuffer::Empty() const { return buffer_.empty(); }

int DtmfBuffer::SetSampleRate(int fs_hz) {
  if (fs_hz != 8000 && fs_hz != 16000 && fs_hz != 32000 && fs_hz != 48000)
    return kInvalidSampleRate;
  // 70 ms and 10 ms in samples: 560 and 80 at 8000 Hz.
  max_extrapolation_samples_ = static_cast<uint32_t>(fs_hz) * 7 / 100;
  frame_len_samples_ = static_cast<uint32_t>(fs_hz) / 100;
  return kOk;
}

}  // namespace rtcore_qos
