// The bridge's server notifications, both ways, and its periodic statistics report.
#include <cstring>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/qos/qivrtc_qos/qivrtc_qos.h"

namespace qivnet {
namespace {

// Log lines here and in qivrtc_qos_streams.cc carry this same source name, so the source field
// alone does not tell which of the two wrote a line.
constexpr char kSource[] = "qivrtc_qos.cc";

// Turns one bridge-side stream entry into the engine's plain struct. The struct is cleared before
// the copy, so a member that is not assigned below reaches the engine as zero. ToStreamInfo is the
// reverse mapping, so a field added to one has to be added to the other or it is lost in that
// direction.
void FillStreamInfo(const QosNotifyStreamInfo& in, zamo_notify_stream_info* out) {
  *out = zamo_notify_stream_info{};
  zamo_copy_notify_text(out->msid, in.msid.c_str());
  out->stream_type_level = in.stream_type_level;
  out->ssrc = in.ssrc;
  out->alloc_bw = in.alloc_bw;
  out->actual_bW = in.actual_bW;
  out->status_code = in.status_code;
  out->sub_num_native = in.sub_num_native;
  out->sub_num_h5 = in.sub_num_h5;
  out->sub_num_mcu = in.sub_num_mcu;
  out->real_loss = in.real_loss;
  out->fps = in.fps;
  out->expand_rate = in.expand_rate;
  out->begin_real_sn = in.begin_real_sn;
  out->end_real_sn = in.end_real_sn;
  out->recv_real_sn_cnt = in.recv_real_sn_cnt;
}

// Reverse of FillStreamInfo, used by OnNotifyCb for entries that come from the engine. The result
// owns its text and does not depend on the engine's struct after the call.
QosNotifyStreamInfo ToStreamInfo(const zamo_notify_stream_info& in) {
  QosNotifyStreamInfo out;
  // strnlen stops at the end of the array, so a msid that fills it with no terminator is taken
  // whole instead of being read past its end.
  out.msid = std::string(in.msid, strnlen(in.msid, sizeof(in.msid)));
  out.stream_type_level = in.stream_type_level;
  out.ssrc = in.ssrc;
  out.alloc_bw = in.alloc_bw;
  out.actual_bW = in.actual_bW;
  out.status_code = in.status_code;
  out.sub_num_native = in.sub_num_native;
  out.sub_num_h5 = in.sub_num_h5;
  out.sub_num_mcu = in.sub_num_mcu;
  out.real_loss = in.real_loss;
  out.fps = in.fps;
  out.expand_rate = in.expand_rate;
  out.begin_real_sn = in.begin_real_sn;
  out.end_real_sn = in.end_real_sn;
  out.recv_real_sn_cnt = in.recv_real_sn_cnt;
  return out;
}

// `what`: "notify upstream stream info", "notify downstream stream info pub" or "... sub".
void LogStreamInfo(const char* what, int index, const zamo_notify_stream_info& s) {
  // The SSRC is printed as a signed number, so values from 2147483648 up show as negative:
  // 4294967295 appears as -1. Keep this in mind when matching these lines with logs that print the
  // SSRC unsigned.
  NETSDK_LOG(kSource, kNetsdkLogDebug, "",
             "%s %d : msid[%s], stream_type_level[%d], ssrc[%d], alloc_bw[%d], actual_bW[%d], "
             "status_code[%d], sub_num_native[%d], sub_num_h5[%d], sub_num_mcu[%d], "
             "real_loss[%d], fps[%d], expand_rate[%d], begin_real_sn[%d], end_real_sn[%d], "
             "recv_real_sn_cnt[%d]",
             what, index, s.msid, s.stream_type_level, static_cast<int>(s.ssrc), s.alloc_bw,
             s.actual_bW, s.status_code, s.sub_num_native, s.sub_num_h5, s.sub_num_mcu, s.real_loss,
             s.fps, s.expand_rate, s.begin_real_sn, s.end_real_sn, s.recv_real_sn_cnt);
}

// One engine entry per stream, logged; empty for no streams.
std::vector<zamo_notify_stream_info> ToEntries(const std::vector<QosNotifyStreamInfo>& streams,
                                               const char* what) {
  // Sized once before the loop, so the entries stay where they are while they are filled in place.
  // Each has the same index as its source stream, which is also the index in the log.
  std::vector<zamo_notify_stream_info> entries(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    FillStreamInfo(streams[i], &entries[i]);
    LogStreamInfo(what, static_cast<int>(i), entries[i]);
  }
  return entries;
}

// Gives a null pointer for an empty vector, where data() alone may or may not be null, so a count
// of 0 goes to the engine with a null array. The pointer belongs to the vector and ends with it,
// or with its next reallocation.
template <class T>
T* DataOrNull(std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

// The difference of two 64-bit counter values in a 32-bit statistics field.
int32_t Growth(QosCounter& counter) { return static_cast<int32_t>(counter.TakeGrowth()); }

}  // namespace

// Entry point for server notifications: picks the handler by kind and hands over the message as
// its concrete type. A null message is ignored, and an unknown kind has no effect beyond the
// paired AddRef and Release.
void QivrtcQos::OnReceivedNotify(QosMsgParamBase* param) {
  if (param == nullptr) return;
  // This reference keeps the message alive while a handler reads it and is given back at the end.
  // A case that returned straight from the switch would skip the Release and leak the message.
  param->AddRef();
  switch (param->kind) {
    case kQosMsgKindUpStream:
      // The cast is unchecked, so kind has to match the real type of the object. A new kind needs
      // both its constant and the right class here.
      OnReceivedNotifyUpstream(*static_cast<QosMsgParamUpStream*>(param));
      break;
    case kQosMsgKindDownStream:
      OnReceivedNotifyDownstreamInfo(*static_cast<QosMsgParamDownStream*>(param));
      break;
    case kQosMsgKindModifyCodec:
      OnReceivedNotifyModifycodec(*static_cast<QosMsgParamModifyCodec*>(param));
      break;
    case kQosMsgKindSubInfo:
      OnReceivedNotifyVideosubstream(*static_cast<QosMsgParamSubInfo*>(param));
      break;
    default:
      break;
  }
  param->Release();
}

// Converts the message to an engine record and passes it on synchronously. The scalar fields and
// the text live in the record itself, while the stream entries stay in a local vector that the
// record only points to.
void QivrtcQos::OnReceivedNotifyUpstream(const QosMsgParamUpStream& in) {
  zamo_notify_upstream record{};  // the reserved bytes stay zero towards the engine
  record.rtt_ms = in.rtt_ms;
  record.loss_rate = in.loss_rate;
  record.audio_bw_kbps = in.audio_bw_kbps;
  record.video_bw_small_kbps = in.video_bw_small_kbps;
  record.video_bw_large_kbps = in.video_bw_large_kbps;
  record.video_bw_super_kbps = in.video_bw_super_kbps;
  record.video_bw_screen_kbps = in.video_bw_screen_kbps;
  zamo_copy_notify_text(record.consumer_id, in.consumer_id.c_str());
  record.msg_code = in.msg_code;
  NETSDK_LOG(kSource, kNetsdkLogDebug, "",
             "notify upstream : rtt_ms[%d], loss_rate[%d], audio_bw_kbps[%d], "
             "video_bw_small_kbps[%d], video_bw_large_kbps[%d], video_bw_super_kbps[%d] "
             "video_bw_screen_kbps[%d] consumer_id[%s] msg_code[%d] streams_info_num[%d]",
             record.rtt_ms, record.loss_rate, record.audio_bw_kbps, record.video_bw_small_kbps,
             record.video_bw_large_kbps, record.video_bw_super_kbps, record.video_bw_screen_kbps,
             record.consumer_id, record.msg_code, static_cast<int>(in.streams.size()));
  // The streams arrive keyed, and ToEntries wants a plain vector, so the values are gathered first
  // and the keys dropped. The SSRC is not lost, because FillStreamInfo takes it from the entry
  // itself.
  std::vector<QosNotifyStreamInfo> streams;
  for (const auto& entry : in.streams) streams.push_back(entry.second);
  std::vector<zamo_notify_stream_info> entries = ToEntries(streams, "notify upstream stream info");
  // The record borrows the memory of entries, which lives until this method returns. The vector
  // must not be changed between this line and on_notify, or the pointer may dangle.
  record.streams = DataOrNull(entries);
  record.stream_count = static_cast<uint32_t>(entries.size());
  zamo_.on_notify(handle_, kNotifyEventUpstream, &record);
}

// Reports the publish side and the subscribe side of one notification in a single record. Each
// side has its own rtt, loss, bandwidth and stream array, and either array may be empty, which
// gives a null pointer and a count of 0.
void QivrtcQos::OnReceivedNotifyDownstreamInfo(const QosMsgParamDownStream& in) {
  zamo_notify_downstream record{};
  record.msg_code = in.msg_code;
  zamo_copy_notify_text(record.url, in.url.c_str());
  record.pub_rtt = in.pub_rtt;
  record.pub_loss_rate = in.pub_loss_rate;
  record.pub_total_bw = in.pub_total_bw;
  NETSDK_LOG(kSource, kNetsdkLogDebug, "", "notify pub stream info num is %d sub is %d",
             static_cast<int>(in.pub_streams.size()), static_cast<int>(in.sub_streams.size()));
  // Declared at method scope because record.pub_streams points into it until on_notify at the end.
  // Moving it into an inner block would leave that pointer dangling.
  std::vector<zamo_notify_stream_info> pub =
      ToEntries(in.pub_streams, "notify downstream stream info pub");
  record.pub_streams = DataOrNull(pub);
  record.pub_stream_count = static_cast<uint32_t>(pub.size());
  record.sub_rtt = in.sub_rtt;
  record.sub_loss_rate = in.sub_loss_rate;
  record.sub_total_bw = in.sub_total_bw;
  // The URL is logged in the form LoggableUrl gives it, while the record carries the text copied
  // from in.url. Keep the two apart when changing this line.
  NETSDK_LOG(kSource, kNetsdkLogDebug, "",
             "notify downstream : msg_code[%d], url[%s], pub_rtt[%d], pub_loss_rate[%d], "
             "pub_total_bw[%d] sub_rtt[%d] sub_loss_rate[%d] sub_total_bw[%d]",
             record.msg_code, rtc::LoggableUrl(in.url).c_str(), record.pub_rtt,
             record.pub_loss_rate, record.pub_total_bw, record.sub_rtt, record.sub_loss_rate,
             record.sub_total_bw);
  std::vector<zamo_notify_stream_info> sub =
      ToEntries(in.sub_streams, "notify downstream stream info sub");
  record.sub_streams = DataOrNull(sub);
  record.sub_stream_count = static_cast<uint32_t>(sub.size());
  zamo_.on_notify(handle_, kNotifyEventDownstream, &record);
}

// Asks the engine to change the codec settings of one track, named by its msid. A message without
// a msid is dropped before anything is logged or sent, since there is no track to apply it to.
void QivrtcQos::OnReceivedNotifyModifycodec(const QosMsgParamModifyCodec& in) {
  if (in.msid.empty()) return;
  zamo_notify_modify_codec record{};
  zamo_copy_notify_text(record.msid, in.msid.c_str());
  record.type = zamo_modify_codec_type(in.type);
  // Exactly 1 turns the flag on. Other values, such as 2 or -1, become 0, so the engine sees just
  // 0 or 1.
  record.remove_ns = in.remove_ns == 1 ? 1 : 0;
  record.modify_codec_max_qp = in.modify_codec_max_qp;
  NETSDK_LOG(kSource, kNetsdkLogDebug, "",
             "notify modify codec msid[%s] type[%d] remove_ns[%d] modify_codec_max_qp[%d]",
             record.msid, record.type, record.remove_ns, record.modify_codec_max_qp);
  zamo_.on_notify(handle_, kNotifyEventModifyCodec, &record);
}

// Passes the list of video tracks to the engine as an array of C strings. An empty list is still
// sent, with a null array and a count of 0.
void QivrtcQos::OnReceivedNotifyVideosubstream(const QosMsgParamSubInfo& in) {
  std::vector<const char*> msids;
  // The loop variable must stay a reference: the pointers collected below lead into the strings of
  // the message, and with a copy per pass they would dangle after the pass.
  for (const std::string& track : in.video_tracks) {
    // An empty name ends the list instead of being skipped. With the names "a", "" and "b" the
    // engine gets a count of 1 and sees just "a".
    if (track.empty()) break;
    // The number logged is the count before this track is added, so the first track shows 0.
    NETSDK_LOG(kSource, kNetsdkLogDebug, "",
               "notify sub video: qos receive sub info track size is %d string is %s",
               static_cast<int>(msids.size()), track.c_str());
    msids.push_back(track.c_str());
  }
  zamo_notify_video_sub record{};
  record.msids = DataOrNull(msids);
  record.count = static_cast<int32_t>(msids.size());
  zamo_.on_notify(handle_, kNotifyEventVideoSub, &record);
}

// Callback for notifications that the engine wants sent out, with the bridge passed as user. It
// builds a message object of the matching class and gives it to the registered callback. A null
// argument, a missing callback or an unhandled type ends it before anything is allocated.
void QivrtcQos::OnNotifyCb(void* user, const zamo_outgoing_notify* notify) {
  auto* self = static_cast<QivrtcQos*>(user);
  if (self == nullptr || notify == nullptr) return;
  // Loaded once into a local, so the pointer that was checked is the one called further down, even
  // if the member changes in between.
  QosCallback* callback = self->callback.load();
  if (callback == nullptr) return;
  QosMsgParamBase* out = nullptr;
  if (notify->type == kZamoNotifyRealSn) {
    const zamo_notify_upstream& in = notify->record.upstream;
    auto* up = new avbase::ReferCountedObject<QosMsgParamUpStream>();
    // The copy below takes its length from the engine's side, so the build fails if the two
    // reserved areas ever differ in size, instead of the memcpy running over the smaller one.
    static_assert(sizeof(in.reserved) == sizeof(up->reserved), "reserved sizes differ");
    std::memcpy(up->reserved.data(), in.reserved, sizeof(in.reserved));
    up->rtt_ms = in.rtt_ms;
    up->loss_rate = in.loss_rate;
    up->audio_bw_kbps = in.audio_bw_kbps;
    up->video_bw_small_kbps = in.video_bw_small_kbps;
    up->video_bw_large_kbps = in.video_bw_large_kbps;
    up->video_bw_super_kbps = in.video_bw_super_kbps;
    up->video_bw_screen_kbps = in.video_bw_screen_kbps;
    up->consumer_id = std::string(in.consumer_id, strnlen(in.consumer_id, kZamoNotifyTextSize));
    up->msg_code = in.msg_code;
    // A null array counts as empty whatever stream_count says.
    for (uint32_t i = 0; in.streams != nullptr && i < in.stream_count; ++i) {
      // The first entry of an SSRC stays.
      up->streams.emplace(in.streams[i].ssrc, ToStreamInfo(in.streams[i]));
    }
    out = up;
  } else if (notify->type == kZamoNotifySccRcc) {
    const zamo_notify_scc_rcc& in = notify->record.scc_rcc;
    auto* codec = new avbase::ReferCountedObject<QosMsgParamModifyCodec>();
    codec->msid = std::string(in.msid, strnlen(in.msid, kZamoNotifyTextSize));
    // Values 1 and 2 pass through and the rest fall back to 0, so an scc of 3 gives type 0.
    codec->type = (in.scc == 1 || in.scc == 2) ? in.scc : 0;
    codec->remove_ns = in.rcc == 1 ? 1 : 0;
    codec->modify_codec_max_qp = in.flag;
    out = codec;
  } else {
    return;
  }
  // These two fields come from the notification itself, not from the typed record, so they are set
  // once here for both message classes.
  out->ssrc = notify->ssrc;
  out->need_ack = notify->need_ack;
  // Holds a reference across OnNotifySend, so the object outlives the call even if the receiver
  // takes and drops its own. After the Release below, out must not be used, as that may have been
  // the last reference.
  out->AddRef();
  callback->OnNotifySend(out);
  out->Release();
}

// Builds one statistics event from three sources: the engine's totals, its entries per stream, and
// the bridge's own track counters. The event is then moved to the callback. Without a callback it
// is still built, so the track counters are still taken and logged.
void QivrtcQos::ReportStats(const zamo_status_t& status) {
  auto event = std::make_unique<NetStats>();
  event->gray_audio = status.gray_audio;
  event->gray_audio_engine = status.gray_audio_engine;
  event->gray_video = status.gray_video;
  event->gray_audio_ex = status.gray_audio_ex;
  event->gray_video_ex = status.gray_video_ex;
  event->gray_bbr = status.gray_bbr;
  event->gray_bbr_ex = status.gray_bbr_ex;
  event->loss_fraction = status.twcc_loss;
  event->rtt_ms = status.twcc_rtt;
  event->stat_value = status.send_bandwidth_bps;
  for (const zamo_status_pub_t& pub : status.pub) {
    // An SSRC of 0 marks an entry with no stream behind it, here and in the subscription loop.
    if (pub.ssrc == 0) continue;
    if (pub.is_audio) {
      NetStatsAudioEntry entry;
      entry.ssrc = pub.ssrc;
      entry.value32 = pub.alc_src_bw;
      entry.send_bitrate = pub.all_bw;
      entry.pbs = pub.pad_bw;
      entry.rbs = pub.retr_bw;
      entry.tbs = pub.src_bw;
      entry.nak = pub.nack_ct;
      entry.loss_base = pub.rtp_ct;
      entry.loss_count = pub.rtp_ls;
      event->as.push_back(entry);
    } else {
      NetStatsVideoEntry entry;
      entry.ssrc = pub.ssrc;
      entry.value32 = pub.alc_src_bw;
      entry.send_bitrate = pub.all_bw;
      entry.rbs = pub.retr_bw;
      entry.fbs = pub.fec_bw;
      entry.pbs = pub.pad_bw;
      entry.tbs = pub.src_bw;
      entry.nak = pub.nack_ct;
      entry.value16_a = pub.c_w;
      entry.value16_b = pub.c_h;
      entry.frame_rate_field = pub.o_f;
      entry.loss_base = pub.rtp_ct;
      entry.loss_count = pub.rtp_ls;
      entry.encoder_delay_ms = static_cast<int32_t>(pub.enc_ms);
      event->vs.push_back(entry);
    }
  }
  // The null check covers a status that has a count but no array. It is tested before each access,
  // so no entry is read in that case.
  for (uint16_t i = 0; status.sub != nullptr && i < status.sub_count; ++i) {
    const zamo_status_sub_t& sub = status.sub[i];
    if (sub.ssrc == 0) continue;
    auto track = tracks_.find(sub.ssrc);
    // The stream id below comes from the track, so an engine entry whose SSRC has no track here is
    // left out of the event.
    if (track == tracks_.end()) continue;
    const std::string stream_id = std::to_string(track->second.stream_id);
    if (sub.is_audio) {
      NetStatsAudioEntry entry;
      entry.text1 = stream_id;
      entry.ssrc = sub.ssrc;
      entry.send_bitrate = sub.r_bw;
      entry.nak = sub.nak_ct;
      entry.loss_base = sub.rtp_ct;
      entry.loss_count = sub.rtp_ls;
      event->receive_audio.push_back(entry);
    } else {
      NetStatsVideoEntry entry;
      entry.text1 = stream_id;
      entry.ssrc = sub.ssrc;
      entry.send_bitrate = sub.r_bw;
      // For received video this field is filled from fec_ct, while for published video it comes
      // from fec_bw, so the two lists cannot be compared on it.
      entry.fbs = sub.fec_ct;
      entry.frame_rate_field = static_cast<uint16_t>(sub.o_fps);
      entry.loss_base = sub.rtp_ct;
      entry.loss_count = sub.rtp_ls;
      entry.encoder_delay_ms = sub.dec_ms;
      event->receive_video.push_back(entry);
    }
  }
  // Must be called without holding mutex_, because it locks that mutex itself and a std::mutex
  // cannot be locked twice by one thread.
  GetTrackRunningStats(event.get());
  QosCallback* cb = callback.load();
  if (cb != nullptr) cb->OnMediaStats(std::move(event));
}

// Appends one entry per track to the event and writes the same numbers as a single log line.
// Suspended publish tracks are included too, since the active flag is not looked at.
void QivrtcQos::GetTrackRunningStats(NetStats* event) {
  // A publish track adds a block such as "{pub=mic ssrc=5 sp=10 sb=900 infrm=12 rp1=1 rb1=40},".
  // With no tracks the line holds just this prefix.
  std::string text = "netsdk_stats:";
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& pair : tracks_) {
    QosTrack& track = pair.second;
    NetStatsTrackEntry entry;
    entry.ssrc = track.ssrc;
    entry.is_pub = track.is_pub;
    // Published tracks report sent packets and frames put in, received ones report received
    // packets and frames pulled. The fields of the other direction keep the entry's defaults, so
    // is_pub tells a reader which ones count.
    if (track.is_pub == 1) {
      // The growth is taken once and the stored result is used for the text as well, so the event
      // and the log cannot disagree.
      entry.rtp_packets = Growth(track.rtp_sent_packets);
      entry.rtp_bytes = Growth(track.rtp_sent_bytes);
      entry.frames_in = Growth(track.frames_in);
      text += "{pub=" + track.track_label + " ssrc=" + std::to_string(track.ssrc) +
              " sp=" + std::to_string(entry.rtp_packets) +
              " sb=" + std::to_string(entry.rtp_bytes) +
              " infrm=" + std::to_string(entry.frames_in);
    } else {
      entry.rtp_packets = Growth(track.rtp_recv_packets);
      entry.rtp_bytes = Growth(track.rtp_recv_bytes);
      entry.frames_pulled = Growth(track.frames_pulled);
      entry.empty_pulls = Growth(track.empty_pulls);
      text += "{sub=" + track.track_label + " ssrc=" + std::to_string(track.ssrc) +
              " rp=" + std::to_string(entry.rtp_packets) +
              " rb=" + std::to_string(entry.rtp_bytes) +
              " okFrm=" + std::to_string(entry.frames_pulled) +
              " nullFrm=" + std::to_string(entry.empty_pulls);
    }
    // Received RTCP is reported for both directions, as feedback also arrives for published
    // tracks. The byte count goes into the log text but not into the event.
    entry.rtcp_packets = Growth(track.rtcp_recv_packets);
    const int32_t rtcp_bytes = Growth(track.rtcp_recv_bytes);
    text +=
        " rp1=" + std::to_string(entry.rtcp_packets) + " rb1=" + std::to_string(rtcp_bytes) + "},";
    event->tracks.push_back(entry);
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "%s", text.c_str());
}

}  // namespace qivnet
