/*
 * Converts the stream description into publish, subscribe and update records, and turns a received
 * mini-SDP back into tracks. On the way out, a Build function fills the session, then AddTracks
 * passes the tracks to the audio and video config functions, which first rewrite the payload list
 * of a track's first SSRC group and then serialise it. Session defaults must be set before tracks
 * are added, because the audio payload type depends on the session version. ParseSdpToStreamParam
 * is the reverse path and checks the same marker bytes and lengths that the config functions
 * write. The remaining functions map codec ids, result codes and header extensions, and release
 * the records of queued commands.
 */
#include "netsdk/signaling/nubo/signaling_helper.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/packet.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"

namespace qivnet {
namespace nubo {
namespace {

constexpr char kSource[] = "signaling_helper.cc";
constexpr char kCameraLargeLabel[] = "varesh_video_camera_large";
constexpr int32_t kCodecPcma = 1002;
constexpr int32_t kCodecPcmu = 1003;

// Payload-list entry types.
constexpr int32_t kEntryRed = 2;
constexpr int32_t kEntryAudio = 3;
constexpr int32_t kEntryVideo = 4;
constexpr int32_t kEntryRsFec = 5;

// Maps an extension type to its URI and holds, apart from that, the types accepted for audio and
// for video. A type can be in a media set without having a URI.
struct ExtensionTable {
  std::map<uint32_t, std::string> uris;
  std::set<uint32_t> audio;
  std::set<uint32_t> video;
};

// The table is built on the first call and then shared. A function-local static is initialised
// once even with concurrent callers, and the returned reference stays valid for later calls.
const ExtensionTable& Extensions() {
  static const ExtensionTable table = [] {
    ExtensionTable t;
    t.uris = {{1, rtcore_qos::kUriTransportSequenceNumber},
              {4, rtcore_qos::kUriAudioLevel},
              {5, rtcore_qos::kUriAbsoluteSendTime},
              {7, rtcore_qos::kUriPictureIdForFec},
              {9, rtcore_qos::kUriAudioRankingLevel}};
    t.audio = {1, 4, 9};
    // Type 10 has no entry in uris, so IsVideoRtpHeaderExtension(10) is true while
    // BuildRtpHeaderExtentionParam skips it.
    t.video = {1, 5, 7, 10};
    return t;
  }();
  return table;
}

// Two bytes, high byte first. The casts drop everything above bit 15, so 0x12345 gives 23 45. The
// braces build a string of two characters, which keeps zero bytes.
std::string Be16(uint32_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Relies on Be16 dropping the upper half of its argument: 48000 is 0x0000BB80 and becomes 00 00 BB
// 80.
std::string Be32(uint32_t v) { return Be16(v >> 16) + Be16(v); }

// Replaces the group's list from the first slot, so entries left from an earlier build are no
// longer counted. The number of entries is not checked against kMaxSsrcPayloads; callers here pass
// at most three.
void SetPayloads(SsrcParam* group, std::initializer_list<SsrcPayload> entries) {
  group->payload_count = 0;
  for (const SsrcPayload& e : entries) group->payloads[group->payload_count++] = e;
}

// Payload type for stream mode 0 with session version 1 or lower, where the receiver infers codec,
// rate and channels from this number alone. Keep it in step with kByPayload in
// ParseSdpToStreamParam: Opus at 48000 Hz gives 111 for mono and 115 for stereo. Combinations
// without a number of their own give 0.
uint8_t DefaultAudioPayloadType(const AudioTrackParam& t) {
  switch (t.codec) {
    case kCodecOpus:
      if (t.sample_rate == 8000) return 112;
      if (t.sample_rate == 16000) return 96;
      if (t.sample_rate == 48000) return t.channels == 1 ? 111 : t.channels == 2 ? 115 : 0;
      return 0;
    case kCodecG722:
      return 9;
    case kCodecPcma:
      return 8;
    default:
      return 0;
  }
}

// Sets the version to 1, so audio tracks added afterwards in stream mode 0 get their payload type
// from DefaultAudioPayloadType instead of the fixed 88.
void SetSessionDefaults(SessionInfo* s) {
  s->present = 1;
  s->version = 1;
  s->detail.detail = "20";
  s->flags = std::string(1, static_cast<char>(0x80));
}

// Appends (type, id) as two bytes per pair, the layout BuildRtpHeaderExtentionParam reads. The
// first id for a type wins: {1,3}, {4,2}, {1,5} gives 01 03 04 02. Both values are cut to eight
// bits.
void AddExtensionPairs(const RtpExtensionPairs& pairs, SessionInfo* s, const char* what,
                       const char* tag) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "build rtp-ext for %s, size=%zu", what, pairs.size());
  for (const auto& p : pairs) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "build rtp-ext for %s, type=%d, id=%u", what,
               static_cast<int>(p.first), p.second);
    bool known = false;
    // Looks only at the type bytes, which sit at even offsets. Pairs already in the session count
    // too, and the comparison uses the narrowed type because that is what gets stored.
    for (size_t i = 0; i + 1 < s->rtp_extensions.size(); i += 2) {
      known |= static_cast<uint8_t>(s->rtp_extensions[i]) == static_cast<uint8_t>(p.first);
    }
    if (known) continue;
    s->rtp_extensions.push_back(static_cast<char>(p.first));
    s->rtp_extensions.push_back(static_cast<char>(p.second));
  }
}

// The first byte has its top two bits set, nack from bit 4 and fec in the low bits; the second
// byte is 0x40 with RED. With nack 1 and fec 1 this is C0 | 10 | 01 = D1. Callers pass 0 or 1,
// which keeps the fields from overlapping.
std::string TransportConfigBytes(int nack, int fec, bool red) {
  const uint8_t b0 = static_cast<uint8_t>((3 << 6) | (nack << 4) | fec);
  return std::string{static_cast<char>(b0), static_cast<char>(red ? 0x40 : 0)};
}

// With groups_only, tracks without an SSRC group are left out; otherwise they go in as bare
// records. The counts are capped at kMaxTracks to stay inside the track arrays. Tracks are passed
// by pointer, so their payload lists change in the caller's stream.
void AddTracks(StreamParam* stream, MiniSdp* sdp, bool groups_only) {
  for (int i = 0; i < stream->audio_track_count && i < kMaxTracks; ++i) {
    if (!groups_only || !stream->audio_tracks[i].ssrcs.empty()) {
      RtcpAppAddAudioConfig(stream->stream_mode, &stream->audio_tracks[i], sdp);
    }
  }
  for (int i = 0; i < stream->video_track_count && i < kMaxTracks; ++i) {
    if (!groups_only || !stream->video_tracks[i].ssrcs.empty()) {
      RtcpAppAddVideoConfig(stream->stream_mode, &stream->video_tracks[i], sdp);
    }
  }
}

void AddUpdates(UpdateParam* out, const StreamUpdates& updates) {
  for (const auto& u : updates) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "cmd_type=%d, msid=%s", u.first >= 3 ? 3 : u.first,
               u.second.c_str());
    // Commands 0 to 2 become one raw byte in front of the msid, so {1, "a"} gives 01 61. Other
    // commands are logged and dropped. The cast to char makes this a string concatenation.
    if (u.first >= 0 && u.first <= 2) out->updates.push_back(static_cast<char>(u.first) + u.second);
  }
}

}  // namespace

// Works in two steps: it chooses the payload list of the first SSRC group by stream mode, then
// builds the record from that list. Stream modes other than 0 and 1 skip the first step and send
// the list as the caller filled it. Further SSRC groups are ignored.
void RtcpAppAddAudioConfig(int32_t stream_mode, AudioTrackParam* track, MiniSdp* sdp) {
  const bool modern = sdp->session.version > 1;
  if (!track->ssrcs.empty()) {
    SsrcParam* group = &track->ssrcs[0];
    if (stream_mode == 0) {
      // A session version above 1 uses 88 whatever the codec, which works because the receiver
      // then reads the codec from rate_info. Version 1 has to encode it in the number, such as 111
      // for 48000 Hz mono Opus.
      SetPayloads(group, {{kEntryAudio, modern ? uint8_t{88} : DefaultAudioPayloadType(*track)},
                          {kEntryRed, 127}});
    } else if (stream_mode == 1) {
      // In mode 1 the codecs other than G.722 share 99, so the number alone does not identify the
      // codec. AAC is sent without a RED entry, which also clears the RED bit in the transport
      // config below.
      const uint8_t pt = track->codec == kCodecG722 ? 9 : 99;
      if (track->codec == kCodecAac) {
        SetPayloads(group, {{kEntryAudio, pt}});
      } else {
        SetPayloads(group, {{kEntryAudio, pt}, {kEntryRed, 127}});
      }
    }
  }
  MiniSdpAudioTrack t;
  t.present = 1;
  t.active = track->active ? 1 : 0;
  t.msid = track->track_label;
  // Without a group there is no SSRC or payload type to send. The record still goes out with msid,
  // active flag and transport config D0 40, so a subscribe update can name a track by label.
  if (track->ssrcs.empty()) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "empty audio track, msid=%s", t.msid.c_str());
    t.transport_config = TransportConfigBytes(1, 0, true);
    sdp->audio_tracks.push_back(t);
    return;
  }
  const SsrcParam& group = track->ssrcs[0];
  t.ssrc = group.ssrc;
  // Opus in-band FEC is 0x40 and DTX is 0x10, so both together give 0x50. The byte is written
  // whatever the codec is.
  t.opus_config = std::string(
      1, static_cast<char>((track->opus_inband_fec ? 0x40 : 0) | (track->opus_dtx ? 0x10 : 0)));
  if (track->aac_config_length > 0) {
    // A longer length is cut to kMaxAacConfigLength to keep the read within bounds.
    // ParseSdpToStreamParam, in contrast, does not store a config that is too long.
    const int n = track->aac_config_length < kMaxAacConfigLength ? track->aac_config_length
                                                                 : kMaxAacConfigLength;
    t.aac_config.assign(reinterpret_cast<const char*>(track->aac_config), static_cast<size_t>(n));
  }
  int channels = track->channels != 0 ? track->channels : 1;
  bool red = false;
  // Bounded by both the count and the array size, since in other stream modes the list comes from
  // the caller. If a kind occurs twice, the later entry wins.
  for (int i = 0; i < group.payload_count && i < kMaxSsrcPayloads; ++i) {
    const SsrcPayload& e = group.payloads[i];
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "audio config, pt type=%d, value=%d", e.kind,
               e.payload_type);
    if (e.kind == kEntryRed) {
      // The leading 1 is part of the format: the parser accepts RED only from at least two bytes
      // starting with 1.
      t.red = std::string{1, static_cast<char>(e.payload_type)};
      red = true;
    } else if (e.kind == kEntryAudio) {
      t.payload_type = e.payload_type;
      // Payload type 111 is announced with two channels even for a mono track. Only the record
      // changes: track->channels stays as it was, and a receiver in this mode and version takes
      // mono from the payload type without reading rate_info.
      if (e.payload_type == 111 && stream_mode == 0 && sdp->session.version < 2) channels = 2;
    }
  }
  // A sample rate of 0 means not set and is sent as 16000, just as 0 channels was replaced by 1
  // above.
  const uint32_t rate = track->sample_rate != 0 ? static_cast<uint32_t>(track->sample_rate) : 16000;
  // Six bytes: codec, rate as 32 bits, channels. A codec unknown to GetAudioCodecType is logged
  // and sent as 0.
  t.rate_info = std::string(1, static_cast<char>(GetAudioCodecType(track->codec))) + Be32(rate) +
                std::string(1, static_cast<char>(channels));
  t.transport_config = TransportConfigBytes(1, 0, red);
  // The bitrate goes out in units of 1024 in the first of three 16-bit fields, so 65536 becomes 00
  // 40 00 00 00 00. The remainder below 1024 is lost, and 1500 reads back as 1024.
  t.audio_bitrates = Be16((track->bitrate / 1024) & 0xFFFF) + Be16(0) + Be16(0);
  sdp->audio_tracks.push_back(t);
}

// Follows the audio version: payload list by stream mode, then the record from the first SSRC
// group. Mode 0 offers RS-FEC and RED along with the video, mode 1 the video alone, and other
// modes keep the caller's list.
void RtcpAppAddVideoConfig(int32_t stream_mode, VideoTrackParam* track, MiniSdp* sdp) {
  if (!track->ssrcs.empty()) {
    SsrcParam* group = &track->ssrcs[0];
    if (stream_mode == 0) {
      SetPayloads(group, {{kEntryVideo, 127}, {kEntryRsFec, 101}, {kEntryRed, 98}});
    } else if (stream_mode == 1) {
      // The label must match exactly: the large camera gets 127, and any other label in mode 1
      // gets 100.
      SetPayloads(group, {{kEntryVideo,
                           track->track_label == kCameraLargeLabel ? uint8_t{127} : uint8_t{100}}});
    }
  }
  MiniSdpVideoTrack t;
  t.present = 1;
  t.active = track->active ? 1 : 0;
  t.msid = track->track_label;
  t.ltr = track->ltr;
  t.rcc = track->rcc;
  // A bare record for a track known only by label. Its transport config is D1 40, announcing FEC
  // and RED although no payload types for them are included.
  if (track->ssrcs.empty()) {
    t.transport_config = TransportConfigBytes(1, 1, true);
    sdp->video_tracks.push_back(t);
    return;
  }
  const SsrcParam& group = track->ssrcs[0];
  t.ssrc = group.ssrc;
  t.codec = GetVideoCodecType(track->codec, track->scc != 0);
  int fec_pos = -1;
  int red_pos = -1;
  for (int i = 0; i < group.payload_count && i < kMaxSsrcPayloads; ++i) {
    const SsrcPayload& e = group.payloads[i];
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "video config, pt type=%d, value=%d", e.kind,
               e.payload_type);
    // Positions are kept instead of values so that -1 can stand for absent; the payload types are
    // read from the group once both are known.
    if (e.kind == kEntryRsFec) fec_pos = i;
    if (e.kind == kEntryVideo) t.payload_type = e.payload_type;
    if (e.kind == kEntryRed) red_pos = i;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "video config, rs fec pos=%d, red pos=%d, bps=%u",
             fec_pos, red_pos, track->bitrate);
  // FEC and RED are announced together or not at all. A list with just one of them produces
  // transport config D0 00 and leaves the FEC and RED fields unset.
  if (fec_pos >= 0 && red_pos >= 0) {
    t.fec_algorithms = std::string(1, 2);
    // Ten bytes: marker 2, the FEC payload type, then the group's SSRC twice. The parser checks
    // the marker and the length, so a change here has to be made there too.
    t.fec_transport = std::string{2, static_cast<char>(group.payloads[fec_pos].payload_type)} +
                      Be32(group.ssrc) + Be32(group.ssrc);
    t.red = std::string{1, static_cast<char>(group.payloads[red_pos].payload_type)};
    t.transport_config = TransportConfigBytes(1, 1, true);
  } else {
    t.transport_config = TransportConfigBytes(1, 0, false);
  }
  // Seven bytes: one zero byte, then three 16-bit rates in units of 1024. Only the first, which
  // the parser logs as max_rate and uses as the bitrate, is filled.
  t.msid_info = std::string(1, 0) + Be16((track->bitrate / 1024) & 0xFFFF) + Be16(0) + Be16(0);
  sdp->video_tracks.push_back(t);
}

// The record has two sessions, one in the SDP and one in the extension. Both get the defaults, but
// the header extension pairs go only into the extension's session. Tracks without an SSRC group
// are left out. The payload lists in stream are rewritten, so the log line after AddTracks shows
// them as sent.
void BuildPubParam(PublishParam* out, StreamParam* stream, const std::string& cookie,
                   const RtpExtensionPairs& extensions, const char* tag) {
  out->url = stream->url;
  out->stream_mode = static_cast<uint8_t>(stream->stream_mode);
  SetSessionDefaults(&out->sdp.session);
  AddTracks(stream, &out->sdp, true);
  out->extension.cookie = cookie;
  out->extension.tag3 = 1;
  SetSessionDefaults(&out->extension.session);
  stream->PrintWithTitle("Siganling build pub param", tag);
  AddExtensionPairs(extensions, &out->extension.session, "pub", tag);
}

// Lists the labels of audio tracks first, then video, whether or not they have SSRC groups. The
// SDP part is filled only when at least one track has a group.
void BuildSubParam(SubscribeParam* out, StreamParam* stream, const std::string& cookie,
                   const RtpExtensionPairs& extensions, const char* tag) {
  out->url = stream->url;
  out->tag24 = 0;
  bool any_group = false;
  for (int i = 0; i < stream->audio_track_count && i < kMaxTracks; ++i) {
    out->track_labels.push_back(stream->audio_tracks[i].track_label);
    any_group |= !stream->audio_tracks[i].ssrcs.empty();
  }
  for (int i = 0; i < stream->video_track_count && i < kMaxTracks; ++i) {
    out->track_labels.push_back(stream->video_tracks[i].track_label);
    any_group |= !stream->video_tracks[i].ssrcs.empty();
  }
  // A subscription by labels alone leaves the SDP session untouched, so its present flag stays at
  // the record's initial value.
  if (any_group) {
    SetSessionDefaults(&out->sdp.session);
    AddTracks(stream, &out->sdp, true);
  }
  stream->PrintWithTitle("Siganling build sub param", tag);
  out->stream_mode = static_cast<uint8_t>(stream->stream_mode);
  out->extension.cookie = cookie;
  // Must come after the SDP session has been filled, because it is copied as it stands. The pairs
  // added next land in the copy and not in the SDP session.
  out->extension.session = out->sdp.session;
  AddExtensionPairs(extensions, &out->extension.session, "sub", tag);
}

// Carries the update commands plus the tracks that have an SSRC group. The session defaults come
// first because the audio payload choice reads the version.
void BuildPubUpdParam(UpdateParam* out, const StreamUpdates& updates, StreamParam* stream,
                      const char* tag) {
  out->url = stream->url;
  AddUpdates(out, updates);
  SetSessionDefaults(&out->sdp.session);
  AddTracks(stream, &out->sdp, true);
  stream->PrintWithTitle("Siganling build pub update param", tag);
}

void BuildSubUpdParam(UpdateParam* out, const StreamUpdates& updates, StreamParam* stream,
                      const char* tag) {
  out->url = stream->url;
  AddUpdates(out, updates);
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "sub upd msid size=%zu, audio num=%d, video num=%d",
             out->updates.size(), stream->audio_track_count, stream->video_track_count);
  // Passing false also sends tracks without a group, as bare records. No session defaults are set
  // here, so the audio payload choice uses the version already in out.
  AddTracks(stream, &out->sdp, false);
  stream->PrintWithTitle("Siganling build sub update param", tag);
}

// Reads the leading bits: 5 for the object type, 4 for the rate index, 4 for the channel
// configuration. For 12 10 these are 2, 4 and 2, giving profile 1, 44100 Hz and 2 channels.
// Channel configurations other than 1 are reported as 2 channels. The outputs are written only on
// success, so a caller's values survive a false return.
bool ParseAacConfig(const uint8_t* data, size_t size, int32_t* profile, int32_t* sample_rate,
                    int32_t* channels) {
  // Fifteen entries cover indexes 0 to 14; index 15 takes the explicit-rate branch and does not
  // read the table.
  static const int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                   16000, 12000, 11025, 8000,  7350,  0,     0};
  if (data == nullptr || size < 2) return false;
  const int object_type = data[0] >> 3;
  const int index = ((data[0] & 0x07) << 1) | (data[1] >> 7);
  int channel_config = 0;
  int32_t rate = 0;
  if (index == 15) {
    // 5 + 4 + 24 + 4 = 37 bits have to be present, which takes five bytes. For 17 80 0F A0 08 the
    // rate is (0x0F << 9) + (0xA0 << 1) = 7680 + 320 = 8000, and the channel configuration is 1.
    if (size < 5) return false;
    // 24 bits of explicit frequency follow the index, then the channel configuration.
    rate = static_cast<int32_t>(((data[1] & 0x7F) << 17) | (data[2] << 9) | (data[3] << 1) |
                                (data[4] >> 7));
    if (rate == 0) return false;
    channel_config = (data[4] >> 3) & 0x0F;
  } else {
    rate = kRates[index];
    channel_config = (data[1] >> 3) & 0x0F;
  }
  *profile = object_type - 1;
  *sample_rate = rate;
  *channels = channel_config == 1 ? 1 : 2;
  return true;
}

// Appends the present and active tracks, so the track counts in stream must start at 0 for the
// writes to stay inside its arrays. Skipped tracks still use up one of the kMaxTracks positions
// examined.
void ParseSdpToStreamParam(const MiniSdp& sdp, StreamParam* stream, const char* tag) {
  // In other stream modes or with a later session version, different codecs share a payload type
  // (99 or 88), so codec and rate must come from rate_info. Otherwise the payload type alone
  // decides.
  const bool from_rate_info = stream->stream_mode != 0 || sdp.session.version > 1;
  for (size_t i = 0; i < sdp.audio_tracks.size() && i < static_cast<size_t>(kMaxTracks); ++i) {
    const MiniSdpAudioTrack& a = sdp.audio_tracks[i];
    if (!a.present || !a.active) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "skip audio track lable=%s, enable=%d, active=%d",
                 a.msid.c_str(), a.present, a.active);
      continue;
    }
    AudioTrackParam& t = stream->audio_tracks[stream->audio_track_count++];
    // The size check protects the track's fixed buffer. A config that is too long is not stored,
    // though the AAC parsing below still reads it from the message.
    if (!a.aac_config.empty() && a.aac_config.size() <= static_cast<size_t>(kMaxAacConfigLength)) {
      std::copy(a.aac_config.begin(), a.aac_config.end(), t.aac_config);
      t.aac_config_length = static_cast<int32_t>(a.aac_config.size());
    }
    t.track_label = a.msid;
    SsrcParam group(a.ssrc);
    group.payloads[group.payload_count++] = {kEntryAudio, a.payload_type};
    if (a.red.size() >= 2 && a.red[0] == 1) {
      group.payloads[group.payload_count++] = {kEntryRed, static_cast<uint8_t>(a.red[1])};
    }
    t.ssrcs.assign(1, group);
    if (from_rate_info) {
      const RateInfo rate = ParseRateInfo(a.rate_info);
      t.codec = GetAudioCodecType(rate.codec);
      t.sample_rate = static_cast<int32_t>(rate.sample_rate);
      t.channels = rate.channels;
      // For AAC the config takes priority over rate_info. If it cannot be parsed, the rate_info
      // values stay, with 1 channel and 48000 Hz in place of zeros, and the profile becomes 1, as
      // object type 2 would give.
      if (t.codec == kCodecAac &&
          !ParseAacConfig(reinterpret_cast<const uint8_t*>(a.aac_config.data()),
                          a.aac_config.size(), &t.value, &t.sample_rate, &t.channels)) {
        t.channels = rate.channels != 0 ? rate.channels : 1;
        t.sample_rate = rate.sample_rate != 0 ? static_cast<int32_t>(rate.sample_rate) : 48000;
        t.value = 1;
      }
    } else {
      struct Inferred {
        uint8_t pt;
        int32_t codec, rate, channels;
      };
      // The inverse of DefaultAudioPayloadType, extended by PCMU. A payload type not listed leaves
      // codec, rate and channels as the track had them.
      static const Inferred kByPayload[] = {{0, kCodecPcmu, 8000, 1},    {8, kCodecPcma, 8000, 1},
                                            {9, kCodecG722, 8000, 1},    {96, kCodecOpus, 16000, 1},
                                            {111, kCodecOpus, 48000, 1}, {112, kCodecOpus, 8000, 1},
                                            {115, kCodecOpus, 48000, 2}};
      for (const Inferred& e : kByPayload) {
        if (e.pt != a.payload_type) continue;
        t.codec = e.codec;
        t.sample_rate = e.rate;
        t.channels = e.channels;
      }
    }
    // Needs the full six bytes but uses only the first two: 00 40 is 64 units, or 65536. The
    // uint8_t casts stop bytes from 0x80 up being sign-extended. When the field is too short, the
    // bitrate is left alone.
    if (a.audio_bitrates.size() >= 6) {
      t.bitrate = ((static_cast<uint8_t>(a.audio_bitrates[0]) << 8) |
                   static_cast<uint8_t>(a.audio_bitrates[1])) *
                  1024u;
    } else {
      NETSDK_LOG(kSource, kNetsdkLogWarn, tag, "audio has no rateinfo, track=%s, ssrc=%u",
                 a.msid.c_str(), a.ssrc);
    }
  }
  for (size_t i = 0; i < sdp.video_tracks.size() && i < static_cast<size_t>(kMaxTracks); ++i) {
    const MiniSdpVideoTrack& v = sdp.video_tracks[i];
    if (!v.present || !v.active) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "skip video track lable=%s, enable=%d, active=%d",
                 v.msid.c_str(), v.present, v.active);
      continue;
    }
    VideoTrackParam& t = stream->video_tracks[stream->video_track_count++];
    bool scc = false;
    // An unknown wire codec is logged and gives 0, yet the track is kept and counted.
    t.codec = GetVideoCodecType(v.codec, &scc);
    t.scc = scc ? 1 : 0;
    t.track_label = v.msid;
    t.ltr = v.ltr;
    t.rcc = v.rcc;
    SsrcParam group(v.ssrc);
    group.payloads[group.payload_count++] = {kEntryVideo, v.payload_type};
    const TransportConfig tc = ParseTransportConfig(v.transport_config);
    // FEC is taken over only if the transport config announces it and the field has the ten-byte
    // form starting with 2. A malformed field drops FEC but keeps the track. RED below is checked
    // in the same way.
    if (tc.fec && v.fec_transport.size() >= 10 && v.fec_transport[0] == 2) {
      group.payloads[group.payload_count++] = {kEntryRsFec,
                                               static_cast<uint8_t>(v.fec_transport[1])};
    }
    if (tc.red && v.red.size() >= 2 && v.red[0] == 1) {
      const uint8_t pt = static_cast<uint8_t>(v.red[1]);
      group.payloads[group.payload_count++] = {kEntryRed, pt};
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "video red, pt=%u", pt);
    }
    t.ssrcs.assign(1, group);
    // An empty block leaves the track's pointer and length as they were. Otherwise the previous
    // block is freed before being replaced, so the pointer must be null or come from malloc.
    auto copy_block = [](const std::string& from, uint8_t** to, int32_t* length) {
      if (from.empty()) return;
      // The track frees its blocks with free().
      std::free(*to);
      *to = static_cast<uint8_t*>(std::malloc(from.size()));
      std::copy(from.begin(), from.end(), *to);
      *length = static_cast<int32_t>(from.size());
    };
    copy_block(v.sps, &t.sps, &t.sps_length);
    copy_block(v.pps, &t.pps, &t.pps_length);
    copy_block(v.vps, &t.vps, &t.vps_length);
    // One byte plus three 16-bit rates make seven. The bytes 00 00 02 00 00 00 00 give a maximum
    // of 2 units, so the bitrate is 2048; the other two rates are only logged.
    if (v.msid_info.size() >= 7) {
      auto rate = [&v](size_t at) {
        return static_cast<unsigned>((static_cast<uint8_t>(v.msid_info[at]) << 8) |
                                     static_cast<uint8_t>(v.msid_info[at + 1]));
      };
      const uint8_t b = static_cast<uint8_t>(v.msid_info[0]);
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
                 "video track, msid info: priority=%u, type=%u, max_rate=%u, min_rate=%u, "
                 "avg_rate=%u",
                 b >> 4u, b & 0x0Fu, rate(1), rate(3), rate(5));
      t.bitrate = rate(1) * 1024u;
    }
  }
  stream->PrintWithTitle("Siganling build stream param with sdp", tag);
}

// Reads (type, id) byte pairs and appends to the lists without clearing them; a trailing odd byte
// is ignored. A type in both media sets, such as 1, is added to both lists.
void BuildRtpHeaderExtentionParam(const std::string& pairs, RtpExtensionList* audio,
                                  RtpExtensionList* video) {
  const ExtensionTable& table = Extensions();
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "rtp header extension count=%u",
             static_cast<unsigned>(pairs.size() / 2));
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const uint8_t type = static_cast<uint8_t>(pairs[i]);
    const uint8_t id = static_cast<uint8_t>(pairs[i + 1]);
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "rtp header ext, i=%u, type=%d, id=%d",
               static_cast<unsigned>(i / 2), type, id);
    const auto uri = table.uris.find(type);
    // Types without a URI are dropped before the media checks, since the entries below need the
    // iterator to be valid.
    if (uri == table.uris.end()) continue;
    if (table.audio.count(type)) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, "", "audio ext, url=%s", uri->second.c_str());
      audio->push_back({id, uri->second});
    }
    if (table.video.count(type)) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, "", "video ext, url=%s", uri->second.c_str());
      video->push_back({id, uri->second});
    }
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "audio ext size=%zu, video ext size=%zu", audio->size(),
             video->size());
}

bool IsAudioRtpHeaderExtension(uint32_t type) { return Extensions().audio.count(type) != 0; }
bool IsVideoRtpHeaderExtension(uint32_t type) { return Extensions().video.count(type) != 0; }

// The two overloads convert in opposite directions and are picked by argument type: int32_t is a
// kit id, uint8_t a wire id. Changing the type of a variable passed here can silently reverse the
// mapping.
uint8_t GetAudioCodecType(int32_t kit_codec) {
  switch (kit_codec) {
    case kCodecAac:
      return kAudioCodecAac;
    case kCodecG722:
      return kAudioCodecG722;
    case kCodecOpus:
      return kAudioCodecOpus;
    default:
      NETSDK_LOG(kSource, kNetsdkLogError, "", "invalid netsdk audio codec=%d", kit_codec);
      return 0;
  }
}

int32_t GetAudioCodecType(uint8_t wire_codec) {
  switch (wire_codec) {
    case kAudioCodecAac:
      return kCodecAac;
    case kAudioCodecOpus:
      return kCodecOpus;
    case kAudioCodecG722:
      return kCodecG722;
    default:
      NETSDK_LOG(kSource, kNetsdkLogError, "", "invalid nubo audio codec=%d", wire_codec);
      return 0;
  }
}

// The scc flag matters only for H.264, which has a separate wire id for it. With HEVC the flag is
// not carried over.
uint8_t GetVideoCodecType(int32_t kit_codec, bool scc) {
  if (kit_codec == kCodecHevc) return kVideoCodecH265;
  if (kit_codec == kCodecH264) return scc ? kVideoCodecH264Scc : kVideoCodecH264;
  NETSDK_LOG(kSource, kNetsdkLogError, "", "invalid netsdk video codec=%d", kit_codec);
  return 0;
}

int32_t GetVideoCodecType(uint8_t wire_codec, bool* scc) {
  *scc = wire_codec == kVideoCodecH264Scc;
  // Both H.264 wire ids lead to the same kit codec; the difference survives only in *scc, which is
  // set for unknown ids as well.
  if (wire_codec == kVideoCodecH264 || wire_codec == kVideoCodecH264Scc) return kCodecH264;
  if (wire_codec == kVideoCodecH265) return kCodecHevc;
  NETSDK_LOG(kSource, kNetsdkLogError, "", "invalid nubo video codec=%d", wire_codec);
  return 0;
}

// Codes not listed give kSignalOther, so 601 becomes 4.
int NuboCodeToSignalingCode(uint16_t code, const char* tag, const std::string& url) {
  int result = kSignalOther;
  switch (code) {
    case 200:
      result = kSignalOk;
      break;
    case 404:
      result = 1;
      break;
    case 403:
      result = 2;
      break;
    case 611:
      result = 3;
      break;
    case 511:
      result = 5;
      break;
    case 501:
      result = 7;
      break;
    default:
      break;
  }
  // The url carries the stream key: only its masked form is logged.
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "nubo code=%u, sig result=%d, url=%s", code, result,
             rtc::LoggableUrl(url).c_str());
  return result;
}

// Changes *result only if it was kSignalOk, so an earlier failure is kept. The track counts must
// already be filled in, or a normal success would be reported as one without streams.
void CheckSignalSuccessWithoutStreams(const StreamParam& stream, const char* tag, int* result) {
  if (stream.stream_mode != 1 || *result != kSignalOk || stream.audio_track_count != 0 ||
      stream.video_track_count != 0) {
    return;
  }
  *result = kSignalOkWithoutStreams;
  NETSDK_LOG(kSource, kNetsdkLogError, tag, "signal ok without stream, traceid=%s url=%s",
             stream.trace_id.c_str(), rtc::LoggableUrl(stream.url).c_str());
}

// The type selects the class the void pointer is cast to, so it must match the record that was
// allocated; a mismatch would run the wrong destructor. A null record returns at once without
// logging.
void FreeCommandExtraData(int32_t type, uint16_t message_id, const std::string& url,
                          void** extra_data) {
  if (*extra_data == nullptr) return;
  if (type != kSignalNoti) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "clear cmd extra data, msg id=%u, type=%d", message_id,
               type);
  }
  // The caller's pointer is cleared before the delete, so a second call with it does nothing.
  void* p = *extra_data;
  *extra_data = nullptr;
  switch (type) {
    case kSignalSub:
      delete static_cast<SubscribeParam*>(p);
      return;
    case kSignalPub:
      delete static_cast<PublishParam*>(p);
      return;
    // Subscribe and publish updates share one record class, as the two stop commands below do.
    case kSignalSubUpdate:
    case kSignalPubUpdate:
      delete static_cast<UpdateParam*>(p);
      return;
    case kSignalUnsub:
    case kSignalUnpub:
      delete static_cast<StopParam*>(p);
      return;
    case kSignalNoti:
      delete static_cast<NotifyParam*>(p);
      return;
    case kSignalDisc:
      delete static_cast<CodeParam*>(p);
      return;
    // Needs its own case so that detaching the record does not end in the error log of the default
    // branch, where kSignalServer goes.
    case kSignalNwrf:
      return;
    default:
      // Freeing a record of unknown type as raw memory would skip its destructor and may not
      // match its allocation: it is detached and left to its owner.
      NETSDK_LOG(kSource, kNetsdkLogError, "", "free unknown cmd, type=%d, url=%s", type,
                 rtc::LoggableUrl(url).c_str());
      return;
  }
}

}  // namespace nubo
}  // namespace qivnet
