// XOR parity coder behind ULPFEC (one protection level). Encoding turns a group of up to 48
// RTP media packets into parity packets whose headers say which media packets each covers;
// decoding collects media and parity packets and rebuilds a missing media packet whenever a
// parity packet covers exactly one missing packet. Knows nothing of RED or payload types.
// Not thread-safe: its owner serialises every call.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_FORWARD_ERROR_CORRECTION_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_FORWARD_ERROR_CORRECTION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "common/rtcore/rtc_base/ref_count.h"
#include "common/rtcore/rtc_base/scoped_refptr.h"

namespace rtcore_qos {

// Masks of 2 bytes span at most 16 sequence numbers, else 6 bytes.
size_t MaskBytesFor(size_t num_packets);
// The m masks for k media packets, MaskBytesFor(k) bytes each: the bursty table (type 1, k up
// to 12) or the random table. Null outside 1 <= m <= k <= 48.
const uint8_t* PacketMaskTable(int mask_type, int num_media, int num_fec);

// Sizes of the ULPFEC parity header: 14 bytes with a 2-byte mask, 18 with a 6-byte one.
class UlpfecHeaderWriter {
 public:
  static constexpr size_t kMaxMediaPackets = 48;
  static constexpr size_t kMaxFecPackets = 48;
  static constexpr size_t kMaxPacketOverhead = 18;
  static size_t HeaderSize(size_t mask_size) { return mask_size > 2 ? 18 : 14; }
};

class ForwardErrorCorrection {
 public:
  static constexpr size_t kMaxPacketLength = 1500;

  class Packet : public rtc::RefCountInterface {
   public:
    int AddRef() const override;
    int Release() const override;
    size_t length = 0;
    uint8_t data[kMaxPacketLength] = {};

   private:
    mutable std::atomic<int> ref_count_{0};
  };

  struct ReceivedPacket {
    uint32_t ssrc = 0;
    uint16_t seq_num = 0;
    bool is_fec = false;
    rtc::scoped_refptr<Packet> pkt;
  };
  struct RecoveredPacket {
    uint32_t ssrc = 0;
    uint16_t seq_num = 0;
    bool was_recovered = false;
    bool returned = false;
    rtc::scoped_refptr<Packet> pkt;
  };
  struct ProtectedPacket {
    uint32_t ssrc = 0;
    uint16_t seq_num = 0;
    rtc::scoped_refptr<Packet> pkt;  // null while missing
  };
  struct ReceivedFecPacket {
    std::list<ProtectedPacket> protected_packets;
    uint32_t ssrc = 0;
    uint16_t seq_num = 0;
    size_t fec_header_size = 0;
    uint32_t protected_ssrc = 0;
    uint16_t seq_num_base = 0;
    size_t packet_mask_offset = 0;
    size_t packet_mask_size = 0;
    size_t protection_length = 0;
    rtc::scoped_refptr<Packet> pkt;
  };

  using PacketList = std::list<std::unique_ptr<Packet>>;
  using ReceivedPacketList = std::list<std::unique_ptr<ReceivedPacket>>;
  using RecoveredPacketList = std::list<std::unique_ptr<RecoveredPacket>>;

  static std::unique_ptr<ForwardErrorCorrection> CreateForUlpfec(uint32_t ssrc);
  virtual ~ForwardErrorCorrection();

  // 0 with the parity packets (pointers into this coder, valid until the next encode) in
  // `fec_packets`; -1, with none added, for more than 48 packets, a packet shorter than an RTP
  // header or too long for a parity packet, or a sequence span of 49 or more.
  int EncodeFec(const PacketList& media_packets, uint8_t protection_factor, int fec_mask_type,
                std::list<Packet*>* fec_packets);
  static int NumFecPackets(int num_media_packets, int protection_factor);
  static size_t MaxPacketOverhead() { return UlpfecHeaderWriter::kMaxPacketOverhead; }

  // Consumes `received_packets`; rebuilt packets join `recovered_packets` with `returned`
  // clear. Bad parity packets are dropped with a warning. Returns 0.
  int DecodeFec(ReceivedPacketList* received_packets, RecoveredPacketList* recovered_packets);
  void Reset(RecoveredPacketList* recovered_packets);

 private:
  explicit ForwardErrorCorrection(uint32_t ssrc);

  int SpreadMasksOverGaps(const PacketList& media_packets, int num_fec);
  void BuildFecPayloads(const PacketList& media_packets, int num_fec);
  void AddMediaPacket(ReceivedPacket* packet, RecoveredPacketList* recovered);
  void AddFecPacket(ReceivedPacket* packet, const RecoveredPacketList& recovered);
  void TryRecover(RecoveredPacketList* recovered);
  bool RecoverOne(const ReceivedFecPacket& fec, RecoveredPacket* out);
  void InsertRecovered(std::unique_ptr<RecoveredPacket> packet, RecoveredPacketList* recovered);

  const uint32_t protected_media_ssrc_;
  Packet generated_fec_packets_[UlpfecHeaderWriter::kMaxFecPackets];
  std::list<std::unique_ptr<ReceivedFecPacket>> received_fec_packets_;
  uint8_t packet_masks_[UlpfecHeaderWriter::kMaxFecPackets * 6] = {};
  uint8_t tmp_packet_masks_[UlpfecHeaderWriter::kMaxFecPackets * 6] = {};
  size_t packet_mask_size_ = 2;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_FORWARD_ERROR_CORRECTION_H_
