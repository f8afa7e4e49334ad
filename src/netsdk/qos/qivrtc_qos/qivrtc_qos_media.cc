// The bridge's media paths: encoded frames to the engine, received RTP (with the cache of
// SSRCs not yet subscribed) and RTCP, pulls of received media and the periodic Process.
#include "netsdk/qos/qivrtc_qos/qivrtc_qos.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/packet.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "qivrtc_qos.cc";
constexpr int kRtcpSsrcOffset = 4;
// The four-byte common header plus the SSRC after it. It also serves as the offset of whatever
// follows that SSRC: the first report block of a receiver report, or the media source SSRC of a
// feedback packet.
constexpr uint32_t kMinRtcpSize = 8;
// Odd on purpose of the flag test in SendVideoFrame: bit 0 marks a key frame there, so a received
// key frame handed back for publishing is again sent as one.
constexpr int kVideoKeyFrameKind = 5;
constexpr int32_t kEngineCodecH264 = 2;
// A publish stream whose server has reported on none of its tracks for this long, after having
// done so, is no longer taken by that server: the transport's not-receiving threshold.
constexpr int64_t kFeedbackSilenceMs = 5000;
constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpReceiverReport = 201;
constexpr uint8_t kRtcpTransportFeedback = 205;
constexpr uint8_t kRtcpPayloadFeedback = 206;
constexpr uint32_t kRtcpReportBlockSize = 24;
// These bytes sit between the sender's SSRC and the first report block, in sender reports only.
constexpr uint32_t kRtcpSenderInfoSize = 20;

const char* MediaName(int media_type) { return media_type == kQosMediaAudio ? "audio" : "video"; }

// Anything not marked audio counts as video, so a known track never yields 0. AddRtp and AddRtcp
// leave 0 for an SSRC without a track.
uint32_t PacketMediaType(const QosTrack& track) {
  return track.media_type == kQosMediaAudio ? kQosMediaAudio : kQosMediaVideo;
}

// Codec ids 1 to 4 map to engine codec types 0 to 3; anything else is sent as H.264.
int32_t EngineCodecType(int32_t codec) {
  // Id 1 gives 0 and id 4 gives 3, while 0 or 5 falls back to 2, the same type that id 3 maps to.
  return codec >= 1 && codec <= 4 ? codec - 1 : kEngineCodecH264;
}

// The reverse: engine codec types 0 to 3 back to ids 1 to 4, anything else H.264.
int32_t KitCodecId(int32_t codec_type) {
  return codec_type >= 0 && codec_type <= 3 ? codec_type + 1 : kCodecH264;
}

// A packet over the frame's PCM buffer with its rate and channels; the caller holds one
// reference of the result.
avbase::ReferCountedObject<AudioPacket>* NewPcmPacket(const zamo_audio_frame_out_t& frame) {
  auto* packet = new avbase::ReferCountedObject<AudioPacket>(frame.buffer);
  // This is the reference that PullReceivedMedia releases after its callback and that
  // PullAudioPacket passes on to its caller.
  packet->AddRef();
  packet->codec = kCodecPcm;
  // Channels go in the upper 32 bits and the sample rate in the lower 32. Two channels at 48000 Hz
  // give 0x20000BB80. The widening cast has to come before the shift, because shifting a 32-bit
  // value by 32 is undefined.
  packet->value64 =
      static_cast<int64_t>((static_cast<uint64_t>(frame.channels) << 32) | frame.sample_rate);
  return packet;
}

// A packet over the frame's encoded buffer; the caller holds one reference of the result.
avbase::ReferCountedObject<VideoPacket>* NewReceivedVideoPacket(
    const zamo_video_frame_out_t& frame) {
  auto* packet = new avbase::ReferCountedObject<VideoPacket>(frame.buffer);
  packet->AddRef();
  packet->codec = KitCodecId(frame.codec_type);
  // Microseconds to milliseconds, rounded towards zero: 1234567 becomes 1234. SendVideoFrame
  // multiplies by 1000 the other way, so the part below a millisecond is lost.
  packet->timestamp = frame.time_us / 1000;
  packet->timestamp2 = packet->timestamp;
  if (frame.frame_kind == 1) packet->frame_type = kVideoKeyFrameKind;
  packet->value16_a = frame.picture_id;
  // value128 is packed by byte offset: render time from 0, qp from 8, content type from 12. A
  // reader has to copy the values out at the same offsets; memcpy avoids any alignment demand on
  // the array.
  std::memcpy(packet->value128, &frame.render_time_ms, sizeof(frame.render_time_ms));
  std::memcpy(packet->value128 + 8, &frame.qp, sizeof(frame.qp));
  std::memcpy(packet->value128 + 12, &frame.content_type, sizeof(frame.content_type));
  // The two flags are placed in address order, `complete` in the first byte and the scc flag in
  // the second. Read them back as bytes, since the numeric value of value16_b depends on the
  // machine's byte order.
  const uint8_t pair[2] = {frame.complete, frame.non_stand_scc};
  std::memcpy(&packet->value16_b, pair, sizeof(pair));
  packet->tail_byte = frame.non_stand_rcc;
  return packet;
}

// Network byte order, so bytes 00 00 12 34 read as 4660. The casts keep a first byte of 128 or
// more from being shifted into the sign bit of an int.
uint32_t ReadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Calls `reported` with every SSRC a received RTCP compound reports on: the report blocks of
// sender and receiver reports and the media source of transport and payload feedback. Stops
// at the first packet that is not version 2 or overruns the datagram.
template <class Reported>
void ForEachReportedSsrc(const uint8_t* bytes, uint32_t size, Reported reported) {
  uint32_t offset = 0;
  // Each round needs at least a header and an SSRC, so the reads of the first four bytes below
  // stay inside the datagram. Fewer than 8 trailing bytes end the walk.
  while (offset + kMinRtcpSize <= size) {
    const uint8_t* packet = bytes + offset;
    if ((packet[0] >> 6) != 2) return;
    // The length field counts 32-bit words minus one: a field of 7 means (7 + 1) * 4 = 32 bytes.
    // The result is at least 4, so the offset moves forward in every round and the loop ends.
    const uint32_t length = ((static_cast<uint32_t>(packet[2]) << 8 | packet[3]) + 1) * 4;
    // Compared with the bytes left rather than by adding to the offset. The loop condition
    // guarantees that offset is below size, so the subtraction cannot wrap.
    if (length > size - offset) return;
    const uint8_t type = packet[1];
    if (type == kRtcpSenderReport || type == kRtcpReceiverReport) {
      // Blocks start at byte 8 in a receiver report and at byte 28 in a sender report.
      uint32_t block = kMinRtcpSize + (type == kRtcpSenderReport ? kRtcpSenderInfoSize : 0);
      // The low five bits give the claimed number of blocks, but each must also fit in the packet.
      // A 32-byte receiver report claiming two blocks yields one: 8 + 24 fits, 32 + 24 does not.
      for (int n = packet[0] & 0x1f; n > 0 && block + kRtcpReportBlockSize <= length; --n) {
        reported(ReadBe32(packet + block));
        block += kRtcpReportBlockSize;
      }
    } else if ((type == kRtcpTransportFeedback || type == kRtcpPayloadFeedback) &&
               length >= kMinRtcpSize + 4) {
      // The media source follows the sender's SSRC and takes bytes 8 to 11, which is why the
      // branch requires 12 bytes.
      reported(ReadBe32(packet + kMinRtcpSize));
    }
    offset += length;
  }
}

}  // namespace

// Finds the track by SSRC and shares the rest with the label overload through SendVideoFrame. No
// lock is taken for the lookup, so it relies on the track maps being changed on this same thread.
void QivrtcQos::AddVideoPacket(avbase::ReferCountedObject<VideoPacket>* packet, uint32_t ssrc) {
  if (packet == nullptr) return;
  auto it = tracks_.find(ssrc);
  if (it == tracks_.end()) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               "Invalid ssrc! ssrc is %ld, AddVideoPacket failed", static_cast<long>(ssrc));
    return;
  }
  SendVideoFrame(&it->second, *packet);
}

void QivrtcQos::AddVideoPacket(avbase::ReferCountedObject<VideoPacket>* packet, int32_t stream_id,
                               const std::string& track_label) {
  if (packet == nullptr) return;
  auto it = tracks_by_label_.find(TrackKey(stream_id, track_label));
  if (it == tracks_by_label_.end()) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "video packet error, stream=%d, track_label=%s",
               stream_id, track_label.c_str());
    return;
  }
  SendVideoFrame(&it->second, *packet);
}

void QivrtcQos::SendVideoFrame(QosTrack* track, const VideoPacket& packet) {
  // Must be tested before the count goes up. The count belongs to the copy passed in, so a track
  // fed both by SSRC and by label logs a first frame for each.
  if (track->frames_in.Get() == 0) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
               "[first_frame] first pub video frame, ssrc=%u track=%s codec=%d", track->ssrc,
               track->track_label.c_str(), packet.codec);
  }
  track->frames_in.Add(1);

  // Zeroed first, so a packet without a buffer still reaches the engine, with an empty buffer
  // description.
  zamo_video_frame_t frame{};
  frame.width = static_cast<uint16_t>(packet.width);
  frame.height = static_cast<uint16_t>(packet.height);
  if (packet.buffer != nullptr) {
    frame.buffer = {packet.buffer->data(), packet.buffer->offset(), packet.buffer->size()};
  }
  frame.ssrc = track->ssrc;
  frame.time_us = packet.timestamp * 1000;
  // Passed on in the unit of packet.times, whereas SendAudioFrame multiplies the same difference
  // by 1000.
  frame.delay = static_cast<int16_t>(static_cast<uint32_t>(packet.times[2] - packet.times[1]));
  frame.codec_type = EngineCodecType(packet.codec);
  // The engine record uses 1 for a key frame and 2 for others, decided by bit 0 alone: type 5
  // gives 1, type 4 gives 2.
  frame.key_frame = (packet.frame_type & 1) != 0 ? 1 : 2;
  frame.reserved = 0;
  frame.temporal_index = static_cast<int8_t>(packet.temporal_index);
  frame.picture_id = static_cast<int16_t>(packet.picture_id);
  std::memcpy(frame.flags, packet.flags, sizeof(frame.flags));
  frame.flag5 = packet.flag5;
  zamo_.add_video_frame(handle_, track->ssrc, &frame);
}

void QivrtcQos::AddAudioPacket(avbase::ReferCountedObject<AudioPacket>* packet, uint32_t ssrc) {
  if (packet == nullptr) return;
  auto it = tracks_.find(ssrc);
  if (it == tracks_.end()) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Invalid ssrc! ssrc is %u, AddAudioPacket failed",
               ssrc);
    return;
  }
  SendAudioFrame(&it->second, *packet, true);
}

void QivrtcQos::AddAudioPacket(avbase::ReferCountedObject<AudioPacket>* packet, int32_t stream_id,
                               const std::string& track_label) {
  if (packet == nullptr) return;
  auto it = tracks_by_label_.find(TrackKey(stream_id, track_label));
  if (it == tracks_by_label_.end()) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "video packet error, stream=%d, track_label=%s",
               stream_id, track_label.c_str());
    return;
  }
  SendAudioFrame(&it->second, *packet, false);
}

void QivrtcQos::SendAudioFrame(QosTrack* track, const AudioPacket& packet, bool by_ssrc) {
  if (track->frames_in.Get() == 0) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
               "[first_frame] first pub audio frame, ssrc=%u track=%s codec=%d", track->ssrc,
               track->track_label.c_str(), packet.codec);
  }
  track->frames_in.Add(1);

  // Unsigned 32-bit arithmetic, so the sum wraps to small values as RTP timestamps do. With a
  // sample_count of 1000, an encoded timestamp of 960 goes out as 1960.
  const uint32_t rtp_timestamp = track->sample_count + packet.encoded_timestamp;
  // A step back is only logged. The frame is still sent and the lower value becomes the new
  // last_audio_time: after 1960, a frame at 1480 warns, and the next one is compared with 1480.
  if (rtp_timestamp < track->last_audio_time) {
    if (by_ssrc) {
      NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr,
                 "revert on audio time, ssrc=%u, sample_count=%u, last_time=%u, now_time=%u, "
                 "encoded_times=%u",
                 track->ssrc, track->sample_count, track->last_audio_time, rtp_timestamp,
                 packet.encoded_timestamp);
    } else {
      NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr,
                 "revert on audio time, ssrc=%u, last_timestamp=%u, sample_count=%u, "
                 "encoded_timestamp=%u",
                 track->ssrc, track->last_audio_time, track->sample_count,
                 packet.encoded_timestamp);
    }
  }
  {
    // Engine callbacks copy tracks under the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    track->last_audio_time = rtp_timestamp;
  }

  zamo_audio_frame_t frame{};
  frame.is_opus = packet.codec == kCodecOpus ? 1 : 0;
  frame.frame_type = 1;
  frame.rtp_timestamp = rtp_timestamp;
  frame.capture_time_us = packet.times[0] * 1000;
  frame.delay = (packet.times[2] - packet.times[1]) * 1000;
  frame.pt = track->pt;
  frame.ssrc = track->ssrc;
  if (packet.buffer != nullptr) {
    frame.payload = packet.buffer->Payload();
    frame.payload_size = packet.buffer->size();
  }
  frame.ranking_score = packet.ranking_score;
  frame.ranking_level = packet.ranking_level;
  zamo_.add_audio_frame(handle_, track->ssrc, frame);
}

// Packets of a known SSRC go to the engine as that track's media. Those of an unknown SSRC go in
// with media type 0 and for_bwe 1, and may also be cached so that ProcessCachedRtpPackets can
// replay them once the track exists.
void QivrtcQos::AddRtp(avbase::ReferCountedObject<RtpPacket>* packet) {
  if (packet == nullptr) return;
  const uint32_t ssrc = packet->header.ssrc;
  zamo_packet_info_t info{};
  auto it = tracks_.find(ssrc);
  if (it != tracks_.end()) {
    QosTrack& track = it->second;
    info.media_type = PacketMediaType(track);
    // Replayed packets raise the same count, so a track whose cache was replayed has already had
    // its first packet logged there and is not logged again here.
    if (track.rtp_recv_packets.Get() == 0) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
                 "[first_frame] first sub %s packet ssrc %d seq number %u payload type %d",
                 MediaName(track.media_type), static_cast<int>(ssrc),
                 packet->header.sequence_number, packet->header.payload_type);
    }
    {
      // The counters are atomic by themselves; the lock makes a copy of the track taken under
      // mutex_ see packets and bytes move together.
      std::lock_guard<std::mutex> lock(mutex_);
      track.rtp_recv_packets.Add(1);
      track.rtp_recv_bytes.Add(packet->size);
    }
    info.for_bwe = packet->bwe;
    info.replay = 0;
  } else {
    // Packets flagged bwe are handed to the engine once and not kept for replay.
    if (packet->bwe == 0) CacheRtp(ssrc, packet);
    info.media_type = 0;
    info.for_bwe = 1;
  }
  zamo_.add_rtp(handle_, packet->data, static_cast<size_t>(packet->size), &info);
}

void QivrtcQos::CacheRtp(uint32_t ssrc, avbase::ReferCountedObject<RtpPacket>* packet) {
  std::list<CachedRtp>& list = rtp_cache_[ssrc];
  // Trimming comes before the append, so a list settles at rtpBufSize + 1 packets. With a size of
  // 2, a fourth packet pushes out the oldest and leaves three.
  while (list.size() > static_cast<size_t>(config_.rtpBufSize)) {
    list.front().second->Release();
    list.pop_front();
  }
  if (list.empty()) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
               "[first_frame] cache rtp, packet ssrc %d seq number %u payload type %d",
               static_cast<int>(ssrc), packet->header.sequence_number, packet->header.payload_type);
  }
  // The cache's own reference, which keeps the packet alive after AddRtp returns. The list stores
  // raw pointers, so whatever removes an entry must call Release.
  packet->AddRef();
  list.emplace_back(QivnetNowMillis(), packet);
}

// Releases the packets before erasing the list, as erasing raw pointers would leak them. An SSRC
// with nothing cached is ignored.
void QivrtcQos::DropCachedRtp(uint32_t ssrc) {
  auto it = rtp_cache_.find(ssrc);
  if (it == rtp_cache_.end()) return;
  for (CachedRtp& entry : it->second) entry.second->Release();
  rtp_cache_.erase(it);
}

// Walks the whole cache, not just the SSRCs of one stream. Entries whose SSRC now has a receive
// track are replayed oldest first and dropped, entries of a publish track are dropped without
// replay, and those still unknown stay for a later call or for ageing.
void QivrtcQos::ProcessCachedRtpPackets(const std::string& tag) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "process cached rtp, map size=%zu",
             rtp_cache_.size());
  const int64_t now = QivnetNowMillis();
  for (auto entry = rtp_cache_.begin(); entry != rtp_cache_.end();) {
    const uint32_t ssrc = entry->first;
    std::list<CachedRtp>& list = entry->second;
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "cached rtp pkt, ssrc=%u, size=%zu", ssrc,
               list.size());
    auto it = tracks_.find(ssrc);
    if (it == tracks_.end()) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "stream not received resp");
      ++entry;
      continue;
    }
    QosTrack& track = it->second;
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "track info, stream id=%d, type=%d, is pub=%d",
               track.stream_id, track.media_type, track.is_pub);
    if (track.is_pub == 0 && !list.empty()) {
      if (track.rtp_recv_packets.Get() == 0) {
        const RtpHeader& oldest = list.front().second->header;
        NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
                   "[first_frame] first sub %s packet ssrc %u seq number %d payload type %d",
                   MediaName(track.media_type), ssrc, static_cast<int>(oldest.sequence_number),
                   oldest.payload_type);
      }
      zamo_packet_info_t info{};
      info.media_type = PacketMediaType(track);
      // The opposite of what AddRtp passed when these packets arrived without a track: they now
      // count as media, and replay tells the engine that they are a second delivery.
      info.for_bwe = 0;
      info.replay = 1;
      int64_t count = 0;
      int64_t bytes = 0;
      for (const CachedRtp& cached : list) {
        // A packet exactly rtpBufTime old is still replayed. With 500, an age of 500 passes and
        // 501 is skipped; skipped packets are neither counted nor kept, as the loop below releases
        // them too.
        if (now - cached.first > config_.rtpBufTime) continue;
        RtpPacket* rtp = cached.second;
        ++count;
        bytes += rtp->size;
        zamo_.add_rtp(handle_, rtp->data, static_cast<size_t>(rtp->size), &info);
      }
      // Taken only after the replay, with the totals gathered in locals, so the engine calls run
      // without mutex_.
      std::lock_guard<std::mutex> lock(mutex_);
      track.rtp_recv_packets.Add(count);
      track.rtp_recv_bytes.Add(bytes);
    }
    for (CachedRtp& cached : list) cached.second->Release();
    entry = rtp_cache_.erase(entry);
  }
}

void QivrtcQos::RemoveAgeingRtpPackets() {
  const int64_t now = QivnetNowMillis();
  for (auto entry = rtp_cache_.begin(); entry != rtp_cache_.end();) {
    std::list<CachedRtp>& list = entry->second;
    // Packets are appended in order of arrival, so the front is the oldest and the scan can stop
    // at the first one young enough.
    while (!list.empty() && now - list.front().first > config_.rtpBufTime) {
      list.front().second->Release();
      list.pop_front();
    }
    // An emptied SSRC is removed from the map as well, so SSRCs that never get a track do not pile
    // up. erase returns the next entry, hence no increment in the loop header.
    if (list.empty()) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "remove ageing rtp buffer, ssrc=%u",
                 entry->first);
      entry = rtp_cache_.erase(entry);
    } else {
      ++entry;
    }
  }
}

// The track is looked up by the sender SSRC of the first packet alone, while NoteFeedback walks
// the whole compound for the SSRCs being reported on. A datagram below 8 bytes is looked up as
// SSRC 0, skips the feedback walk and is still passed to the engine.
void QivrtcQos::AddRtcp(avbase::ReferCountedObject<avbase::Buffer>* buffer) {
  if (buffer == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "Failed to AddRtcp, buffer %p ",
               static_cast<void*>(buffer));
    return;
  }
  uint8_t* bytes = buffer->Payload();
  const uint32_t size = bytes != nullptr ? buffer->size() : 0;
  uint32_t ssrc = 0;
  if (size < kMinRtcpSize) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr, "rtcp length < 8 byte.");
  } else {
    ssrc = ReadBe32(bytes + kRtcpSsrcOffset);
  }
  zamo_packet_info_t info{};
  {
    // Covers the lookup, the counters and NoteFeedback, which expects the mutex to be held; it is
    // released before the engine call.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tracks_.find(ssrc);
    if (it != tracks_.end()) {
      info.media_type = PacketMediaType(it->second);
      it->second.rtcp_recv_packets.Add(1);
      it->second.rtcp_recv_bytes.Add(size);
    }
    if (size >= kMinRtcpSize) NoteFeedback(bytes, size);
  }
  zamo_.add_rtcp(handle_, bytes, size, &info);
}

// Keeps one watch per publish stream, refreshed by a report on any of its tracks. The first report
// creates the entry, so a stream that was never reported on has none and CheckFeedback cannot
// raise an event for it. Reports on receive tracks or unknown SSRCs are ignored.
void QivrtcQos::NoteFeedback(const uint8_t* bytes, uint32_t size) {
  const int64_t now = QivnetNowMillis();
  ForEachReportedSsrc(bytes, size, [&](uint32_t ssrc) {
    auto it = tracks_.find(ssrc);
    if (it == tracks_.end() || it->second.is_pub != 1) return;
    FeedbackWatch& watch = feedback_[it->second.stream_id];
    // Has to come before last_ms is overwritten, since the logged time is the gap since the
    // previous report.
    if (watch.reported) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
                 "publish stream=%d receiver feedback again after %lld ms", it->second.stream_id,
                 static_cast<long long>(now - watch.last_ms));
    }
    watch.last_ms = now;
    // Rearms the watch, so a later silence raises a new event.
    watch.reported = false;
  });
}

// Raises one event per silence. With the last report at 10000 ms, a check at 15000 finds 5000 ms
// and reports it; later checks stay quiet until NoteFeedback clears the flag. Events are collected
// under the lock and delivered after it, so a callback that comes back into the bridge does not
// deadlock on mutex_.
void QivrtcQos::CheckFeedback() {
  std::vector<std::unique_ptr<NetEventBase>> lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (feedback_.empty()) return;
    const int64_t now = QivnetNowMillis();
    for (auto watch = feedback_.begin(); watch != feedback_.end();) {
      const QosTrack* track = nullptr;
      // The first publish track in SSRC order stands for the stream and supplies the event's SSRC,
      // url and label.
      for (const auto& entry : tracks_) {
        if (entry.second.is_pub == 1 && entry.second.stream_id == watch->first) {
          track = &entry.second;
          break;
        }
      }
      // The stream was removed (unpublished, or the engine reset): nothing to watch.
      if (track == nullptr) {
        watch = feedback_.erase(watch);
        continue;
      }
      const int64_t silent_ms = now - watch->second.last_ms;
      if (!watch->second.reported && silent_ms >= kFeedbackSilenceMs) {
        watch->second.reported = true;
        NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr,
                   "publish stream=%d without receiver feedback for %lld ms", watch->first,
                   static_cast<long long>(silent_ms));
        auto event = std::make_unique<NetEventBase>();
        event->evt = kNetEventPublishUnanswered;
        event->stream_id = watch->first;
        event->ssrc = track->ssrc;
        event->url = track->url;
        event->track = track->track_label;
        // The event's code carries the silence in milliseconds. It is capped while still 64 bits
        // wide, so a very long silence does not turn negative in the cast.
        event->code = static_cast<int32_t>(std::min<int64_t>(silent_ms, INT32_MAX));
        lost.push_back(std::move(event));
      }
      ++watch;
    }
  }
  // Loaded once, so the null check and the calls use the same pointer. Without a callback the
  // events are dropped, and since the watch is already marked as reported they are not raised
  // again for that silence.
  QosCallback* cb = callback.load();
  for (auto& event : lost) {
    if (cb != nullptr) cb->OnConnectionEvent(std::move(event));
  }
}

void QivrtcQos::Process() {
  if (!tracks_.empty()) {
    CheckFeedback();
    // Skipped only when the host reads both kinds itself. If it reads just one, PullReceivedMedia
    // sorts out the kinds track by track.
    if (!(audio_read_ == 1 && video_read_ == 1)) PullReceivedMedia();
    const int64_t now = QivnetNowMillis();
    // Strictly greater, and the next interval counts from the actual call. With an interval of
    // 2000 and a report at 10000, the next comes at the first call after 12000.
    if (now - last_stats_time_ > config_.stats_interval) {
      last_stats_time_ = now;
      zamo_status_t status{};
      zamo_.print_status(handle_, &status);
      ReportStats(status);
      // The array handed over in the status belongs to this caller and is gone after this line, so
      // ReportStats must not keep a pointer into it. Deleting null is harmless when there is none.
      delete[] status.sub;
    }
  }
  // Aged also while no track exists: the cache takes packets of any SSRC from the network, and
  // without ageing a stream of new SSRCs would grow it without bound.
  if (!rtp_cache_.empty()) RemoveAgeingRtpPackets();
}

// Video is drained until the engine has no more frames, while audio gives at most one frame per
// track and call, so its rate follows how often Process runs. The callbacks run inside the loop
// over tracks_, so they must not remove the track being visited.
void QivrtcQos::PullReceivedMedia() {
  for (auto& entry : tracks_) {
    QosTrack& track = entry.second;
    if (track.is_pub != 0) continue;
    if (track.media_type == kQosMediaVideo && video_read_ == 0) {
      bool pulled = false;
      while (zamo_video_frame_out_t* frame = zamo_.pull_video_frame(handle_, entry.first)) {
        pulled = true;
        // Without a callback the frame is still pulled, freed and counted, so received media does
        // not wait in the engine.
        QosCallback* cb = callback.load();
        if (cb != nullptr) {
          auto* packet = NewReceivedVideoPacket(*frame);
          NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr,
                     "frame pass through picture id = %hu, rend time = %lld, complete = %d, "
                     "qp = %d, non stand scc = %d, non stand rcc = %d",
                     frame->picture_id, static_cast<long long>(frame->render_time_ms),
                     frame->complete, frame->qp, frame->non_stand_scc, frame->non_stand_rcc);
          cb->OnSendVideoPacket(packet, frame->ssrc, track.stream_id, track.track_label);
          // Gives up the bridge's reference; a receiver that keeps the packet beyond the callback
          // needs one of its own.
          packet->Release();
        }
        zamo_.video_frame_out_free(frame);
        track.frames_pulled.Add(1);
      }
      // Counts a pull that found nothing at all, not the null that ends a drain. Three waiting
      // frames add 3 to frames_pulled and nothing here.
      if (!pulled) track.empty_pulls.Add(1);
    } else if (track.media_type == kQosMediaAudio && audio_read_ == 0) {
      zamo_audio_frame_out_t* frame = zamo_.pull_audio_frame(handle_, entry.first);
      if (frame == nullptr) {
        track.empty_pulls.Add(1);
        continue;
      }
      QosCallback* cb = callback.load();
      if (cb != nullptr) {
        auto* packet = NewPcmPacket(*frame);
        NETSDK_LOG(
            kSource, kNetsdkLogDebug, nullptr,
            "packet data %p size %d ts %d samplerate %d channels %d",
            static_cast<void*>(packet->buffer != nullptr ? packet->buffer->Payload() : nullptr),
            packet->buffer != nullptr ? static_cast<int>(packet->buffer->size()) : 0,
            static_cast<int>(packet->timestamp), static_cast<int>(frame->sample_rate),
            static_cast<int>(frame->channels));
        cb->OnSendAudioPacket(packet, frame->ssrc, track.stream_id, track.track_label);
        packet->Release();
      }
      zamo_.audio_frame_out_free(frame);
      track.frames_pulled.Add(1);
    }
  }
}

// Returns null when the engine has no frame; otherwise the caller owns one reference and must
// release it. The engine is asked before the lock is taken. An SSRC without a track can still
// return a packet, it is just not counted.
avbase::ReferCountedObject<AudioPacket>* QivrtcQos::PullAudioPacket(uint32_t ssrc) {
  zamo_audio_frame_out_t* frame = zamo_.pull_audio_frame(handle_, ssrc);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tracks_.find(ssrc);
  if (frame == nullptr) {
    if (it != tracks_.end()) it->second.empty_pulls.Add(1);
    return nullptr;
  }
  auto* packet = NewPcmPacket(*frame);
  // Set only on this path: packets delivered through PullReceivedMedia do not carry the speech
  // type or the voice activity.
  packet->byte_value = static_cast<uint8_t>(frame->speech_type);
  packet->tail_value = static_cast<uint16_t>(frame->vad_activity);
  zamo_.audio_frame_out_free(frame);
  if (it != tracks_.end()) it->second.frames_pulled.Add(1);
  return packet;
}

// Takes a single frame per call, unlike the drain in PullReceivedMedia, so a host that reads video
// itself calls again until it gets null. A returned packet carries one reference for the caller to
// release.
avbase::ReferCountedObject<VideoPacket>* QivrtcQos::PullVideoPacket(uint32_t ssrc) {
  zamo_video_frame_out_t* frame = zamo_.pull_video_frame(handle_, ssrc);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tracks_.find(ssrc);
  if (frame == nullptr) {
    if (it != tracks_.end()) it->second.empty_pulls.Add(1);
    return nullptr;
  }
  auto* packet = NewReceivedVideoPacket(*frame);
  zamo_.video_frame_out_free(frame);
  if (it != tracks_.end()) it->second.frames_pulled.Add(1);
  return packet;
}

// Takes over the result and copies it field by field into the engine's record, which lives on the
// stack for the length of the call. A null result is ignored.
void QivrtcQos::AddVideoDecodedResult(uint32_t ssrc, std::unique_ptr<VideoDecodedResult> result) {
  if (!result) return;
  zamo_video_decoded_result_t record{};
  record.reserved = 0;
  record.result = result->result;
  record.idr_nr = result->idr_nr;
  record.cur_fn = result->cur_fn;
  record.rpsi = result->rpsi;
  record.send_rpsi = result->send_rpsi;
  record.hardware_decoding = result->hardware_decoding;
  record.decode_cost_ms = result->decode_cost_ms;
  record.picture_id = result->picture_id;
  record.render_time_ms = result->render_time_ms;
  record.qp = result->qp;
  // The source field is called `value`; the engine and the received packets know it as the content
  // type.
  record.content_type = result->value;
  record.complete = result->complete;
  record.non_stand_scc = result->non_stand_scc;
  record.non_stand_rcc = result->non_stand_rcc;
  // The result is freed here, so the log and the engine call below must read from the record.
  result.reset();
  NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr,
             "video decoded rsult=%d. idr_nr =%d. cur_fn=%d.rpsi nat str=%lld. send_rpsi=%d. "
             "hardware_decoding=%d. decode_cost_ms=%d. picture id=%d.rend time ms=%lld."
             "complete=%d. qp=%d.non_stand_scc=%d.non_stand_rcc=%d. ",
             record.result, record.idr_nr, record.cur_fn, static_cast<long long>(record.rpsi),
             record.send_rpsi, record.hardware_decoding, record.decode_cost_ms, record.picture_id,
             static_cast<long long>(record.render_time_ms), record.complete, record.qp,
             record.non_stand_scc, record.non_stand_rcc);
  zamo_.add_video_decoded_result(handle_, ssrc, &record);
}

size_t QivrtcQos::CachedRtpCount(uint32_t ssrc) const {
  auto it = rtp_cache_.find(ssrc);
  // find leaves the cache unchanged, where operator[] would add an empty list for an unknown SSRC.
  return it == rtp_cache_.end() ? 0 : it->second.size();
}

}  // namespace qivnet
