/*
 * Keeps each packet in a list that owns it and in a heap of pointers that decides the sending
 * order. Push adds to both; BeginPop takes only the pointer off the heap, after which CancelPop
 * puts it back or FinalizePop erases the packet and settles the counts. DropTemporalLayer drains
 * the heap through the same calls and records what it removes in a map that IsInDropMap consults
 * later. Waiting time is summed incrementally, so the sum has to be brought up to date before the
 * list grows.
 */
#include "qos_client/zamo/rtcore/modules/pacing/packet_queue.h"

#include <algorithm>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace paced_sender {
namespace {

// Read afresh by each Push and FinalizePop, so the switch may change while packets wait.
// RemoveFromDupeSets therefore accepts a packet that was never recorded.
bool NoDupEnabled() {
  return QivGlobalConfig::qos_config.enable_pace_sender_no_dup.load(std::memory_order_relaxed);
}

bool IsKeyOrLtr(const Packet& packet) { return packet.frame_type == 3 || packet.is_ltr_recovery; }

// Used for the counting in Push and FinalizePop as well as for the choice in DropTemporalLayer;
// the three must agree or t0_not_key_not_ltr_count_ drifts.
bool IsDroppableT0(const Packet& packet) { return packet.tid == 0 && !IsKeyOrLtr(packet); }

}  // namespace

// At equal priority a resend goes first whatever its age: one captured at 200 beats a first send
// captured at 50. enq_order settles the remaining ties.
bool PacketQueue::Later::operator()(const Packet* a, const Packet* b) const {
  if (a->priority != b->priority) return a->priority > b->priority;
  if (a->retransmission != b->retransmission) return b->retransmission;
  if (a->capture_time_ms != b->capture_time_ms) return a->capture_time_ms > b->capture_time_ms;
  return a->enq_order > b->enq_order;
}

PacketQueue::PacketQueue(rtcore::Clock* clock)
    : time_last_updated_ms_(clock->NowMillis()) {}

PacketQueue::~PacketQueue() = default;

// Key and LTR recovery win over the layer. A packet left at the default tid of -1 counts as kTn.
PacketQueue::PacketClass PacketQueue::ClassOf(const Packet& packet) {
  if (IsKeyOrLtr(packet)) return kKey;
  return packet.tid == 0 ? kT0 : kTn;
}

bool PacketQueue::IsAudioRetransmission(const Packet& packet) {
  return (packet.frame_type == 1 || packet.frame_type == 2) && packet.retransmission;
}

void PacketQueue::Push(const Packet& packet) {
  // Duplicates are turned away before any count changes, so a refused packet leaves the totals as
  // they were. Resends other than audio share dupe_set_ with first sends, and are refused while
  // the original still waits.
  if (NoDupEnabled()) {
    const bool audio_resend = IsAudioRetransmission(packet);
    if (audio_resend ? !AddToAudioResendDupeSet(packet) : !AddtoDupeSet(packet)) {
      ZAMO_LOG(kLogVerbose) << (audio_resend
                                    ? "PacketQueue::Push failed, can not AddToAudioResendDupeSet "
                                    : "PacketQueue::Push failed, can not AddtoDupeSet ")
                            << " priori " << packet.priority << " ssrc " << packet.ssrc << " sn "
                            << packet.sequence_number << " is_retrx " << packet.retransmission
                            << " enq_order " << packet.enq_order;
      return;
    }
  }
  // Charges the elapsed time to the packets already listed. Done after push_front, it would also
  // charge the newcomer for time before it arrived.
  UpdateQueueTime(packet.enqueue_time_ms);
  if (packet.tid >= 0 && packet.tid <= 2) {
    ++tid_counts_[packet.tid];
    if (IsDroppableT0(packet)) ++t0_not_key_not_ltr_count_;
  }
  packet_list_.push_front(packet);
  // List nodes do not move, so this pointer and this_it stay valid until FinalizePop erases the
  // node.
  Packet* stored = &packet_list_.front();
  stored->this_it = packet_list_.begin();
  heap_.push_back(stored);
  std::push_heap(heap_.begin(), heap_.end(), Later());
  bytes += static_cast<int64_t>(packet.bytes);
  in_bytes += static_cast<int64_t>(packet.bytes);
  ClassCounts& counts = class_counts[ClassOf(packet)];
  counts.in_bytes += static_cast<int64_t>(packet.bytes);
  if (packet.marker) ++counts.in_frames;
}

// The packet stays in packet_list_, so Empty() can already be true while packet_count() is still
// 1.
Packet* PacketQueue::BeginPop() {
  std::pop_heap(heap_.begin(), heap_.end(), Later());
  Packet* packet = heap_.back();
  heap_.pop_back();
  return packet;
}

// BeginPop changed no counts, so there are none to restore.
void PacketQueue::CancelPop(Packet* packet) {
  heap_.push_back(packet);
  std::push_heap(heap_.begin(), heap_.end(), Later());
}

// Takes a pointer that BeginPop returned; one still in the heap would be left dangling there. The
// packet is destroyed on return. Layer drops come through here too, so out_bytes and the class
// counts include them.
void PacketQueue::FinalizePop(Packet* packet) {
  if (NoDupEnabled()) RemoveFromDupeSets(*packet);
  bytes -= static_cast<int64_t>(packet->bytes);
  out_bytes += static_cast<int64_t>(packet->bytes);
  ClassCounts& counts = class_counts[ClassOf(*packet)];
  counts.out_bytes += static_cast<int64_t>(packet->bytes);
  if (packet->marker) ++counts.out_frames;
  // Takes back what this packet added up to the last update. With two packets that have each
  // waited 10 ms the sum is 20, and removing one leaves 10.
  queue_time_sum_ms_ -= time_last_updated_ms_ - packet->enqueue_time_ms;
  if (packet->tid >= 0 && packet->tid <= 2) {
    --tid_counts_[packet->tid];
    if (IsDroppableT0(*packet)) --t0_not_key_not_ltr_count_;
  }
  packet_list_.erase(packet->this_it);
  if (packet_list_.empty()) queue_time_sum_ms_ = 0;
}

void PacketQueue::UpdateQueueTime(int64_t now_ms) {
  if (now_ms == time_last_updated_ms_) return;
  queue_time_sum_ms_ +=
      (now_ms - time_last_updated_ms_) * static_cast<int64_t>(packet_list_.size());
  time_last_updated_ms_ = now_ms;
}

bool PacketQueue::AddtoDupeSet(const Packet& packet) {
  return dupe_set_[packet.ssrc].insert(packet.sequence_number).second;
}

bool PacketQueue::AddToAudioResendDupeSet(const Packet& packet) {
  auto& entries = audio_resend_set_[packet.ssrc];
  auto it = entries.find(packet.sequence_number);
  if (it == entries.end()) {
    entries[packet.sequence_number] = {packet.sequence_number, packet.resend_no, 1};
    return true;
  }
  // Several copies of one resend may wait at once; another resend of the number may not.
  if (it->second.resend_no != packet.resend_no) return false;
  // Each accepted copy needs its own FinalizePop. After two copies, the number stays reserved for
  // this resend_no until both have left.
  ++it->second.copies;
  return true;
}

void PacketQueue::RemoveFromDupeSets(const Packet& packet) {
  if (IsAudioRetransmission(packet)) {
    auto ssrc_it = audio_resend_set_.find(packet.ssrc);
    if (ssrc_it == audio_resend_set_.end()) return;
    auto it = ssrc_it->second.find(packet.sequence_number);
    if (it == ssrc_it->second.end()) return;
    if (--it->second.copies <= 0) ssrc_it->second.erase(it);
    if (ssrc_it->second.empty()) audio_resend_set_.erase(ssrc_it);
    return;
  }
  auto ssrc_it = dupe_set_.find(packet.ssrc);
  if (ssrc_it == dupe_set_.end()) return;
  ssrc_it->second.erase(packet.sequence_number);
  if (ssrc_it->second.empty()) dupe_set_.erase(ssrc_it);
}

// A number dropped again overwrites its entry, which restarts its age.
void PacketQueue::AddToDropMap(const Packet& packet, int64_t now_ms) {
  drop_map_[packet.ssrc][packet.sequence_number] = {packet.frame_type, packet.ssrc,
                                                    packet.sequence_number, packet.bytes, now_ms};
  MaybeClearOldDropMap(now_ms);
}

bool PacketQueue::IsInDropMap(int frame_type, uint32_t ssrc, uint16_t sequence_number, size_t bytes,
                              int64_t now_ms) {
  // Cleanup is throttled, so an entry somewhat older than kDropMapMaxAgeMs can still match until
  // the next one runs.
  MaybeClearOldDropMap(now_ms);
  auto ssrc_it = drop_map_.find(ssrc);
  if (ssrc_it == drop_map_.end()) return false;
  auto it = ssrc_it->second.find(sequence_number);
  if (it == ssrc_it->second.end()) return false;
  // Sequence numbers wrap at 16 bits, so frame type and size must match as well.
  return it->second.frame_type == frame_type && it->second.sequence_number == sequence_number &&
         it->second.bytes == bytes;
}

void PacketQueue::MaybeClearOldDropMap(int64_t now_ms) {
  // Exactly 1000 ms after the last cleanup is still too early; 1001 ms is enough.
  if (last_drop_map_cleanup_ms_ + kDropMapCleanupIntervalMs >= now_ms) return;
  last_drop_map_cleanup_ms_ = now_ms;
  ClearOldDropMap(now_ms);
}

void PacketQueue::ClearOldDropMap(int64_t now_ms) {
  // The size limits are tested only during a cleanup, so the map can exceed them in between. Too
  // many SSRCs empty the whole map, while too many entries under one SSRC cost only that SSRC.
  if (drop_map_.size() > kDropMapMaxSsrcs) {
    ZAMO_LOG(kLogInfo) << "[CC][PACER]"
                       << "ClearOldDropMap too big size " << drop_map_.size();
    drop_map_.clear();
    return;
  }
  for (auto ssrc_it = drop_map_.begin(); ssrc_it != drop_map_.end();) {
    auto& entries = ssrc_it->second;
    if (entries.size() > kDropMapMaxEntriesPerSsrc) {
      ZAMO_LOG(kLogInfo) << "[CC][PACER]"
                         << "ClearOldDropMap buffer too big clear all ssrc:" << ssrc_it->first
                         << " size:" << entries.size();
      ssrc_it = drop_map_.erase(ssrc_it);
      continue;
    }
    for (auto it = entries.begin(); it != entries.end();) {
      // An entry aged exactly 3000 ms is kept.
      it = it->second.drop_time_ms + kDropMapMaxAgeMs < now_ms ? entries.erase(it) : std::next(it);
    }
    ssrc_it = entries.empty() ? drop_map_.erase(ssrc_it) : std::next(ssrc_it);
  }
}

void PacketQueue::DropTemporalLayer(int tid, int64_t now_ms, std::vector<Packet>* dropped_packets) {
  if (tid < 0 || tid > 2) return;
  // Avoids draining and rebuilding the heap when nothing can go, as when layer 0 holds only key or
  // LTR recovery packets.
  if (heap_.empty() || tid_counts_[tid] == 0 || (tid == 0 && t0_not_key_not_ltr_count_ == 0)) {
    ZAMO_LOG(kLogVerbose) << "drop tid but is not frame not drop tid:" << tid
                          << " count:" << heap_.size() << " t_count:" << tid_counts_[tid]
                          << " t0:" << tid_counts_[0] << " t1:" << tid_counts_[1]
                          << " t2:" << tid_counts_[2]
                          << " t0_not_key_not_ltr_count_:" << t0_not_key_not_ltr_count_;
    return;
  }
  // Counted before the drain because FinalizePop lowers the member counts as it goes. These serve
  // only the consistency logs below.
  int64_t counts[3] = {0, 0, 0};
  int64_t droppable_t0 = 0;
  for (const Packet* packet : heap_) {
    if (packet->tid >= 0 && packet->tid <= 2) ++counts[packet->tid];
    if (IsDroppableT0(*packet)) ++droppable_t0;
  }
  std::vector<Packet*> kept;
  int64_t dropped = 0;
  // Kept packets go back only after the drain. Put back at once, they would come off the heap
  // again and the loop would not end.
  while (!heap_.empty()) {
    Packet* packet = BeginPop();
    const bool drop = tid > 0 ? packet->tid == tid : IsDroppableT0(*packet);
    if (drop) {
      // The map entry and the caller's copy are made before FinalizePop destroys the packet. The
      // this_it inside that copy must not be used afterwards.
      AddToDropMap(*packet, now_ms);
      if (dropped_packets != nullptr) dropped_packets->push_back(*packet);
      FinalizePop(packet);
      ++dropped;
    } else {
      kept.push_back(packet);
    }
  }
  for (Packet* packet : kept) CancelPop(packet);
  const int64_t not_dropped = static_cast<int64_t>(kept.size());
  ZAMO_LOG(kLogVerbose) << "drop tid:" << tid << " drop count:" << dropped
                        << " not drop count:" << not_dropped;
  // A mismatch is logged and nothing is undone. For layer 0, with one key, one LTR recovery and
  // one other packet plus one of layer 1, one is dropped and 1 + 0 + 3 - 1 = 3 must stay.
  if (tid == 2 && (dropped != counts[2] || not_dropped != counts[0] + counts[1])) {
    ZAMO_LOG(kLogInfo) << "[CC][PACER]"
                       << "drop t2 error drop count:" << dropped << " t2count:" << counts[2]
                       << " not drop count:" << not_dropped
                       << " t0+t1 count:" << counts[0] + counts[1];
  } else if (tid == 1 && (dropped != counts[1] || not_dropped != counts[0] + counts[2])) {
    ZAMO_LOG(kLogInfo) << "[CC][PACER]"
                       << "drop t1 error drop count:" << dropped << " t1count:" << counts[1]
                       << " not drop count:" << not_dropped
                       << " t0+t2 count:" << counts[0] + counts[2];
  } else if (tid == 0 && (dropped != droppable_t0 ||
                          not_dropped != counts[1] + counts[2] + counts[0] - droppable_t0)) {
    ZAMO_LOG(kLogInfo) << "[CC][PACER]"
                       << "drop t0 not key error drop count:" << dropped
                       << " t0_not_key_ltr_count_tmp:" << droppable_t0
                       << " not drop count:" << not_dropped << " t2+t1 " << counts[1] + counts[2]
                       << " t0 " << counts[0] << " t0 not ltr:" << droppable_t0;
  }
}

}  // namespace paced_sender
}  // namespace rtcore_qos
