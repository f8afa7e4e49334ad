// Per-stream bookkeeping of one jitter buffer: bitmaps, per block of 64 sequence numbers, of the
// packets that arrived, carried the audio-ranking flag, were decoded, or were accounted for
// (arrived or covered by a gap fill). Every 15 s, once decoding is 128 sequence numbers past a
// block, the block's lost, rank and discard counts go into one info line; the rest is reported
// when the last owner releases the object. Every operation takes the object's own lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_PACKET_TRACKING_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_PACKET_TRACKING_H_

#include <cstdint>
#include <map>

#include "common/rtcore/rtc_base/critical_section.h"

namespace rtcore_qos {

struct RTPHeader;

class AudioPacketTracking {
 public:
  explicit AudioPacketTracking(uint32_t ssrc);
  ~AudioPacketTracking();
  AudioPacketTracking(const AudioPacketTracking&) = delete;
  AudioPacketTracking& operator=(const AudioPacketTracking&) = delete;

  void OnPacketReceived(const RTPHeader& header);
  void OnPacketDecoded(uint16_t sequence_number, int64_t now_ms);

 private:
  using BitmapMap = std::map<uint16_t, uint64_t>;  // block base -> one bit per sequence number

  static void Mark(BitmapMap* map, uint16_t sequence_number, bool value);
  void GapFill(uint16_t sequence_number);
  // Reports every block that decoding has passed by more than `window` sequence numbers.
  void Report(int window);

  rtc::CriticalSection lock_;
  BitmapMap received_;
  BitmapMap ranked_;
  BitmapMap decoded_;
  BitmapMap accounted_;
  const uint32_t ssrc_;
  const int report_window_ = 128;
  const uint32_t report_interval_ms_ = 15000;
  uint16_t last_decoded_sequence_number_ = 0;
  int64_t last_report_ms_ = 0;
  bool first_packet_ = true;
  uint32_t total_slots_ = 0;
  uint32_t total_lost_ = 0;
  uint32_t total_rank_ = 0;
  uint32_t total_discard_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_PACKET_TRACKING_H_
