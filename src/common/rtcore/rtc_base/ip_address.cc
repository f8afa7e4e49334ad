#include "common/rtcore/rtc_base/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

namespace rtc {

IPAddress::IPAddress() : family_(AF_UNSPEC) { std::memset(&u_, 0, sizeof(u_)); }

IPAddress::IPAddress(const in_addr& ip4) : family_(AF_INET) {
  std::memset(&u_, 0, sizeof(u_));
  u_.ip4 = ip4;
}

IPAddress::IPAddress(const in6_addr& ip6) : family_(AF_INET6) { u_.ip6 = ip6; }

IPAddress::IPAddress(uint32_t ip_in_host_byte_order) : family_(AF_INET) {
  std::memset(&u_, 0, sizeof(u_));
  u_.ip4.s_addr = htonl(ip_in_host_byte_order);
}

bool IPAddress::operator==(const IPAddress& other) const {
  if (family_ != other.family_) return false;
  if (family_ == AF_UNSPEC) return true;
  if (family_ == AF_INET) return std::memcmp(&u_.ip4, &other.u_.ip4, sizeof(u_.ip4)) == 0;
  if (family_ == AF_INET6) return std::memcmp(&u_.ip6, &other.u_.ip6, sizeof(u_.ip6)) == 0;
  return false;
}

in_addr IPAddress::ipv4_address() const { return u_.ip4; }
in6_addr IPAddress::ipv6_address() const { return u_.ip6; }

std::string IPAddress::ToString() const {
  if (family_ != AF_INET && family_ != AF_INET6) return std::string();
  char buf[INET6_ADDRSTRLEN] = {0};
  if (rtc::inet_ntop(family_, &u_, buf, sizeof(buf)) == nullptr) return std::string();
  return buf;
}

bool IPFromString(const std::string& text, IPAddress* out) {
  in_addr addr4;
  if (::inet_pton(AF_INET, text.c_str(), &addr4) == 1) {
    *out = IPAddress(addr4);
    return true;
  }
  in6_addr addr6;
  if (::inet_pton(AF_INET6, text.c_str(), &addr6) == 1) {
    *out = IPAddress(addr6);
    return true;
  }
  return false;
}

IPAddress GetAnyIP(int family) {
  if (family == AF_INET) return IPAddress(INADDR_ANY);
  if (family == AF_INET6) return IPAddress(in6addr_any);
  return IPAddress();
}

bool IPIsAny(const IPAddress& ip) {
  if (ip.family() == AF_INET) return ip == IPAddress(INADDR_ANY);
  if (ip.family() == AF_INET6) {
    in6_addr mapped_any{};
    mapped_any.s6_addr[10] = 0xff;
    mapped_any.s6_addr[11] = 0xff;
    return ip == IPAddress(in6addr_any) || ip == IPAddress(mapped_any);
  }
  return false;
}

bool IPIsLoopback(const IPAddress& ip) {
  if (ip.family() == AF_INET) return (ntohl(ip.ipv4_address().s_addr) >> 24) == 127;
  if (ip.family() == AF_INET6) return ip == IPAddress(in6addr_loopback);
  return false;
}

bool IPFromAddrInfo(const addrinfo* info, IPAddress* out) {
  if (info == nullptr || info->ai_addr == nullptr) return false;
  if (info->ai_addr->sa_family == AF_INET6) {
    *out = IPAddress(reinterpret_cast<const sockaddr_in6*>(info->ai_addr)->sin6_addr);
    return true;
  }
  if (info->ai_addr->sa_family == AF_INET) {
    *out = IPAddress(reinterpret_cast<const sockaddr_in*>(info->ai_addr)->sin_addr);
    return true;
  }
  return false;
}

const char* inet_ntop(int af, const void* src, char* dst, socklen_t size) {
  return ::inet_ntop(af, src, dst, size);
}

}  // namespace rtc
