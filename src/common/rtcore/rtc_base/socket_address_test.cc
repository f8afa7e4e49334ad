/*
 * Checks how addresses print, how names and IPs replace each other, how special IPs are classified
 * and how socket records convert. Most inputs start as text parsed by Ip or by the SocketAddress
 * constructor, so parsing is covered along the way. The record test reuses one storage buffer,
 * which each conversion zeroes and refills.
 */
#include "common/rtcore/rtc_base/socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace rtc {
namespace {

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void; a text that fails
// to parse is reported and the test runs on.
IPAddress Ip(const char* text) {
  IPAddress ip;
  EXPECT_TRUE(IPFromString(text, &ip)) << text;
  return ip;
}

TEST(SocketAddressTest, TextForms) {
  EXPECT_EQ(SocketAddress("::1", 443).ToString(), "[::1]:443");
  EXPECT_EQ(SocketAddress(Ip("2001:db8:0:0::7"), 443).ToString(), "[2001:db8::7]:443");
  EXPECT_EQ(SocketAddress("127.0.0.1", 80).ToString(), "127.0.0.1:80");
  EXPECT_EQ(SocketAddress(Ip("10.0.0.1"), 80).ToString(), "10.0.0.1:80");
  EXPECT_EQ(SocketAddress("example", 5).ToString(), "example:5");
  EXPECT_EQ(IPAddress().ToString(), "");
}

TEST(SocketAddressTest, ResolvedIpKeepsNameAndPortSetIpDropsTheName) {
  SocketAddress addr("localhost", 8080);
  EXPECT_TRUE(addr.IsUnresolvedIP());
  EXPECT_FALSE(addr.IsLoopbackIP());  // unspecified is not an any-address
  addr.SetResolvedIP(Ip("127.0.0.1"));
  EXPECT_FALSE(addr.IsUnresolvedIP());
  EXPECT_EQ(addr.hostname(), "localhost");
  EXPECT_EQ(addr.ToString(), "localhost:8080");
  addr.SetIP(Ip("0.0.0.0"));
  EXPECT_EQ(addr.hostname(), "");
  EXPECT_EQ(addr.port(), 8080);
  SocketAddress any_localhost("localhost", 1);
  // With an any-address in place the name decides, unlike the unspecified IP checked above.
  any_localhost.SetResolvedIP(GetAnyIP(AF_INET));
  EXPECT_TRUE(any_localhost.IsLoopbackIP());
  EXPECT_FALSE(SocketAddress("127.0.0.1", 1).IsUnresolvedIP());  // a literal
}

TEST(IPAddressTest, AnyLoopbackAndEquality) {
  EXPECT_TRUE(IPIsAny(Ip("::ffff:0.0.0.0")));
  EXPECT_TRUE(IPIsAny(Ip("::")));
  // The IPv4-mapped form is recognised for the any-address above but not for loopback.
  EXPECT_FALSE(IPIsLoopback(Ip("::ffff:127.0.0.1")));
  EXPECT_TRUE(IPIsLoopback(Ip("127.9.9.9")));
  EXPECT_TRUE(IPIsLoopback(Ip("::1")));
  EXPECT_EQ(IPAddress(), IPAddress());
  EXPECT_NE(Ip("0.0.0.0"), Ip("::"));
  EXPECT_EQ(GetAnyIP(AF_UNIX), IPAddress());
}

TEST(SocketAddressTest, RecordConversionsRoundTripAndRefuseOtherFamilies) {
  sockaddr_storage storage;
  EXPECT_EQ(SocketAddress().ToSockAddrStorage(&storage), 0u);
  SocketAddress v6("fe80::1", 443);
  // The scope is not part of the printed text, so it is set and compared separately.
  v6.SetScopeID(3);
  ASSERT_EQ(v6.ToSockAddrStorage(&storage), sizeof(sockaddr_in6));
  EXPECT_EQ(storage.ss_family, AF_INET6);
  SocketAddress back;
  ASSERT_TRUE(SocketAddressFromSockAddrStorage(storage, &back));
  EXPECT_EQ(back.ToString(), "[fe80::1]:443");
  EXPECT_EQ(back.scope_id(), 3);
  ASSERT_EQ(SocketAddress("192.168.1.2", 80).ToSockAddrStorage(&storage), sizeof(sockaddr_in));
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&storage)->sin_port, htons(80));
  // Changing the family tag alone is enough for the conversion to refuse the record.
  storage.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddressFromSockAddrStorage(storage, &back));
}

}  // namespace
}  // namespace rtc
