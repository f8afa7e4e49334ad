/*
 * Checks how NetsdkEngineConfig::ParseConfiguration turns an option map into config fields and log
 * lines. The tests parse into fresh config objects and compare the fields with expected values;
 * two of them also read the log through NetsdkLogCaptureForTest. They cover the defaults, range
 * limits and number syntax, and the settings derived for the websocket fallback.
 */
#include "netsdk/common/netsdk_config.h"

#include <gtest/gtest.h>

#include "netsdk/common/netsdk_log_capture_for_test.h"

namespace qivnet {
namespace {

TEST(NetsdkConfigTest, EmptyMapKeepsDefaultsAndLogsEveryBlock) {
  // Has to exist before the parse, because lines written earlier are not recorded.
  NetsdkLogCaptureForTest capture;
  NetsdkEngineConfig config;
  config.ParseConfiguration({});
  EXPECT_TRUE(capture.Contains("config size=0"));
  EXPECT_TRUE(capture.Contains(
      "signal config:heartbeat=[90000,2000,15000],sfuTimeout=10000,respTimeout=30000,"
      "transInterval=100,netsdkSwitchWsSupport=0, netsdkSwitchWsTcpTimeout=5000"));
  // The prefix holds file->function:line and the three ConvertFromMap overloads share one
  // __func__, so one line from each makes 3.
  EXPECT_EQ(capture.Count("->ConvertFromMap:"), 3);
  EXPECT_TRUE(capture.Contains(
      "trans config:recvBuf=4096,recvCache=2097152,sendCache=262144,ioThread=1,timerInterval=15,"
      "wsPingPangInterval=3000, wsReconnectInterval=5000, wsPingTimeout=5000, "
      "wsSupportReconnect=1,statsInterval=1000, trans_default_type=0, ws_default_port=8080"));
  EXPECT_TRUE(capture.Contains("srtp config: netsdk_enable_nubo_use_srtp=1"));
  EXPECT_TRUE(capture.Contains("netsdk config:msg_queue_size=2048"));
  EXPECT_TRUE(capture.Contains(
      "qos config:rtpBufSize=2000, rtpBufTime=1000, stats_interval=1000, enable_netchange=1"));
  EXPECT_TRUE(config.degrade_done);
  EXPECT_EQ(config.transport_type, 0);
}

TEST(NetsdkConfigTest, ValuesAreTakenOnlyInsideTheirRange) {
  struct Case {
    const char* key;
    const char* text;
    int32_t expected;
  };
  // A refused row expects the field's default. For timer_interval 50 is still taken and 51 is not.
  // "12abc" reads as 12, which is out of range, so 10000 stays; "abc" reads as 0, so the queue
  // size keeps 2048. Cut to 32 bits, 99999999999 would turn into 1215752191.
  const Case cases[] = {
      {"timer_interval", "4", 15},
      {"timer_interval", "51", 15},
      {"timer_interval", "50", 50},
      {"ws_ping_timeout", "10000", 5000},
      {"ws_ping_timeout", "20000", 20000},
      {"ws_default_port", "-1", 8080},
      {"ws_default_port", "0", 0},
      {"ws_default_port", "65536", 8080},
      {"sfu_connect_timeout", "12abc", 10000},
      {"sfu_connect_timeout", "15000 ", 15000},
      {"sfu_connect_timeout", "  +4000", 4000},
      {"sfu_connect_timeout", "99999999999", 10000},
      {"netsdk_msg_queue_size", "abc", 2048},
      {"netsdk_msg_queue_size", "512", 512},
      {"qos_enable_netchange", "0", 0},
      {"rtp_packet_buffer_time", "49", 1000},
  };
  for (const Case& c : cases) {
    // A new config per row, so a value taken in one row cannot hide a refusal in the next.
    NetsdkEngineConfig config;
    config.ParseConfiguration({{c.key, c.text}});
    const std::string key = c.key;
    // A key without a branch of its own ends at rtpBufTime, so a row with a new key needs a branch
    // here too.
    const int32_t value = key == "timer_interval"        ? config.trans_config.timerInterval
                          : key == "ws_ping_timeout"     ? config.trans_config.wsPingTimeout
                          : key == "ws_default_port"     ? config.trans_config.ws_default_port
                          : key == "sfu_connect_timeout" ? config.signal_config.sfu_connect_timeout
                          : key == "netsdk_msg_queue_size" ? config.msg_queue_size
                          : key == "qos_enable_netchange"  ? config.qos_config.enable_netchange
                                                           : config.qos_config.rtpBufTime;
    EXPECT_EQ(value, c.expected) << c.key << "=\"" << c.text << "\"";
  }
}

// With UDP first, the switch lowers the connect timeout from 10000 to 5000, which equals the
// default of netsdk_switch_ws_tcp_timeout, and keeps the 10000 in saved_sfu_connect_timeout.
TEST(NetsdkConfigTest, FallbackToWebsocket) {
  NetsdkEngineConfig udp_first;
  udp_first.ParseConfiguration({{"netsdk_switch_ws_support", "1"}});
  EXPECT_EQ(udp_first.signal_config.sfu_connect_timeout, 5000);
  EXPECT_EQ(udp_first.saved_sfu_connect_timeout, 10000);
  EXPECT_FALSE(udp_first.degrade_done);
  EXPECT_EQ(udp_first.transport_type, 0);

  // Starts after the first parse, so the "no downgrade" line can only come from tcp_first.
  NetsdkLogCaptureForTest capture;
  NetsdkEngineConfig tcp_first;
  tcp_first.ParseConfiguration({{"netsdk_switch_ws_support", "1"}, {"trans_default_type", "1"}});
  EXPECT_EQ(tcp_first.signal_config.netsdk_switch_ws_support, 0);
  EXPECT_EQ(tcp_first.signal_config.sfu_connect_timeout, 10000);
  EXPECT_TRUE(tcp_first.degrade_done);
  EXPECT_EQ(tcp_first.transport_type, 1);
  EXPECT_TRUE(capture.Contains("tran default tcp, no downgrade"));
}

}  // namespace
}  // namespace qivnet
