// The bridge's streams: tracks of the stream parameters become QosTracks and the engine's
// publish and subscription records; republish and resubscribe keep the maps in step with the
// engine.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <type_traits>
#include <vector>

#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/qos/qivrtc_qos/qivrtc_qos.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "qivrtc_qos.cc";

// Payload entry kinds of an SSRC record.
constexpr int32_t kPayloadRed = 2;
// Audio and video kinds are treated alike: both supply the payload type of the media itself, while
// the RED and FEC kinds fill their own fields.
constexpr int32_t kPayloadAudio = 3;
constexpr int32_t kPayloadVideo = 4;
constexpr int32_t kPayloadRsFec = 5;
// Written to fec_type when an SSRC lists a payload of kind kPayloadRsFec. Without one the field
// keeps the 0 of the cleared record.
constexpr uint16_t kFecTypeRs = 2;

// Copies `text` cut to size - 1 characters, always terminated.
template <size_t N>
void CopyText(char (&out)[N], const std::string& text) {
  // Leaves one place for the terminator. For a 16-byte array, a text of 20 characters is cut to 15
  // and the terminator goes to index 15. The array is taken by reference so that N is its real
  // size.
  const size_t length = std::min(text.size(), N - 1);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

// Clamps a track count from a message to what the parameter arrays hold.
int TrackCountOf(int32_t count) { return std::clamp<int32_t>(count, 0, kMaxTracks); }

// The fields both record kinds share.
template <class Record>
void FillCommon(QosTrack* track, const RtpExtensionList& exts, Record* record) {
  // The caller clears the record first, since fields without a matching payload or extension are
  // not touched here. The track is changed as well: it receives the media payload type found
  // below.
  record->ssrc = track->ssrc_param.ssrc;
  record->is_audio = track->media_type == kQosMediaAudio ? 1 : 0;
  CopyText(record->msid, track->track_label);
  // At most 15 characters and the terminator are written. A stream_id of 7 gives "stream7", and
  // ids of up to 9 characters fit whole.
  std::snprintf(record->cname, 16, "stream%d", track->stream_id);
  CopyText(record->codec, GetCodecName(track->codec));
  // payload_count comes with the message, so it is limited to the size of the payloads array
  // before it is used as a loop bound. A negative count becomes 0.
  const int count = std::clamp<int32_t>(track->ssrc_param.payload_count, 0, kMaxSsrcPayloads);
  for (int i = 0; i < count; ++i) {
    const SsrcPayload& payload = track->ssrc_param.payloads[i];
    // Entries may come in any order, and a later one of the same kind replaces an earlier one. For
    // example, kind 3 with type 111 and kind 2 with type 127 give pt 111 and red_pt 127. Other
    // kinds are ignored.
    if (payload.kind == kPayloadRed) {
      record->red_pt = payload.payload_type;
    } else if (payload.kind == kPayloadAudio || payload.kind == kPayloadVideo) {
      record->pt = payload.payload_type;
      track->pt = payload.payload_type;
    } else if (payload.kind == kPayloadRsFec) {
      record->fec_type = kFecTypeRs;
      record->fec_pt = payload.payload_type;
    }
  }
  record->spl_rt = static_cast<uint32_t>(track->sample_rate);
  record->chn_cnt = static_cast<uint8_t>(track->channels);
  record->scc = track->scc;
  record->rcc = track->rcc;
  record->ltr = track->ltr;
  // Extensions beyond kZamoMaxExtensions are dropped, so the first ones in the list win. Unused
  // slots keep enabled at 0 from the cleared record.
  const size_t ext_count = std::min(exts.size(), kZamoMaxExtensions);
  for (size_t i = 0; i < ext_count; ++i) {
    CopyText(record->ext[i].url, exts[i].uri);
    record->ext[i].ext_id = exts[i].id;
    record->ext[i].enabled = 1;
  }
}

}  // namespace

// Strips the query, so that "live/room?x=1" becomes "live/room". Without a '?' find returns npos
// and substr returns the whole text. Tracks are matched to a stream by this trimmed form, so a
// changed query still means the same stream.
std::string QivrtcQos::TrimUrlQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// Builds the bridge's track from an audio parameter and, for a received track, creates its
// decoder. The parameter must have at least one SSRC, which GenerateQosProfile checks before
// calling. The payload type is not set here but later by FillCommon.
QosTrack QivrtcQos::GetQosTrack(const AudioTrackParam& param, const std::string& url,
                                int32_t stream_id, bool is_pub) {
  QosTrack track;
  track.url = url;
  track.stream_id = stream_id;
  track.is_pub = is_pub ? 1 : 0;
  track.track_label = param.track_label;
  track.codec = param.codec;
  track.bitrate = param.bitrate;
  // Just the first SSRC of the parameter is used. front() on an empty list is undefined, hence the
  // check in the caller.
  track.ssrc_param = param.ssrcs.front();
  track.ssrc = track.ssrc_param.ssrc;
  track.media_type = kQosMediaAudio;
  track.sample_rate = param.sample_rate;
  track.channels = param.channels;
  if (!is_pub) {
    // A missing factory or a failed creation is logged but does not reject the track: it is
    // returned without a decoder and still gets subscribed, so users of track.decoder must expect
    // null.
    if (audio_decoder_factory_ == nullptr) {
      NETSDK_LOG(kSource, kNetsdkLogError, "", "audio decoder factory is null");
    } else {
      track.decoder.reset(audio_decoder_factory_->CreateDecoder(param.codec, param.sample_rate,
                                                                param.value, param.channels));
      if (!track.decoder) NETSDK_LOG(kSource, kNetsdkLogError, "", "audio decoder create failed");
    }
  }
  return track;
}

// Video counterpart of GetQosTrack with the same need for a first SSRC. No decoder is created,
// whatever the direction.
QosTrack QivrtcQos::GetVideoQosTrack(const VideoTrackParam& param, const std::string& url,
                                     int32_t stream_id, bool is_pub) {
  QosTrack track;
  track.url = url;
  track.stream_id = stream_id;
  track.is_pub = is_pub ? 1 : 0;
  track.track_label = param.track_label;
  track.codec = param.codec;
  track.bitrate = param.bitrate;
  track.ssrc_param = param.ssrcs.front();
  track.ssrc = track.ssrc_param.ssrc;
  track.media_type = kQosMediaVideo;
  track.width = param.width;
  track.height = param.height;
  track.fps = param.fps;
  track.min_bitrate = param.value;
  // Reduced to 0 or 1, so a value of 5 is stored as 1. The two fields that follow are kept as they
  // come.
  track.ltr = param.ltr != 0 ? 1 : 0;
  track.scc = param.scc;
  track.rcc = param.rcc;
  return track;
}

// Fills a subscription record from a track. It overwrites the whole record, so callers may pass
// one that is not initialised, and FillCommon stores the payload type in the track on the way.
void QivrtcQos::GetQosSubProfile(QosTrack* track, const RtpExtensionList& exts,
                                 zamo_sub_stream_t* record) {
  *record = zamo_sub_stream_t{};
  // A default for subscriptions without a RED payload: 127 for audio, 98 for video. It must stand
  // between the clearing and FillCommon, which replaces it when the track lists a RED payload.
  record->red_pt = track->media_type == kQosMediaAudio ? 127 : 98;
  FillCommon(track, exts, record);
}

// Publish counterpart of GetQosSubProfile. There is no RED default here, so red_pt stays 0 when
// the track has no RED payload.
void QivrtcQos::GetQosPubProfile(QosTrack* track, const RtpExtensionList& exts,
                                 zamo_pub_stream_t* record) {
  *record = zamo_pub_stream_t{};
  FillCommon(track, exts, record);
  record->def_bw = static_cast<uint32_t>(track->bitrate);
  // The record holds 16-bit sizes, so 1920 by 1080 passes unchanged but a value above 65535 would
  // lose its upper bits.
  record->W = static_cast<uint16_t>(track->width);
  record->H = static_cast<uint16_t>(track->height);
  record->fps = static_cast<uint16_t>(track->fps);
  record->min_bw = static_cast<uint32_t>(track->min_bitrate);
  if (track->media_type == kQosMediaVideo) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "pub video ltr=%d", track->ltr);
  }
}

namespace {

// The unnamed record parameter just selects the overload, which lets the template
// GenerateQosProfile log both directions with one call. What is logged comes from the track and
// the extension list.
void LogProfileTrack(const std::string& tag, const zamo_sub_stream_t&, const QosTrack& track,
                     const RtpExtensionList& exts) {
  if (track.media_type == kQosMediaAudio) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
               "qos sub audio, ssrc=%u, msid=%s, codecname=%s, sample rate=%u, channels=%u, "
               "ext size=%zu",
               track.ssrc, track.track_label.c_str(), GetCodecName(track.codec).c_str(),
               track.sample_rate, track.channels, exts.size());
  } else {
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
               "qos sub video, ssrc=%u, msid=%s, codec_name=%s, ext size=%zu, ltr=%d, scc=%d, "
               "rcc=%d",
               track.ssrc, track.track_label.c_str(), GetCodecName(track.codec).c_str(),
               exts.size(), track.ltr, track.scc, track.rcc);
  }
}

// Publish overload, which also logs the bitrate and, for video, the picture size and frame rate.
void LogProfileTrack(const std::string& tag, const zamo_pub_stream_t&, const QosTrack& track,
                     const RtpExtensionList& exts) {
  if (track.media_type == kQosMediaAudio) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
               "qos pub audio, ssrc=%u, msid=%s, codec_name=%s, bps=%u, sample rate=%u, "
               "channels=%u, ext size=%zu",
               track.ssrc, track.track_label.c_str(), GetCodecName(track.codec).c_str(),
               static_cast<uint32_t>(track.bitrate), track.sample_rate, track.channels,
               exts.size());
  } else {
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
               "qos pub video, ssrc=%u, msid=%s, codec_name=%s, w=%u, h=%u, fps=%u, bps=%u, "
               "ext size=%zu, ltr=%d, scc=%d, rcc=%d",
               track.ssrc, track.track_label.c_str(), GetCodecName(track.codec).c_str(),
               track.width, track.height, track.fps, static_cast<uint32_t>(track.bitrate),
               exts.size(), track.ltr, track.scc, track.rcc);
  }
}

}  // namespace

// Common body for both directions, chosen by the record type. It writes one engine record per
// parameter track, audio first and then video, and appends a QosTrack for each one with an SSRC.
// It touches neither the maps nor the engine, so a caller can give up on the result without
// undoing anything.
template <class Record>
bool QivrtcQos::GenerateQosProfile(const StreamParam& param, const std::string& tag,
                                   const RtpExtensionList& audio_exts,
                                   const RtpExtensionList& video_exts,
                                   std::vector<Record>* records, std::vector<QosTrack>* tracks) {
  constexpr bool kPub = std::is_same_v<Record, zamo_pub_stream_t>;
  const char* const direction = kPub ? "send" : "receive";
  param.PrintWithTitle(kPub ? "Qos gen pub profile" : "Qos gen sub profile", tag.c_str());
  const int audio_count = TrackCountOf(param.audio_track_count);
  const int n = audio_count + TrackCountOf(param.video_track_count);
  // Both counts are already clamped to 0 or more, so this catches a message with no tracks at all.
  if (n <= 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag.c_str(), "invalid stream count=%d", n);
    return false;
  }
  // The records are replaced but the tracks are appended to, so callers pass an empty tracks
  // vector.
  records->assign(n, Record{});
  for (int i = 0; i < n; ++i) {
    const bool audio = i < audio_count;
    // One loop runs over both arrays. With 1 audio and 2 video tracks, i = 0 is audio 0, i = 1 is
    // video 0 and i = 2 is video 1.
    const int index = audio ? i : i - audio_count;
    const std::vector<SsrcParam>& ssrcs =
        audio ? param.audio_tracks[index].ssrcs : param.video_tracks[index].ssrcs;
    if (ssrcs.empty()) {
      NETSDK_LOG(kSource, kNetsdkLogError, tag.c_str(), "%s %s track, empty ssrc, %s=%d, msid=%s",
                 audio ? "audio" : "video", direction, audio ? "i" : "j", index,
                 (audio ? param.audio_tracks[index].track_label
                        : param.video_tracks[index].track_label)
                     .c_str());
      // The record at this position stays zeroed and no track is added, so records can be longer
      // than tracks and the same index need not mean the same stream in both.
      continue;
    }
    QosTrack track =
        audio ? GetQosTrack(param.audio_tracks[index], param.url, param.stream_id, kPub)
              : GetVideoQosTrack(param.video_tracks[index], param.url, param.stream_id, kPub);
    const RtpExtensionList& exts = audio ? audio_exts : video_exts;
    // Decided at compile time because each branch fits just one record type: a plain if would have
    // to compile both calls and fail on the pointer type.
    if constexpr (kPub) {
      GetQosPubProfile(&track, exts, &(*records)[i]);
    } else {
      GetQosSubProfile(&track, exts, &(*records)[i]);
    }
    LogProfileTrack(tag, (*records)[i], track, exts);
    tracks->push_back(std::move(track));
  }
  // True even when each of the tracks lacked an SSRC and none was produced, which is why callers
  // also test tracks for being empty.
  return true;
}

// The record type of the argument selects the subscription form of the template. The publish
// method below works the same way.
bool QivrtcQos::GenerateQosSubProfile(const StreamParam& param, const std::string& tag,
                                      const RtpExtensionList& audio_exts,
                                      const RtpExtensionList& video_exts,
                                      std::vector<zamo_sub_stream_t>* records,
                                      std::vector<QosTrack>* tracks) {
  return GenerateQosProfile(param, tag, audio_exts, video_exts, records, tracks);
}

bool QivrtcQos::GenerateQosPubProfile(const StreamParam& param, const std::string& tag,
                                      const RtpExtensionList& audio_exts,
                                      const RtpExtensionList& video_exts,
                                      std::vector<zamo_pub_stream_t>* records,
                                      std::vector<QosTrack>* tracks) {
  return GenerateQosProfile(param, tag, audio_exts, video_exts, records, tracks);
}

// Stores a separate copy of each track in both maps, so a later change to a stored track has to be
// made in the two of them. A key that is already present keeps its old track, as emplace does not
// overwrite. Locks mutex_, so callers must not hold it.
void QivrtcQos::InsertTracks(const std::vector<QosTrack>& tracks) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const QosTrack& track : tracks) {
    tracks_.emplace(track.ssrc, track);
    tracks_by_label_.emplace(TrackKey(track.stream_id, track.track_label), track);
  }
}

// Subscribes to the tracks of a new stream. If no usable track comes out, it logs and returns
// before the maps or the engine are touched.
void QivrtcQos::AddReceiveStream(const StreamRequestMsg& msg, const std::string& tag) {
  msg.param.PrintWithTitle("Qos receive stream", tag.c_str());
  std::vector<zamo_sub_stream_t> records;
  std::vector<QosTrack> tracks;
  if (!GenerateQosSubProfile(msg.param, tag, msg.audio_exts, msg.video_exts, &records, &tracks) ||
      tracks.empty()) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag.c_str(), "add receive stream fail for null profile");
    return;
  }
  // The maps are filled before the engine hears of the stream, so a lookup by SSRC already
  // succeeds once the engine starts on it.
  InsertTracks(tracks);
  zamo_.update_sub_streams(handle_, records.data(), static_cast<int16_t>(records.size()),
                           kZamoStreamOpAdd);
  // Comes last, when both the maps and the engine know the new SSRCs, so that packets held back
  // for them can be matched.
  ProcessCachedRtpPackets(tag);
}

// Publish counterpart of AddReceiveStream, with the same order of maps first and engine second.
// There is no cached RTP to process in this direction.
void QivrtcQos::AddSendStream(const StreamRequestMsg& msg, const std::string& tag) {
  msg.param.PrintWithTitle("Qos send stream", tag.c_str());
  std::vector<zamo_pub_stream_t> records;
  std::vector<QosTrack> tracks;
  if (!GenerateQosPubProfile(msg.param, tag, msg.audio_exts, msg.video_exts, &records, &tracks) ||
      tracks.empty()) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag.c_str(), "add send stream fail for null profile");
    return;
  }
  InsertTracks(tracks);
  zamo_.update_pub_streams(handle_, records.data(), static_cast<int16_t>(records.size()),
                           kZamoStreamOpAdd);
}

namespace {

std::set<uint32_t> SsrcsOf(const std::vector<QosTrack>& tracks) {
  std::set<uint32_t> ssrcs;
  for (const QosTrack& track : tracks) ssrcs.insert(track.ssrc);
  return ssrcs;
}

// Returns a reference into the message, so the result must not outlive msg.
const RtpExtensionList& ExtsOf(const StreamUpdateMsg& msg, const QosTrack& track) {
  return track.media_type == kQosMediaAudio ? msg.audio_exts : msg.video_exts;
}

}  // namespace

// Brings the subscriptions of one URL in line with a new track list by comparing SSRCs. With 10
// and 11 stored and 11 and 12 in the message, 10 is deleted, 11 is left as it is and 12 is added.
void QivrtcQos::UpdateReceiveStream(const StreamUpdateMsg& msg, const std::string& tag) {
  msg.param.PrintWithTitle("Qos update receive stream", tag.c_str());
  std::vector<zamo_sub_stream_t> records;
  std::vector<QosTrack> tracks;
  if (!GenerateQosSubProfile(msg.param, tag, msg.audio_exts, msg.video_exts, &records, &tracks) ||
      tracks.empty()) {
    // An update that gives no usable track changes nothing: the existing subscriptions stay,
    // rather than being read as a request to delete them.
    NETSDK_LOG(kSource, kNetsdkLogWarn, tag.c_str(), "update receive stream for null profile");
    return;
  }
  const std::string url = TrimUrlQuery(msg.param.url);
  const std::set<uint32_t> kept = SsrcsOf(tracks);
  // The SSRCs are collected first and removed in a second loop, because EraseTrack takes entries
  // out of tracks_ and would invalidate the iterator of this one.
  std::vector<uint32_t> deleted;
  for (const auto& entry : tracks_) {
    if (TrimUrlQuery(entry.second.url) == url && kept.count(entry.first) == 0) {
      deleted.push_back(entry.first);
    }
  }
  for (uint32_t ssrc : deleted) {
    // A reference into tracks_, so it ends with EraseTrack, which therefore has to be the last
    // step of the pass. The engine call, the decoder release and the log line still need it.
    QosTrack& track = tracks_.at(ssrc);
    zamo_sub_stream_t record;
    GetQosSubProfile(&track, ExtsOf(msg, track), &record);
    zamo_.update_sub_streams(handle_, &record, 1, kZamoStreamOpDel);
    ReleaseDecoder(track);
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "resub delete track, ssrc=%u msid=%s url=%s",
               ssrc, track.track_label.c_str(), rtc::LoggableUrl(track.url).c_str());
    DropCachedRtp(ssrc);
    EraseTrack(ssrc);
  }
  for (QosTrack& track : tracks) {
    if (tracks_.count(track.ssrc) != 0) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "resub saved track, ssrc=%u msid=%s url=%s",
                 track.ssrc, track.track_label.c_str(), rtc::LoggableUrl(track.url).c_str());
      // Generating the profile made a new decoder for this audio track too. The stored track goes
      // on with its own, so the spare one is dropped and the engine is not called.
      track.decoder.reset();
      continue;
    }
    zamo_sub_stream_t record;
    GetQosSubProfile(&track, ExtsOf(msg, track), &record);
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "resub add track, ssrc=%u msid=%s url=%s",
               track.ssrc, track.track_label.c_str(), rtc::LoggableUrl(track.url).c_str());
    // Stored before the engine is told, as in AddReceiveStream.
    InsertTracks({track});
    zamo_.update_sub_streams(handle_, &record, 1, kZamoStreamOpAdd);
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "update receive stream for good");
  // Runs once after the whole comparison, so packets cached for a track added above find it in
  // place.
  ProcessCachedRtpPackets(tag);
}

// Brings the publications of one URL in line with a new track list. Tracks that are gone are
// suspended, not deleted, so they can come back later. With 20 and 21 active and 21 and 22 in the
// message, 20 is suspended, 21 updated and 22 added. A later message with 20 resumes it.
void QivrtcQos::UpdateSendStream(const StreamUpdateMsg& msg, const std::string& tag) {
  msg.param.PrintWithTitle("Qos update send stream", tag.c_str());
  std::vector<zamo_pub_stream_t> records;
  std::vector<QosTrack> tracks;
  if (!GenerateQosPubProfile(msg.param, tag, msg.audio_exts, msg.video_exts, &records, &tracks) ||
      tracks.empty()) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, tag.c_str(), "update send stream for null profile");
    return;
  }
  const std::string url = TrimUrlQuery(msg.param.url);
  const std::set<uint32_t> kept = SsrcsOf(tracks);
  for (auto& entry : tracks_) {
    QosTrack& track = entry.second;
    // Skips tracks of other streams, tracks still in the list and tracks already suspended, so a
    // suspension is not sent to the engine twice.
    if (TrimUrlQuery(track.url) != url || kept.count(entry.first) != 0 || track.active != 1) {
      continue;
    }
    zamo_pub_stream_t record;
    GetQosPubProfile(&track, ExtsOf(msg, track), &record);
    zamo_.update_pub_streams(handle_, &record, 1, kZamoStreamOpSuspend);
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
               "repub unactive track, ssrc=%u msid=%s save_sample_count=%u url=%s", track.ssrc,
               track.track_label.c_str(), track.last_audio_time,
               rtc::LoggableUrl(track.url).c_str());
    // Taken after the engine call and held just to the end of this pass, so the engine is not
    // called with mutex_ locked.
    std::lock_guard<std::mutex> lock(mutex_);
    // The timestamps of a later resumed track continue from where they stopped.
    track.active = 0;
    track.sample_count = track.last_audio_time;
    // The map by label holds its own copy of the track, so the same two values are written there.
    // Otherwise a lookup by label would still see the track as active.
    auto labelled = tracks_by_label_.find(TrackKey(track.stream_id, track.track_label));
    if (labelled != tracks_by_label_.end()) {
      labelled->second.active = 0;
      labelled->second.sample_count = track.last_audio_time;
    }
  }
  for (QosTrack& track : tracks) {
    zamo_pub_stream_t record;
    GetQosPubProfile(&track, ExtsOf(msg, track), &record);
    // The stored state picks one of three ways: an unknown SSRC is added, a suspended track is
    // resumed and an active one is updated.
    auto stored = tracks_.find(track.ssrc);
    if (stored == tracks_.end()) {
      zamo_.update_pub_streams(handle_, &record, 1, kZamoStreamOpAdd);
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "repub %s track, ssrc=%u msid=%s url=%s",
                 "add", track.ssrc, track.track_label.c_str(), rtc::LoggableUrl(track.url).c_str());
      InsertTracks({track});
      continue;
    }
    // The key is built from the new stream id and label. If either changed, there may be no entry
    // under it, so the result is compared with end() before use.
    auto labelled = tracks_by_label_.find(TrackKey(track.stream_id, track.track_label));
    if (stored->second.active == 0) {
      zamo_.update_pub_streams(handle_, &record, 1, kZamoStreamOpResume);
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "repub %s track, ssrc=%u msid=%s url=%s",
                 "resume", track.ssrc, track.track_label.c_str(),
                 rtc::LoggableUrl(track.url).c_str());
      std::lock_guard<std::mutex> lock(mutex_);
      // Resuming sets just the active flag, in both copies. The sample_count saved at suspension
      // stays, which is what lets the timestamps go on from there.
      stored->second.active = 1;
      if (labelled != tracks_by_label_.end()) labelled->second.active = 1;
      continue;
    }
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
               "repub update track, ssrc=%u msid=%s sample_count=%d", track.ssrc,
               track.track_label.c_str(), static_cast<int>(stored->second.sample_count));
    zamo_.update_pub_streams(handle_, &record, 1, kZamoStreamOpUpdate);
    // UpdateProtocolData does not lock by itself, so mutex_ has to be held around both calls.
    std::lock_guard<std::mutex> lock(mutex_);
    UpdateProtocolData(&stored->second, track);
    if (labelled != tracks_by_label_.end()) UpdateProtocolData(&labelled->second, track);
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "update send stream for good");
}

// Replaces a stored track with the republished one, then puts back its running state. A stored
// bitrate of 500 with sample_count 48000, updated to bitrate 800, ends with 800 and still 48000. A
// new QosTrack field that must survive a republish has to be added to the list below, or it is
// reset. The caller holds mutex_.
void QivrtcQos::UpdateProtocolData(QosTrack* stored, const QosTrack& track) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "",
             "track update protocol, ssrc=%u, msid=%s, sample_count=%u", stored->ssrc,
             stored->track_label.c_str(), stored->sample_count);
  // Timestamps, sequence numbers and counters continue across a republish.
  const QosTrack kept = *stored;
  *stored = track;
  stored->sample_count = kept.sample_count;
  stored->last_audio_time = kept.last_audio_time;
  stored->last_rtp_timestamp = kept.last_rtp_timestamp;
  stored->last_rtp_sequence = kept.last_rtp_sequence;
  stored->rtp_recv_packets = kept.rtp_recv_packets;
  stored->rtp_recv_bytes = kept.rtp_recv_bytes;
  stored->rtcp_recv_packets = kept.rtcp_recv_packets;
  stored->rtcp_recv_bytes = kept.rtcp_recv_bytes;
  stored->rtp_sent_packets = kept.rtp_sent_packets;
  stored->rtp_sent_bytes = kept.rtp_sent_bytes;
  stored->frames_in = kept.frames_in;
  stored->frames_pulled = kept.frames_pulled;
  stored->empty_pulls = kept.empty_pulls;
}

// Drops the decoder from the copies in both maps, since one left behind could keep it alive. An
// entry that is not found is skipped. The map entries themselves stay until EraseTrack. Locks
// mutex_, so it must be called without it.
void QivrtcQos::ReleaseDecoder(const QosTrack& track) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tracks_.find(track.ssrc);
  if (it != tracks_.end()) it->second.decoder.reset();
  auto labelled = tracks_by_label_.find(TrackKey(track.stream_id, track.track_label));
  if (labelled != tracks_by_label_.end()) labelled->second.decoder.reset();
}

// Takes one track out of the engine but leaves the map entries, so RemoveStream can call it while
// it walks tracks_. For a deletion the record carries just the SSRC and the media type, with the
// rest zero.
void QivrtcQos::RemoveTrackFromEngine(const QosTrack& track) {
  const uint8_t is_audio = track.media_type == kQosMediaAudio ? 1 : 0;
  if (track.is_pub == 1) {
    if (handle_ == nullptr) return;
    zamo_pub_stream_t record{};
    record.ssrc = track.ssrc;
    record.is_audio = is_audio;
    zamo_.update_pub_streams(handle_, &record, 1, kZamoStreamOpDel);
    return;
  }
  // Without an engine handle the engine call is left out, but the decoder of a received track is
  // still released below.
  if (handle_ != nullptr) {
    zamo_sub_stream_t record{};
    record.ssrc = track.ssrc;
    record.is_audio = is_audio;
    zamo_.update_sub_streams(handle_, &record, 1, kZamoStreamOpDel);
  }
  ReleaseDecoder(track);
}

// Removes a track from both maps under mutex_. An unknown SSRC is ignored, so a repeated call does
// no harm.
void QivrtcQos::EraseTrack(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tracks_.find(ssrc);
  if (it == tracks_.end()) return;
  // The label key is read from the entry in tracks_, so this has to happen before that entry is
  // erased.
  tracks_by_label_.erase(TrackKey(it->second.stream_id, it->second.track_label));
  tracks_.erase(it);
}

// Shared removal for both directions: takes the matching tracks out of the engine first, then out
// of the maps. The URL is compared without its query.
void QivrtcQos::RemoveStream(const std::string& url, const std::string& tag, bool is_pub) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
             is_pub ? "remove send stream, url=%s" : "remove recv stream, url=%s",
             rtc::LoggableUrl(url).c_str());
  const std::string trimmed = TrimUrlQuery(url);
  // Erasing inside the loop would invalidate its iterator, so the SSRCs are kept for a second
  // pass.
  std::vector<uint32_t> removed;
  for (const auto& entry : tracks_) {
    const QosTrack& track = entry.second;
    DropCachedRtp(entry.first);
    // Direction and URL must both match, so a publication and a subscription under one URL are
    // removed separately.
    if (track.is_pub != (is_pub ? 1 : 0) || TrimUrlQuery(track.url) != trimmed) continue;
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
               is_pub ? "remove send track, msid=%s, type=%d, ssrc=%u, pt=%d"
                      : "remove recv track, msid=%s, type=%d, ssrc=%u, pt=%d",
               track.track_label.c_str(), track.media_type, track.ssrc, track.pt);
    // Locks mutex_ inside for received tracks, so this loop must not hold it.
    RemoveTrackFromEngine(track);
    removed.push_back(entry.first);
  }
  for (uint32_t ssrc : removed) EraseTrack(ssrc);
}

void QivrtcQos::RemoveReceiveStream(const std::string& url, const std::string& tag) {
  RemoveStream(url, tag, false);
}

// Suspended tracks of the URL go as well, because RemoveStream does not look at the active flag.
// After this they can no longer be resumed, and publishing the same SSRC again starts as a new
// track.
void QivrtcQos::RemoveSendStream(const std::string& url, const std::string& tag) {
  RemoveStream(url, tag, true);
}

}  // namespace qivnet
