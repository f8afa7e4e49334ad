// Description of one published or subscribed real-time stream: url, identity, mode and up to
// eight video and eight audio tracks. Values copied between threads, never shared.
#ifndef NETSDK_COMMON_STREAM_PARAM_H_
#define NETSDK_COMMON_STREAM_PARAM_H_

#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qivnet {

constexpr int kMaxTracks = 8;
constexpr int kMaxSsrcPayloads = 8;
constexpr int kMaxAacConfigLength = 24;

struct SsrcPayload {
  int32_t kind = 0;
  uint8_t payload_type = 0;
};

struct SsrcParam {
  SsrcParam() = default;
  explicit SsrcParam(uint32_t id) : ssrc(id) {}

  uint32_t ssrc = 0;
  SsrcPayload payloads[kMaxSsrcPayloads];
  int32_t payload_count = 0;
};

class TrackParam {
 public:
  virtual ~TrackParam() = default;
  TrackParam& operator=(const TrackParam& other);

  std::string track_label;
  std::vector<SsrcParam> ssrcs;  // the first is the track's main SSRC
  int32_t codec = 0;
  int32_t type;
  uint32_t bitrate;
  bool active = true;

 protected:
  TrackParam(int32_t media_type, uint32_t bitrate_bps) : type(media_type), bitrate(bitrate_bps) {}
  TrackParam(const TrackParam& other) = default;
};

class AudioTrackParam : public TrackParam {
 public:
  AudioTrackParam() : TrackParam(1, 24576) {}
  AudioTrackParam(const AudioTrackParam& other) : TrackParam(1, 24576) { *this = other; }
  AudioTrackParam& operator=(const AudioTrackParam& other);

  int32_t sample_rate = 0;
  int32_t value = 0;
  int32_t channels = 0;
  int32_t aac_config_length = 0;
  uint8_t aac_config[kMaxAacConfigLength] = {0};
  uint8_t opus_inband_fec = 0;
  uint8_t opus_dtx = 0;
};

class VideoTrackParam : public TrackParam {
 public:
  VideoTrackParam() : TrackParam(2, 524288) {}
  VideoTrackParam(const VideoTrackParam& other) : TrackParam(2, 524288) { *this = other; }
  VideoTrackParam& operator=(const VideoTrackParam& other);
  ~VideoTrackParam() override;

  int32_t sps_length = 0;
  int32_t pps_length = 0;
  int32_t vps_length = 0;
  uint8_t* sps = nullptr;  // owned blocks of their lengths
  uint8_t* pps = nullptr;
  uint8_t* vps = nullptr;
  int32_t width = 720;
  int32_t height = 1280;
  int32_t fps = 30;
  int32_t value = 0;
  uint8_t ltr = 0;
  uint8_t scc = 0;
  uint8_t rcc = 0;

 private:
  void FreeBlocks();
};

class StreamParam {
 public:
  StreamParam() = default;
  StreamParam(const StreamParam& other) { *this = other; }
  StreamParam& operator=(const StreamParam& other);
  virtual ~StreamParam() = default;

  std::string ToString() const;
  // The text form with the url masked (see PrintWithTitle), for log lines.
  std::string ToLogString() const;
  void FormatTo(std::string* out) const;
  // Logs the title and the text form, with the url masked to scheme, host, port and
  // application: the rest carries stream keys and tokens.
  void PrintWithTitle(const char* title, const char* tag) const;
  // Takes bitrate and picture settings of the other set's video tracks with equal labels.
  void UpdateTrackParam(const StreamParam& other);
  // Appends the main SSRC of each audio track in use, then of each video track.
  void GetSsrcs(std::vector<uint32_t>* ssrcs) const;

  std::string url;
  VideoTrackParam video_tracks[kMaxTracks];
  int32_t video_track_count = 0;
  AudioTrackParam audio_tracks[kMaxTracks];
  int32_t audio_track_count = 0;
  int32_t stream_mode = 0;
  int32_t stream_id = -1;
  std::string trace_id;
};

// "H264", "HEVC", "opus", "G722", "AAC", "PCM", or "" for other ids.
std::string GetCodecName(int32_t codec);

// True when every requested header extension id is answered and the lists have equal length.
// `responses` are the server's answered records, each beginning with its id byte.
bool VerifyRtpHeaderExtentionResponse(const std::vector<std::pair<int32_t, uint8_t>>& requests,
                                      const std::vector<std::string>& responses);

// Hands out ids in 1 to 2147483647 that it never repeats. Each generator draws from its own
// engine, seeded apart from every other, so two made at once do not give the same ids.
class UniqueIdGenerator {
 public:
  UniqueIdGenerator();
  uint32_t Generate();

 private:
  std::mutex mutex_;
  std::mt19937 engine_;
  std::set<uint32_t> used_;
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_STREAM_PARAM_H_
