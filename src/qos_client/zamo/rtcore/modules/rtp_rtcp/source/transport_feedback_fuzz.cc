// Parses arbitrary transport-wide feedback payloads and writes back what was accepted.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

namespace {
class Sink : public rtcore_qos::rtcp::RtcpPacket::PacketReadyCallback {
 public:
  void OnPacketReady(uint8_t*, size_t) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtcore_qos::rtcp;
  if (size > 4000) return 0;
  // 0x8F is RTCP version 2 with format 15, and 205 is the RTPFB packet type; the length bytes are
  // filled in below.
  std::vector<uint8_t> packet = {0x8F, 205, 0, 0};
  packet.insert(packet.end(), data, data + size - size % 4);
  // The RTCP length field counts 32-bit words minus one: 10 input bytes give 8 payload bytes and a
  // length of 2.
  packet[2] = static_cast<uint8_t>((size / 4) >> 8);
  packet[3] = static_cast<uint8_t>(size / 4);
  CommonHeader header;
  if (!header.Parse(packet.data(), packet.size())) return 0;
  TransportFeedback feedback;
  if (feedback.Parse(header)) {
    // A packet reported as not received has a status but no delta.
    RTC_CHECK_LE(feedback.GetReceivedPackets().size(), feedback.status_count());
    std::vector<uint8_t> out(feedback.BlockLength());
    Sink sink;
    RTC_CHECK(feedback.BuildExternalBuffer(out.data(), out.size(), &sink));
  }
  return 0;
}
