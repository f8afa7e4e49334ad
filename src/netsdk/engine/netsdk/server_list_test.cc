/*
 * Exercises the server list and the URL helpers with literal input and compares entries, cursor
 * and return values. The list tests build small lists through AddServer, then move the cursor with
 * GetServer or set it directly. The URL tests go from pair parsing through log masking and
 * load-balancer lists to the cutting of stream keys. The ResolveServers tests join both halves, as
 * a URL ends up there as list entries.
 */
#include "netsdk/engine/netsdk/server_list.h"

#include <gtest/gtest.h>

#include "netsdk/common/netsdk_log_capture_for_test.h"

namespace qivnet {
namespace {

// Entry i is "10.0.0.i" with port 1000 + i, so a port alone tells which entry was returned.
ServerList ThreeServers() {
  ServerList list;
  for (uint32_t i = 0; i < 3; ++i) AddServer(&list, "10.0.0." + std::to_string(i), 1000 + i);
  return list;
}

TEST(ServerListTest, NextWalksTheListAndWraps) {
  ServerList list = ThreeServers();
  std::string address;
  uint32_t port = 0;
  // The cursor starts at 0 and moves before the entry is read, so the first call yields entry 1
  // and the third wraps to entry 0.
  for (uint32_t expected : {1u, 2u, 0u}) {
    ASSERT_TRUE(GetServer(&list, &address, &port, true));
    EXPECT_EQ(address, "10.0.0." + std::to_string(expected));
    EXPECT_EQ(port, 1000 + expected);
  }
  // Without `next` the cursor stays where the wrap left it, on entry 0.
  ASSERT_TRUE(GetServer(&list, &address, &port, false));
  EXPECT_EQ(port, 1000u);

  // With a single entry the next one is the same entry again, not a failure.
  ServerList one;
  AddServer(&one, "a", 1);
  ASSERT_TRUE(GetServer(&one, &address, &port, true));
  EXPECT_EQ(address, "a");
}

TEST(ServerListTest, CursorOutOfRangeIsResetBeforeUse) {
  ServerList list = ThreeServers();
  // Valid cursors for three entries are 0 to 2.
  list.cursor = 5;
  std::string address;
  uint32_t port = 0;
  ASSERT_TRUE(GetServer(&list, &address, &port, false));
  EXPECT_EQ(list.cursor, 0);
  EXPECT_EQ(address, "10.0.0.0");

  ServerList empty;
  // A failed call must empty the address, so a caller can't go on with the previous server.
  address = "stale";
  EXPECT_FALSE(GetServer(&empty, &address, &port, true));
  EXPECT_TRUE(address.empty());
}

TEST(ServerListTest, AddServerRefusesBadEntries) {
  ServerList list;
  EXPECT_FALSE(AddServer(&list, "1.1.1.1", 65536));
  EXPECT_FALSE(AddServer(&list, "", 80));
  EXPECT_TRUE(list.entries.empty());
  EXPECT_TRUE(AddServer(&list, "1.1.1.1", 65535));
  EXPECT_TRUE(AddServer(&list, "1.1.1.1", 65535));  // duplicates are kept
  EXPECT_EQ(list.entries.size(), 2u);
  // A cursor other than 0 makes the reset by ClearServers visible.
  list.cursor = 1;
  ClearServers(&list);
  EXPECT_TRUE(list.entries.empty());
  EXPECT_EQ(list.cursor, 0);
}

TEST(UrlParamTest, ParsesPairsAndSkipsMalformedOnes) {
  struct Case {
    const char* url;
    char separator;
    UrlParamMap expected;
  };
  // In the first case "b=" has no value, "c" no "=" and "=4" no name, so a and d remain.
  const Case cases[] = {
      {"x?a=1&b=&c&=4&d=5", '?', {{"a", "1"}, {"d", "5"}}},
      {"x?a=1&a=2", '?', {{"a", "1"}}},
      {"x?a=1&", '?', {{"a", "1"}}},
      {"x?a=", '?', {}},
      {"x?", '?', {}},
      {"xa=1", '?', {}},
      {"x", '?', {}},
      {"", '@', {}},
      // The "?" map's last value runs into the "@" part.
      {"lumo://h/live/s?k=v&slb_ip=1.1.1.1:80@sfu_ip=2.2.2.2&sfu_port=90",
       '?',
       {{"k", "v"}, {"slb_ip", "1.1.1.1:80@sfu_ip=2.2.2.2"}, {"sfu_port", "90"}}},
      {"lumo://h/live/s?k=v@sfu_ip=2.2.2.2&sfu_port=90",
       '@',
       {{"sfu_ip", "2.2.2.2"}, {"sfu_port", "90"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetUrlPrivateParamMap(c.url, c.separator), c.expected) << c.url;
  }
}

// Only the server parameter shows its value in the log; the token's value and the stream key in
// the path become "***".
TEST(UrlParamTest, LogsNeitherTheUrlNorTokenValues) {
  NetsdkLogCaptureForTest capture;
  GetUrlPrivateParamMap("lumo://h:1/live/secretkey?token=abc123&slb_ip=1.1.1.1:80", '?');
  EXPECT_TRUE(capture.Contains("get param from url, separator=?, url=lumo://h:1/live/***"));
  EXPECT_TRUE(capture.Contains("get url params, slb_ip=1.1.1.1:80"));
  EXPECT_TRUE(capture.Contains("get url params, token=***"));
  EXPECT_FALSE(capture.Contains("secretkey"));
  EXPECT_FALSE(capture.Contains("abc123"));
  // A user part puts the first '@' before the host: what follows it, with the stream key, is
  // no parameter name to show.
  GetUrlPrivateParamMap("lumo://alice:pw@127.0.0.1:1/live/Kx7key@sfu_ip=127.0.0.1", '@');
  EXPECT_TRUE(capture.Contains("get url params, ***=***"));
  for (const char* secret : {"alice", "pw@", "Kx7key"}) EXPECT_FALSE(capture.Contains(secret));
}

TEST(UrlParamTest, LoadBalancerParametersRebuildTheList) {
  ServerList list;
  AddServer(&list, "old", 1);
  GetTenfoldIpAndPort("x?slb_ip=9.9.9.9:99&slb_i_multi=1.1.1.1:80||2.2.2.2:81|3.3.3.3|4.4.4.4:",
                      &list);
  ASSERT_EQ(list.entries.size(), 3u);
  EXPECT_EQ(list.entries[0].address, "9.9.9.9");
  EXPECT_EQ(list.entries[1].address, "1.1.1.1");
  EXPECT_EQ(list.entries[1].port, 80u);
  EXPECT_EQ(list.entries[2].address, "2.2.2.2");
  EXPECT_EQ(list.entries[2].port, 81u);

  ClearServers(&list);
  // A negative port and one too large for 32 bits must be refused, not wrapped into a valid
  // number.
  GetSingleTenfold("5.5.5.5:-1", &list);
  GetSingleTenfold("5.5.5.5:99999999999", &list);
  EXPECT_TRUE(list.entries.empty());
}

TEST(UrlParamTest, CutsStreamKeys) {
  EXPECT_EQ(GetUrlWithoutPrivateParam("a?b@c@d"), "a?b");
  EXPECT_EQ(GetUrlWithoutPrivateParam("abc"), "abc");
  // A "?" takes precedence even when an "@" stands before it, so "a@b?c" is cut to "a@b" and not
  // to "a".
  EXPECT_EQ(GetUrlWithoutParams("a@b?c"), "a@b");
  EXPECT_EQ(GetUrlWithoutParams("a?b@c"), "a");
  EXPECT_EQ(GetUrlWithoutParams("a@b"), "a");
  EXPECT_EQ(GetUrlWithoutParams("abc"), "abc");
}

TEST(ResolveServersTest, ChoosesSignalingAddressThenHintsThenLoadBalancer) {
  struct Case {
    const char* remote_ip;
    const char* url;
    bool found;
    const char* address;
    uint32_t port;
  };
  const Case cases[] = {
      {"7.7.7.7", "lumo://h/live/s@sfu_ip=1.1.1.1&sfu_port=5", true, "7.7.7.7", 1106},
      {"", "lumo://h/live/s?slb_ip=3.3.3.3:3@sfu_ip=1.1.1.1&sfu_port=5", true, "1.1.1.1", 5},
      {"", "lumo://h/live/s?slb_ip=3.3.3.3:3", true, "3.3.3.3", 3},
      // A port that is not a decimal number (or none) ignores the hints.
      {"", "lumo://h/live/s?slb_ip=3.3.3.3:3@sfu_ip=1.1.1.1&sfu_port=5x", true, "3.3.3.3", 3},
      {"", "lumo://h/live/s@sfu_ip=1.1.1.1&sfu_port=0x50", false, "", 0},
      {"", "lumo://h/live/s@sfu_ip=1.1.1.1", false, "", 0},
      {"", "lumo://h/live/s@sfu_ip=1.1.1.1&sfu_port=65536", false, "", 0},
      {"", "lumo://h/live/s", false, "", 0},
  };
  for (const Case& c : cases) {
    // Each case needs its own list, because hints append to what is already there.
    ServerList list;
    EXPECT_EQ(ResolveServers(c.remote_ip, 1106, c.url, &list), c.found) << c.url;
    if (!c.found) {
      EXPECT_TRUE(list.entries.empty()) << c.url;
      continue;
    }
    ASSERT_EQ(list.entries.size(), 1u) << c.url;
    EXPECT_EQ(list.entries[0].address, c.address) << c.url;
    EXPECT_EQ(list.entries[0].port, c.port) << c.url;
  }
}

TEST(ResolveServersTest, HintsAppendToTheList) {
  ServerList list;
  AddServer(&list, "a", 1);
  // The old entry stays in front of the hinted one, unlike with load-balancer parameters, which
  // rebuild the list.
  EXPECT_TRUE(ResolveServers("", 0, "lumo://h/live/s@sfu_ip=b&sfu_port=2", &list));
  EXPECT_EQ(list.entries.size(), 2u);
}

}  // namespace
}  // namespace qivnet
