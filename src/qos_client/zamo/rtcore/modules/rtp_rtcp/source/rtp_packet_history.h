// Copies of the RTP packets a stream sent, kept in a ring so the sender can answer NACKs and
// fill padding budgets with real media. The ring grows (up to 9600 slots) while packets still
// wait in the pacer. Every operation runs under one recursive lock, so the sender may fetch
// the numbers a padding selection returned while holding it; any thread may call.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_HISTORY_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_HISTORY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

enum StorageType : int { kDontRetransmit = 0, kAllowRetransmission = 1 };

class RtpPacketHistory {
 public:
  static constexpr size_t kMaxCapacity = 9600;
  static constexpr size_t kMinPacketRequestBytes = 50;
  static constexpr int64_t kStaleNackAgeMs = 700;
  static constexpr int64_t kMinPaddingWindowMs = 500;
  static constexpr int64_t kMaxPaddingWindowMs = 1500;
  static constexpr int64_t kCacheRefreshMs = 1000;
  static constexpr int kCacheSequenceGap = 20001;
  static constexpr int kResendLimit = 3;
  static constexpr int kMediaPaddingRounds = 10;
  static constexpr int64_t kRefusalLogIntervalMs = 2000;

  // `settings` must outlive the history.
  RtpPacketHistory(rtcore::Clock* clock, const SendStreamSettings* settings);
  ~RtpPacketHistory();
  RtpPacketHistory(const RtpPacketHistory&) = delete;
  RtpPacketHistory& operator=(const RtpPacketHistory&) = delete;

  // Enables with `number_to_store` (1..9600) slots, dropping what was stored; or disables.
  void SetStorePacketsStatus(bool enable, size_t number_to_store);
  bool StorePackets() const;

  void PutRtpPacket(std::unique_ptr<RtpPacketToSend> packet, StorageType type, bool sent);

  // A copy of the stored packet, or null. `min_elapsed_time_ms` > 0 marks a NACK answer.
  std::unique_ptr<RtpPacketToSend> GetPacketAndSetSendTime(uint16_t sequence_number,
                                                           int64_t min_elapsed_time_ms,
                                                           bool retransmit, bool log = false);
  // The stored packet whose size is closest to `size`; null below 50 bytes or when empty.
  std::unique_ptr<RtpPacketToSend> GetBestFittingPacket(size_t size);

  // Padding selections: 0 when at least one packet was chosen, -1 otherwise.
  int GetBestRetranPaddingSN(std::vector<uint16_t>* sequence_numbers, int64_t bytes,
                             int64_t avg_rtt_ms);
  int GetBestMediaPaddingSN(std::vector<uint16_t>* sequence_numbers, int64_t bytes,
                            int64_t avg_rtt_ms);
  int GetBestFittingPackets(int64_t bytes, std::vector<std::unique_ptr<RtpPacketToSend>>* packets);

  // Marks the stored packets the receiver confirmed.
  void OnPacketArrive(const std::vector<ArrivedPacket>& packets);
  // The stale-NACK flag; cleared by reading.
  bool TakeStaleNackFlag();
  void SetLastQueueDeleteTime(int64_t time_ms);

  // Why NACKed packets were not handed out for a resend, counted over the history's life.
  struct ResendRefusals {
    uint64_t not_stored = 0;      // never stored, or overwritten since
    uint64_t too_soon = 0;        // resent less than the minimum resend time ago, or still queued
    uint64_t queue_cleaned = 0;   // stored before the pacer's video queue was last cleaned
    uint64_t not_resendable = 0;  // stored as not to be retransmitted
    uint64_t over_limit = 0;      // has answered its share of NACKs
    uint64_t too_old = 0;         // older than the NACK age limit
    uint64_t rate_limited = 0;    // handed out, then refused by the retransmission rate limit
  };
  ResendRefusals resend_refusals() const;
  // The sender's rate limit refused a resend this history handed out.
  void NoteResendRateLimited();
  // A resend handed out for a NACK did not go out: the packet counts as not resent by it, so
  // the receiver's next NACK for it is answered instead of turned down as too soon.
  void TakeBackResend(uint16_t sequence_number);
  // A NACK's resend went into the pacer: until the pacer sends it, a NACK for the packet would
  // only queue a second copy behind the first.
  void MarkResendQueued(uint16_t sequence_number);
  // The pacer dropped that resend instead of sending it: NACKs for the packet are answered again.
  void ResendDropped(uint16_t sequence_number);

  // For tests and statistics.
  size_t capacity() const;

 private:
  struct StoredPacket {
    uint16_t sequence_number = 0;
    int64_t send_time = 0;  // 0: stored, not yet sent
    StorageType storage_type = kDontRetransmit;
    bool has_been_retransmitted = false;
    int resend_count = 0;
    int64_t first_send_time = 0;  // when stored
    int64_t first_sent_ms = 0;    // when first put on the wire; 0 while it waits in the pacer
    std::unique_ptr<RtpPacketToSend> packet;
    int total_send_count = 0;
    int padding_resend_count = 0;
    int padding_media_count = 0;
    bool arrived = false;
    int64_t resend_queued_ms = 0;  // a NACK's resend went into the pacer; 0 once sent or dropped
    // What the last NACK answer changed, for TakeBackResend.
    struct {
      int64_t send_time = 0;
      bool retransmitted = false;
    } before_resend;
  };

  void Allocate(size_t number_to_store);
  void Free();
  size_t StoredCount() const;
  size_t PreviousIndex(size_t index) const;
  // Slot of `sequence_number` holding a packet, or -1.
  int FindSeqNum(uint16_t sequence_number) const;
  int64_t PaddingWindowMs(int64_t avg_rtt_ms) const;
  // Counts a refusal and logs the totals, at most once per kRefusalLogIntervalMs.
  void CountRefusal(uint64_t ResendRefusals::*reason);
  void RefreshCachedPadding(int64_t now);

  rtcore::Clock* const clock_;
  const SendStreamSettings* const settings_;
  mutable rtc::CriticalSection lock_;
  bool store_ = false;
  size_t next_index_ = 0;
  std::vector<StoredPacket> stored_;
  uint32_t stale_mark_ = 0;  // ms kept in 32 bits; 0 = unset
  bool stale_nack_ = false;
  ResendRefusals refusals_;
  int64_t last_refusal_log_ms_ = -1;
  int64_t last_queue_delete_time_;
  bool full_ = false;
  std::unique_ptr<RtpPacketToSend> cached_padding_;
  uint16_t cached_sequence_number_ = 0;
  uint32_t cached_payload_size_ = 0;
  int64_t last_cache_refresh_ = 0;
  uint16_t highest_sequence_number_ = 0;
  bool has_highest_ = false;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_HISTORY_H_
