// Reed-Solomon FEC over RTP. The send half turns a group of up to 30 media packets into up to
// 45 repair packets (header, mask, coded pseudo packets, CRC); the receive half gathers media
// and repair packets into groups and rebuilds lost media packets. Arithmetic: RsCodec, so the
// process-wide field tables must exist from construction to destruction. No lock: the owner
// serialises every call (TryRecover only takes the caller's lock to append to the shared list).
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RS_FORWARD_ERROR_CORRECTION_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RS_FORWARD_ERROR_CORRECTION_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/ref_count.h"
#include "common/rtcore/rtc_base/scoped_refptr.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"

namespace rtc {
class CriticalSection;
}
namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class RsCodec;
class RsSymbolBuffer;
class RtpHeaderParser;

constexpr int RSFEC_VIDEO_ENCODING_REQUEST = 1;
constexpr int RSFEC_AUDIO_ENCODING_REQUEST = 2;
constexpr int RSFEC_VIDEO_DECODING_REQUEST = 3;
constexpr int RSFEC_AUDIO_DECODING_REQUEST = 4;

// Mask helpers shared by the receive state and the receiver's restoring of repair packets.
// (sn_base + position of the last set bit) mod 2^16; sn_base when none is set.
uint16_t LastProtectedSeqNum(uint16_t sn_base, const uint8_t* mask, int mask_length);

class RsForwardErrorCorrection {
 public:
  static constexpr size_t kMaxPacketLength = 1500;
  static constexpr int kMaxMediaPackets = 30;
  static constexpr int kMaxFecPackets = 45;
  static constexpr int kMaxSeqSpan = 384;
  static constexpr int kMaxDecodeBuffers = 64;
  static constexpr int kMaxDecodeMedia = 50;  // the codec's decoding limit
  static constexpr size_t kVideoPseudoHeaderSize = 32;
  static constexpr size_t kAudioPseudoHeaderSize = 7;
  static constexpr size_t kShortFecHeaderSize = 8;
  static constexpr size_t kLongFecHeaderSize = 54;
  static constexpr int64_t kOldPacketMs = 2500;

  class Packet : public rtc::RefCountInterface {
   public:
    Packet() = default;
    Packet(const Packet& other);
    int AddRef() const override;
    int Release() const override;
    uint16_t length = 0;
    uint8_t data[kMaxPacketLength] = {};

   private:
    mutable std::atomic<int> ref_count_{0};
  };
  using PacketList = std::list<rtc::scoped_refptr<Packet>>;

  struct CachedPacket {
    uint16_t key = 0;  // repair index or media sequence number
    int64_t receive_time_ms = 0;
    RTPHeader rtp_header;
    bool is_fec = false;
    rtc::scoped_refptr<Packet> pkt;
  };

  struct RecoveryInfo {
    int64_t creation_time_ms = 0;
    uint32_t ssrc = 0;
    uint16_t seq_base_ = 0;
    uint16_t seq_end_ = 0;
    uint16_t media_group_size_ = 0;
    uint16_t fec_group_size_ = 0;
    uint8_t mask_length = 0;
    uint8_t mask[48] = {};
    uint8_t recovered_mask[48] = {};
    bool recovered = false;
    std::list<std::unique_ptr<CachedPacket>> fec_packet_list;
  };

  // `clock` (not owned) gives receive and coding times; null uses the system clock.
  RsForwardErrorCorrection(int unused, int fec_mode, rtcore::Clock* clock = nullptr);
  ~RsForwardErrorCorrection();
  RsForwardErrorCorrection(const RsForwardErrorCorrection&) = delete;
  RsForwardErrorCorrection& operator=(const RsForwardErrorCorrection&) = delete;

  void SetPayloadTypes(int red_payload_type, int rsfec_payload_type);
  int rsfec_payload_type() const { return rsfec_payload_type_; }
  int RegisterRtpHeaderExtension(int type, uint8_t id);
  int DeregisterRtpHeaderExtension(int type);
  int MaxPacketOverhead() const { return 152; }
  int fec_mode() const { return fec_mode_; }

  // 0 with references to `num_fec_packets` of the coder's repair slots (valid until the next
  // call) appended to `fec_packets`; -1, leaving it untouched, for a span over 384, a repair
  // count outside 1..45, more than 30 media packets, a packet shorter than an RTP header, one
  // whose header does not parse, or a group whose repair packets would not fit 1500 bytes.
  int EncodeFec(const PacketList& media_packets, int num_fec_packets, PacketList* fec_packets,
                int kind, int send_count);

  // Receive half. Returns the number of groups the packet touched, listed in `touched`.
  int InsertPackets(const RTPHeader& header, const RsfecExtension& fec, const uint8_t* data,
                    size_t length, int rsfec_payload_type, std::vector<RecoveryInfo*>* touched);
  void TryRecover(rtc::CriticalSection* lock, PacketList* recovered, RecoveryInfo* info, int kind);
  void DiscardOldPackets();

  struct LayerCounters {
    int32_t rcv_mpkts[4] = {};
    int32_t rcv_fpkts[4] = {};
    int32_t recovered_mpkts[4] = {};
    int32_t skipped_fpkts[4] = {};
  };
  const LayerCounters& counters() const { return counters_; }
  size_t NumGroups() const { return recovery_info_list_.size(); }
  size_t NumCachedPackets() const { return received_packet_list_.size(); }

 private:
  struct CodingStats {
    int64_t count = 0, slow = 0, min = 0, max = 0, sum = 0, last_report_ms = 0;
  };
  size_t WritePseudoPacket(const RTPHeader& header, const Packet& packet, uint16_t last_seq,
                           bool video, uint8_t* out) const;
  size_t WriteRepairRtpHeader(const RTPHeader& last, bool video, uint8_t* out);
  void UpdateCodingStats(int64_t start_ms, int64_t end_ms, int direction);
  int RecordPacket(RecoveryInfo* info, std::unique_ptr<CachedPacket>* packet);
  bool RecoverPackets(RecoveryInfo* info, rtc::CriticalSection* lock, PacketList* recovered,
                      int kind);
  bool IsRecovered(const RecoveryInfo& info, uint32_t ssrc, uint16_t seq) const;
  void CachePacket(CachedPacket* packet);
  std::string CounterText() const;
  int64_t NowMs() const;

  rtcore::Clock* const clock_;
  const int fec_mode_;
  int red_payload_type_ = 0;
  int rsfec_payload_type_ = 0;
  std::unique_ptr<RtpHeaderParser> parser_;
  std::unique_ptr<RsCodec> codec_;
  std::vector<rtc::scoped_refptr<Packet>> repair_slots_;
  std::vector<std::unique_ptr<RsSymbolBuffer>> media_buffers_;
  std::vector<std::unique_ptr<RsSymbolBuffer>> decode_buffers_;
  CodingStats stats_[2];

  std::list<std::unique_ptr<CachedPacket>> received_packet_list_;
  std::map<std::pair<uint32_t, uint16_t>, CachedPacket*> cached_packet_map_;
  std::list<std::unique_ptr<RecoveryInfo>> recovery_info_list_;
  LayerCounters counters_;
  int32_t discard_calls_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RS_FORWARD_ERROR_CORRECTION_H_
