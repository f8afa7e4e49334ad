/*
 * Finds gaps in the sequence numbers of one received stream and turns them into NACKs, key frame
 * requests or recovery requests. A packet newer than the newest so far adds the numbers skipped
 * before it to nack_list_ and triggers their first requests, while a late packet takes its own
 * entry off. Process repeats requests by elapsed time through the same GetNackBatch. Both lists
 * are sorted by wrap-around age, so begin() is the oldest entry and trimming works from the front.
 * The private helpers take no lock and rely on the caller holding crit_.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/nack_module.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/wrap_around.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {

// A distance in sequence numbers, not a time. It stays below half of the 16-bit range (32768),
// beyond which older and newer can no longer be told apart.
constexpr int kMaxPacketAge = 10000;
constexpr size_t kMaxNackPackets = 1000;
// A missing packet is asked for again until it has been missing this long: the sending engine
// answers a NACK for 6 s after a packet's first send. A count of requests ended sooner the
// shorter the interval: 30 asked for 1.8 s at 60 ms, while a narrow link's repair of the key
// frame it had just dropped still crossed one packet after the other behind the audio, for 4 to
// 6 s at 150 kbit/s, and the frames after it were lost.
constexpr int64_t kMaxNackAskMs = 6000;
// Packets requested ahead of the first one received when it does not belong to a key frame with
// known offsets.
constexpr int kFirstFrameMargin = 8;
constexpr int64_t kProcessIntervalMs = 20;
constexpr int64_t kOptimisedFirstRequestAgeMs = 50;
// Bit 47 of the reference-picture-selection word marks a recovery request.
constexpr uint64_t kLtrRecoveryBit = uint64_t{1} << 47;

// Shared by every NACK module; atomic because any module's UpdateRtt writes it while others
// read it on other threads.
std::atomic<int> nack_timeout_ms{500};

bool DownNackOptimisation() {
  return QivGlobalConfig::qos_config.enable_down_nack_optimize_.load(std::memory_order_relaxed);
}

}  // namespace

NackModule::NackModule(rtcore::Clock* clock, NackSender* nack_sender,
                       KeyFrameRequestSender* keyframe_request_sender,
                       const int32_t* nack_interval_setting)
    : clock_(clock),
      nack_sender_(nack_sender),
      keyframe_request_sender_(keyframe_request_sender),
      nack_interval_setting_(nack_interval_setting) {}

NackModule::~NackModule() = default;

int NackModule::NackTimeoutMs() { return nack_timeout_ms.load(std::memory_order_relaxed); }

void NackModule::SetNackTimeoutMsForTest(int timeout_ms) {
  nack_timeout_ms.store(timeout_ms, std::memory_order_relaxed);
}

std::vector<uint16_t> NackModule::NackListForTest() const {
  rtc::ScopedCriticalSection lock(&crit_);
  std::vector<uint16_t> list;
  for (const auto& entry : nack_list_) list.push_back(entry.first);
  return list;
}

// Handles three cases in order: the very first packet, a packet not newer than the newest, and a
// new newest packet. Only the last one moves newest_seq_num_ forward after start-up.
int NackModule::OnReceivedPacket(const VCMReceivedPacket& packet) {
  rtc::ScopedCriticalSection lock(&crit_);
  ssrc_ = packet.ssrc;
  const uint16_t seq_num = packet.seqNum;
  const RtpVideoHeaderH264& h264 = packet.video_header.h264;
  const bool key_type = packet.frameType == kVideoFrameKey;
  bool keyframe_start = false;
  if (packet.is_first_packet_in_frame) {
    // With long-term references enabled, a delta frame whose ref_pic_id_delta is 0 also counts as
    // a point before which missing packets may be dropped.
    keyframe_start =
        key_type || (packet.frameType == kVideoFrameDelta && h264.ref_pic_id_delta == 0 &&
                     keyframe_request_sender_->IsLtrEnabled());
  }

  if (!initialized_) {
    // Must be set before GetNackBatch below, which skips entries whose send_at_seq_num is newer
    // than newest_seq_num_.
    newest_seq_num_ = seq_num;
    if (keyframe_start) keyframe_list_.insert(seq_num);
    initialized_ = true;
    // A key frame needs nothing sent before it. The test uses key_type, so a delta frame accepted
    // as keyframe_start still asks for the packets ahead of it.
    if (key_type && packet.is_first_packet_in_frame) return 0;

    uint16_t start;
    if (h264.frame_offset_present) {
      // With packet 100 and start_offset 2, a key frame gives start 98, and a delta frame goes 8
      // further back to 90. The casts keep the result in 16 bits, so packet 3 without offsets
      // starts at 65531.
      start = static_cast<uint16_t>(seq_num - h264.start_offset);
      if (!key_type) start = static_cast<uint16_t>(start - kFirstFrameMargin);
    } else {
      start = static_cast<uint16_t>(seq_num - kFirstFrameMargin);
    }
    AddPacketsToNack(start, seq_num);
    ZAMO_LOG(kLogInfo) << "1st_frame nack ssrc: " << ssrc_ << " seqs: " << start << " --> "
                       << static_cast<uint16_t>(seq_num - 1)
                       << ", s_off:" << (h264.frame_offset_present ? int{h264.start_offset} : -1)
                       << ", e_off:" << (h264.frame_offset_present ? int{h264.end_offset} : -1);
    // Passing true for first_frame skips the 50 ms wait of the optimised mode, so these requests
    // leave at once.
    const std::vector<uint16_t> batch = GetNackBatch(kSeqNumOnly, true);
    if (!batch.empty()) nack_sender_->SendNack(batch);
    return 0;
  }

  // A repeat of the newest packet has to stop here. Further down, the range from newest + 1 to
  // newest would count as 65535 missing packets and overflow the list.
  if (seq_num == newest_seq_num_) return 0;

  if (IsNewerSequenceNumber(newest_seq_num_, seq_num)) {
    const auto it = nack_list_.find(seq_num);
    if (it == nack_list_.end()) return 0;
    ZAMO_LOG(kLogVerbose) << "#arq_request  recv_arq_resend_pkt  " << seq_num
                          << " newest_seq_num_:" << newest_seq_num_ << " total_arq_time "
                          << clock_->NowMillis() - it->second.created_at_time << " ssrc "
                          << packet.ssrc;
    // Copied first because erase destroys the entry.
    const int retries = it->second.retries;
    nack_list_.erase(it);
    return retries;
  }

  ZAMO_LOG(kLogVerbose) << "#arq_request  recv_newest_pkt  sn_start" << seq_num
                        << "  newest_seq_num_ " << newest_seq_num_;
  // The end is exclusive: after 11, packet 14 adds 12 and 13, while packet 12 would add nothing.
  // This runs before newest_seq_num_ moves, as the old value marks where the gap begins.
  AddPacketsToNack(static_cast<uint16_t>(newest_seq_num_ + 1), seq_num);
  newest_seq_num_ = seq_num;
  if (keyframe_start) keyframe_list_.insert(seq_num);
  const uint16_t oldest_kept = static_cast<uint16_t>(seq_num - kMaxPacketAge);
  while (!keyframe_list_.empty() && IsNewerSequenceNumber(oldest_kept, *keyframe_list_.begin())) {
    keyframe_list_.erase(keyframe_list_.begin());
  }
  // In the optimised mode the entries just added are too young, so this batch can hold just older
  // ones, and Process picks up the rest if no packet does.
  const std::vector<uint16_t> batch = GetNackBatch(kSeqNumOnly, false);
  if (!batch.empty()) nack_sender_->SendNack(batch);
  return 0;
}

// Keeps seq_num itself and stops at the first entry that is not older, which the ordering of the
// map makes sufficient.
void NackModule::RemoveEntriesBefore(uint16_t seq_num) {
  while (!nack_list_.empty() && IsNewerSequenceNumber(seq_num, nack_list_.begin()->first)) {
    nack_list_.erase(nack_list_.begin());
  }
}

void NackModule::ClearUpTo(uint16_t seq_num) {
  rtc::ScopedCriticalSection lock(&crit_);
  RemoveEntriesBefore(seq_num);
  while (!keyframe_list_.empty() && IsNewerSequenceNumber(seq_num, *keyframe_list_.begin())) {
    keyframe_list_.erase(keyframe_list_.begin());
  }
}

// The RTT is stored in either mode, as the resend interval uses it. In the optimised mode an RTT
// of 200 gives 5 * 200 + 120 = 1120 ms and 400 gives 2120, capped at 1500. At 120 or less the
// present timeout is kept, so it does not fall back to 500. The timeout is shared, so the last
// module to write sets it for the others.
void NackModule::UpdateRtt(int64_t rtt_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  rtt_ms_ = rtt_ms;
  if (!DownNackOptimisation()) return;
  int64_t timeout = NackTimeoutMs();
  if (rtt_ms > 120) timeout = 5 * rtt_ms + 120;
  nack_timeout_ms.store(static_cast<int>(std::clamp<int64_t>(timeout, 500, 1500)),
                        std::memory_order_relaxed);
}

// Drops the missing packets older than the oldest usable key frame. True means at least one entry
// was erased and at least one remains. A key frame with no entry before it, or none after it,
// cannot help and is discarded. One that did help stays listed, and the next call discards it
// because its entry is then at begin().
bool NackModule::RemovePacketsUntilKeyFrame() {
  while (!keyframe_list_.empty()) {
    const uint16_t key = *keyframe_list_.begin();
    const auto it = nack_list_.lower_bound(key);
    if (it != nack_list_.end() && it != nack_list_.begin()) {
      nack_list_.erase(nack_list_.begin(), it);
      return true;
    }
    keyframe_list_.erase(keyframe_list_.begin());
  }
  return false;
}

// Adds the half-open range from seq_num_start to seq_num_end, first making room and checking
// whether the oldest loss has lasted too long.
void NackModule::AddPacketsToNack(uint16_t seq_num_start, uint16_t seq_num_end) {
  const int64_t now_ms = clock_->NowMillis();
  RemoveEntriesBefore(static_cast<uint16_t>(seq_num_end - kMaxPacketAge));

  // The 16-bit difference holds across the wrap: from 65531 to 3 it is 8.
  const uint16_t count = static_cast<uint16_t>(seq_num_end - seq_num_start);
  // Ends because a pass either erases entries or clears the list and returns. In the latter case
  // the new gap is not added either, since the requested key frame makes it needless.
  while (nack_list_.size() + count > kMaxNackPackets) {
    if (RemovePacketsUntilKeyFrame()) continue;
    nack_list_.clear();
    ZAMO_LOG(kLogWarning) << "NACK list full, clearing NACK list and requesting keyframe.";
    keyframe_request_sender_->RequestKeyFrame();
    last_keyframe_request_ms_ = now_ms;
    return;
  }

  // Looks at the oldest loss before the new entries go in. The second condition spaces these
  // requests by the RTT, held between 300 and 1000 ms. The list is kept, so the packets are still
  // asked for meanwhile.
  if (!nack_list_.empty()) {
    const NackInfo& oldest = nack_list_.begin()->second;
    const int64_t age_ms = now_ms - oldest.created_at_time;
    if (age_ms > NackTimeoutMs() &&
        now_ms - last_keyframe_request_ms_ > std::clamp<int64_t>(rtt_ms_, 300, 1000)) {
      std::string text = "NACK is time_out requesting keyframe wait: " + std::to_string(age_ms) +
                         " sn " + std::to_string(oldest.seq_num) + " ssrc " +
                         std::to_string(ssrc_) + " rtt " + std::to_string(rtt_ms_);
      LtrRecoveryInfo info;
      keyframe_request_sender_->GetLtrRecoveryInfo(&info);
      if (keyframe_request_sender_->IsLtrEnabled()) {
        text += ", send ltr_recovery_request: idr_nr=" + std::to_string(info.idr_number);
        // The cast keeps the low 16 bits of idr_number, so they fill bits 16 to 31 and cannot
        // spill into higher ones. The low 16 bits are 0xFFFF when last_correct_frame_number is -1,
        // otherwise 1.
        const uint64_t rpsi = kLtrRecoveryBit |
                              uint64_t{static_cast<uint16_t>(info.idr_number)} << 16 |
                              (info.last_correct_frame_number == -1 ? 0xFFFFu : 1u);
        keyframe_request_sender_->SendLtrRecoveryRequest(rpsi);
      } else {
        keyframe_request_sender_->RequestKeyFrame();
      }
      last_keyframe_request_ms_ = now_ms;
      ZAMO_LOG(kLogInfo) << text;
    }
  }

  // Compares with != because the range may wrap, where < would end it early. A sent_at_time of -1
  // marks an entry not yet requested.
  for (uint16_t seq_num = seq_num_start; seq_num != seq_num_end; ++seq_num) {
    nack_list_[seq_num] = NackInfo{seq_num, seq_num, -1, 0, now_ms};
  }
}

// A third of the RTT, held between the floor and 100 ms: 210 gives 70, 600 gives 100, and 30 gives
// 50, or 25 with a setting of 46 or more.
int64_t NackModule::ResendIntervalMs() const {
  int64_t interval = static_cast<uint32_t>(rtt_ms_) / 3;
  const int32_t setting = nack_interval_setting_ ? *nack_interval_setting_ : -1;
  interval = std::max<int64_t>(interval, setting >= 46 ? 25 : 50);
  return std::min<int64_t>(interval, 100);
}

// Selects the due entries and marks them as requested in the same pass, so the caller has to send
// the batch. kSeqNumOnly takes entries never requested before; kTimeOnly also repeats earlier
// requests.
std::vector<uint16_t> NackModule::GetNackBatch(NackFilterOptions options, bool first_frame) {
  const int64_t now_ms = clock_->NowMillis();
  const bool optimised = DownNackOptimisation() && !first_frame;
  const int64_t interval_ms = ResendIntervalMs();
  const auto log_removal = [this](const NackInfo& info) {
    ZAMO_LOG(kLogInfo) << "nack remove max retries seq " << info.seq_num << " ssrc " << ssrc_
                       << " newest_seq_num " << newest_seq_num_ << " send_at_seq "
                       << info.send_at_seq_num << " rtt_ms " << rtt_ms_;
  };
  std::vector<uint16_t> batch;
  for (auto it = nack_list_.begin(); it != nack_list_.end();) {
    NackInfo& info = it->second;
    if (options == kSeqNumOnly) {
      const bool due =
          info.sent_at_time == -1 &&
          (!optimised || now_ms > info.created_at_time + kOptimisedFirstRequestAgeMs) &&
          !IsNewerSequenceNumber(info.send_at_seq_num, newest_seq_num_);
      if (!due) {
        ++it;
        continue;
      }
      batch.push_back(info.seq_num);
      ZAMO_LOG(kLogVerbose) << "#arq_request nack_request_first sn " << info.seq_num
                            << " at_time:" << info.sent_at_time
                            << " at_seq:" << info.send_at_seq_num << " consider_seq_num:" << 1
                            << " consider_timestamp:" << 0 << " retries:" << info.retries
                            << " newest_seq_num_:" << newest_seq_num_;
      // Starts the interval for the timed repeats. retries stays unchanged, so the count returned
      // for a late packet leaves this request out.
      info.sent_at_time = now_ms;
      // At the default timeout of 500 ms, an entry older than 1000 ms leaves the list here,
      // although its number is already in the batch and is still requested this once.
      if (now_ms - info.created_at_time > 2 * int64_t{NackTimeoutMs()}) {
        log_removal(info);
        it = nack_list_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    const bool due = info.sent_at_time == -1
                         ? !optimised || now_ms > info.created_at_time + kOptimisedFirstRequestAgeMs
                         : info.sent_at_time + interval_ms <= now_ms;
    if (!due) {
      ++it;
      continue;
    }
    batch.push_back(info.seq_num);
    ZAMO_LOG(kLogVerbose) << "#arq_request nack_request sn " << info.seq_num << " send_interval "
                          << interval_ms << " retries:" << info.retries
                          << " nack_send_interval:" << interval_ms << " rtt:" << rtt_ms_
                          << " sent_at_time:" << info.sent_at_time << " now_ms:" << now_ms;
    ++info.retries;
    info.sent_at_time = now_ms;
    // Checked after the number joined the batch, so one last request goes out as the entry is
    // dropped.
    if (now_ms - info.created_at_time >= kMaxNackAskMs) {
      log_removal(info);
      it = nack_list_.erase(it);
    } else {
      ++it;
    }
  }
  return batch;
}

// Before the first Process the stored time is -1, which makes the module due immediately. The
// field is used without the lock here and in Process, so both belong on one thread.
int64_t NackModule::TimeUntilNextProcess() {
  return std::max<int64_t>(next_process_time_ms_ - clock_->NowMillis(), 0);
}

void NackModule::Process() {
  if (nack_sender_ != nullptr) {
    std::vector<uint16_t> batch;
    {
      rtc::ScopedCriticalSection lock(&crit_);
      batch = GetNackBatch(kTimeOnly, false);
    }
    if (!batch.empty()) nack_sender_->SendNack(batch);
  }
  const int64_t now_ms = clock_->NowMillis();
  if (next_process_time_ms_ == -1) {
    next_process_time_ms_ = now_ms + kProcessIntervalMs;
  } else {
    // Keeps to the 20 ms grid when a call is late: due at 1040 but run at 1047, the next time is
    // 1047 + 20 - 7 = 1060.
    next_process_time_ms_ =
        now_ms + kProcessIntervalMs - (now_ms - next_process_time_ms_) % kProcessIntervalMs;
  }
}

}  // namespace rtcore_qos
