/*
 * Keeps a host text and a numeric IP side by side and converts them to printable form and to and
 * from socket records. An IP literal is parsed at once, while a name leaves the IP unspecified
 * until SetResolvedIP supplies it. Printing prefers the name over the IP, even after resolution.
 */
#include "common/rtcore/rtc_base/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace rtc {

SocketAddress::SocketAddress(const std::string& hostname, int port) {
  SetIP(hostname);
  SetPort(port);
}

SocketAddress::SocketAddress(const IPAddress& ip, int port) {
  SetIP(ip);
  SetPort(port);
}

void SocketAddress::SetIP(const IPAddress& ip) {
  hostname_.clear();
  literal_ = false;
  ip_ = ip;
  scope_id_ = 0;
}

void SocketAddress::SetIP(const std::string& hostname) {
  hostname_ = hostname;
  literal_ = IPFromString(hostname, &ip_);
  // Drops the address of an earlier host, so a failed parse cannot leave it paired with the new
  // name.
  if (!literal_) ip_ = IPAddress();
  scope_id_ = 0;
}

void SocketAddress::SetResolvedIP(const IPAddress& ip) {
  ip_ = ip;
  scope_id_ = 0;
}

std::string SocketAddress::HostAsURIString() const {
  if (!hostname_.empty() && !literal_) return hostname_;
  if (ip_.family() == AF_INET6) return "[" + ip_.ToString() + "]";
  return ip_.ToString();
}

std::string SocketAddress::ToString() const {
  return HostAsURIString() + ":" + std::to_string(port_);
}

bool SocketAddress::IsAnyIP() const { return IPIsAny(ip_); }

bool SocketAddress::IsLoopbackIP() const {
  // The name counts only together with an any-address; an IP that is still unspecified does not
  // qualify.
  return IPIsLoopback(ip_) || (IPIsAny(ip_) && hostname_ == "localhost");
}

bool SocketAddress::IsUnresolvedIP() const {
  return ip_.IsNil() && !literal_ && !hostname_.empty();
}

size_t SocketAddress::ToSockAddrStorage(sockaddr_storage* saddr) const {
  std::memset(saddr, 0, sizeof(*saddr));
  saddr->ss_family = static_cast<sa_family_t>(ip_.family());
  if (ip_.family() == AF_INET) {
    sockaddr_in* addr = reinterpret_cast<sockaddr_in*>(saddr);
    addr->sin_addr = ip_.ipv4_address();
    // The record holds the port in network byte order: 443 becomes the bytes 0x01 0xBB.
    addr->sin_port = htons(port_);
    return sizeof(sockaddr_in);
  }
  if (ip_.family() == AF_INET6) {
    sockaddr_in6* addr = reinterpret_cast<sockaddr_in6*>(saddr);
    addr->sin6_addr = ip_.ipv6_address();
    addr->sin6_port = htons(port_);
    addr->sin6_scope_id = static_cast<uint32_t>(scope_id_);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

bool SocketAddressFromSockAddrStorage(const sockaddr_storage& saddr, SocketAddress* out) {
  if (out == nullptr) return false;
  if (saddr.ss_family == AF_INET) {
    const sockaddr_in* addr = reinterpret_cast<const sockaddr_in*>(&saddr);
    *out = SocketAddress(IPAddress(addr->sin_addr), ntohs(addr->sin_port));
    return true;
  }
  if (saddr.ss_family == AF_INET6) {
    const sockaddr_in6* addr = reinterpret_cast<const sockaddr_in6*>(&saddr);
    *out = SocketAddress(IPAddress(addr->sin6_addr), ntohs(addr->sin6_port));
    // The constructor leaves the scope at 0, so it is set after the assignment.
    out->SetScopeID(static_cast<int>(addr->sin6_scope_id));
    return true;
  }
  return false;
}

}  // namespace rtc
