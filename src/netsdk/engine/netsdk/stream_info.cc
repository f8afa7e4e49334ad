/*
 * Keeps the table of stream records and the map from SSRC to stream id. A request enters through
 * GenStreamInfoRef, which gets an id from CreateNewStreamId, fills a record, registers its tracks'
 * SSRCs and stores the record last. An answer later replaces the stream's SSRC entries through
 * OnUpdateSsrcToTrackList. Look-ups lock one table, copy out a reference or an id and let go, so
 * callers work on a record without holding the table.
 */
#include "netsdk/engine/netsdk/stream_info.h"

#include <algorithm>

#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/engine/netsdk/server_list.h"
#include "netsdk/signaling/nubo/signaling_helper.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "stream_info_manager.cc";

using ExtensionPair = std::pair<int32_t, int32_t>;
// Each pair is an extension kind and its id. The order here is the order in which the pairs reach
// a record's lists.
constexpr ExtensionPair kStreamingSubExtensions[] = {{1, 5}, {2, 12}, {10, 14}};
constexpr ExtensionPair kStreamingPubExtensions[] = {{1, 5}, {10, 14}, {2, 12}};
constexpr ExtensionPair kCommunicationExtensions[] = {{1, 5}, {9, 12}, {7, 13}};

// Used for log text; a service that is neither publish nor subscribe reads "idle".
const char* OperationName(int service) {
  if (service == kServicePublish) return "pub";
  if (service == kServiceSubscribe) return "sub";
  return "idle";
}

bool SameStream(const std::string& a, const std::string& b) {
  return GetUrlWithoutParams(a) == GetUrlWithoutParams(b);
}

}  // namespace

// The status lock is the inner one: table scans take it while holding `streams_mutex_`. Code under
// it must therefore not reach for the table.
void StreamInfo::SetStatus(int32_t value) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  status_ = value;
}

// The answer holds for the moment of the call; another thread may change the status right after.
bool StreamInfo::IsStatus(int32_t value) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_ == value;
}

int32_t StreamInfo::GetStatus() {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_;
}

// Scans in id order and stops at the lowest matching id. It can't lock by itself, since its caller
// already holds the non-recursive `streams_mutex_`.
int32_t StreamInfoManager::FindStreamId(const std::string& url) {
  int32_t id = -1;
  for (const auto& [stream_id, info] : streams_) {
    if (SameStream(info->param.url, url)) {
      id = stream_id;
      break;
    }
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "[n_eng]stream id=%d, url=%s", id,
             rtc::LoggableUrl(url).c_str());
  return id;
}

// Decides about a request without storing anything: the table changes only when GenStreamInfoRef
// puts the record in. Look-up, status check and counter step share one lock, so the answer fits a
// single state of the table.
int32_t StreamInfoManager::CreateNewStreamId(const std::string& stream_key, int service) {
  const char* operation = OperationName(service);
  const std::string log_url = rtc::LoggableUrl(stream_key);
  std::lock_guard<std::mutex> lock(streams_mutex_);
  const int32_t known = FindStreamId(stream_key);
  if (known < 0) {
    if (next_stream_id_ < 0) next_stream_id_ = 0;
    const int32_t id = next_stream_id_++;
    // An id still in the table is refused, as using it would overwrite another stream's record.
    // The counter has already moved, so the next request tries the following id.
    if (streams_.count(id) != 0) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
                 "[n_eng]Gen duplicate stream id , stream_id=%d, url=%s", id, log_url.c_str());
      return -1;
    }
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "[n_eng]Add %s stream, id=%d, url=%s", operation,
               id, log_url.c_str());
    return id;
  }
  // `known` was found under this same lock, so the subscript can't insert an empty entry.
  StreamInfo* info = streams_[known].get();
  const int32_t status = info->GetStatus();
  // In these three states the earlier request is over and its id may serve again. With status 5
  // the known id is returned; with status 6 the stream is working and the result is -1.
  if (status == kStreamNameNotResolved || status == kStreamFailed || status == kStreamStopped) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
               "[n_eng][inv:%s]redo %s stream, stream_id=%d status=%d url=%s", info->inv.c_str(),
               operation, known, status, log_url.c_str());
    return known;
  }
  NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
             "[n_eng]Repeat operation %s stream, stream_id=%d status=%d url=%s", operation, known,
             status, log_url.c_str());
  return -1;
}

StreamInfoRef StreamInfoManager::GenStreamInfoRef(int stream_mode, int service,
                                                  const std::string& stream_key,
                                                  const StreamParam& param,
                                                  const std::string& inv) {
  // The id comes first, so a refused request creates no record and uses up no SSRC.
  const int32_t id = CreateNewStreamId(stream_key, service);
  if (id < 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "[n_eng][inv:%s]Subscribe fail, stream=%s",
               inv.c_str(), rtc::LoggableUrl(stream_key).c_str());
    return StreamInfoRef();
  }

  // The record is filled before it enters the table, so no other thread sees it half made.
  StreamInfoRef info(new StreamInfoObject());
  info->service = service;
  info->inv = inv;
  info->SetStatus(kStreamCreated);
  info->param = param;
  // The caller's full URL is kept here, while the record's own `param.url` becomes the key that
  // later look-ups compare.
  info->source_url = param.url;
  info->param.url = stream_key;
  info->param.stream_id = id;
  info->param.stream_mode = stream_mode;

  // Other modes get a record without registered tracks or extensions.
  if (stream_mode == 0 || stream_mode == 1) {
    // A publisher chooses its own SSRCs; a subscriber's tracks keep what the description brought.
    const bool generate = service == kServicePublish;
    StreamParam& p = info->param;
    // The clamp bounds the loop whatever count the caller passed: -1 runs it zero times. The count
    // in the record stays as given.
    for (int i = 0; i < std::clamp(p.audio_track_count, 0, kMaxTracks); ++i) {
      GenNewTrack(id, stream_mode, generate, &p.audio_tracks[i], true);
    }
    for (int i = 0; i < std::clamp(p.video_track_count, 0, kMaxTracks); ++i) {
      GenNewTrack(id, stream_mode, generate, &p.video_tracks[i], false);
    }
    const ExtensionPair* list = kCommunicationExtensions;
    if (stream_mode == 1) {
      list = service == kServiceSubscribe ? kStreamingSubExtensions : kStreamingPubExtensions;
    }
    // The bound must match the length of all three tables, because `list` is a bare pointer that
    // no longer knows its size.
    for (int i = 0; i < 3; ++i) {
      const ExtensionPair& pair = list[i];
      const uint32_t kind = static_cast<uint32_t>(pair.first);
      const int low_id = pair.second & 0xff;
      // The two checks are independent, so a pair may land in both lists, as {1, 5} does, or in
      // neither, as {2, 12} does.
      if (nubo::IsAudioRtpHeaderExtension(kind)) {
        info->audio_extensions.push_back(pair);
        NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "stream, audio rtp ext i=%d, type=%d, id=%d",
                   i, pair.first, low_id);
      }
      if (nubo::IsVideoRtpHeaderExtension(kind)) {
        info->video_extensions.push_back(pair);
        NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "stream, video rtp ext i=%d, type=%d, id=%d",
                   i, pair.first, low_id);
      }
    }
  }

  {
    // The SSRC lock was taken and released inside GenNewTrack, so the two mutexes are never
    // nested.
    std::lock_guard<std::mutex> lock(streams_mutex_);
    // Runs once per manager; Clear doesn't set the flag again.
    if (first_pending_) {
      first_pending_ = false;
      first_stream_key_ = stream_key;
      first_inv_ = inv;
    }
    streams_[id] = info;  // a repeated request replaces the old record
  }

  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "[n_eng][inv:%s][first_frame] Create new stream info, stream_mode=%d type=%d id=%d, "
             "audio track count=%d, video track count=%d, url=%s",
             inv.c_str(), stream_mode, service, id, info->param.audio_track_count,
             info->param.video_track_count, rtc::LoggableUrl(stream_key).c_str());
  return info;
}

// Works on a record that isn't in the table yet, so the track itself needs no lock. A track with
// SSRCs 7, 8 and 9 ends with 7 alone, and 7 maps to the stream.
void StreamInfoManager::GenNewTrack(int32_t stream_id, int32_t stream_mode, bool generate,
                                    TrackParam* track, bool audio) {
  uint32_t ssrc = 0;
  if (track->ssrcs.empty()) {
    // The track stays without an SSRC and without a map entry until an answer supplies one.
    if (!generate) return;
    ssrc = ssrc_generator_.Generate();
  } else {
    // The value has to be copied out before the list is cleared.
    ssrc = track->ssrcs.front().ssrc;
    track->ssrcs.clear();
  }
  track->ssrcs.emplace_back(ssrc);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "id=%d mode=%d new %s ssrc=%u", stream_id,
             stream_mode, audio ? "audio" : "video", ssrc);
  std::lock_guard<std::mutex> lock(ssrc_mutex_);
  // An SSRC that is already mapped moves to this stream: the last registration wins.
  ssrc_to_stream_[ssrc] = stream_id;
}

StreamInfoRef StreamInfoManager::FindStreamInfoByUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  for (const auto& entry : streams_) {
    // The reference is copied under the lock, so the record outlives a Clear that follows.
    if (SameStream(entry.second->param.url, url)) return entry.second;
  }
  return StreamInfoRef();
}

StreamInfoRef StreamInfoManager::GetStreamInfo(int32_t stream_id) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  // A plain subscript would insert an empty record for an unknown id.
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? StreamInfoRef() : it->second;
}

int32_t StreamInfoManager::TakeStoppedStreamId(const std::string& url) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (SameStream(it->second->param.url, url) && it->second->IsStatus(kStreamStopped)) {
      // The id is read before the erase, which invalidates the iterator. Other holders keep the
      // record itself alive.
      const int32_t id = it->first;
      streams_.erase(it);
      return id;
    }
  }
  return -1;
}

// `out` isn't cleared first, so results add to what the caller has. Each status is read once and
// may have changed by the time the caller looks.
void StreamInfoManager::GetStreamsByStatus(const std::vector<int32_t>& statuses,
                                           std::vector<StreamInfoRef>* out) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  for (const auto& entry : streams_) {
    const int32_t status = entry.second->GetStatus();
    if (std::find(statuses.begin(), statuses.end(), status) != statuses.end()) {
      out->push_back(entry.second);
    }
  }
}

int32_t StreamInfoManager::GetStreamIdBySsrc(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(ssrc_mutex_);
  const auto it = ssrc_to_stream_.find(ssrc);
  if (it != ssrc_to_stream_.end()) return it->second;
  NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
             "ssrc info is wrong, cannot find stream correct, ssrc=%u", ssrc);
  return -1;
}

// Old entries go first, so SSRCs that the answer no longer names stop resolving. The lock spans
// removal and re-registration, and no reader sees the stream half updated.
void StreamInfoManager::OnUpdateSsrcToTrackList(const StreamParam& param) {
  const int32_t id = param.stream_id;
  std::lock_guard<std::mutex> lock(ssrc_mutex_);
  for (auto it = ssrc_to_stream_.begin(); it != ssrc_to_stream_.end();) {
    // Erasing returns the following iterator, so the loop never steps from a removed entry.
    it = it->second == id ? ssrc_to_stream_.erase(it) : std::next(it);
  }
  for (int i = 0; i < std::clamp(param.audio_track_count, 0, kMaxTracks); ++i) {
    const AudioTrackParam& track = param.audio_tracks[i];
    // front() on an empty list is undefined, so such a track gets no entry.
    if (track.ssrcs.empty()) continue;
    ssrc_to_stream_[track.ssrcs.front().ssrc] = id;
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
               "Update audio track, i=%d, msid=%s, ssrc size=%zu, codec=%d, samplerate=%d, "
               "channel=%d",
               i, track.track_label.c_str(), track.ssrcs.size(), track.codec, track.sample_rate,
               track.channels);
  }
  for (int i = 0; i < std::clamp(param.video_track_count, 0, kMaxTracks); ++i) {
    const VideoTrackParam& track = param.video_tracks[i];
    if (track.ssrcs.empty()) continue;
    ssrc_to_stream_[track.ssrcs.front().ssrc] = id;
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
               "Update video track, i=%d, msid=%s, ssrc size=%zu, codec=%d, sps=[%p:%d], "
               "pps=[%p:%d], vps=[%p:%d]",
               i, track.track_label.c_str(), track.ssrcs.size(), track.codec,
               static_cast<const void*>(track.sps), track.sps_length,
               static_cast<const void*>(track.pps), track.pps_length,
               static_cast<const void*>(track.vps), track.vps_length);
  }
  // The size logged counts SSRC entries over all streams, not streams.
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "Update track list, current stream size=%zu",
             ssrc_to_stream_.size());
}

void StreamInfoManager::Clear() {
  // Declared before the locks, so it is destroyed after them: records whose last reference was the
  // table's are deleted with neither mutex held.
  std::map<int32_t, StreamInfoRef> dropped;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    dropped.swap(streams_);
  }
  std::lock_guard<std::mutex> lock(ssrc_mutex_);
  ssrc_to_stream_.clear();
}

size_t StreamInfoManager::StreamCount() {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return streams_.size();
}

size_t StreamInfoManager::SsrcCount() {
  std::lock_guard<std::mutex> lock(ssrc_mutex_);
  return ssrc_to_stream_.size();
}

// Returns a copy, because a first request on another thread may write the string once the lock is
// gone. Empty until a record has been stored.
std::string StreamInfoManager::FirstStreamKey() {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return first_stream_key_;
}

std::string StreamInfoManager::FirstInv() {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return first_inv_;
}

}  // namespace qivnet
