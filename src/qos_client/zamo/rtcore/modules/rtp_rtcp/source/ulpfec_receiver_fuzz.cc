// Feeds arbitrary datagrams to a ULPFEC receiver as RED packets, decoding after each; the
// first byte picks the ULPFEC payload type and the claimed header length.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/ulpfec_receiver.h"

namespace {
class NullReceiver : public rtcore_qos::RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t*, size_t) override {}
  void OnRestoredPacket(const uint8_t*, size_t) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtcore_qos;
  NullReceiver sink;
  auto receiver = UlpfecReceiver::Create(0x01020304, &sink);
  size_t pos = 0;
  // Records: [control][length][bytes...]
  while (pos + 2 <= size) {
    const uint8_t control = data[pos];
    const size_t length = std::min<size_t>(data[pos + 1] * 8u, size - pos - 2);
    const uint8_t* packet = data + pos + 2;
    pos += 2 + length;
    RTPHeader header;
    header.ssrc = 0x01020304;
    header.sequenceNumber = length >= 4 ? ReadBe16(packet + 2) : 0;
    header.headerLength = 12 + (control & 0x0F);
    receiver->AddReceivedRedPacket(header, packet, length, control >> 4 == 0 ? 101 : 96);
    receiver->DecodeAndDeliver();
  }
  return 0;
}
