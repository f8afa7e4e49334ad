// Host texts from push URLs reach SocketAddress: parse, print and convert them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/rtcore/rtc_base/socket_address.h"

// The first two bytes form the port, high byte first (0x01 0xBB gives 443), and the rest is the
// host text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int port = data[0] << 8 | data[1];
  const std::string host(reinterpret_cast<const char*>(data + 2), size - 2);
  rtc::SocketAddress addr(host, port);
  const std::string text = addr.ToString();
  sockaddr_storage storage;
  const size_t len = addr.ToSockAddrStorage(&storage);
  rtc::SocketAddress back;
  // A record that was filled must convert back to the same IP; the trap makes a mismatch a crash
  // the fuzzer reports.
  if (len != 0 && !rtc::SocketAddressFromSockAddrStorage(storage, &back)) __builtin_trap();
  if (len != 0 && back.ipaddr() != addr.ipaddr()) __builtin_trap();
  (void)addr.IsLoopbackIP();
  (void)addr.IsUnresolvedIP();
  (void)text;
  return 0;
}
