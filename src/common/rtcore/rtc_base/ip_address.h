// IP addresses (IPv4 or IPv6, or unspecified) as values, with their text forms.
#ifndef COMMON_RTCORE_RTC_BASE_IP_ADDRESS_H_
#define COMMON_RTCORE_RTC_BASE_IP_ADDRESS_H_

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct addrinfo;

namespace rtc {

class IPAddress {
 public:
  IPAddress();
  explicit IPAddress(const in_addr& ip4);
  explicit IPAddress(const in6_addr& ip6);
  // Host byte order.
  explicit IPAddress(uint32_t ip_in_host_byte_order);
  virtual ~IPAddress() = default;

  IPAddress(const IPAddress&) = default;
  IPAddress& operator=(const IPAddress&) = default;

  bool operator==(const IPAddress& other) const;
  bool operator!=(const IPAddress& other) const { return !(*this == other); }

  int family() const { return family_; }
  in_addr ipv4_address() const;
  in6_addr ipv6_address() const;
  // The inet_ntop text; empty for an unspecified address.
  std::string ToString() const;
  bool IsNil() const { return family_ == AF_UNSPEC; }

 private:
  int family_;
  union {
    in_addr ip4;
    in6_addr ip6;
  } u_;
};

// Parses a dotted IPv4 or an IPv6 text; false (and `out` untouched) for anything else.
bool IPFromString(const std::string& text, IPAddress* out);
// 0.0.0.0, ::, or the unspecified address for any other family.
IPAddress GetAnyIP(int family);
// 0.0.0.0, :: or ::ffff:0.0.0.0.
bool IPIsAny(const IPAddress& ip);
// 127.x.x.x or ::1.
bool IPIsLoopback(const IPAddress& ip);
// From a getaddrinfo entry: IPv4 or IPv6 only.
bool IPFromAddrInfo(const addrinfo* info, IPAddress* out);
const char* inet_ntop(int af, const void* src, char* dst, socklen_t size);

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_IP_ADDRESS_H_
