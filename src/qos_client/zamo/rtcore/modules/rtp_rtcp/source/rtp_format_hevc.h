// HEVC RTP payloads (RFC 7798 without aggregation, PACI, DONL or DOND): every NAL unit goes
// out alone in a single NAL unit packet or split into balanced fragmentation units, the last
// packet of the frame leaving room for its longer header extensions. The depacketizer hands
// any non-FU payload on undivided, aggregation packets included.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_HEVC_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_HEVC_H_

#include <cstddef>
#include <cstdint>
#include <deque>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_h264.h"

namespace rtcore_qos {

class RtpPacketizerHEVC : public RtpPacketizer {
 public:
  // `max_payload_len` must exceed `last_packet_reduction_len` (fatal check).
  RtpPacketizerHEVC(size_t max_payload_len, size_t last_packet_reduction_len);
  ~RtpPacketizerHEVC() override;

  // NAL units shorter than two bytes are skipped; a header without payload sends nothing.
  size_t SetPayloadData(const uint8_t* payload, size_t payload_size,
                        const RTPFragmentationHeader* fragmentation) override;
  bool NextPacket(RtpPacketToSend* packet) override;
  int PacketProtection() const override { return 1; }
  int PacketStorage(int /*retransmission_settings*/) const override { return 1; }
  const char* ClassName() const override { return "RtpPacketizerHEVC"; }

 private:
  struct Fragment {
    const uint8_t* buffer = nullptr;  // the two-byte NAL header
    size_t length = 0;                // header included
  };
  struct QueuedPacket {
    const uint8_t* buffer = nullptr;  // slice of the front fragment after its header
    size_t length = 0;
    bool first_fragment = false;
    bool last_fragment = false;
    const uint8_t* header = nullptr;  // the fragment's NAL header
  };

  void GeneratePackets();
  void PacketizeFuA(size_t fragment_index);
  void NextFragmentPacket(RtpPacketToSend* packet);

  const size_t max_payload_len_;
  const size_t last_packet_reduction_len_;
  size_t num_packets_left_ = 0;
  std::deque<Fragment> input_fragments_;
  std::deque<QueuedPacket> packets_;
};

// `non_stand_rcc` is kept but plays no part: HEVC slices carry no RCC size.
class RtpDepacketizerHEVC : public RtpDepacketizerNalu {
 private:
  // A payload shorter than a NAL header fails.
  bool ParseNalus(DepacketizedPayload* parsed_payload, const uint8_t* payload) override;
  bool ParseFuaNalu(DepacketizedPayload* parsed_payload, const uint8_t* payload);
  bool ProcessStapAOrSingleNalu(DepacketizedPayload* parsed_payload, const uint8_t* payload);
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_HEVC_H_
