/*
 * Gathers facts about the application, device, process and network by asking the platform layer,
 * the engine's helpers and the report utilities, and brings them into the form callers expect.
 * Most methods pass one answer through. The work done here is in regrouping the device identifier
 * and in choosing one IPv4 address: the system's interface list is first copied into plain
 * entries, and a separate method picks from those, so the choice can be made on a made-up list
 * too.
 */
#include "api/services/morvo_live_pusher_hardware_info.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <map>

#include "common/pusher_support/engine_utils.h"
#include "common/pusher_support/uuid.h"
#include "platform/system/application_info.h"
#include "platform/system/device_model.h"
#include "platform/system/process_usage.h"
#include "report/qiv_live_event_report_info_utils.h"

std::string MorvoLivePusherHardwareInfo::getAPPName() {
  return platform::CurrentApplicationInfo().display_name;
}

float MorvoLivePusherHardwareInfo::getCurrentCPU() { return platform::ProcessCpuPercent(); }

// Bytes divided by 1024 twice, so the figure is in MiB: 157286400 bytes give 150. The division is
// done in double before narrowing to float.
float MorvoLivePusherHardwareInfo::getCurrentMemoryUsed() {
  return static_cast<float>(platform::ResidentMemoryBytes() / 1024.0 / 1024.0);
}

std::string MorvoLivePusherHardwareInfo::generateUUID() { return avcore::CreateUuid(); }

std::string MorvoLivePusherHardwareInfo::getDeviceId() {
  // The reports keep 32 lower-case digits; UUID text groups them 8-4-4-4-12 in upper case.
  const std::string digits = QivLiveEventReportInfoUtils::getPhoneUUID();
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A dash goes in before digits 8, 12, 16 and 20, which turns 32 digits into 36 characters. An
    // empty identifier stays empty.
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    text += static_cast<char>(toupper(static_cast<unsigned char>(digits[i])));
  }
  return text;
}

std::string MorvoLivePusherHardwareInfo::getDeviceModel() { return platform::HardwareModel(); }

std::string MorvoLivePusherHardwareInfo::getTerminalType() {
  return QivLiveEventReportInfoUtils::TerminalTypeOf(getDeviceModel());
}

std::string MorvoLivePusherHardwareInfo::getSystemVersion() {
  return platform::SystemVersionText();
}

std::string MorvoLivePusherHardwareInfo::getBundleId() {
  return platform::CurrentApplicationInfo().identifier;
}

std::string MorvoLivePusherHardwareInfo::getTimeStamp() {
  return std::to_string(static_cast<long long>(avcore::GetTimeMs()));
}

// The name and family form the key, so an interface's IPv6 address cannot overwrite its IPv4 one;
// of several entries with one key, the last wins. Interfaces that are down are ignored. The list's
// order does not affect the preference for en0 over en2.
std::string MorvoLivePusherHardwareInfo::IPAddressOf(
    const std::vector<InterfaceAddress>& addresses) {
  std::map<std::string, std::string> by_key;
  for (const InterfaceAddress& entry : addresses) {
    if (entry.up) by_key[entry.name + (entry.ipv6 ? "/ipv6" : "/ipv4")] = entry.address;
  }
  for (const char* key : {"en0/ipv4", "en2/ipv4"}) {
    const auto it = by_key.find(key);
    if (it != by_key.end()) return it->second;
  }
  return "0.0.0.0";
}

std::string MorvoLivePusherHardwareInfo::getIPAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "0.0.0.0";
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface may be listed with no address, and its family must not be read then.
    if (!entry->ifa_addr || !entry->ifa_name) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[NI_MAXHOST];
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // NI_NUMERICHOST asks for numeric text, so no name lookup takes place. An entry that cannot be
    // converted is skipped and the rest still count.
    if (getnameinfo(entry->ifa_addr, length, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    addresses.push_back(
        {entry->ifa_name, (entry->ifa_flags & IFF_UP) != 0, family == AF_INET6, text});
  }
  // The entries hold their own string copies, so the system's list can be released before the
  // choice is made.
  freeifaddrs(list);
  return IPAddressOf(addresses);
}
