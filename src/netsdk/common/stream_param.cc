/*
 * Copies, prints and merges stream descriptions, with helpers for codec names, answered header
 * extension ids and unique ids. Copying runs through the assignment operators: StreamParam assigns
 * track by track, each derived track assigns its base part first, and video tracks duplicate their
 * sps, pps and vps blocks so that no two objects own the same memory. Log text runs from
 * PrintWithTitle through ToLogString, which masks the url on a copy, to ToString and FormatTo.
 * Track counts are public fields, so the loops bound them with ClampCount.
 */
#include "netsdk/common/stream_param.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/netsdk_logger.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "stream_param.cc";

// Returns a malloc'd copy, to be released with free as FreeBlocks does. The result is null for a
// missing or empty block and also when malloc fails, so the caller must then reset the length.
uint8_t* DuplicateBlock(const uint8_t* block, int32_t length) {
  if (length <= 0 || block == nullptr) return nullptr;
  auto* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(length)));
  if (copy != nullptr) memcpy(copy, block, static_cast<size_t>(length));
  return copy;
}

// Writes each byte in decimal with no separator: {103, 66} becomes "10366", from which the bytes
// can't be recovered. A zero or negative length adds nothing.
void AppendBytes(std::string* out, const uint8_t* bytes, int32_t length) {
  if (bytes == nullptr) return;
  for (int32_t i = 0; i < length; ++i) *out += std::to_string(bytes[i]);
}

// Bounds only from above: 9 becomes 8, while -2 stays -2 and makes the index loops run zero times.
int32_t ClampCount(int32_t count) { return count > kMaxTracks ? kMaxTracks : count; }

// The common head of a track's text form, up to and including ", type=".
void FormatTrackHead(const TrackParam& track, std::string* out) {
  *out += "{track_label=" + track.track_label + ", active=" + (track.active ? "1" : "0");
  // A track without an SSRC record prints 0 and no payloads.
  const SsrcParam* main = track.ssrcs.empty() ? nullptr : &track.ssrcs[0];
  const int32_t count = main ? main->payload_count : 0;
  *out += ", ssrc=" + std::to_string(main ? main->ssrc : 0u) +
          ", payload_size=" + std::to_string(count) + ", payload={";
  // The size above is the raw count, but the entries stop at the end of the array: a payload_count
  // of 10 prints payload_size=10 and eight entries.
  for (int32_t i = 0; main && i < count && i < kMaxSsrcPayloads; ++i) {
    *out += std::to_string(main->payloads[i].kind) + "=" +
            std::to_string(main->payloads[i].payload_type) + ",";
  }
  *out += "}, codec=" + std::to_string(track.codec) + ", type=" + std::to_string(track.type) +
          ", bitrate_bps=" + std::to_string(track.bitrate);
}

}  // namespace

// Assigns the fields shared by both kinds of track. The fields are listed by hand, and the derived
// copy constructors also go through these operators, so a new field is lost in copies until it
// gets its line.
TrackParam& TrackParam::operator=(const TrackParam& other) {
  if (this == &other) return *this;
  track_label = other.track_label;
  ssrcs = other.ssrcs;
  codec = other.codec;
  type = other.type;
  bitrate = other.bitrate;
  active = other.active;
  return *this;
}

AudioTrackParam& AudioTrackParam::operator=(const AudioTrackParam& other) {
  if (this == &other) return *this;
  TrackParam::operator=(other);
  sample_rate = other.sample_rate;
  value = other.value;
  channels = other.channels;
  opus_inband_fec = other.opus_inband_fec;
  opus_dtx = other.opus_dtx;
  // Cleared first, so a target that held a longer config keeps no old bytes behind the new ones.
  memset(aac_config, 0, sizeof(aac_config));
  // A length outside 1 to 24 counts as no config: 25 leaves length 0 and a zeroed array, where a
  // plain memcpy would run past its end.
  if (other.aac_config_length >= 1 && other.aac_config_length <= kMaxAacConfigLength) {
    aac_config_length = other.aac_config_length;
    memcpy(aac_config, other.aac_config, static_cast<size_t>(aac_config_length));
  } else {
    aac_config_length = 0;
  }
  return *this;
}

// Leaves null pointers and zero lengths, so a second call does nothing and the assignment operator
// can refill the fields.
void VideoTrackParam::FreeBlocks() {
  free(sps);
  free(pps);
  free(vps);
  sps = pps = vps = nullptr;
  sps_length = pps_length = vps_length = 0;
}

VideoTrackParam::~VideoTrackParam() { FreeBlocks(); }

VideoTrackParam& VideoTrackParam::operator=(const VideoTrackParam& other) {
  // Freeing first would lose the blocks of a self-copy.
  if (this == &other) return *this;
  TrackParam::operator=(other);
  // Must come before the pointers are overwritten below, or the old blocks would leak.
  FreeBlocks();
  // A negative source length becomes 0, for which DuplicateBlock returns null.
  sps_length = other.sps_length > 0 ? other.sps_length : 0;
  pps_length = other.pps_length > 0 ? other.pps_length : 0;
  vps_length = other.vps_length > 0 ? other.vps_length : 0;
  sps = DuplicateBlock(other.sps, sps_length);
  pps = DuplicateBlock(other.pps, pps_length);
  vps = DuplicateBlock(other.vps, vps_length);
  // A length without a block would be read as bytes later.
  if (sps == nullptr) sps_length = 0;
  if (pps == nullptr) pps_length = 0;
  if (vps == nullptr) vps_length = 0;
  width = other.width;
  height = other.height;
  fps = other.fps;
  value = other.value;
  ltr = other.ltr;
  scc = other.scc;
  rcc = other.rcc;
  return *this;
}

// Copies only the slots below each count. Higher slots keep what the target held: assigning a
// stream of two video tracks over one of eight leaves slots 2 to 7 as they were, so readers must
// go by the counts.
StreamParam& StreamParam::operator=(const StreamParam& other) {
  if (this == &other) return *this;
  url = other.url;
  video_track_count = ClampCount(other.video_track_count);
  for (int32_t i = 0; i < video_track_count; ++i) video_tracks[i] = other.video_tracks[i];
  audio_track_count = ClampCount(other.audio_track_count);
  for (int32_t i = 0; i < audio_track_count; ++i) audio_tracks[i] = other.audio_tracks[i];
  stream_mode = other.stream_mode;
  trace_id = other.trace_id;
  stream_id = other.stream_id;
  return *this;
}

std::string StreamParam::ToString() const {
  std::string out;
  FormatTo(&out);
  return out;
}

// Appends to the string without clearing it. The counts are printed as they stand, even where the
// loops stop at eight tracks.
void StreamParam::FormatTo(std::string* out) const {
  if (out == nullptr) return;
  *out += "trace_id=" + trace_id + ", stream_id=" + std::to_string(stream_id) + ", url=" + url +
          ", stream_mode=" + std::to_string(stream_mode) +
          ", audio_track_count=" + std::to_string(audio_track_count) +
          ", video_track_count=" + std::to_string(video_track_count);
  // Counts beyond the fixed slots are never read past them.
  for (int32_t i = 0; i < ClampCount(audio_track_count); ++i) {
    const AudioTrackParam& track = audio_tracks[i];
    *out += ", audio_track_" + std::to_string(i) + "=";
    FormatTrackHead(track, out);
    *out += ", sample_rate=" + std::to_string(track.sample_rate) +
            ", channels=" + std::to_string(track.channels) +
            ", aac_config_len=" + std::to_string(track.aac_config_length) + ", aac_config=";
    // The length field can be set beyond the array. It is printed unchanged, but no more than 24
    // bytes are read.
    const int32_t aac_length = track.aac_config_length <= kMaxAacConfigLength
                                   ? track.aac_config_length
                                   : kMaxAacConfigLength;
    AppendBytes(out, track.aac_config, aac_length);
    *out += ", opus_inband_fec=" + std::to_string(track.opus_inband_fec) +
            ", opus_dtx=" + std::to_string(track.opus_dtx) + "}";
  }
  for (int32_t i = 0; i < ClampCount(video_track_count); ++i) {
    const VideoTrackParam& track = video_tracks[i];
    *out += ", video_track_" + std::to_string(i) + "=";
    FormatTrackHead(track, out);
    *out += ", width=" + std::to_string(track.width) + ", height=" + std::to_string(track.height) +
            ", fps=" + std::to_string(track.fps) + ", ltr=" + std::to_string(track.ltr) +
            ", scc=" + std::to_string(track.scc) + ", rcc=" + std::to_string(track.rcc) +
            ", sps_len=" + std::to_string(track.sps_length) + ", sps=";
    AppendBytes(out, track.sps, track.sps_length);
    *out += ", pps_len_=" + std::to_string(track.pps_length) + ", pps=";
    AppendBytes(out, track.pps, track.pps_length);
    *out += ", vps_len_=" + std::to_string(track.vps_length) + ", vps_=";
    AppendBytes(out, track.vps, track.vps_length);
    *out += "}";
  }
}

void StreamParam::PrintWithTitle(const char* title, const char* tag) const {
  // Checked before any text is built, because ToLogString copies the whole stream, video blocks
  // included.
  if (!NetsdkLogger::Instance().ShouldLog(kNetsdkLogInfo)) return;
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "%s, StreamParam={%s}", title ? title : "",
             ToLogString().c_str());
}

std::string StreamParam::ToLogString() const {
  // The url carries the stream key and tokens: log only its masked form.
  StreamParam masked;
  // The assignment also caps the counts, so a count of 9 prints as 9 from ToString but as 8 here.
  masked = *this;
  masked.url = rtc::LoggableUrl(url);
  return masked.ToString();
}

// Searches the other set once for each of this stream's video tracks; the first equal label wins
// and later duplicates are ignored. Tracks without a match keep their values, and codec, SSRCs and
// the sps, pps and vps blocks are not taken over.
void StreamParam::UpdateTrackParam(const StreamParam& other) {
  for (int32_t i = 0; i < ClampCount(video_track_count); ++i) {
    VideoTrackParam& track = video_tracks[i];
    for (int32_t j = 0; j < ClampCount(other.video_track_count); ++j) {
      const VideoTrackParam& source = other.video_tracks[j];
      if (source.track_label != track.track_label) continue;
      track.bitrate = source.bitrate;
      track.width = source.width;
      track.height = source.height;
      track.fps = source.fps;
      track.value = source.value;
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
                 "Update video track param, i=%d, track=%s, w=%d, h=%d, fps=%d, bps=%d", i,
                 track.track_label.c_str(), track.width, track.height, track.fps,
                 static_cast<int>(track.bitrate));
      break;
    }
  }
}

// Adds to the vector without clearing it. Tracks without an SSRC record are skipped, so positions
// in the result need not line up with track indexes.
void StreamParam::GetSsrcs(std::vector<uint32_t>* ssrcs) const {
  if (ssrcs == nullptr) return;
  for (int32_t i = 0; i < ClampCount(audio_track_count); ++i) {
    if (!audio_tracks[i].ssrcs.empty()) ssrcs->push_back(audio_tracks[i].ssrcs[0].ssrc);
  }
  for (int32_t i = 0; i < ClampCount(video_track_count); ++i) {
    if (!video_tracks[i].ssrcs.empty()) ssrcs->push_back(video_tracks[i].ssrcs[0].ssrc);
  }
}

std::string GetCodecName(int32_t codec) {
  switch (codec) {
    case 3:
      return "H264";
    case 4:
      return "HEVC";
    case 1000:
      return "opus";
    case 1001:
      return "G722";
    case 1006:
      return "AAC";
    case 1007:
      return "PCM";
    default:
      return std::string();
  }
}

// Order doesn't matter: each request scans the responses for one that begins with its id. The rest
// of a response is not compared, and the request's type is used only in the log line.
bool VerifyRtpHeaderExtentionResponse(const std::vector<std::pair<int32_t, uint8_t>>& requests,
                                      const std::vector<std::string>& responses) {
  if (requests.size() != responses.size()) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               "verify rtp header ext, size fail, request=%zu, response=%zu", requests.size(),
               responses.size());
    return false;
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    bool found = false;
    for (const std::string& response : responses) {
      // The cast matters where char is signed: an id byte of 200 would read as -56 and never
      // match. The test for empty comes first because such a record has no id byte.
      if (!response.empty() && static_cast<uint8_t>(response[0]) == requests[i].second) {
        found = true;
        break;
      }
    }
    if (!found) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
                 "verify rtp header ext, request[%d] fail, type=%d, id=%u", static_cast<int>(i),
                 requests[i].first, static_cast<unsigned>(requests[i].second));
      return false;
    }
  }
  return true;
}

UniqueIdGenerator::UniqueIdGenerator() {
  // Time, the object's address, the thread and the OS entropy source together: two
  // generators made in the same second still draw different sequences, and the host's own
  // rand() is left alone.
  std::random_device device;
  std::seed_seq seed{
      static_cast<uint32_t>(device()), static_cast<uint32_t>(device()),
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)),
      static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()))};
  engine_.seed(seed);
}

// Draws again until the set accepts the value, so each call leaves one more entry there for the
// generator's lifetime. One lock covers both the engine and the set, which concurrent calls would
// otherwise corrupt.
uint32_t UniqueIdGenerator::Generate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both ends are inclusive: 0 is never drawn, and each id also fits a positive int32_t.
  std::uniform_int_distribution<uint32_t> range(1, 2147483647u);
  for (;;) {
    const uint32_t id = range(engine_);
    if (used_.insert(id).second) return id;
  }
}

}  // namespace qivnet
