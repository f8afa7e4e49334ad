// Media events of the network kit: everything that is not a request result reaches the host
// through OnMediaEvents with one of these. A numeric type tells them apart, some types have a
// tag text, and every class writes itself as key=value pairs joined by "&". Raisers create
// and destroy them; receivers read them during the call only.
#ifndef NETSDK_COMMON_NET_EVENT_H_
#define NETSDK_COMMON_NET_EVENT_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qivnet {

// Event types with a name in the code.
constexpr int32_t kNetEventAudioStrategy = 4;
constexpr int32_t kNetEventVideoStatusStrategy = 5;
constexpr int32_t kNetEventVideoEventStrategy = 6;
constexpr int32_t kNetEventFirstVideoRtpPub = 8;
constexpr int32_t kNetEventFirstVideoFramePub = 9;
constexpr int32_t kNetEventNuboNotifyInfo = 16;
constexpr int32_t kNetEventServerNotifyStop = 18;
constexpr int32_t kNetEventIpSwitch = 21;
constexpr int32_t kNetEventConnected = 22;
// A publish stream's server stopped reporting on it; the push side takes it for a lost
// connection, as it takes 21 and 24.
constexpr int32_t kNetEventPublishUnanswered = 23;
constexpr int32_t kNetEventConnectBroken = 24;
constexpr int32_t kNetEventStats = 27;
constexpr int32_t kNetEventTransportStats = 31;
constexpr int32_t kNetEventThreadWork = 33;
constexpr int32_t kNetEventSrtpInitFail = 36;
constexpr int32_t kNetEventNetDetect = 38;
constexpr int32_t kNetEventDnsFailed = 39;
constexpr int32_t kNetEventTagCount = 40;

// The tag of an event type; empty for types without one and for 40 and above.
std::string GetNetEventTag(unsigned type);

class NetEventBase {
 public:
  virtual ~NetEventBase() = default;
  virtual std::string ToString() const;

  int32_t stream_id = -1;
  uint32_t ssrc = 0;
  std::string track;
  std::string url;
  int32_t evt = 0;
  int32_t code = -1;
  std::string trace;
  std::string server;
  int32_t port = 0;
};

class AudioEncodingStrategy : public NetEventBase {
 public:
  uint32_t bitrate = 0;
  uint8_t red_count = 0;
};

class VideoEncodingStatusStrategy : public NetEventBase {
 public:
  std::string ToString() const override;

  int32_t bitrate = 0;
  uint16_t value16 = 0;
  uint16_t vw = 0;
  uint16_t vh = 0;
  uint8_t settings[7] = {0};
};

class VideoEncodingEventStrategy : public NetEventBase {
 public:
  uint8_t drop_frame = 0;
  uint8_t key_frame = 0;  // 1 asks for a key frame
  uint64_t ltr = 0;
};

class AVFirstEvent : public NetEventBase {
 public:
  std::string ToString() const override;

  int32_t ct = 0;
  int64_t pt = 0;
  int64_t kpt = 0;
  int32_t codec = 0;
  int32_t vw = 0;
  int32_t vh = 0;
};

struct NetStatsVideoEntry {
  std::string text1;
  std::string text2;
  uint32_t ssrc = 0;
  uint32_t value32 = 0;
  uint32_t send_bitrate = 0;
  uint32_t rbs = 0;
  uint32_t fbs = 0;
  uint32_t pbs = 0;
  uint32_t tbs = 0;
  uint32_t nak = 0;
  uint16_t value16_a = 0;
  uint16_t value16_b = 0;
  uint16_t frame_rate_field = 0;
  uint32_t loss_base = 0;
  uint32_t loss_count = 0;
  int32_t encoder_delay_ms = 0;
};

struct NetStatsAudioEntry {
  std::string text1;
  std::string text2;
  uint32_t ssrc = 0;
  uint32_t value32 = 0;
  uint32_t send_bitrate = 0;
  uint32_t pbs = 0;
  uint32_t rbs = 0;
  uint32_t tbs = 0;
  uint32_t nak = 0;
  uint32_t loss_base = 0;
  uint32_t loss_count = 0;
};

// One track's traffic since the previous statistics report, as the QoS bridge counts it.
struct NetStatsTrackEntry {
  uint32_t ssrc = 0;
  uint8_t is_pub = 0;
  int32_t frames_in = 0;      // publish tracks
  int32_t frames_pulled = 0;  // receive tracks
  int32_t empty_pulls = 0;    // receive tracks
  int32_t rtp_packets = 0;    // sent (publish) or received (receive)
  int32_t rtp_bytes = 0;
  int32_t rtcp_packets = 0;  // received
};

// The signaling plugin's traffic counters: since the last report, in total, and the time.
struct NetStatsSignaling {
  uint64_t period_sent = 0, period_acked = 0, period_resent = 0, period_received = 0;
  uint64_t total_sent = 0, total_acked = 0, total_resent = 0, total_received = 0;
  int64_t time_ms = 0;
};

// Statistics (type 27). The QoS engine fills the values and the stream lists; the engine adds
// its transport, secure-transport and signaling counters.
class NetStats : public NetEventBase {
 public:
  NetStats() { evt = kNetEventStats; }
  std::string ToString() const override;

  // The QoS engine's gray-configuration words.
  uint32_t gray_audio = 0, gray_audio_engine = 0, gray_video = 0, gray_audio_ex = 0;
  uint32_t gray_video_ex = 0, gray_bbr = 0, gray_bbr_ex = 0;
  float loss_fraction = 0;
  uint32_t stat_value = 0;
  uint16_t rtt_ms = 0;
  int32_t sender_delay_ms = 0;
  std::vector<NetStatsVideoEntry> vs;
  std::vector<NetStatsAudioEntry> as;
  std::vector<NetStatsVideoEntry> receive_video;
  std::vector<NetStatsAudioEntry> receive_audio;
  std::vector<NetStatsTrackEntry> tracks;
  uint64_t trb = 0, trp = 0, tsb = 0, tsp = 0, tsf = 0;
  uint64_t prb = 0, prp = 0, psb = 0, psp = 0, psf = 0;
  NetStatsSignaling signaling;
};

class QosMsgParamBase;

// Server downstream information (type 16). Holds one reference of the notification record.
class NuboNotifyInfo : public NetEventBase {
 public:
  explicit NuboNotifyInfo(QosMsgParamBase* record);
  ~NuboNotifyInfo() override;
  NuboNotifyInfo(const NuboNotifyInfo&) = delete;
  NuboNotifyInfo& operator=(const NuboNotifyInfo&) = delete;

  QosMsgParamBase* param;
};

class TransportEvent : public NetEventBase {
 public:
  std::string ToString() const override;

  int32_t trans = 0;  // 0 UDP, else websocket
  std::string server_address;
  int32_t server_port = 0;
  int32_t error_number = 0;  // printed as "errno="
  int32_t local_port = 0;    // printed as "port="
  std::string inkid;
  int32_t rbc = 0, rbs = 0, rbd = 0, sbc = 0, sbs = 0, sbd = 0, ls = 0;
};

class TransportNotRecvDataEvent : public NetEventBase {
 public:
  std::string ToString() const override;

  uint64_t nrpd = 0;  // ms without received data
};

class ThreadWorkEvent : public NetEventBase {
 public:
  std::string ToString() const override;

  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> threads;
};

class ServerNotifyStopEvent : public NetEventBase {
 public:
  std::string ToString() const override;

  uint8_t is_pub = 0;
  int32_t stop_code = 0;  // printed as "code="
  int32_t st = 0;
  int64_t sst = 0;
  int64_t set = 0;
  int64_t nt = 0;
  std::set<std::string> first_packet_tracks;
};

class SrtpInitFailEvent : public NetEventBase {
 public:
  std::string ToString() const override;

  std::string en;
  int32_t fail_code = 0;  // printed as "code="
};

class NetDetectEvent : public NetEventBase {
 public:
  std::string ToString() const override;

  int32_t trans = 0;
  int32_t tdt = 0;
  int32_t ss = 0;
  std::string server_address;
  int32_t server_port = 0;
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_NET_EVENT_H_
