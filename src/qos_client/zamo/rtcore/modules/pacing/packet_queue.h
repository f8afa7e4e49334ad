// One kind queue of the pacer: descriptors of announced RTP packets in send order, with the
// byte, frame and temporal-layer counts the pacer decides and reports on. It can refuse
// duplicates, drop every queued packet of one temporal layer, and remembers dropped packets
// for a few seconds so that their retransmissions can be refused. No lock of its own: the
// owning pacer's lock guards it.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_PACKET_QUEUE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_PACKET_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <vector>

namespace rtcore {
class Clock;
}

namespace rtcore_qos {
namespace paced_sender {

struct Packet {
  int32_t priority = 0;  // smaller is more urgent
  uint32_t ssrc = 0;
  uint16_t sequence_number = 0;
  int64_t capture_time_ms = 0;
  int64_t enqueue_time_ms = 0;
  uint64_t bytes = 0;
  bool retransmission = false;
  bool marker = false;
  int64_t resend_no = 0;
  uint64_t enq_order = 0;
  int32_t frame_type = 0;  // 1 or 2 audio, 3 video key, 4 video delta
  int32_t tid = -1;
  bool is_ltr_recovery = false;
  std::list<Packet>::iterator this_it;  // the packet's place in the queue's list
};

class PacketQueue {
 public:
  // Per class of packet: key (frame type 3 or LTR recovery), t0 (other layer-0 packets) and tn.
  struct ClassCounts {
    int64_t in_bytes = 0;
    int64_t in_frames = 0;
    int64_t out_bytes = 0;
    int64_t out_frames = 0;
  };
  enum PacketClass { kKey = 0, kT0 = 1, kTn = 2 };

  static constexpr int64_t kDropMapCleanupIntervalMs = 1000;
  static constexpr int64_t kDropMapMaxAgeMs = 3000;
  static constexpr size_t kDropMapMaxSsrcs = 10;
  static constexpr size_t kDropMapMaxEntriesPerSsrc = 2000;

  explicit PacketQueue(rtcore::Clock* clock);
  virtual ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // The packet may be refused as a duplicate; nothing is returned.
  void Push(const Packet& packet);
  // The next packet to send, taken out of the order but still queued; the queue must not be
  // empty. Then either CancelPop (put back) or FinalizePop (removed).
  Packet* BeginPop();
  void CancelPop(Packet* packet);
  void FinalizePop(Packet* packet);
  void UpdateQueueTime(int64_t now_ms);
  bool IsInDropMap(int frame_type, uint32_t ssrc, uint16_t sequence_number, size_t bytes,
                   int64_t now_ms);
  // Drops the queued packets of layer `tid` (for 0: those of no key or LTR-recovery frame) and
  // appends them to `dropped_packets` when given.
  void DropTemporalLayer(int tid, int64_t now_ms, std::vector<Packet>* dropped_packets = nullptr);

  bool Empty() const { return heap_.empty(); }
  size_t SizeInPackets() const { return heap_.size(); }
  // Enqueue time of the oldest listed packet; the queue must hold one.
  int64_t OldestEnqueueTimeMs() const { return packet_list_.back().enqueue_time_ms; }
  size_t packet_count() const { return packet_list_.size(); }
  int64_t queue_time_sum_ms() const { return queue_time_sum_ms_; }

  int64_t bytes = 0;      // now queued
  int64_t in_bytes = 0;   // pushed since the last statistics snapshot
  int64_t out_bytes = 0;  // popped since the last statistics snapshot
  ClassCounts class_counts[3];

 private:
  struct AudioResendEntry {
    uint16_t sequence_number = 0;
    int64_t resend_no = 0;
    int32_t copies = 0;
  };
  struct DropEntry {
    int32_t frame_type = 0;
    uint32_t ssrc = 0;
    uint16_t sequence_number = 0;
    uint64_t bytes = 0;
    int64_t drop_time_ms = 0;
  };
  // True when `a` leaves after `b` (the heap keeps the packet that leaves first on top).
  struct Later {
    bool operator()(const Packet* a, const Packet* b) const;
  };

  static PacketClass ClassOf(const Packet& packet);
  static bool IsAudioRetransmission(const Packet& packet);
  bool AddtoDupeSet(const Packet& packet);
  bool AddToAudioResendDupeSet(const Packet& packet);
  void RemoveFromDupeSets(const Packet& packet);
  void AddToDropMap(const Packet& packet, int64_t now_ms);
  void MaybeClearOldDropMap(int64_t now_ms);
  void ClearOldDropMap(int64_t now_ms);

  std::list<Packet> packet_list_;  // newest at the front
  std::vector<Packet*> heap_;
  int64_t tid_counts_[3] = {0, 0, 0};
  int64_t t0_not_key_not_ltr_count_ = 0;
  std::map<uint32_t, std::set<uint16_t>> dupe_set_;
  std::map<uint32_t, std::map<uint16_t, AudioResendEntry>> audio_resend_set_;
  std::map<uint32_t, std::map<uint16_t, DropEntry>> drop_map_;
  int64_t last_drop_map_cleanup_ms_ = 0;
  int64_t queue_time_sum_ms_ = 0;
  int64_t time_last_updated_ms_;
};

}  // namespace paced_sender
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_PACKET_QUEUE_H_
