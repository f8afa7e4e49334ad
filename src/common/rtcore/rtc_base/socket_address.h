// A socket address: IP, port and optional host name (kept when the address came from a
// name; the IP stays unspecified until the name is resolved).
//
//   SocketAddress("127.0.0.1", 80).ToString()   "127.0.0.1:80"
//   SocketAddress("::1", 443).ToString()        "[::1]:443"
//   SocketAddress("example", 5).ToString()      "example:5" (unresolved)
#ifndef COMMON_RTCORE_RTC_BASE_SOCKET_ADDRESS_H_
#define COMMON_RTCORE_RTC_BASE_SOCKET_ADDRESS_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "common/rtcore/rtc_base/ip_address.h"

namespace rtc {

class SocketAddress {
 public:
  SocketAddress() = default;
  // A host name or an IP literal (which sets the IP and the literal flag).
  SocketAddress(const std::string& hostname, int port);
  SocketAddress(const IPAddress& ip, int port);

  SocketAddress(const SocketAddress&) = default;
  SocketAddress& operator=(const SocketAddress&) = default;

  // Clears the host name and the literal flag; the port is kept.
  void SetIP(const IPAddress& ip);
  // A host name, or an IP literal.
  void SetIP(const std::string& hostname);
  // After a name look-up: host name, literal flag and port are kept.
  void SetResolvedIP(const IPAddress& ip);
  void SetPort(int port) { port_ = static_cast<uint16_t>(port); }

  const IPAddress& ipaddr() const { return ip_; }
  int family() const { return ip_.family(); }
  uint16_t port() const { return port_; }
  const std::string& hostname() const { return hostname_; }
  int scope_id() const { return scope_id_; }
  void SetScopeID(int id) { scope_id_ = id; }

  // Host name, "[v6 text]" or the IPv4 text.
  std::string HostAsURIString() const;
  std::string ToString() const;

  bool IsAnyIP() const;
  bool IsLoopbackIP() const;
  bool IsUnresolvedIP() const;
  bool IsNil() const { return hostname_.empty() && ip_.IsNil() && port_ == 0; }

  // Zeroes the record and fills it; returns its length (0 for an unspecified family).
  size_t ToSockAddrStorage(sockaddr_storage* saddr) const;

 private:
  std::string hostname_;
  IPAddress ip_;
  uint16_t port_ = 0;
  int scope_id_ = 0;
  bool literal_ = false;
};

// False when `saddr` is null or neither IPv4 nor IPv6.
bool SocketAddressFromSockAddrStorage(const sockaddr_storage& saddr, SocketAddress* out);

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_SOCKET_ADDRESS_H_
