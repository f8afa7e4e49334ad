// Records shared by the QoS engine's objects.
//
// EngineConfig: one per engine handle (its `call_config`), read and written by the engine, the
// call, the streams, the packet router, the pacer and the congestion controller through the
// pointer each of them receives. It is also what the stack's modules know as the shared call
// state, the QoS shared state and the engine settings; where they name one quantity twice,
// the record keeps one field and an accessor:
//   g_is_network_ok()                   -> network_ok
//   g_twcc_loss_rate()                  -> send_side_loss    (percent, -1 until known)
//   g_twcc_rtt()                        -> send_side_rtt_ms  (-1 until known)
//   g_zamo_is_pub_stream_have_screen()  -> is_pub_stream_have_screen
//   server_rtt_ms(), server_loss_rate() -> down_rtt_ms ("r_rtt"), down_loss_rate ("r_los")
// Scalars written on one thread and read on others are relaxed atomics (the call exchanges
// `target_bitrate_bps`). Maps and texts are not: `track_table` is guarded by `track_mutex`,
// the subscription list has its own lock, and whoever writes the others after the streams
// start (the notification processing) serialises with their readers.
//
// StreamConfig: the per-stream settings the engine hands to a stream constructor, copied by
// value.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_ENGINE_CONFIG_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_ENGINE_CONFIG_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/rtc_records/qos_notify_records.h"
#include "qos_client/zamo/rtcore/common_types/nubo_subscription_list.h"
#include "qos_client/zamo/rtcore/common_types/sdp_audio_format.h"

namespace rtcore {
class Clock;
}

struct zamo_handle_s;

namespace zamo_qos {
class StatEventCallbackImpl;
class NotifyCallbackImpl;
class TransportImp;
}  // namespace zamo_qos

namespace rtcore_qos {

class ProcessThread;
class RtpTransportControllerSendInterface;
class Transport;

class NotifyCallback;
struct RealSnElement;

// Hands an scc or rcc notification to the engine's notify callback:
// (text, need-ack byte, SSRC, notify callback).
using NotifyForwarder = void (*)(const char* text, uint8_t need_ack, uint32_t ssrc,
                                 NotifyCallback* notify_callback);
// Hands a report of received real sequence numbers to the engine's notify callback.
using RealSnForwarder = void (*)(const char* text, uint8_t need_ack, uint32_t ssrc,
                                 const std::vector<RealSnElement>& elements,
                                 NotifyCallback* notify_callback);
// Relays a received RR: (media kind text, byte, remote SSRC, RR packet, length, context).
using RrRelayCallback = void (*)(const char* media_kind, uint8_t value, uint32_t remote_ssrc,
                                 const uint8_t* rr, size_t rr_length, void* context);

// One stream of the server's upstream-info notification as the engine keeps it.
struct NotifyStreamInfo {
  std::string msid;
  uint8_t stream_type_level = 0;
  uint32_t ssrc = 0;
  uint16_t alloc_bw = 0;  // kbps
  uint16_t actual_bW = 0;
  uint8_t status_code = 0;
  uint16_t sub_num_native = 0;
  uint16_t sub_num_h5 = 0;
  uint8_t sub_num_mcu = 0;
  uint8_t real_loss = 0;  // 0..255
  uint8_t fps = 0;
  uint8_t expand_rate = 0;
  uint16_t begin_real_sn = 0;
  uint16_t end_real_sn = 0;
  uint16_t recv_real_sn_cnt = 0;
  int64_t last_recv_time_ms = 0;  // when the server last reported the stream
};

// One publish track of the engine.
struct TrackEntry {
  std::string track_label;
  int32_t stream_type = 0;  // 0 audio, 1 small, 2 large, 3 super, 4 screen
  uint8_t suspended = 0;
  uint8_t allowed = 0;
  uint8_t excluded = 0;
};

struct EngineConfig {
  EngineConfig() = default;
  EngineConfig(const EngineConfig&) = delete;
  EngineConfig& operator=(const EngineConfig&) = delete;

  std::atomic<bool>& g_is_network_ok() { return network_ok; }
  std::atomic<int32_t>& g_twcc_loss_rate() { return send_side_loss; }
  std::atomic<int32_t>& g_twcc_rtt() { return send_side_rtt_ms; }
  std::atomic<bool>& g_zamo_is_pub_stream_have_screen() { return is_pub_stream_have_screen; }
  std::atomic<uint16_t>& server_rtt_ms() { return down_rtt_ms; }
  std::atomic<uint8_t>& server_loss_rate() { return down_loss_rate; }

  int32_t protocol_version = 4;  // 4: extended picture-id layout and padding rules
  std::atomic<bool> network_ok{true};
  std::atomic<bool> downlink_ok{true};
  std::atomic<bool> small_ok{true};
  std::atomic<bool> large_ok{true};
  std::atomic<bool> super_ok{true};
  std::atomic<bool> screen_ok{true};
  std::atomic<bool> is_pub_stream_have_screen{false};
  std::atomic<int32_t> target_bitrate_bps{0};  // exchanged by the call
  std::atomic<int32_t> send_side_loss{-1};
  // -1 until the congestion controller reports: the RTCP modules and the receive streams read
  // a negative value as unknown.
  std::atomic<int32_t> send_side_rtt_ms{-1};

  int32_t profile = 0;
  int32_t role = 0;
  int8_t audio_mode = 0;
  int8_t audio_amd = 0;
  std::atomic<int8_t> audio_dtx{0};
  int8_t audio_engine_mode = 0;
  std::atomic<uint8_t> h5_compatible_flag{0};
  std::atomic<int32_t> vyx_mode{0};  // 2: no Reed-Solomon tables
  std::atomic<uint8_t> video_quality_first{0};
  std::atomic<uint8_t> bypass_bitrate_control{0};
  std::atomic<int8_t> fix_audio_red{3};
  std::atomic<bool> stream_mode{false};
  std::string audio_label = "varesh_audio";
  std::string video_label = "varesh_video_camera_large";
  int32_t packet_size_limit = 1500;

  zamo_handle_s* engine = nullptr;  // back-pointer, set by zamo_create
  NotifyForwarder scc_forwarder = nullptr;
  NotifyForwarder rcc_forwarder = nullptr;
  RealSnForwarder real_sn_forwarder = nullptr;

  // Downlink information of the server's upstream-info notification.
  std::atomic<uint16_t> down_rtt_ms{0};           // "r_rtt"
  std::atomic<uint8_t> down_loss_rate{0};         // "r_los", 1/256
  std::atomic<uint16_t> audio_bw_kbps{0};         // "r_a"
  std::atomic<uint16_t> video_bw_large_kbps{0};   // "r_lrg"
  std::atomic<uint16_t> video_bw_small_kbps{0};   // "r_sml"
  std::atomic<uint16_t> video_bw_super_kbps{0};   // "r_sup"
  std::atomic<uint16_t> video_bw_screen_kbps{0};  // "r_scr"
  std::string consumer_id;
  uint8_t down_msg_code = 0;
  std::map<uint32_t, NotifyStreamInfo> stream_infos;
  std::atomic<int64_t> last_down_info_ms{0};
  std::atomic<int64_t> first_recv_time_ms{0};

  // Network information of the server's downstream-info notification.
  uint8_t net_msg_code = 0;
  std::string url;
  std::atomic<uint16_t> pub_rtt{0};
  std::atomic<uint8_t> pub_loss_rate{0};
  std::atomic<uint16_t> pub_total_bw{0};
  std::atomic<uint16_t> sub_rtt{0};       // "s_rtt"
  std::atomic<uint16_t> sub_total_bw{0};  // "s_bw"
  std::atomic<uint8_t> sub_loss_rate{0};  // "s_ls"

  const std::unique_ptr<NuboSubscriptionList> subscription_list =
      std::make_unique<NuboSubscriptionList>();
  std::map<uint32_t, std::string> label_map;  // publish SSRC -> track label
  std::mutex track_mutex;
  std::map<uint32_t, TrackEntry> track_table;  // guarded by track_mutex
  std::atomic<uint32_t> publish_audio_ssrc{0};
  std::atomic<uint32_t> padding_prefer_ssrc{0};
  std::atomic<uint32_t> padding_prefer_ssrc_v{0};  // the chosen video track
  std::atomic<int32_t> last_audio_red_count{3};
  std::atomic<int32_t> last_audio_red_bps{0};
  std::atomic<int32_t> up_notify_count{0};
  std::atomic<int32_t> down_notify_count{0};

  // Shared call state of the RTP/RTCP modules.
  std::atomic<bool> hwl_nack_sn{false};
  std::atomic<int32_t> uplink_bandwidth_bps{0};
  std::atomic<int32_t> average_loss_percent{0};  // 100 x the FEC generator's smoothed loss
  RrRelayCallback rr_relay = nullptr;
  void* rr_relay_context = nullptr;
  std::atomic<bool> mode_flag{false};

  // QoS shared state of the congestion control, pacer and FEC modules.
  std::atomic<int32_t> max_continual_loss{0};
  std::atomic<float> feedback_loss_ratio{0.0f};  // 0..1
  // When the controller last cut its estimate to the rate the link delivered (clock ms, 0 never).
  std::atomic<int64_t> delivery_cut_ms{0};
  // What the bandwidth allocator last gave the audio streams (bps), off the top of the target.
  std::atomic<int32_t> audio_alloc_bps{0};
  std::atomic<float> loss_rate{0.0f};            // the controller's loss percent / 100
  std::atomic<int32_t> pacer_queue_ms{0};
  std::atomic<int32_t> pacer_queue_level_ms{0};
  std::atomic<int32_t> screen_pacer_queue_level_ms{0};
  // When the pacer last dropped its queued video (the real-time clock's ms); -1 never.
  std::atomic<int64_t> video_queue_clean_ms{-1};
  std::atomic<int64_t> last_recv_time_ms{0};  // arrival of the last upstream notification
  std::atomic<int32_t> red_count_limit{0};
  std::atomic<int32_t> encode_bitrate{0};
  std::atomic<int32_t> rs_fec_loss_percent{0};
  std::atomic<bool> drop_t2_frames{false};
  std::atomic<int32_t> fec_mode{4};
  Transport* rtcp_transport = nullptr;  // feedback fallback; may be absent
  std::atomic<bool> rs_fec_thread{false};
  // Compared with 46 by the video NACK module; nothing writes it.
  int32_t nack_interval_setting = -1;
};

// The call's network verdict: true without a record, else the conjunction of the small,
// large, super, screen, network and downlink flags.
bool IsNetworkOk(const EngineConfig* config);

// Settings of one audio send, audio receive or video send stream.
struct StreamConfig {
  uint32_t ssrc = 0;  // the remote SSRC for a receive stream
  std::string track_label;
  int32_t stream_type = 0;  // 0 audio, 1 small, 2 large, 3 super, 4 screen
  int32_t protocol_version = 4;
  EngineConfig* engine_config = nullptr;
  std::string c_name;  // sync group of receive streams
  std::map<int, SdpAudioFormat> decoder_map;
  int32_t nack_history_ms = 1000;
  std::vector<std::pair<std::string, int32_t>> extensions;  // (URI, id)
  std::string encoder_name;
  RtpTransportControllerSendInterface* transport_controller = nullptr;
  zamo_qos::TransportImp* transport = nullptr;
  ProcessThread* fec_thread = nullptr;
  zamo_qos::StatEventCallbackImpl* stat_event_callback = nullptr;
  zamo_qos::NotifyCallbackImpl* notify_callback = nullptr;
  rtcore::Clock* clock = nullptr;
  uint16_t payload_type_extra = 0;  // travels with the payload type into dynamic control
  uint16_t payload_type = 0;
  std::string payload_name;
  int32_t def_bw = 0;  // bps
  int32_t min_bw = 0;
  int32_t sample_rate = 0;
  uint8_t channels = 0;
  int32_t engine_mode = 0;
};

// The process-wide option table. Nothing in the system stores an option, so lookups answer
// false unless a test stored one.
class OptionTable {
 public:
  // True when `name` is stored with exactly `expected`.
  static bool Lookup(const std::string& name, const std::string& expected);
  static void Set(const std::string& name, const std::string& value);
  static void Clear();
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_ENGINE_CONFIG_H_
