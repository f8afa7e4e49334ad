// Decides which video RTP packets of one received stream are missing, when to ask for them
// again, when to give up on them, and when losses call for a key frame (or a long-term-reference
// recovery) instead. Fed with every received packet; Process runs every 20 ms on the module
// process thread. Thread-safe: one lock guards the lists; requests made while a packet is
// handled are issued under it, Process sends its batch after releasing it.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_NACK_MODULE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_NACK_MODULE_H_

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/modules/video_coding/nack_sender.h"
#include "qos_client/zamo/rtcore/modules/video_coding/packet_buffer.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class NackModule : public Module {
 public:
  // `nack_interval_setting` is the engine's resend-interval setting (-1 when unset; 46 or more
  // lowers the resend floor to 25 ms); it may be null. Nothing is owned.
  NackModule(rtcore::Clock* clock, NackSender* nack_sender,
             KeyFrameRequestSender* keyframe_request_sender, const int32_t* nack_interval_setting);
  ~NackModule() override;

  // Returns the time-triggered requests made for the packet when it was missing, else 0.
  int OnReceivedPacket(const VCMReceivedPacket& packet);
  void ClearUpTo(uint16_t seq_num);
  void UpdateRtt(int64_t rtt_ms);

  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // The process-wide NACK timeout, ms.
  static int NackTimeoutMs();
  static void SetNackTimeoutMsForTest(int timeout_ms);
  std::vector<uint16_t> NackListForTest() const;

 private:
  struct NackInfo {
    uint16_t seq_num;
    uint16_t send_at_seq_num;
    int64_t sent_at_time;
    int retries;
    int64_t created_at_time;
  };
  enum NackFilterOptions { kSeqNumOnly, kTimeOnly };

  void AddPacketsToNack(uint16_t seq_num_start, uint16_t seq_num_end);
  bool RemovePacketsUntilKeyFrame();
  std::vector<uint16_t> GetNackBatch(NackFilterOptions options, bool first_frame);
  int64_t ResendIntervalMs() const;
  void RemoveEntriesBefore(uint16_t seq_num);

  rtcore::Clock* const clock_;
  NackSender* const nack_sender_;
  KeyFrameRequestSender* const keyframe_request_sender_;
  const int32_t* const nack_interval_setting_;
  mutable rtc::CriticalSection crit_;
  std::map<uint16_t, NackInfo, video_coding::SeqNumOlderThan> nack_list_;
  std::set<uint16_t, video_coding::SeqNumOlderThan> keyframe_list_;
  bool initialized_ = false;
  int64_t rtt_ms_ = 50;
  uint16_t newest_seq_num_ = 0;
  int64_t next_process_time_ms_ = -1;
  int64_t last_keyframe_request_ms_ = 0;
  uint32_t ssrc_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_NACK_MODULE_H_
