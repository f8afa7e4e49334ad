// The network engine's configuration blocks, read from its option map (text to text). Each
// key present in the map is read as a decimal integer and taken only inside its accepted range;
// otherwise the default stays. The blocks travel as they are to the plugins that use them.
#ifndef NETSDK_COMMON_NETSDK_CONFIG_H_
#define NETSDK_COMMON_NETSDK_CONFIG_H_

#include <cstdint>
#include <map>
#include <string>

namespace qivnet {

using OptionMap = std::map<std::string, std::string>;

struct TransportConfig {
  int32_t recvBuf = 4096;
  int32_t recvCache = 2097152;
  int32_t sendCache = 262144;
  int32_t ioThread = 1;
  int32_t timerInterval = 15;
  int32_t wsPingPangInterval = 3000;
  int32_t wsReconnectInterval = 5000;
  int32_t wsPingTimeout = 5000;  // outside the range a configured value must lie in
  int32_t wsSupportReconnect = 1;
  int32_t statsInterval = 1000;
  int32_t trans_default_type = 0;
  int32_t ws_default_port = 8080;
};

struct SignalingConfig {
  int32_t heartbeat_response_timeout = 90000;
  int32_t heartbeat_retransmission_interval = 2000;
  int32_t heartbeat_warn_interval = 15000;
  int32_t sfu_connect_timeout = 10000;
  int32_t signal_response_timeout = 30000;
  int32_t signal_retransmission_interval = 100;
  int32_t netsdk_switch_ws_support = 0;
  int32_t netsdk_switch_ws_tcp_timeout = 5000;
};

struct QosConfig {
  int32_t rtpBufSize = 2000;
  int32_t rtpBufTime = 1000;
  int32_t stats_interval = 1000;
  int32_t enable_netchange = 1;
};

// One reader per block; each logs its block.
// Leading blanks and one sign, then digits up to the first other character; no digits give 0.
// Values past the 32-bit range are refused (they would otherwise wrap into a valid one).
bool ReadDecimal(const std::string& text, int64_t* value);

void ConvertFromMap(const OptionMap& options, SignalingConfig* config);
void ConvertFromMap(const OptionMap& options, TransportConfig* config);
void ConvertFromMap(const OptionMap& options, QosConfig* config);

// The five blocks of the network engine and the fallback settings derived from them.
struct NetsdkEngineConfig {
  // Fills every block from `options` and derives the fallback settings.
  void ParseConfiguration(const OptionMap& options);

  SignalingConfig signal_config;
  TransportConfig trans_config;
  int32_t srtp_enable = 1;
  int32_t msg_queue_size = 2048;
  QosConfig qos_config;

  int32_t transport_type = 0;  // 0 UDP, 1 websocket
  bool degrade_done = true;
  int32_t saved_sfu_connect_timeout = 0;
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_NETSDK_CONFIG_H_
