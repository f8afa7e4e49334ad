// Reads arbitrary text as a push URL: both parameter maps, the server list it resolves to, and
// walks of that list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "netsdk/common/netsdk_logger.h"
#include "netsdk/engine/netsdk/server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    qivnet::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, qivnet::kNetsdkLogOff, false);
    return true;
  }();
  (void)quiet;
  const std::string url(reinterpret_cast<const char*>(data), size);
  qivnet::GetUrlPrivateParamMap(url, '?');
  qivnet::GetUrlPrivateParamMap(url, '@');
  qivnet::GetUrlWithoutParams(url);
  qivnet::GetUrlWithoutPrivateParam(url);
  qivnet::ServerList list;
  qivnet::ResolveServers("", 0, url, &list);
  std::string address;
  uint32_t port = 0;
  for (size_t i = 0; i <= list.entries.size(); ++i) {
    if (!qivnet::GetServer(&list, &address, &port, true) || port > 65535 || address.empty()) {
      if (!list.entries.empty()) __builtin_trap();
    }
  }
  return 0;
}
