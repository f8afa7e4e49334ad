// Feeds arbitrary datagrams to a Reed-Solomon FEC receiver as RED packets (repair or media by
// the RED byte); records are [header length - 12][length / 4][bytes]. Checks that nothing is
// read or written outside the packets and buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rsfec_receiver.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"

namespace {
class NullReceiver : public rtcore_qos::RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t*, size_t) override {}
  void OnRestoredPacket(const uint8_t*, size_t) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtcore_qos;
  static const bool tables = (InitGf16Tables(), true);
  (void)tables;
  NullReceiver sink;
  auto receiver = RsfecReceiver::Create(&sink, false, 0);
  receiver->RegisterRtpHeaderExtension(kRtpExtensionPictureIdForFec, 5);
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t header_length = 12 + (data[pos] & 0x1F);
    const size_t length = std::min<size_t>(data[pos + 1] * 4u + 2, size - pos - 2);
    const uint8_t* packet = data + pos + 2;
    pos += 2 + length;
    RTPHeader header;
    header.headerLength = header_length;
    header.sequenceNumber = length >= 4 ? ReadBe16(packet + 2) : 0;
    header.ssrc = length >= 12 ? ReadBe32(packet + 8) : 0;
    if (length >= header_length) receiver->AddReceivedRedPacket(header, packet, length, 120);
  }
  return 0;
}
