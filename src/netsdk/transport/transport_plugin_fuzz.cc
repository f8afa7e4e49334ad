// Feeds arbitrary datagrams to the transport plugin's classification of received packets
// (RTCP APP, RTCP, RTP or dropped). No processors are wired, so every message is refused and
// deleted after being built.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/transport/transport_plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qivnet::TransportPlugin* plugin = [] {
    qivnet::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, qivnet::kNetsdkLogOff, false);
    return new qivnet::TransportPlugin();
  }();
  const size_t length = size > 65536 ? 65536 : size;
  auto* block = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (length) memcpy(block, data, length);
  auto* buffer = avbase::NewBuffer(block, static_cast<uint32_t>(length));
  plugin->OnReceiveRtpRtcp(buffer);
  buffer->Release();
  return 0;
}
