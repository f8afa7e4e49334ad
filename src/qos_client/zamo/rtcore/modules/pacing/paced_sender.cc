/*
 * Spreads outgoing RTP packets over time so that they leave at a set rate instead of in bursts.
 * InsertPacket sorts packets into queues by kind; Process refills byte budgets from the elapsed
 * time, drains the queues in index order through the packet sender, and asks for padding once they
 * are empty. Rate setters, flushes and layer drops only record what the next Process applies. One
 * reentrant lock guards the state and is released around calls into the packet sender, so the
 * queues can gain packets during a send.
 */
#include "qos_client/zamo/rtcore/modules/pacing/paced_sender.h"

#include <algorithm>
#include <sstream>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/pacing/alr_detector.h"
#include "qos_client/zamo/rtcore/modules/pacing/bitrate_prober.h"
#include "qos_client/zamo/rtcore/modules/pacing/interval_budget.h"

namespace rtcore_qos {
namespace {

constexpr char kPacerTag[] = "[CC][PACER]";
// The share of packets the last feedback reported lost from which the queue no longer drains
// faster than the estimate: the link is already dropping what crosses it, and a faster drain
// would only lose more of the queue, repairs included.
constexpr float kFastDrainMaxLoss = 0.1f;
// How long after the controller cut its estimate to what the link delivered the queue does not
// drain faster than the estimate: the link has just shown it carries no more, and the queue a
// narrowing leaves would be lost at the link, repairs included, a loss at a time.
constexpr int64_t kNoFastDrainAfterCutMs = 10000;

// The switches are process-wide and are read anew at each use, so a change takes effect without
// rebuilding the pacer.
QosConfig& Switches() { return QivGlobalConfig::qos_config; }

bool SwitchOn(const std::atomic<bool>& value) { return value.load(std::memory_order_relaxed); }

// Releases the pacer lock for a call into the packet sender and takes it again.
class ScopedUnlock {
 public:
  // The lock must be held exactly once here. It is reentrant, so after a nested hold a single
  // Leave would still keep other threads out during the call.
  explicit ScopedUnlock(rtc::CriticalSection* lock) : lock_(lock) { lock_->Leave(); }
  ~ScopedUnlock() { lock_->Enter(); }
  ScopedUnlock(const ScopedUnlock&) = delete;
  ScopedUnlock& operator=(const ScopedUnlock&) = delete;

 private:
  rtc::CriticalSection* const lock_;
};

}  // namespace

// Pointers are stored, not owned, and must outlive the pacer; config may be null. Media and
// padding rates start at 0, so nothing is paced out until a rate is set.
PacedSender::PacedSender(rtcore::Clock* clock, PacketSender* packet_sender, RtcEventLog* event_log,
                         EngineConfig* config)
    : clock_(clock),
      packet_sender_(packet_sender),
      config_(config),
      alr_detector_(std::make_unique<AlrDetector>()),
      media_budget_(std::make_unique<IntervalBudget>(0)),
      min_pacing_budget_(std::make_unique<IntervalBudget>(kInitialMinPacingRateKbps)),
      padding_budget_(std::make_unique<IntervalBudget>(0)),
      prober_(std::make_unique<BitrateProber>(event_log)),
      time_last_update_us_(clock->NowMicros()),
      last_flush_time_ms_(clock->NowMillis()) {
  for (auto& queue : queues_) queue = std::make_unique<paced_sender::PacketQueue>(clock);
  // Gives the budgets one interval's worth at once, so the first Process does not start from
  // nothing where a rate is already set.
  UpdateBudgetWithElapsedTime(kProcessIntervalMs);
}

PacedSender::~PacedSender() = default;

// Without a config the network counts as good.
bool PacedSender::NetworkOk() const {
  return config_ == nullptr || config_->g_is_network_ok().load(std::memory_order_relaxed);
}

// Decides whether the queue may leave faster than the estimate: the network must be good, the pace
// gain at least 1.0, no recent cut and low loss. A cut at 20000 ms blocks it at 25000 ms, as 5000
// is under 10000, and no longer at 30000 ms. A loss ratio of exactly 0.1 also blocks it. The
// caller holds the lock, as pace_gain_ is read.
bool PacedSender::FastDrain() const {
  if (!NetworkOk() || pace_gain_ < 1.0) return false;
  if (config_ == nullptr) return true;
  // Zero or less means no cut has been recorded. The stamp is compared with this pacer's clock, so
  // it must come from the same time base.
  const int64_t cut_ms = config_->delivery_cut_ms.load(std::memory_order_relaxed);
  if (cut_ms > 0 && clock_->NowMillis() - cut_ms < kNoFastDrainAfterCutMs) return false;
  return config_->feedback_loss_ratio.load(std::memory_order_relaxed) < kFastDrainMaxLoss;
}

bool PacedSender::HaveScreen() const {
  return config_ != nullptr &&
         config_->g_zamo_is_pub_stream_have_screen().load(std::memory_order_relaxed);
}

void PacedSender::CreateProbeCluster(int bitrate_bps) {
  rtc::ScopedCriticalSection lock(&lock_);
  prober_->CreateProbeCluster(bitrate_bps, clock_->NowMillis());
}

// Sets the pacing rate from an estimate times pacing_factor_, while SetPacingRates uses the factor
// only for screen sharing. The division comes first and truncates, so 1999999 bps counts as 1999
// kbps. Whichever of the two setters runs last decides the rate.
void PacedSender::SetEstimatedBitrate(uint32_t bitrate_bps) {
  if (bitrate_bps == 0) ZAMO_LOG(kLogError) << "PacedSender is not designed to handle 0 bitrate.";
  rtc::ScopedCriticalSection lock(&lock_);
  estimated_bitrate_bps_ = bitrate_bps;
  // Padding follows the estimate only up to max_padding_bitrate_kbps_.
  padding_budget_->set_target_rate_kbps(
      static_cast<int>(std::min(bitrate_bps / 1000, max_padding_bitrate_kbps_)));
  pacing_bitrate_kbps_ =
      static_cast<uint32_t>(static_cast<float>(bitrate_bps / 1000) * pacing_factor_);
  ZAMO_LOG(kLogVerbose) << kPacerTag << "SetEstimatedBitrate  pacing_bitrate_kbps_ "
                        << pacing_bitrate_kbps_ << " g_is_network_ok " << NetworkOk()
                        << " g_zamo_is_pub_stream_have_screen " << HaveScreen()
                        << " estimated_bitrate_bps_ " << estimated_bitrate_bps_;
  alr_detector_->SetEstimatedBitrate(static_cast<int>(bitrate_bps));
}

// Takes the controller's pacing and padding rates. A pacing rate of 0 keeps the current one and
// changes only the padding rate, which is set in either case.
void PacedSender::SetPacingRates(uint32_t pacing_rate_bps, uint32_t padding_rate_bps) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (pacing_rate_bps != 0) {
    estimated_bitrate_bps_ = pacing_rate_bps;
    const bool network_ok = NetworkOk();
    const bool have_screen = HaveScreen();
    uint32_t threshold = 0;
    uint32_t modified = 0;
    // On a poor network the rate is taken as given, with no speed-up: 800000 bps becomes 800 kbps.
    if (!network_ok) {
      pacing_bitrate_kbps_ = pacing_rate_bps / 1000;
    } else if (have_screen) {
      // Screen content may go at up to three times the rate, limited by kMaxScreenPacingBps. The
      // product is taken in 64 bits because three times a rate above about 1.43 Gbps would wrap in
      // 32.
      threshold =
          static_cast<uint32_t>(std::min<uint64_t>(3ull * pacing_rate_bps, kMaxScreenPacingBps));
      // Keeps a rate already above the screen limit from being lowered by it.
      modified = std::max(pacing_rate_bps, threshold);
      pacing_bitrate_kbps_ =
          static_cast<uint32_t>(static_cast<float>(modified) * pacing_factor_ / 1000.0f);
    } else {
      pacing_bitrate_kbps_ = pacing_rate_bps / 1000;
      // Without a screen the queue drains at a multiple of the rate when FastDrain allows: 800
      // kbps becomes 1600, or 2400 with the switch on. The choice is made here and holds until the
      // next call, even if the loss or the pace gain changes meanwhile.
      if (FastDrain()) {
        pacing_bitrate_kbps_ *= SwitchOn(Switches().enable_dropframebpsx2_when_net_ok) ? 3 : 2;
      }
    }
    ZAMO_LOG(kLogVerbose) << kPacerTag << "BBRBW SetPacingRates  g_is_network_ok " << network_ok
                          << " g_zamo_is_pub_stream_have_screen " << have_screen << " pace_gain "
                          << pace_gain_ << " pacing_bitrate_kbps_ " << pacing_bitrate_kbps_
                          << " pacing_rate_bps " << pacing_rate_bps << " padding_rate_bps "
                          << padding_rate_bps << " estimated_bitrate_bps_ "
                          << estimated_bitrate_bps_ << " max_pace_bps_threshold " << threshold
                          << " estimated_bitrate_bps_modify " << modified
                          << " max_padding_bitrate_kbps_ " << max_padding_bitrate_kbps_
                          << " max_bandwidth_kbps_ " << max_bandwidth_kbps_;
  }
  ZAMO_LOG(kLogVerbose) << kPacerTag << "BBRBW SetPacingRates pacing_rate_bps " << pacing_rate_bps
                        << " padding_rate_bps " << padding_rate_bps << " pacing_bitrate_kbps_ "
                        << pacing_bitrate_kbps_ << " pacing_factor_ " << pacing_factor_
                        << " handle " << this;
  padding_budget_->set_target_rate_kbps(static_cast<int>(padding_rate_bps / 1000));
}

// Sets the lowest rate Process uses while packets are queued, never under kMinPacingRateFloorKbps.
// The same rate feeds the budget that Congested consults.
void PacedSender::SetMinPacingRate(uint32_t bitrate_bps) {
  rtc::ScopedCriticalSection lock(&lock_);
  min_pacing_rate_kbps_ =
      static_cast<int>(std::max<uint32_t>(bitrate_bps / 1000, kMinPacingRateFloorKbps));
  min_pacing_budget_->set_target_rate_kbps(min_pacing_rate_kbps_);
}

// Caps the sending rate until called with 0. Anything under 1000 bps truncates to 0 and so also
// lifts the cap. While it is set, Process sends no padding.
void PacedSender::SetStartRateCap(uint32_t bitrate_bps) {
  rtc::ScopedCriticalSection lock(&lock_);
  start_rate_cap_kbps_ = static_cast<int>(bitrate_bps / 1000);
  ZAMO_LOG(kLogInfo) << kPacerTag << "start rate cap " << start_rate_cap_kbps_ << " kbps";
}

// Every use of the sending rate must go through here, or the expected queue time would disagree
// with what Process really sends.
int PacedSender::WithinStartRateCap(int kbps) const {
  return start_rate_cap_kbps_ > 0 ? std::min(kbps, start_rate_cap_kbps_) : kbps;
}

// Sets how many bytes may be in flight; -1 means no limit. Screen sharing on a good network is
// never held back by a window. Otherwise the switch widens it by half, so 100000 bytes become
// 150000.
void PacedSender::SetCongestionWindow(int64_t congestion_window_bytes) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (congestion_window_bytes == -1) {
    congestion_window_bytes_ = -1;
  } else if (NetworkOk() && HaveScreen()) {
    congestion_window_bytes_ = -1;
  } else {
    const double scale = SwitchOn(Switches().enable_dropframebpsx2_when_net_ok) ? 1.5 : 1.0;
    congestion_window_bytes_ =
        static_cast<int64_t>(static_cast<double>(congestion_window_bytes) * scale);
  }
  ZAMO_LOG(kLogVerbose) << "SetCongestionWindow"
                        << ": " << kPacerTag << " congestion_window_bytes "
                        << congestion_window_bytes_ << " pacing_factor_ " << pacing_factor_;
}

// Replaces the running figure. Between calls the pacer keeps it going itself, adding the bytes it
// sends and letting Process subtract what the feedback bandwidth should have delivered.
void PacedSender::UpdateOutstandingData(int64_t outstanding_bytes) {
  rtc::ScopedCriticalSection lock(&lock_);
  outstanding_bytes_ = outstanding_bytes;
}

// This rate decides only how fast Process lets the outstanding bytes fall; it does not change the
// pacing rate.
void PacedSender::SetFeedbackBandwidth(uint32_t bitrate_bps) {
  rtc::ScopedCriticalSection lock(&lock_);
  feedback_bandwidth_bps_ = bitrate_bps;
}

// A value of 0 is ignored and the last known bandwidth stays. The queue time figures are worked
// out from it, not the sending rate.
void PacedSender::SetMaxBandwidthKbps(int kbps) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (kbps != 0) max_bandwidth_kbps_ = static_cast<uint32_t>(kbps);
}

// A gain under 1.0 turns off the fast drain: at once for the outstanding bytes in Process, and for
// the pacing rate at the next SetPacingRates.
void PacedSender::SetPaceGain(double pace_gain) {
  rtc::ScopedCriticalSection lock(&lock_);
  pace_gain_ = pace_gain;
}

// Tells whether the window is full. It takes the lock itself although Process already holds it,
// which works because the lock is reentrant.
bool PacedSender::Congested() {
  rtc::ScopedCriticalSection lock(&lock_);
  if (congestion_window_bytes_ == -1) return false;
  // With the switch on, packets pass a full window for as long as the minimum rate's budget lasts,
  // so sending never stalls completely.
  if (min_pacing_budget_->bytes_remaining() > 0 &&
      SwitchOn(Switches().enable_low_bw_for_min_pacing)) {
    return false;
  }
  // Reaching the window exactly counts as full. The outstanding figure can fall below zero in
  // Process, which simply reads as room.
  const bool congested = outstanding_bytes_ >= congestion_window_bytes_;
  ZAMO_LOG(kLogVerbose) << "paced sender congested outstanding_bytes:" << outstanding_bytes_
                        << " bytes "
                        << "congestion_window_bytes:" << congestion_window_bytes_;
  if (congested) {
    ZAMO_LOG(kLogVerbose) << kPacerTag << "Congested() paced sender congested outstanding_bytes:"
                          << outstanding_bytes_;
  }
  return congested;
}

// Puts the in-flight estimate back to zero and the feedback bandwidth to its default. The queues
// are not emptied here; the flush is only requested and waits for Process. The two calls below
// take the held lock again.
void PacedSender::ResetSendState() {
  rtc::ScopedCriticalSection lock(&lock_);
  CleanPacedAllVideoBuffer();
  UpdateOutstandingData(0);
  feedback_bandwidth_bps_ = kDefaultFeedbackBandwidthBps;
}

std::optional<int64_t> PacedSender::GetApplicationLimitedRegionStartTime() {
  rtc::ScopedCriticalSection lock(&lock_);
  return alr_detector_->GetApplicationLimitedRegionStartTime();
}

void PacedSender::ProcessThreadAttached(ProcessThread* process_thread) {
  rtc::ScopedCriticalSection lock(&lock_);
  process_thread_ = process_thread;
}

void PacedSender::InsertPacket(int priority, uint32_t ssrc, uint16_t sequence_number,
                               int64_t capture_time_ms, size_t bytes, bool retransmission) {
  // Only the ULPFEC road inserts this way: its packets travel as video of no temporal layer.
  rtc::ScopedCriticalSection lock(&lock_);
  const int64_t now_ms = clock_->NowMillis();
  prober_->OnIncomingPacket(bytes);
  paced_sender::Packet packet;
  packet.priority = priority;
  packet.ssrc = ssrc;
  packet.sequence_number = sequence_number;
  // A negative capture time means unknown and is replaced by the time of insertion.
  packet.capture_time_ms = capture_time_ms < 0 ? now_ms : capture_time_ms;
  packet.enqueue_time_ms = now_ms;
  packet.bytes = bytes;
  packet.retransmission = retransmission;
  packet.frame_type = 4;
  packet.tid = -1;
  packet.enq_order = enqueue_counter_++;
  queues_[retransmission ? kVideoRetrans : kVideo]->Push(packet);
}

// Tells whether a resend belongs to something the queues have already dropped, so it need not be
// queued. With both dropping features off the answer is no, without asking the queues. The resend
// queue is asked first, then the media queue of the same kind.
bool PacedSender::IsDroppedRetransmission(QueueKind retrans, QueueKind media, int frame_type,
                                          uint32_t ssrc, uint16_t sequence_number, size_t bytes,
                                          int64_t now_ms) {
  if (Switches().key_and_ltr_clean_param.load(std::memory_order_relaxed) <= 0 &&
      !SwitchOn(Switches().enable_pace_sender_drop_t)) {
    return false;
  }
  return queues_[retrans]->IsInDropMap(frame_type, ssrc, sequence_number, bytes, now_ms) ||
         queues_[media]->IsInDropMap(frame_type, ssrc, sequence_number, bytes, now_ms);
}

// Chooses a queue from the screen flag, frame type and resend flag, then stamps the packet with
// its arrival time and order. The packet is only announced by SSRC and sequence number; its bytes
// stay with the sender, which is asked for them when the packet's turn comes.
void PacedSender::InsertPacket(int priority, uint32_t ssrc, uint16_t sequence_number,
                               int64_t capture_time_ms, size_t bytes, bool retransmission,
                               int64_t resend_no, int frame_type, const FrameLayerInfo& layer,
                               bool is_screen, bool marker) {
  rtc::ScopedCriticalSection lock(&lock_);
  const int64_t now_ms = clock_->NowMillis();
  ZAMO_LOG(kLogVerbose) << " insert frame_type:" << frame_type << " sn:" << sequence_number
                        << " tid:" << layer.tid << " is ltr recorecy:" << layer.is_ltr_recovery
                        << " isretrans:" << retransmission;
  ZAMO_LOG(kLogVerbose) << " InsertPacket new bytes " << bytes << " sequence_number "
                        << sequence_number << " capture_time_ms " << capture_time_ms << " diff "
                        << now_ms - capture_time_ms << " ssrc " << ssrc << " priority " << priority
                        << " frame_type " << frame_type << " retransmission " << retransmission
                        << " is_screen " << is_screen << " handle " << this;
  if (retransmission) ZAMO_LOG(kLogVerbose) << "#arq_res pace_send sn " << sequence_number;
  // emplace keeps the first value for an SSRC, so this stays the capture time of the stream's
  // first packet. SendPacket compares against it to log the first frame.
  first_capture_time_by_ssrc_.emplace(ssrc, capture_time_ms);
  prober_->OnIncomingPacket(bytes);
  if (capture_time_ms < 0) capture_time_ms = now_ms;

  QueueKind kind;
  // Tested before the frame type, so a screen packet goes to a screen queue whatever its type.
  if (is_screen) {
    if (retransmission && IsDroppedRetransmission(kScreenRetrans, kScreen, frame_type, ssrc,
                                                  sequence_number, bytes, now_ms)) {
      // Only noted here. Process tells the packet sender later, with the lock released, through
      // ReportDroppedRetransmissions.
      dropped_retransmissions_.emplace_back(ssrc, sequence_number);
      return;
    }
    kind = retransmission ? kScreenRetrans : kScreen;
  } else if (frame_type == 3 || frame_type == 4) {
    if (retransmission && IsDroppedRetransmission(kVideoRetrans, kVideo, frame_type, ssrc,
                                                  sequence_number, bytes, now_ms)) {
      dropped_retransmissions_.emplace_back(ssrc, sequence_number);
      return;
    }
    kind = retransmission ? kVideoRetrans : kVideo;
  } else if (frame_type == 1 || frame_type == 2) {
    kind = retransmission ? kAudioRetrans : kAudio;
  } else {
    // Frame types other than 1 to 4 have no queue when the packet is not screen content, so it is
    // logged and discarded.
    ZAMO_LOG(kLogError) << " PacedSender::InsertPacket error "
                        << " frame_type " << frame_type << " retransmission " << retransmission
                        << " resend_no " << resend_no;
    return;
  }

  paced_sender::Packet packet;
  packet.priority = priority;
  packet.ssrc = ssrc;
  packet.sequence_number = sequence_number;
  packet.capture_time_ms = capture_time_ms;
  packet.enqueue_time_ms = now_ms;
  packet.bytes = bytes;
  packet.retransmission = retransmission;
  packet.marker = marker;
  packet.resend_no = resend_no;
  // Counted only for packets that are really queued, and shared by all queues, so it gives one
  // arrival order across them. A count above zero is also what permits padding in Process.
  packet.enq_order = enqueue_counter_++;
  packet.frame_type = frame_type;
  packet.tid = layer.tid;
  packet.is_ltr_recovery = layer.is_ltr_recovery;
  queues_[kind]->Push(packet);
}

// Sets a flag instead of emptying the queues at once. This can be called while Process has
// released the lock with a packet half popped, and emptying the queue then would pull that packet
// from under the send.
void PacedSender::CleanPacedAllVideoBuffer() {
  rtc::ScopedCriticalSection lock(&lock_);
  flush_requested_ = true;
}

// Records the request for the same reason as a flush: the queue may be in the middle of a pop.
// Layers outside 0 to 2 are ignored, as they would index past the array, and repeated requests
// before the next Process merge into one.
void PacedSender::DropTemporalLayer(bool is_screen, int tid) {
  if (tid < 0 || tid > 2) return;
  rtc::ScopedCriticalSection lock(&lock_);
  drop_requested_[is_screen ? 1 : 0][tid] = true;
}

// Milliseconds the queue would take at the maximum bandwidth, since bits divided by kbps give ms:
// 15000 bytes at 1200 kbps take 100 ms. It returns 0 while no bandwidth is known, which avoids the
// division by zero. The caller holds the lock.
int64_t PacedSender::QueueTimeMs(const paced_sender::PacketQueue& queue) const {
  if (max_bandwidth_kbps_ == 0) return 0;
  return queue.bytes * 8 / static_cast<int64_t>(max_bandwidth_kbps_);
}

// At least 1 for a queue that holds packets, so 0 can only mean an empty queue, even for a packet
// inserted in this same millisecond.
int64_t PacedSender::QueueOldestAgeMs(const paced_sender::PacketQueue& queue) const {
  if (queue.packet_count() == 0) return 0;
  return std::max<int64_t>(1, clock_->NowMillis() - queue.OldestEnqueueTimeMs());
}

// This and the getters after it only add the lock that the private helpers expect their caller to
// hold.
int64_t PacedSender::AudioRetransmissionQueueTimeMs() {
  rtc::ScopedCriticalSection lock(&lock_);
  return QueueTimeMs(*queues_[kAudioRetrans]);
}

int64_t PacedSender::VideoRetransmissionQueueTimeMs() {
  rtc::ScopedCriticalSection lock(&lock_);
  return QueueTimeMs(*queues_[kVideoRetrans]);
}

int64_t PacedSender::ScreenRetransmissionQueueTimeMs() {
  rtc::ScopedCriticalSection lock(&lock_);
  return QueueTimeMs(*queues_[kScreenRetrans]);
}

int64_t PacedSender::AudioQueueTimeMs() {
  rtc::ScopedCriticalSection lock(&lock_);
  return QueueTimeMs(*queues_[kAudio]);
}

int64_t PacedSender::VideoQueueTimeMs() {
  rtc::ScopedCriticalSection lock(&lock_);
  return QueueTimeMs(*queues_[kVideo]);
}

int64_t PacedSender::ScreenQueueTimeMs() {
  rtc::ScopedCriticalSection lock(&lock_);
  return QueueTimeMs(*queues_[kScreen]);
}

int64_t PacedSender::AudioQueueOldestAgeMs() {
  rtc::ScopedCriticalSection lock(&lock_);
  return QueueOldestAgeMs(*queues_[kAudio]);
}

int64_t PacedSender::VideoQueueOldestAgeMs() {
  rtc::ScopedCriticalSection lock(&lock_);
  return QueueOldestAgeMs(*queues_[kVideo]);
}

int64_t PacedSender::ScreenQueueOldestAgeMs() {
  rtc::ScopedCriticalSection lock(&lock_);
  return QueueOldestAgeMs(*queues_[kScreen]);
}

// Until the first flush this is the time the pacer was built.
void PacedSender::GetLastCleanTimeMs(int64_t* time_ms) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (time_ms != nullptr) *time_ms = last_flush_time_ms_;
}

// Age of the packet that has waited longest in any queue. Unlike QueueOldestAgeMs, 0 can mean
// either no packets or one that has just arrived.
int64_t PacedSender::OldestQueuedPacketAgeMs() {
  rtc::ScopedCriticalSection lock(&lock_);
  bool any = false;
  int64_t oldest = 0;
  for (const auto& queue : queues_) {
    if (queue->packet_count() == 0) continue;
    // The flag, not a start value of 0, marks the first hit; otherwise 0 would win every minimum
    // and the age would be the whole clock time.
    oldest = any ? std::min(oldest, queue->OldestEnqueueTimeMs()) : queue->OldestEnqueueTimeMs();
    any = true;
  }
  return any ? clock_->NowMillis() - oldest : 0;
}

int64_t PacedSender::QueueSizePackets() {
  rtc::ScopedCriticalSection lock(&lock_);
  int64_t packets = 0;
  for (const auto& queue : queues_) packets += static_cast<int64_t>(queue->SizeInPackets());
  return packets;
}

// A running total that is never reset; GetStats takes differences from it.
int64_t PacedSender::PaddingBytesSent() {
  rtc::ScopedCriticalSection lock(&lock_);
  return padding_bytes_sent_;
}

// Stays -1 until a packet has been sent.
int64_t PacedSender::FirstSentPacketTimeMs() {
  rtc::ScopedCriticalSection lock(&lock_);
  return first_sent_packet_ms_;
}

// Time to empty the queues at the rate really used for sending, start cap included. With 60000
// bytes queued, 800 kbps gives 600 ms and a cap of 400 kbps gives 1200 ms.
int64_t PacedSender::ExpectedQueueTimeMs() {
  rtc::ScopedCriticalSection lock(&lock_);
  if (pacing_bitrate_kbps_ == 0) {
    ZAMO_LOG(kLogInfo) << kPacerTag << " PacedSender::ExpectedQueueTimeMs pacing_bitrate_kbps_ = 0";
    return 0;
  }
  // The screen queues are not counted.
  const int64_t bytes = queues_[kAudioRetrans]->bytes + queues_[kAudio]->bytes +
                        queues_[kVideoRetrans]->bytes + queues_[kVideo]->bytes;
  return bytes * 8 / WithinStartRateCap(static_cast<int>(pacing_bitrate_kbps_));
}

bool PacedSender::AllQueuesEmpty() const {
  for (const auto& queue : queues_) {
    if (!queue->Empty()) return false;
  }
  return true;
}

int64_t PacedSender::QueuedBytes() const {
  int64_t bytes = 0;
  for (const auto& queue : queues_) bytes += queue->bytes;
  return bytes;
}

// Milliseconds until Process should run again. While probing, the prober sets the time; otherwise
// it is what remains of the regular interval.
int64_t PacedSender::TimeUntilNextProcess() {
  rtc::ScopedCriticalSection lock(&lock_);
  if (prober_->IsProbing()) {
    const int32_t probe_ms = prober_->TimeUntilNextProbe(clock_->NowMillis());
    if (probe_ms > 0) return probe_ms;
    // A due probe asks for an immediate run only if the last one sent something. After a failure
    // the regular interval applies, or the process thread would spin on a probe that cannot leave.
    if (probe_ms == 0 && !probing_send_failure_) return 0;
  }
  const int64_t elapsed_us = clock_->NowMicros() - time_last_update_us_;
  // Adding 500 rounds to the nearest millisecond, as Process does: 3400 us count as 3 ms and 3600
  // us as 4. An overdue run gives 0, not a negative wait.
  return std::max<int64_t>(0, kProcessIntervalMs - (elapsed_us + 500) / 1000);
}

// Empties every queue except first-time audio, which stays to be sent; audio resends do go. It
// must run with no pop in progress, as it pops packets itself.
void PacedSender::FlushVideo(int64_t now_ms) {
  flush_requested_ = false;
  last_flush_time_ms_ = now_ms;
  if (config_ != nullptr) {
    config_->video_queue_clean_ms.store(now_ms, std::memory_order_relaxed);
    // The published levels are measured every 100 ms: until then they would still show the
    // queue just dropped, and every packet sent meanwhile would ask for another clean, which
    // drops the key frame made to recover from this one.
    config_->pacer_queue_level_ms.store(0, std::memory_order_relaxed);
    config_->screen_pacer_queue_level_ms.store(0, std::memory_order_relaxed);
  }
  // Logged before the loop below, as the queue times would all read 0 after it.
  ZAMO_LOG(kLogInfo) << kPacerTag << " PacedSender::CleanPacedAllVideoBuffer Before"
                     << " videoretrans " << QueueTimeMs(*queues_[kVideoRetrans]) << " audioretrans "
                     << QueueTimeMs(*queues_[kAudioRetrans]) << " audio "
                     << QueueTimeMs(*queues_[kAudio]) << " video " << QueueTimeMs(*queues_[kVideo])
                     << " screen " << QueueTimeMs(*queues_[kScreen]) << " screen "
                     << QueueTimeMs(*queues_[kScreenRetrans]);
  for (QueueKind kind : {kAudioRetrans, kVideoRetrans, kVideo, kScreen, kScreenRetrans}) {
    paced_sender::PacketQueue* queue = queues_[kind].get();
    while (!queue->Empty()) {
      paced_sender::Packet* packet = queue->BeginPop();
      // The sender still counts on a resend it has announced, so each one dropped is noted for the
      // later report. The ids are copied before FinalizePop, after which the packet is not
      // touched.
      if (packet->retransmission) {
        dropped_retransmissions_.emplace_back(packet->ssrc, packet->sequence_number);
      }
      queue->FinalizePop(packet);
    }
  }
}

// Carries out what other methods have only asked for. Process calls it between rounds, when no
// packet is half popped, so the queues may be changed freely. The flush comes first, leaving less
// for the layer drops to search.
void PacedSender::CarryOutRequests(int64_t now_ms) {
  if (flush_requested_) FlushVideo(now_ms);
  static constexpr int kTidOrder[3] = {1, 2, 0};
  for (int screen = 0; screen < 2; ++screen) {
    paced_sender::PacketQueue* media = queues_[screen ? kScreen : kVideo].get();
    paced_sender::PacketQueue* retrans = queues_[screen ? kScreenRetrans : kVideoRetrans].get();
    for (int tid : kTidOrder) {
      if (!drop_requested_[screen][tid]) continue;
      // Cleared before the drop, so each request is carried out once.
      drop_requested_[screen][tid] = false;
      media->DropTemporalLayer(tid, now_ms);
      std::vector<paced_sender::Packet> dropped;
      // Only the resend queue hands back what it dropped, because the packet sender is told about
      // lost resends and not about media packets.
      retrans->DropTemporalLayer(tid, now_ms, &dropped);
      for (const paced_sender::Packet& packet : dropped) {
        dropped_retransmissions_.emplace_back(packet.ssrc, packet.sequence_number);
      }
    }
  }
}

// Tells the packet sender which resends will not be sent.
void PacedSender::ReportDroppedRetransmissions() {
  if (dropped_retransmissions_.empty()) return;
  std::vector<std::pair<uint32_t, uint16_t>> dropped;
  // The list is moved to a local first because other threads may add to the member once the lock
  // is released, which could invalidate the loop. Whatever they add waits for the next Process.
  dropped.swap(dropped_retransmissions_);
  ScopedUnlock unlock(&lock_);
  for (const auto& [ssrc, sequence_number] : dropped) {
    packet_sender_->OnRetransmissionDropped(ssrc, sequence_number);
  }
}

// One pacing step: bring the clock, in-flight estimate and budgets up to date, drain the queues,
// pad if they ran empty, then report to the prober, the ALR detector and the packet sender. The
// lock must not already be held by the caller, because sending releases just one level of it.
void PacedSender::Process() {
  rtc::ScopedCriticalSection lock(&lock_);
  const int64_t now_us = clock_->NowMicros();
  const int64_t elapsed_us = now_us - time_last_update_us_;
  const int64_t elapsed_ms = (elapsed_us + 500) / 1000;
  time_last_update_us_ = now_us;

  // Bytes assumed delivered since the last call: bits per second times seconds, times 0.125 for
  // bytes. At 800000 bps and 5 ms that is 500 bytes, or 1000 when the fast drain is on. Without
  // this the window would stay full until the next UpdateOutstandingData.
  const double drain_factor = FastDrain() ? 2.0 : 1.0;
  outstanding_bytes_ -=
      static_cast<int64_t>(static_cast<double>(feedback_bandwidth_bps_) *
                           (static_cast<double>(elapsed_ms) / 1000.0) * drain_factor * 0.125);

  // Remembers the longest gap between calls and logs it at most once a second, so a stalled
  // process thread shows up without flooding the log.
  largest_interval_ms_ = std::max(largest_interval_ms_, elapsed_ms);
  if (now_us - last_huge_interval_report_us_ > 1000000) {
    if (largest_interval_ms_ >= kHugeIntervalMs) {
      ZAMO_LOG(kLogWarning) << kPacerTag
                            << "PacedSender::Process huge interval: " << largest_interval_ms_
                            << " ms!";
    }
    last_huge_interval_report_us_ = now_us;
    largest_interval_ms_ = 0;
  }

  const int64_t now_ms = now_us / 1000;
  // Under 500 us the elapsed time rounds to 0 ms and would add nothing to the budgets.
  if (elapsed_us >= 500) {
    int target_kbps = static_cast<int>(pacing_bitrate_kbps_);
    if (QueuedBytes() > 0) {
      for (auto& queue : queues_) queue->UpdateQueueTime(now_ms);
      // The minimum rate applies only with packets waiting, so a very low estimate cannot hold
      // them for too long.
      target_kbps = std::max(target_kbps, min_pacing_rate_kbps_);
    }
    // Applied after the minimum so that the start cap wins over it.
    target_kbps = WithinStartRateCap(target_kbps);
    media_budget_->set_target_rate_kbps(target_kbps);
    ZAMO_LOG(kLogVerbose) << " media_budget_ set_target_rate_kbps " << target_kbps;
    // The elapsed time is limited so that a long stall does not build up a budget that would then
    // leave as one burst.
    UpdateBudgetWithElapsedTime(std::min(elapsed_ms, kMaxIntervalTimeMs));
  }

  // Read once and used for the whole call, so that sending and the report to the prober below
  // agree on whether this was a probe.
  const bool is_probing = prober_->IsProbing();
  PacedPacketInfo pacing_info;
  size_t bytes_sent = 0;
  int64_t recommended_probe_size = 0;
  if (is_probing) {
    pacing_info = prober_->CurrentCluster();
    recommended_probe_size = prober_->RecommendedMinProbeSize();
  }

  // Set only when the drain ends with empty queues. A full window or a spent budget must not lead
  // to padding, which would compete with waiting media.
  bool pad = false;
  while (true) {
    if (AllQueuesEmpty()) {
      pad = true;
      break;
    }
    if (Congested()) break;
    // Placed before the round, so that packets about to be dropped are not sent first.
    CarryOutRequests(now_ms);
    bool budget_spent = false;
    const bool progress =
        DrainRound(pacing_info, is_probing, recommended_probe_size, &bytes_sent, &budget_spent);
    // A spent budget ends the drain; so does a round in which every queue's top packet was
    // refused, or the rounds would repeat without end.
    if (budget_spent || !progress) break;
  }

  // Padding needs more than empty queues: some packet must have been queued before, no start cap
  // may be set, and the window must have room after the drain.
  if (pad && enqueue_counter_ != 0 && start_rate_cap_kbps_ == 0 && !Congested()) {
    // The need is summed over calls until it exceeds kMinPaddingBytes, which avoids sending
    // padding in tiny pieces. The sum returns to 0 after a request, even if the sender produced
    // less than was asked.
    padding_needed_sum_ += static_cast<int32_t>(padding_budget_->bytes_remaining());
    ZAMO_LOG(kLogVerbose) << " send_rate "
                          << " padding_needed_sum_ " << padding_needed_sum_ << " padding_needed "
                          << padding_budget_->bytes_remaining() << " handle " << this;
    if (padding_needed_sum_ > kMinPaddingBytes) {
      ZAMO_LOG(kLogVerbose) << "BBRBW  PacedSender::Process"
                            << " padding_needed " << padding_needed_sum_;
      bytes_sent += SendPadding(static_cast<size_t>(padding_needed_sum_), pacing_info);
      padding_needed_sum_ = 0;
    }
  }

  if (is_probing) {
    // TimeUntilNextProcess reads this to hold off an immediate retry when nothing could be sent.
    probing_send_failure_ = bytes_sent == 0;
    if (bytes_sent > 0) prober_->ProbeSent(now_ms, bytes_sent);
  }
  // Called with 0 as well, so the detector also sees the idle intervals.
  alr_detector_->OnBytesSent(bytes_sent, now_ms);
  // Comes last because it releases the lock; by then the budgets and probe state of this call are
  // settled.
  ReportDroppedRetransmissions();
}

// Visits the queues in index order and sends from each until it is empty, the window is full or
// its top packet is refused, so a later queue gets its turn only after the earlier ones. The
// result tells whether any bytes left in this round; Process stops when none did.
bool PacedSender::DrainRound(const PacedPacketInfo& pacing_info, bool is_probing,
                             int64_t recommended_probe_size, size_t* bytes_sent,
                             bool* budget_spent) {
  const size_t bytes_before = *bytes_sent;
  for (auto& queue : queues_) {
    // The window is checked before every packet because each send adds to the outstanding bytes.
    while (!queue->Empty() && !Congested()) {
      if (media_budget_->bytes_remaining() == 0) {
        *budget_spent = true;
        return *bytes_sent != bytes_before;
      }
      if (!SendFromQueue(queue.get(), pacing_info, bytes_sent, is_probing,
                         recommended_probe_size)) {
        break;
      }
    }
  }
  return *bytes_sent != bytes_before;
}

// Sends the top packet of a queue. BeginPop takes it out provisionally: a refusal puts it back
// with CancelPop to be tried again later, and only a successful send makes the removal final. The
// pointer must stay valid while SendPacket has the lock released.
bool PacedSender::SendFromQueue(paced_sender::PacketQueue* queue,
                                const PacedPacketInfo& pacing_info, size_t* bytes_sent,
                                bool is_probing, int64_t recommended_probe_size) {
  paced_sender::Packet* packet = queue->BeginPop();
  if (!SendPacket(*packet, pacing_info)) {
    queue->CancelPop(packet);
    return false;
  }
  if (first_sent_packet_ms_ == -1) first_sent_packet_ms_ = clock_->NowMillis();
  *bytes_sent += packet->bytes;
  queue->FinalizePop(packet);
  // During a probe the caller leaves this queue once more than the recommended size has gone out:
  // with 2000 recommended, the second packet of 1200 bytes makes 2400 and gives false.
  return !(is_probing && static_cast<int64_t>(*bytes_sent) > recommended_probe_size);
}

bool PacedSender::SendPacket(const paced_sender::Packet& packet,
                             const PacedPacketInfo& pacing_info) {
  if (media_budget_->bytes_remaining() == 0 &&
      pacing_info.probe_cluster_id == PacedPacketInfo::kNotAProbe) {
    return false;
  }
  const int64_t now_ms = clock_->NowMillis();
  if (packet.frame_type == 3) {
    auto it = first_capture_time_by_ssrc_.find(packet.ssrc);
    // Matching by capture time covers every type 3 packet of the stream's first frame, so the line
    // can appear once per packet and not once per stream.
    if (it != first_capture_time_by_ssrc_.end() && it->second == packet.capture_time_ms) {
      ZAMO_LOG(kLogInfo) << kPacerTag << " [first_frame] FIRST_FRAME : pacer_consume:"
                         << now_ms - packet.enqueue_time_ms
                         << " total(cap->net):" << now_ms - packet.capture_time_ms
                         << " cap_ms:" << packet.capture_time_ms << " ssrc:" << packet.ssrc
                         << " sn:" << packet.sequence_number << " pkt_len: " << packet.bytes;
    }
  }
  bool sent;
  {
    // Other threads can insert packets or change rates while the sender builds and writes the
    // packet. State read before this point may therefore be out of date afterwards.
    ScopedUnlock unlock(&lock_);
    sent = packet_sender_->TimeToSendPacket(packet.ssrc, packet.sequence_number,
                                            packet.capture_time_ms, packet.retransmission,
                                            pacing_info);
  }
  // A refused packet is not charged to any budget, and SendFromQueue returns it to its queue.
  if (!sent) return false;
  // Audio outside bandwidth adaptation is not paced, so it is not charged either.
  if (packet.priority != 0 ||
      Switches().enable_audio_bw_adpt.load(std::memory_order_relaxed) != 0) {
    UpdateBudgetWithBytesSent(packet.bytes);
    ZAMO_LOG(kLogVerbose) << "after Send mediea pkt " << packet.bytes;
  }
  return true;
}

// Asks for the given number of bytes, but charges and counts what the sender reports as sent,
// which may be less or nothing.
size_t PacedSender::SendPadding(size_t bytes, const PacedPacketInfo& pacing_info) {
  size_t sent;
  {
    ScopedUnlock unlock(&lock_);
    sent = packet_sender_->TimeToSendPadding(bytes, pacing_info);
  }
  if (sent > 0) {
    UpdateBudgetWithBytesSent(sent);
    ZAMO_LOG(kLogVerbose) << "PacedSender::SendPadding byte " << sent;
  }
  ZAMO_LOG(kLogVerbose) << " send_rate "
                        << " padding bytes_sent " << sent << " padding_needed " << bytes
                        << " handle " << this;
  padding_bytes_sent_ += static_cast<int64_t>(sent);
  return sent;
}

// Every sent byte is charged to all the budgets, whether media or padding. Media thus uses up the
// padding budget as well, and padding fills only the part of its rate that media left unused.
void PacedSender::UpdateBudgetWithBytesSent(size_t bytes) {
  outstanding_bytes_ += static_cast<int64_t>(bytes);
  media_budget_->UseBudget(bytes);
  padding_budget_->UseBudget(bytes);
  min_pacing_budget_->UseBudget(bytes);
}

// Must refill the same budgets that UpdateBudgetWithBytesSent charges.
void PacedSender::UpdateBudgetWithElapsedTime(int64_t delta_time_ms) {
  media_budget_->IncreaseBudget(delta_time_ms);
  padding_budget_->IncreaseBudget(delta_time_ms);
  min_pacing_budget_->IncreaseBudget(delta_time_ms);
}

// Takes a snapshot for reporting. Bytes, ages and rates are current values, while the in and out
// counts cover the time since the last call and are zeroed by reading. Two callers would therefore
// each see only part of the traffic.
PacerStats PacedSender::GetStats() {
  rtc::ScopedCriticalSection lock(&lock_);
  using paced_sender::PacketQueue;
  PacerStats stats;
  // Reads and zeroes the per-snapshot counts of one queue.
  auto take = [](int64_t* value) {
    const int64_t taken = *value;
    *value = 0;
    return taken;
  };
  PacketQueue& audio = *queues_[kAudio];
  PacketQueue& audio_retrans = *queues_[kAudioRetrans];
  PacketQueue& video = *queues_[kVideo];
  PacketQueue& video_retrans = *queues_[kVideoRetrans];
  PacketQueue& screen = *queues_[kScreen];
  PacketQueue& screen_retrans = *queues_[kScreenRetrans];
  auto& video_class = video.class_counts;
  auto& screen_class = screen.class_counts;

  stats.oldest_queued_age_ms = OldestQueuedPacketAgeMs();
  stats.audio_oldest_age_ms = QueueOldestAgeMs(audio);
  stats.audio_queue_time_ms = QueueTimeMs(audio);
  stats.audio_bytes = audio.bytes;
  stats.audio_in_bytes = take(&audio.in_bytes);
  stats.audio_out_bytes = take(&audio.out_bytes);
  stats.audio_retrans_queue_time_ms = QueueTimeMs(audio_retrans);
  stats.audio_retrans_bytes = audio_retrans.bytes;
  stats.audio_retrans_in_bytes = take(&audio_retrans.in_bytes);
  stats.audio_retrans_out_bytes = take(&audio_retrans.out_bytes);
  stats.video_oldest_age_ms = QueueOldestAgeMs(video);
  stats.video_queue_time_ms = QueueTimeMs(video);
  stats.video_bytes = video.bytes;
  stats.video_key_frames_in = take(&video_class[PacketQueue::kKey].in_frames);
  // Every frame that is not a key frame, from both remaining classes together.
  stats.video_other_frames_in = take(&video_class[PacketQueue::kT0].in_frames) +
                                take(&video_class[PacketQueue::kTn].in_frames);
  stats.video_in_bytes = take(&video.in_bytes);
  stats.video_key_frames_out = take(&video_class[PacketQueue::kKey].out_frames);
  stats.video_other_frames_out = take(&video_class[PacketQueue::kT0].out_frames) +
                                 take(&video_class[PacketQueue::kTn].out_frames);
  stats.video_out_bytes = take(&video.out_bytes);
  stats.video_retrans_queue_time_ms = QueueTimeMs(video_retrans);
  stats.video_retrans_bytes = video_retrans.bytes;
  stats.video_retrans_in_bytes = take(&video_retrans.in_bytes);
  stats.video_retrans_out_bytes = take(&video_retrans.out_bytes);
  stats.screen_oldest_age_ms = QueueOldestAgeMs(screen);
  stats.screen_queue_time_ms = QueueTimeMs(screen);
  stats.screen_bytes = screen.bytes;
  stats.screen_in_bytes = take(&screen.in_bytes);
  stats.screen_key_in_bytes = take(&screen_class[PacketQueue::kKey].in_bytes);
  stats.screen_key_in_frames = take(&screen_class[PacketQueue::kKey].in_frames);
  stats.screen_t0_in_bytes = take(&screen_class[PacketQueue::kT0].in_bytes);
  stats.screen_t0_in_frames = take(&screen_class[PacketQueue::kT0].in_frames);
  stats.screen_tn_in_bytes = take(&screen_class[PacketQueue::kTn].in_bytes);
  stats.screen_tn_in_frames = take(&screen_class[PacketQueue::kTn].in_frames);
  stats.screen_out_bytes = take(&screen.out_bytes);
  stats.screen_key_out_bytes = take(&screen_class[PacketQueue::kKey].out_bytes);
  stats.screen_key_out_frames = take(&screen_class[PacketQueue::kKey].out_frames);
  stats.screen_t0_out_bytes = take(&screen_class[PacketQueue::kT0].out_bytes);
  stats.screen_t0_out_frames = take(&screen_class[PacketQueue::kT0].out_frames);
  stats.screen_tn_out_bytes = take(&screen_class[PacketQueue::kTn].out_bytes);
  stats.screen_tn_out_frames = take(&screen_class[PacketQueue::kTn].out_frames);
  stats.screen_retrans_queue_time_ms = QueueTimeMs(screen_retrans);
  stats.screen_retrans_bytes = screen_retrans.bytes;
  stats.screen_retrans_in_bytes = take(&screen_retrans.in_bytes);
  stats.screen_retrans_out_bytes = take(&screen_retrans.out_bytes);
  // The total itself cannot be zeroed, since PaddingBytesSent returns it, so the last snapshot's
  // value is subtracted: 5000 now and 3000 then give 2000.
  stats.padding_bytes = padding_bytes_sent_ - padding_bytes_at_snapshot_;
  padding_bytes_at_snapshot_ = padding_bytes_sent_;
  stats.pacing_bitrate_kbps = pacing_bitrate_kbps_;
  stats.congestion_window_bytes = congestion_window_bytes_;
  stats.outstanding_bytes = outstanding_bytes_;
  // Adds up the fields filled above, so it must stay after them; the queue counters are already
  // zeroed by now.
  stats.total_out_bytes = stats.padding_bytes + stats.audio_out_bytes +
                          stats.audio_retrans_out_bytes + stats.video_out_bytes +
                          stats.video_retrans_out_bytes + stats.screen_out_bytes +
                          stats.screen_retrans_out_bytes;
  return stats;
}

// Formats a snapshot as one line, logs it and returns it. Dividing bytes by 125 gives kilobits,
// which are kbps only if snapshots are taken a second apart: 100000 bytes then read as 800 kbps.
// The frame counts read as fps on the same condition.
std::string PacedSender::StatsToString(const PacerStats& stats) {
  // Everything still waiting, resends included. It is printed in kilobits as an amount, not as a
  // rate.
  const int64_t queued_bytes = stats.audio_bytes + stats.audio_retrans_bytes + stats.video_bytes +
                               stats.video_retrans_bytes + stats.screen_bytes +
                               stats.screen_retrans_bytes;
  std::ostringstream out;
  out << "stats::"
      << " ai_bytes:" << stats.audio_in_bytes << " ao_bytes:" << stats.audio_out_bytes
      << " ab_bytes:" << stats.audio_bytes
      << " vi_fps:" << stats.video_key_frames_in + stats.video_other_frames_in
      << " vi_bytes:" << stats.video_in_bytes
      << " vo_fps:" << stats.video_key_frames_out + stats.video_other_frames_out
      << " vo_bytes:" << stats.video_out_bytes << " vb_bytes:" << stats.video_bytes << " si_fps:"
      << stats.screen_key_in_frames + stats.screen_t0_in_frames + stats.screen_tn_in_frames
      << " si_bytes:" << stats.screen_in_bytes << " so_fps:"
      << stats.screen_key_out_frames + stats.screen_t0_out_frames + stats.screen_tn_out_frames
      << " so_bytes:" << stats.screen_out_bytes << " sb_bytes:" << stats.screen_bytes
      << " sb_frames:" << stats.screen_buffered_frames << " pd_bytes:" << stats.padding_bytes
      << " cw_bytes:" << stats.congestion_window_bytes << " infly_bytes:" << stats.outstanding_bytes
      << " ti_kbps:" << (stats.video_in_bytes + stats.audio_in_bytes + stats.screen_in_bytes) / 125
      << " to_kbps:"
      << (stats.video_out_bytes + stats.audio_out_bytes + stats.screen_out_bytes) / 125
      << " tri_kbps:"
      << (stats.audio_retrans_in_bytes + stats.video_retrans_in_bytes +
          stats.screen_retrans_in_bytes) /
             125
      << " tro_kbps:"
      << (stats.audio_retrans_out_bytes + stats.video_retrans_out_bytes +
          stats.screen_retrans_out_bytes) /
             125
      << " pr_kbps:" << stats.pacing_bitrate_kbps << " pdelay_ms:" << stats.oldest_queued_age_ms
      << " pbuffer_kbps:" << queued_bytes / 125 << " send_kbps:" << stats.total_out_bytes / 125
      << ";";
  const std::string line = out.str();
  ZAMO_LOG(kLogInfo) << kPacerTag << line;
  return line;
}

}  // namespace rtcore_qos
