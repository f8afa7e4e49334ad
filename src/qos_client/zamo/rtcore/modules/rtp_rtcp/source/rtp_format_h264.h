// H.264 RTP payloads (RFC 6184) in the single NAL unit and non-interleaved modes. NAL units
// of 301 bytes or more always go out as balanced FU-A fragments; smaller ones are gathered
// into STAP-A packets. Both directions rewrite every SPS so that decoders need no
// reordering.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_H264_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_H264_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "common/rtcore/rtc_base/buffer.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_bitstream_parser.h"
#include "qos_client/zamo/rtcore/common_video/h264/sps_parser.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format.h"

namespace rtcore_qos {

class RtpPacketizerH264 : public RtpPacketizer {
 public:
  // `max_payload_len` must exceed `last_packet_reduction_len`: the last packet of the frame
  // leaves that many bytes free for its longer header extensions.
  RtpPacketizerH264(size_t max_payload_len, size_t last_packet_reduction_len,
                    H264PacketizationMode packetization_mode);
  ~RtpPacketizerH264() override;

  size_t SetPayloadData(const uint8_t* payload, size_t payload_size,
                        const RTPFragmentationHeader* fragmentation) override;
  bool NextPacket(RtpPacketToSend* packet) override;
  int PacketProtection() const override { return 1; }
  int PacketStorage(int /*retransmission_settings*/) const override { return 1; }
  const char* ClassName() const override { return "RtpPacketizerH264"; }

 private:
  struct Fragment {
    const uint8_t* buffer = nullptr;     // the NAL header
    size_t length = 0;                   // header included
    std::unique_ptr<rtc::Buffer> owned;  // a rewritten SPS, which `buffer` points into
  };
  struct QueuedPacket {
    const uint8_t* buffer = nullptr;  // slice of the front fragment
    size_t length = 0;
    bool first_fragment = false;
    bool last_fragment = false;
    bool aggregated = false;
    uint8_t header = 0;  // NAL header byte of the fragment
  };

  void GeneratePackets();
  void PacketizeSingleNalUnit(size_t fragment_index);
  void PacketizeFuA(size_t fragment_index);
  size_t PacketizeStapA(size_t fragment_index);
  void NextAggregatePacket(RtpPacketToSend* packet);
  void NextFragmentPacket(RtpPacketToSend* packet);
  // The reduction that applies to a fragment: only the last one of the frame has one.
  size_t ReductionFor(size_t fragment_index) const;

  const size_t max_payload_len_;
  const size_t last_packet_reduction_len_;
  const H264PacketizationMode packetization_mode_;
  size_t num_packets_left_ = 0;
  std::deque<Fragment> input_fragments_;
  std::deque<QueuedPacket> packets_;
};

// What the H.264 and HEVC depacketizers share: the frame of every parse around the codec's
// own, where the decoder bytes lie, the buffer for bytes a parse rebuilds and the
// slice-header reader. One object per received packet.
class RtpDepacketizerNalu : public RtpDepacketizer {
 public:
  ~RtpDepacketizerNalu() override;

  bool Parse(DepacketizedPayload* parsed_payload, const uint8_t* payload,
             size_t payload_size) final;
  void SetNonStandRcc(bool non_stand_rcc) final { non_stand_rcc_ = non_stand_rcc; }

 protected:
  RtpDepacketizerNalu();

  // The codec's parse of a payload of `length_` (at least 1) bytes: sets `offset_` and
  // `length_`, and fills `modified_buffer_` when it rebuilds bytes.
  virtual bool ParseNalus(DepacketizedPayload* parsed_payload, const uint8_t* payload) = 0;

  size_t offset_ = 0;  // of the decoder bytes, in the payload or in `modified_buffer_`
  size_t length_ = 0;
  bool non_stand_rcc_ = false;
  std::unique_ptr<rtc::Buffer> modified_buffer_;
  H264BitstreamParser parser_;
};

// Turns single NAL unit, STAP-A and FU-A payloads back into NAL units: the first fragment of
// an FU-A gets its NAL header back, and the parse reports frame type, the ids of each unit,
// whether the packet begins a frame and, from an SPS or an RCC slice header, the picture size.
class RtpDepacketizerH264 : public RtpDepacketizerNalu {
 private:
  bool ParseNalus(DepacketizedPayload* parsed_payload, const uint8_t* payload) override;
  bool ParseFuaNalu(DepacketizedPayload* parsed_payload, const uint8_t* payload);
  bool ProcessStapAOrSingleNalu(DepacketizedPayload* parsed_payload, const uint8_t* payload);
  // With `non_stand_rcc_`, the picture size of a type 1 slice's header; `caller` names the
  // parse in the warning when it fails.
  void ReadRccSize(const uint8_t* nalu, size_t nalu_size, const char* caller,
                   RtpVideoHeaderRecord* video);
  // Rewrites the SPS at [start, end) of the received payload (start on its NAL header) into
  // a copy of the payload that replaces `modified_buffer_`; fills `sps` when the SPS parsed.
  void RewriteSps(const uint8_t* payload, size_t payload_size, size_t start, size_t end,
                  bool stap_a, std::optional<SpsRecord>* sps);
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_H264_H_
