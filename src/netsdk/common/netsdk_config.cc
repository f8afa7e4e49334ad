/*
 * Reads string options into range-checked integer settings and derives the initial transport
 * choice from them. ParseConfiguration drives it: the ConvertFromMap overloads fill the signaling,
 * transport and QoS parts, and ReadKey handles each key through ReadDecimal. A missing, unreadable
 * or out-of-range option leaves its field alone, so the fields must hold their defaults
 * beforehand. The derivation comes last because it combines signaling and transport settings and
 * overwrites some of them.
 */
#include "netsdk/common/netsdk_config.h"

#include <ctype.h>

#include "netsdk/common/netsdk_logger.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "netsdk_engine_config.cc";

// Stores the key's value when the map holds it and it lies in [low, high].
void ReadKey(const OptionMap& options, const char* key, int64_t low, int64_t high, int32_t* field) {
  const auto it = options.find(key);
  if (it == options.end()) return;
  int64_t value = 0;
  if (!ReadDecimal(it->second, &value)) return;
  // Both bounds are inclusive and a value outside them is ignored, not clamped: "2999" for
  // sfu_connect_timeout keeps the previous value, "3000" is stored. Bounds must fit in int32_t for
  // the cast to keep the value.
  if (value >= low && value <= high) *field = static_cast<int32_t>(value);
}

}  // namespace

// Skips leading white space, accepts one sign and stops at the first character that is not a
// digit, so " -12ab" gives -12. Text without digits gives 0 and still returns true; the caller's
// range decides whether 0 is acceptable. On false, the output is left untouched.
bool ReadDecimal(const std::string& text, int64_t* value) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // The index moves past either sign, but only '-' sets the flag.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t result = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    result = result * 10 + (text[i] - '0');
    // Checking after each digit keeps the int64_t from overflowing: the largest value reached is
    // 21474836489. The limit is 2147483648, one above INT32_MAX, so that "-2147483648" can be
    // read; the positive form passes here too and is left to the range check.
    if (result > INT32_MAX + 1LL) return false;
  }
  *value = negative ? -result : result;
  return true;
}

void ConvertFromMap(const OptionMap& options, SignalingConfig* config) {
  ReadKey(options, "heartbeat_response_timeout", 4000, 90000, &config->heartbeat_response_timeout);
  ReadKey(options, "heartbeat_retransmission_interval", 1000, 10000,
          &config->heartbeat_retransmission_interval);
  ReadKey(options, "heartbeat_warn_interval", 2000, 90000, &config->heartbeat_warn_interval);
  ReadKey(options, "sfu_connect_timeout", 3000, 90000, &config->sfu_connect_timeout);
  ReadKey(options, "signal_response_timeout", 3000, 90000, &config->signal_response_timeout);
  ReadKey(options, "signal_retransmission_interval", 10, 2000,
          &config->signal_retransmission_interval);
  ReadKey(options, "netsdk_switch_ws_support", 0, 1, &config->netsdk_switch_ws_support);
  ReadKey(options, "netsdk_switch_ws_tcp_timeout", 3000, 90000,
          &config->netsdk_switch_ws_tcp_timeout);
  // Shows the values in effect after reading, including defaults that were kept.
  // ParseConfiguration may still change the websocket switch and the SFU timeout afterwards.
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "signal config:heartbeat=[%d,%d,%d],sfuTimeout=%d,respTimeout=%d,transInterval=%d,"
             "netsdkSwitchWsSupport=%d, netsdkSwitchWsTcpTimeout=%d",
             config->heartbeat_response_timeout, config->heartbeat_retransmission_interval,
             config->heartbeat_warn_interval, config->sfu_connect_timeout,
             config->signal_response_timeout, config->signal_retransmission_interval,
             config->netsdk_switch_ws_support, config->netsdk_switch_ws_tcp_timeout);
}

// Option names and field names differ here, for example "max_receive_cache_size" fills recvCache
// and "trans_stats_interval" fills statsInterval, so search by both when changing a setting.
void ConvertFromMap(const OptionMap& options, TransportConfig* config) {
  ReadKey(options, "max_receive_buffer_size", 2048, 20971520, &config->recvBuf);
  ReadKey(options, "max_receive_cache_size", 4096, 4194304, &config->recvCache);
  ReadKey(options, "max_send_cache_size", 4096, 4194304, &config->sendCache);
  ReadKey(options, "timer_interval", 5, 50, &config->timerInterval);
  ReadKey(options, "ws_ping_pang_interval", 1000, 90000, &config->wsPingPangInterval);
  ReadKey(options, "ws_reconnect_interval", 5000, 90000, &config->wsReconnectInterval);
  ReadKey(options, "ws_ping_timeout", 20000, 90000, &config->wsPingTimeout);
  ReadKey(options, "ws_support_reconnect", 0, 1, &config->wsSupportReconnect);
  ReadKey(options, "trans_stats_interval", 1000, 10000, &config->statsInterval);
  ReadKey(options, "trans_default_type", 0, 1, &config->trans_default_type);
  ReadKey(options, "enable_io_thread", 0, 1, &config->ioThread);
  // The upper bound is the highest port number.
  ReadKey(options, "ws_default_port", 0, 65535, &config->ws_default_port);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "trans config:recvBuf=%d,recvCache=%d,sendCache=%d,ioThread=%d,timerInterval=%d,"
             "wsPingPangInterval=%d, wsReconnectInterval=%d, wsPingTimeout=%d, "
             "wsSupportReconnect=%d,statsInterval=%d, trans_default_type=%d, ws_default_port=%d",
             config->recvBuf, config->recvCache, config->sendCache, config->ioThread,
             config->timerInterval, config->wsPingPangInterval, config->wsReconnectInterval,
             config->wsPingTimeout, config->wsSupportReconnect, config->statsInterval,
             config->trans_default_type, config->ws_default_port);
}

// The overload is chosen by the type of the config pointer alone; all three receive the same map,
// and keys that none of them looks up have no effect.
void ConvertFromMap(const OptionMap& options, QosConfig* config) {
  ReadKey(options, "rtp_packet_buffer_size", 100, 20000, &config->rtpBufSize);
  ReadKey(options, "rtp_packet_buffer_time", 50, 90000, &config->rtpBufTime);
  ReadKey(options, "qos_stats_interval", 1000, 10000, &config->stats_interval);
  ReadKey(options, "qos_enable_netchange", 0, 1, &config->enable_netchange);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "qos config:rtpBufSize=%d, rtpBufTime=%d, stats_interval=%d, enable_netchange=%d",
             config->rtpBufSize, config->rtpBufTime, config->stats_interval,
             config->enable_netchange);
}

void NetsdkEngineConfig::ParseConfiguration(const OptionMap& options) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "config size=%zu", options.size());
  ConvertFromMap(options, &signal_config);
  ConvertFromMap(options, &trans_config);
  ReadKey(options, "netsdk_enable_nubo_use_srtp", 0, 1, &srtp_enable);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "srtp config: netsdk_enable_nubo_use_srtp=%d",
             srtp_enable);
  ReadKey(options, "netsdk_msg_queue_size", 512, 8192, &msg_queue_size);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "netsdk config:msg_queue_size=%d", msg_queue_size);
  ConvertFromMap(options, &qos_config);

  // With type 1 chosen from the start there is nothing to fall back to, so the switch is cleared
  // even if the options set it to 1.
  if (trans_config.trans_default_type == 1) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "tran default tcp, no downgrade");
    signal_config.netsdk_switch_ws_support = 0;
    degrade_done = true;
  } else if (signal_config.netsdk_switch_ws_support == 1) {
    // The configured timeout must be saved before the next line replaces it. With
    // sfu_connect_timeout 10000 and netsdk_switch_ws_tcp_timeout 5000, the saved value is 10000
    // and the active one 5000.
    saved_sfu_connect_timeout = signal_config.sfu_connect_timeout;
    signal_config.sfu_connect_timeout = signal_config.netsdk_switch_ws_tcp_timeout;
    // This is the only branch that leaves the flag false, marking a downgrade as still possible.
    degrade_done = false;
  } else {
    degrade_done = true;
  }
  // Reduces the setting to 0 or 1, whatever nonzero value the field held.
  transport_type = trans_config.trans_default_type != 0 ? 1 : 0;
}

}  // namespace qivnet
