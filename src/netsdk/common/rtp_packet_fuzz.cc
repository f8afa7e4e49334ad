// Feeds arbitrary datagrams to the RTP header parser, directly and through RtpPacket.
#include <cstddef>
#include <cstdint>

#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initializer runs once per process, so the log level is set before the first input
  // is parsed and not again.
  static const bool quiet = [] {
    qivnet::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, qivnet::kNetsdkLogError, false);
    return true;
  }();
  (void)quiet;
  // Capped while still size_t, so a huge size can't turn negative in the cast.
  const int32_t length = static_cast<int32_t>(size > 65536 ? 65536 : size);
  qivnet::RtpHeader header;
  qivnet::RtpPacket::ParseHeader(&header, data, length);
  auto* packet = new avbase::ReferCountedObject<qivnet::RtpPacket>(data, length);
  packet->AddRef();
  packet->Release();
  return 0;
}
