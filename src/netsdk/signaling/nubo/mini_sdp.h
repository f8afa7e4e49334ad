// The mini-SDP that PUB, SUB, PUBU and SUBU messages carry: a session part and lists of audio
// and video tracks, each a nested TLV item list. Byte values are kept as strings (binary-safe);
// the small fixed values inside them (transport config, rate info, RTX, FEC, RED) are read
// with the helpers below, which treat a value shorter than its layout as all zeros.
#ifndef NETSDK_SIGNALING_NUBO_MINI_SDP_H_
#define NETSDK_SIGNALING_NUBO_MINI_SDP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qivnet {
namespace nubo {

class TLVWriter;

struct SessionDetail {
  std::string detail;  // tag 1
  uint8_t tag2 = 0;
  std::string tag3;
  std::string tag4;
  std::string tag5;
  std::string tag6;
};

struct SessionInfo {
  uint8_t present = 0;  // memory only
  uint8_t version = 0;
  std::string rtp_extensions;  // pairs (type, id)
  SessionDetail detail;
  std::string flags;
  std::string tag5;
  uint8_t tag6 = 0;
};

struct MiniSdpAudioTrack {
  uint8_t present = 0;  // memory only; absent tracks are not written
  uint8_t active = 0;
  uint8_t payload_type = 0;
  std::string msid;
  uint32_t ssrc = 0;
  std::string rate_info;
  std::string aac_config;
  std::string opus_config;
  std::string transport_config;
  std::string fec_algorithms;
  std::string fec_transport;
  std::string rtx;
  std::string red;
  std::string audio_bitrates;
};

struct MiniSdpVideoTrack {
  uint8_t present = 0;
  uint8_t active = 0;
  uint8_t payload_type = 0;
  std::string msid;
  uint32_t ssrc = 0;
  uint8_t codec = 0;  // 1 H.264, 2 H.265, 3 H.264 with screen-content coding
  std::string transport_config;
  std::string fec_algorithms;
  std::string fec_transport;
  std::string rtx;
  std::string red;
  std::string sps;
  std::string pps;
  std::string vps;
  std::vector<std::string> correlative_msids;
  std::string msid_info;
  uint8_t ltr = 0;
  std::string tag16;
  uint8_t rcc = 0;
};

struct MiniSdp {
  SessionInfo session;
  std::vector<MiniSdpAudioTrack> audio_tracks;
  std::vector<MiniSdpVideoTrack> video_tracks;
};

constexpr uint8_t kAudioCodecAac = 1;
constexpr uint8_t kAudioCodecOpus = 2;
constexpr uint8_t kAudioCodecG722 = 3;
constexpr uint8_t kAudioCodecPcma = 4;
constexpr uint8_t kVideoCodecH264 = 1;
constexpr uint8_t kVideoCodecH265 = 2;
constexpr uint8_t kVideoCodecH264Scc = 3;

// The 2-byte transport config; shorter values read as all off.
struct TransportConfig {
  int direction = 0;
  int nack = 0;
  int rtx = 0;
  int fec = 0;
  bool red = false;
};
TransportConfig ParseTransportConfig(const std::string& value);

// The 6-byte audio rate info; shorter values read as zeros.
struct RateInfo {
  uint8_t codec = 0;
  uint32_t sample_rate = 0;
  uint8_t channels = 0;
};
RateInfo ParseRateInfo(const std::string& value);

void EncodeSessionInfo(const SessionInfo& session, TLVWriter* writer);
bool DecodeSessionInfo(SessionInfo* session, const uint8_t* data, size_t size);

// Writes the present tracks only (tag 2 audio, tag 3 video); the session part travels in the
// request extension.
void EncodeMiniSdp(const MiniSdp& sdp, TLVWriter* writer);
// Reads the session part (tag 1) when present and appends every track in order.
void DecodeMiniSdp(MiniSdp* sdp, const uint8_t* data, size_t size);

// The text form for log lines.
std::string MiniSdpToString(const MiniSdp& sdp);

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_MINI_SDP_H_
