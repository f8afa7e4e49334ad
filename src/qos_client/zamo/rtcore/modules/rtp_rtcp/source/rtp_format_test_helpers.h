// Test helpers of the payload formats: frames made of NAL units, run through a packetizer,
// and received payloads put back together into NAL units. Included by tests only.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_TEST_HELPERS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_TEST_HELPERS_H_

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace rtcore_qos {
namespace rtp_format_test {

using Bytes = std::vector<uint8_t>;

struct Sent {
  Bytes payload;
  bool marker = false;
};

// A NAL unit of `size` bytes with `header` (one or two bytes) and a counting body.
inline Bytes Nalu(std::vector<uint8_t> header, size_t size) {
  Bytes n(size);
  for (size_t i = 0; i < size; ++i) {
    n[i] = i < header.size() ? header[i] : static_cast<uint8_t>(i);
  }
  return n;
}

// Runs one frame of `nalus` through `packetizer`; checks the planned count and that every
// packet fits, the last one with its reduction.
inline std::vector<Sent> PacketizeFrame(RtpPacketizer* packetizer, const std::vector<Bytes>& nalus,
                                        size_t max_payload_len, size_t reduction,
                                        size_t* planned = nullptr) {
  Bytes frame;
  RTPFragmentationHeader fragmentation;
  fragmentation.VerifyAndAllocateFragmentationHeader(nalus.size());
  fragmentation.fragmentationVectorSize = static_cast<uint16_t>(nalus.size());
  for (size_t i = 0; i < nalus.size(); ++i) {
    fragmentation.fragmentationOffset[i] = frame.size();
    fragmentation.fragmentationLength[i] = nalus[i].size();
    frame.insert(frame.end(), nalus[i].begin(), nalus[i].end());
  }
  const size_t count = packetizer->SetPayloadData(frame.data(), frame.size(), &fragmentation);
  if (planned) *planned = count;
  std::vector<Sent> sent;
  // Room for the payload after the fixed header.
  RtpPacketToSend packet(nullptr, max_payload_len + 12, 0);
  while (packetizer->NextPacket(&packet)) {
    const ByteView<const uint8_t> payload = packet.payload();
    sent.push_back({Bytes(payload.data, payload.data + payload.size), packet.Marker()});
    EXPECT_LE(sent.back().payload.size(), max_payload_len);
  }
  EXPECT_EQ(sent.size(), count);
  if (!sent.empty()) {
    EXPECT_LE(sent.back().payload.size(), max_payload_len - reduction);
  }
  return sent;
}

struct Parsed {
  bool ok = false;
  DepacketizedPayload out;
  Bytes payload;  // what the parse hands on
};

inline Parsed Depacketize(RtpDepacketizer* depacketizer, const Bytes& payload) {
  Parsed p;
  p.ok = depacketizer->Parse(&p.out, payload.data(), payload.size());
  if (p.ok) p.payload = Bytes(p.out.payload, p.out.payload + p.out.payload_length);
  return p;
}

// Puts received NAL-unit payloads back together: STAP-A payloads are split at their length
// fields, FU fragments joined from the first to the last.
class NaluAssembler {
 public:
  void Add(const DepacketizedPayload& parsed) {
    const Bytes bytes(parsed.payload, parsed.payload + parsed.payload_length);
    switch (parsed.video.h264.packetization_type) {
      case kH264StapA:
        for (size_t i = 1; i + 2 <= bytes.size();) {
          const size_t size = ReadBe16(&bytes[i]);
          nalus.emplace_back(bytes.begin() + i + 2, bytes.begin() + i + 2 + size);
          i += 2 + size;
        }
        break;
      case kH264FuA:
        if (parsed.video.is_first_packet_in_frame) {
          nalus.push_back(bytes);
        } else {
          ASSERT_FALSE(nalus.empty());
          nalus.back().insert(nalus.back().end(), bytes.begin(), bytes.end());
        }
        break;
      default:
        nalus.push_back(bytes);
    }
  }

  std::vector<Bytes> nalus;
};

}  // namespace rtp_format_test
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_TEST_HELPERS_H_
