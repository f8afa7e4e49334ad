// Parses arbitrary datagrams into a packet with every extension kind identified and reads every
// value; the first byte picks the FEC mode and the header-only flag.
#include <cstddef>
#include <cstdint>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extension_map.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtcore_qos;
  if (size == 0) return 0;
  RtpHeaderExtensionMap map;
  for (int type = 1; type < kRtpExtensionNumberOfExtensions; ++type) {
    map.RegisterByType(type, static_cast<RTPExtensionType>(type));
  }
  RtpPacketReceived packet(data[0] & 1 ? kExtendedFecMode : 0);
  if (packet.Parse(data + 1, size - 1, (data[0] & 2) != 0)) {
    RTC_CHECK_LE(packet.headers_size() + packet.payload_size(), size - 1);
    packet.IdentifyExtensions(map);
    RTPHeader header;
    packet.GetHeader(&header);
  } else {
    RTC_CHECK_EQ(packet.size(), 12u);
  }
  return 0;
}
