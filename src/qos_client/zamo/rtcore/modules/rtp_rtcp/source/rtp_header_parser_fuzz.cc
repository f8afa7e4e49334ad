// Parses arbitrary datagrams with every extension kind registered; the first byte picks the
// FEC mode. Checks that the reported header stays inside the datagram.
#include <cstddef>
#include <cstdint>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_parser.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtcore_qos;
  if (size == 0) return 0;
  auto parser = RtpHeaderParser::Create(data[0] & 1 ? kExtendedFecMode : 0);
  for (int type = 1; type <= kRtpExtensionNumberOfExtensions; ++type) {
    parser->RegisterExtension(static_cast<RTPExtensionType>(type), static_cast<uint8_t>(type));
  }
  RTPHeader header;
  if (parser->Parse(data + 1, size - 1, &header)) {
    RTC_CHECK_LE(header.headerLength + header.paddingLength, size - 1);
  }
  RsfecExtension fec;
  RtpUtility::ParseFecHeader(data + 1, data + size, &fec);
  return 0;
}
