// Publish and subscribe lists, frame input, received RTP/RTCP and the pulls of the QoS engine.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/call/audio_receive_stream.h"
#include "qos_client/zamo/rtcore/call/audio_send_stream.h"
#include "qos_client/zamo/rtcore/call/call_object/call.h"
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/video_dynamic_control.h"
#include "qos_client/zamo/rtcore/video/video_receive_stream.h"
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"
#include "qos_client/zamo/zamo/zamo_api.h"
#include "qos_client/zamo/zamo/zamo_callback.h"
#include "qos_client/zamo/zamo/zamo_handle.h"
#include "qos_client/zamo/zamo/zamo_stream_steps.h"

namespace {

using rtcore_qos::AudioReceiveStream;
using rtcore_qos::AudioSendStream;
using rtcore_qos::Call;
using rtcore_qos::VideoReceiveStream;
using rtcore_qos::VideoSendStream;

// Fixed labels that zamo_track_stream_type compares after the two labels from the handle's config.
// The audio and large video labels have no constant here because they are set per handle.
constexpr char kSmallLabel[] = "varesh_video_camera_small";
constexpr char kSuperLabel[] = "varesh_video_camera_super";
constexpr char kScreenLabel[] = "varesh_video_screen_share";
// Compared exactly and case-sensitively in AddPubVideo: a codec field of "HEVC" picks HEVC, and
// other texts, "hevc" included, pick H264.
constexpr char kHevcName[] = "HEVC";
// Floors in bits per second for a publish record's min_bw. ClampMinBw lets a def_bw below the
// floor win, so a stream can still end up under them.
constexpr uint32_t kMinAudioBps = 16000;
constexpr uint32_t kMinVideoBps = 20000;
// NACK history given to the audio and video receive streams. The send side's age limit below is
// six times as long.
constexpr int32_t kNackHistoryMs = 1000;
constexpr int kNetworkUp = 0;
constexpr int kReducedSizeRtcp = 2;
// The fixed part of an RTP header, up to and including the SSRC. CSRC entries and an extension
// come on top, which StripPadding adds up.
constexpr size_t kRtpHeaderSize = 12;
// Sizes up to 1500 bytes pass silently, 1501 to 10000 are logged and still delivered, and from
// 10001 on the packet is logged and dropped.
constexpr uint32_t kWarnRtpSize = 1500;
constexpr uint32_t kMaxRtpSize = 10000;
// Masks for the first byte of an RTP packet, whose low four bits hold the CSRC count.
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;

// A packet of a publish stream, audio or video, is resent on NACK while the receiver may still
// ask for it: behind a narrow link's backlog a receiver sees the lost end of a frame only once a
// later packet has crossed, a second or more after the first send, and then asks while the
// onset's repairs cross one after the other. At 150 kbit/s, with the audio taking about half of
// it, the last repairs of a key frame the link dropped cross 4 to 6 s after its first send.
constexpr int32_t kNackAgeLimitMs = 6000;
// The send configs hold a pointer to this object, not a copy, so it has to stay valid as long as a
// stream may read it. Keep it at namespace scope.
const rtcore_qos::SendStreamSettings kSendStreamSettings{kNackAgeLimitMs, 0};

// A text field of a record from outside, up to its NUL or its end.
template <size_t N>
std::string Text(const char (&field)[N]) {
  // strnlen stops at the end of the array, so a field filled to its last byte without a NUL gives
  // all N characters and nothing behind them is read.
  return std::string(field, strnlen(field, N));
}

// For the log only. An op outside the list prints "NA", and the update functions change no stream
// for it.
const char* OpName(int32_t op) {
  switch (op) {
    case kZamoStreamOpAll:
      return "all";
    case kZamoStreamOpAdd:
      return "add";
    case kZamoStreamOpDel:
      return "del";
    case kZamoStreamOpSuspend:
      return "suspend";
    case kZamoStreamOpResume:
      return "resume";
    case kZamoStreamOpUpdate:
      return "upd";
    default:
      return "NA";
  }
}

// Needs nothing but an `ext` array, so it serves publish and subscribe records alike. Disabled
// slots are skipped and the rest keep their order, which means that enabled entries may sit
// anywhere in the array.
template <class Record>
std::vector<std::pair<std::string, uint8_t>> Extensions(const Record& record) {
  std::vector<std::pair<std::string, uint8_t>> out;
  for (const zamo_rtp_ext_t& ext : record.ext) {
    if (ext.enabled) out.emplace_back(Text(ext.url), static_cast<uint8_t>(ext.ext_id));
  }
  return out;
}

template <class Record>
void PrintExtensions(const Record& record, std::ostringstream* line) {
  for (const zamo_rtp_ext_t& ext : record.ext) {
    if (ext.enabled) *line << " | ext_id=" << ext.ext_id << " url=" << Text(ext.url);
  }
}

// Prints any non-zero value as 1. The int result also matters: a uint8_t put into the stream
// directly would be written as a character, which is why chn_cnt is cast to int below.
int Flag(uint8_t value) { return value ? 1 : 0; }

// Shows the record as the caller passed it. PrintStreams runs before the clamps, so the min_bw
// logged here can differ from the one the stream is created with.
void PrintPub(const zamo_pub_stream_t& s, std::ostringstream* line) {
  *line << " [";
  if (s.is_audio) {
    *line << " ssrc=" << s.ssrc << " msid=" << Text(s.msid) << " pt=" << s.pt
          << " codec=" << Text(s.codec) << " spl_rt=" << s.spl_rt
          << " chn_cnt=" << static_cast<int>(s.chn_cnt) << " red_pt=" << s.red_pt
          << " def_bw=" << s.def_bw << " min_bw=" << s.min_bw << " cname=" << Text(s.cname);
  } else {
    *line << " ssrc=" << s.ssrc << " msid=" << Text(s.msid) << " pt=" << s.pt
          << " codec=" << Text(s.codec) << " red_pt=" << s.red_pt << " fec_type=" << s.fec_type
          << " fec_pt=" << s.fec_pt << " W=" << s.W << " H=" << s.H << " fps=" << s.fps
          << " scc=" << Flag(s.scc) << " rcc=" << Flag(s.rcc) << " ltr=" << Flag(s.ltr)
          << " def_bw=" << s.def_bw << " min_bw=" << s.min_bw << " cname=" << Text(s.cname);
  }
  PrintExtensions(s, line);
  *line << "] ";
}

void PrintSub(const zamo_sub_stream_t& s, std::ostringstream* line) {
  *line << " [";
  if (s.is_audio) {
    *line << " ssrc=" << s.ssrc << " cname=" << Text(s.cname) << " msid=" << Text(s.msid)
          << " pt=" << s.pt << " codec=" << Text(s.codec) << " spl_rt=" << s.spl_rt
          << " chn_cnt=" << static_cast<int>(s.chn_cnt) << " red_pt=" << s.red_pt;
  } else {
    *line << " ssrc=" << s.ssrc << " msid=" << Text(s.msid) << " cname=" << Text(s.cname)
          << " pt=" << s.pt << " codec=" << Text(s.codec) << " red_pt=" << s.red_pt
          << " fec_type=" << s.fec_type << " fec_pt=" << s.fec_pt << " scc=" << Flag(s.scc)
          << " rcc=" << Flag(s.rcc) << " ltr=" << Flag(s.ltr);
  }
  PrintExtensions(s, line);
  *line << "] ";
}

// Each caller passes one list and leaves the other null; if both were given, only the publish list
// would be printed. A null list or a count of zero or less gives the warning and no BGN line.
void PrintStreams(const zamo_pub_stream_t* pub, int16_t pub_count, const zamo_sub_stream_t* sub,
                  int16_t sub_count, int32_t op) {
  if (!(pub && pub_count > 0) && !(sub && sub_count > 0)) {
    ZAMO_API_LOG(kLogWarning) << "zamo_streams nothing to print.";
    return;
  }
  std::ostringstream line;
  // Pairs with the END line of the update functions, which gives the op as a number where this one
  // gives its name.
  line << "zamo_streams BGN ";
  if (pub && pub_count > 0) {
    line << "[pub] cnt=" << pub_count << " op=" << OpName(op);
    for (int16_t i = 0; i < pub_count; ++i) PrintPub(pub[i], &line);
  } else {
    line << "[sub] cnt=" << sub_count << " op=" << OpName(op);
    for (int16_t i = 0; i < sub_count; ++i) PrintSub(sub[i], &line);
  }
  ZAMO_API_LOG(kLogInfo) << line.str();
}

// At least `floor`, at most `def_bw` (which wins when it is below the floor).
uint32_t ClampMinBw(uint32_t min_bw, uint32_t floor, uint32_t def_bw) {
  // With a floor of 16000, a min_bw of 8000 and a def_bw of 64000 give 16000. With a def_bw of
  // 12000 the same min_bw gives 12000, so the minimum never exceeds the default bitrate.
  return std::min(std::max(min_bw, floor), def_bw);
}

// Records write 0 for "no such payload type" while the stream configs expect -1. It is used for
// RED and FEC only; the media payload type is passed on as it stands.
int PayloadTypeOrNone(uint16_t pt) { return pt == 0 ? -1 : pt; }

// Compares the SSRC alone and ignores is_audio, so a record of either media type keeps or removes
// a stream with that number. An empty list matches nothing.
template <class Record>
bool Listed(uint32_t ssrc, const Record* list, int16_t count) {
  for (int16_t i = 0; i < count; ++i) {
    if (list[i].ssrc == ssrc) return true;
  }
  return false;
}

// Checkers are kept per stream type, so of two streams with one type the last to be set decides.
// The threshold is in kbit/s, rounded down: 1250500 bit/s becomes 1250. A type without a checker
// is passed over.
void SetNetCheckerThreshold(zamo_handle_s* handle, int32_t type, uint32_t def_bw) {
  auto it = handle->net_checkers.find(type);
  if (it != handle->net_checkers.end()) it->second->SetBandwidthThreshold(def_bw / 1000);
}

// One (type, label) per publish stream: the audio stream first, then video in SSRC order.
// Video streams (a non-zero type) are the ones pushed by subscription.
void PublishUpdate(zamo_handle_s* handle) {
  rtcore_qos::EngineConfig& config = handle->call_config;
  // Rebuilt in full from the two maps on each call, so it has to run after the maps have changed.
  // It is also reported when an operation left the maps as they were.
  std::vector<rtcore_qos::PublishStreamInfo> streams;
  for (const auto& entry : handle->send_audio_map) {
    streams.push_back({kZamoStreamAudio, entry.second->config().track_id, kZamoStreamAudio});
  }
  for (const auto& entry : handle->send_video_map) {
    const std::string& label = entry.second->stream_label();
    const int32_t type = zamo_track_stream_type(handle, label);
    streams.push_back({type, label, type});
  }
  config.subscription_list->OnPublishUpdate(streams);
}

// A record with a known SSRC changes nothing here, and UpdateVideoProfile skips audio. New
// settings for an existing audio stream therefore take effect only after the stream has been
// deleted and added again.
void AddPubAudio(zamo_handle_s* handle, zamo_pub_stream_t* record) {
  if (handle->send_audio_map.count(record->ssrc)) return;
  // One audio publish stream only: the distribution pass and the status record hold one.
  if (!handle->send_audio_map.empty()) {
    ZAMO_API_LOG(kLogError) << "pub too many audio stream: ssrc:" << record->ssrc
                            << ", exist ssrc:" << handle->send_audio_map.begin()->first;
    return;
  }
  // Written back into the caller's record, which is why the publish lists are not const: after the
  // call the list holds the clamped minimum.
  record->min_bw = ClampMinBw(record->min_bw, kMinAudioBps, record->def_bw);
  rtcore_qos::EngineConfig& call_config = handle->call_config;
  const std::string label = Text(record->msid);
  rtcore_qos::AudioSendStreamConfig config;
  config.ssrc = record->ssrc;
  config.c_name = Text(record->cname);
  config.track_id = label;
  config.protocol_version = call_config.protocol_version;
  config.engine_config = &call_config;
  config.extensions = Extensions(*record);
  // Borrowed pointers: the transports, callbacks and clock belong to the handle, and so does
  // engine_config above. They have to outlive the stream that is created from this config.
  config.transport_controller = handle->transport_controller.get();
  config.transport = handle->transport.get();
  config.event_callback = handle->stat_event_callback.get();
  config.clock = handle->clock;
  config.record_delay_reader = &zamo_get_audio_send_option;
  config.send_stream_settings = &kSendStreamSettings;
  config.payload_type = record->pt;
  config.payload_name = Text(record->codec);
  config.default_bitrate_bps = static_cast<int>(record->def_bw);
  config.min_bitrate_bps = static_cast<int>(record->min_bw);
  config.sample_rate_hz = static_cast<int>(record->spl_rt);
  config.channels = record->chn_cnt;
  config.engine_mode = call_config.audio_engine_mode;
  AudioSendStream* stream = handle->call->CreateAudioSendStream(config);
  // The map keeps a plain pointer, and the call both creates and destroys the stream. An entry
  // must therefore leave the map in the same step in which the stream is destroyed, as
  // DelPubStreams does.
  handle->send_audio_map[record->ssrc] = stream;
  call_config.label_map[record->ssrc] = label;
  // The map was empty before this stream, so its first key is the new SSRC. DelPubStreams sets the
  // field back to 0 when the map is empty again.
  call_config.publish_audio_ssrc = handle->send_audio_map.begin()->first;
  ZAMO_API_LOG(kLogInfo) << "zamo_add_stream_audio::ssrc=" << record->ssrc << " track_id " << label;
  handle->call->SignalChannelNetworkState(Call::kAudio, kNetworkUp);
  stream->Start();
}

// Besides creating the stream it fills what other steps look up later: the net checker's threshold
// for the type, the track table that the padding choice reads, and the send map that frame input
// uses. DelPubStreams has to undo the last two.
void AddPubVideo(zamo_handle_s* handle, zamo_pub_stream_t* record) {
  if (handle->send_video_map.count(record->ssrc)) return;
  // The distribution pass and the status record hold four video streams.
  if (handle->send_video_map.size() >= kZamoMaxPubVideoStreams) {
    ZAMO_API_LOG(kLogError) << "pub too many video stream: ssrc:" << record->ssrc
                            << ", size:" << handle->send_video_map.size();
    // Only this record is refused. AddPubStreams goes on with the next one and still reports the
    // resulting set of streams.
    return;
  }
  record->min_bw = ClampMinBw(record->min_bw, kMinVideoBps, record->def_bw);
  rtcore_qos::EngineConfig& call_config = handle->call_config;
  const std::string label = Text(record->msid);
  // The type follows from the label alone. It decides the stream kind, the screen flag, which net
  // checker is set and the track's rank for padding, so a wrong label shifts all four.
  const int32_t type = zamo_track_stream_type(handle, label);
  rtcore_qos::VideoSendConfig config;
  config.ssrc = record->ssrc;
  config.stream_label = label;
  config.stream_kind = type;
  config.settings = &call_config;
  config.send_stream_settings = &kSendStreamSettings;
  config.cname = Text(record->cname);
  config.red_payload_type = PayloadTypeOrNone(record->red_pt);
  config.fec_payload_type = PayloadTypeOrNone(record->fec_pt);
  config.extensions = Extensions(*record);
  config.payload_name = Text(record->codec);
  config.payload_type = record->pt;
  config.transport = handle->transport.get();
  config.transport_controller = handle->transport_controller.get();
  config.event_callback = handle->stat_event_callback.get();
  config.clock = handle->clock;
  config.codec =
      config.payload_name == kHevcName ? rtcore_qos::kVideoCodecHEVC : rtcore_qos::kVideoCodecH264;
  config.screen = type == kZamoStreamScreen ? 1 : 0;
  config.max_bitrate_bps = static_cast<int>(record->def_bw);
  config.min_bitrate_bps = static_cast<int>(record->min_bw);
  config.width = record->W;
  config.height = record->H;
  config.framerate = record->fps;
  config.scc = record->scc;
  config.rcc = record->rcc;
  config.ltr = record->ltr;
  rtcore_qos::ltr = record->ltr != 0;
  SetNetCheckerThreshold(handle, type, record->def_bw);
  VideoSendStream* stream = handle->call->CreateVideoSendStream(config);
  stream->dynamic_control()->RegistVideoDynamicObserver(handle->vdc_observer.get());
  handle->send_video_map[record->ssrc] = stream;
  {
    // The lock ends with this block because zamo_update_padding_ssrc below takes the same
    // std::mutex, which is not recursive: calling it from inside the block would deadlock. The
    // blocks in DelPubStreams and SuspendFirst are closed early for the same reason.
    std::lock_guard<std::mutex> lock(call_config.track_mutex);
    rtcore_qos::TrackEntry& entry = call_config.track_table[record->ssrc];
    // operator[] may have found an old entry instead of making one. Assigning a fresh TrackEntry
    // clears its suspended, excluded and allowed values, so they do not carry over to a new stream
    // with the same SSRC.
    entry = rtcore_qos::TrackEntry();
    entry.track_label = label;
    entry.stream_type = type;
  }
  // Has to follow the table entry; run earlier, it would choose without the new track.
  zamo_update_padding_ssrc(handle);
  ZAMO_API_LOG(kLogInfo) << "zamo_add_stream_video::ssrc=" << record->ssrc << " track_id " << label;
  handle->call->SignalChannelNetworkState(Call::kVideo, kNetworkUp);
  stream->Start();
}

// The subscription list is told once per batch, after the last record, and also when each record
// was refused or already known.
void AddPubStreams(zamo_handle_s* handle, zamo_pub_stream_t* list, int16_t count) {
  for (int16_t i = 0; i < count; ++i) {
    if (list[i].is_audio) {
      AddPubAudio(handle, &list[i]);
    } else {
      AddPubVideo(handle, &list[i]);
    }
  }
  PublishUpdate(handle);
}

// With `keep_listed` the streams not in the list go, otherwise the listed ones.
void DelPubStreams(zamo_handle_s* handle, const zamo_pub_stream_t* list, int16_t count,
                   bool keep_listed) {
  rtcore_qos::EngineConfig& call_config = handle->call_config;
  for (auto it = handle->send_audio_map.begin(); it != handle->send_audio_map.end();) {
    // One test serves both modes. With streams 1, 2 and 3 and a list holding 2, keep_listed true
    // leaves only 2, and false leaves 1 and 3. With an empty list, true removes every stream and
    // false removes none.
    if (Listed(it->first, list, count) == keep_listed) {
      ++it;
      continue;
    }
    ZAMO_API_LOG(kLogInfo) << "del audio pub ssrc == " << it->first;
    // The stream is destroyed and its label dropped while the iterator is still valid, since both
    // need the entry. erase then returns the next entry, which is why the loop header does not
    // advance.
    handle->call->DestroyAudioSendStream(it->second);
    call_config.label_map.erase(it->first);
    it = handle->send_audio_map.erase(it);
    call_config.publish_audio_ssrc =
        handle->send_audio_map.empty() ? 0 : handle->send_audio_map.begin()->first;
  }
  for (auto it = handle->send_video_map.begin(); it != handle->send_video_map.end();) {
    if (Listed(it->first, list, count) == keep_listed) {
      ++it;
      continue;
    }
    ZAMO_API_LOG(kLogInfo) << "del video pub ssrc == " << it->first;
    handle->call->DestroyVideoSendStream(it->second);
    {
      std::lock_guard<std::mutex> lock(call_config.track_mutex);
      call_config.track_table.erase(it->first);
    }
    it = handle->send_video_map.erase(it);
    // Chosen anew after each removal, so that padding does not stay assigned to a stream that is
    // gone. With no usable track left, the padding SSRC becomes 0.
    zamo_update_padding_ssrc(handle);
  }
  PublishUpdate(handle);
}

// Changes existing video streams without recreating them; unknown SSRCs and audio records are
// skipped. Only size, frame rate, the two bitrates and the ltr, scc and rcc switches are compared,
// so a new codec, payload type or extension in the record has no effect here.
void UpdateVideoProfile(zamo_handle_s* handle, zamo_pub_stream_t* list, int16_t count) {
  for (int16_t i = 0; i < count; ++i) {
    zamo_pub_stream_t& record = list[i];
    if (record.is_audio) continue;
    auto it = handle->send_video_map.find(record.ssrc);
    if (it == handle->send_video_map.end()) continue;
    VideoSendStream* stream = it->second;
    // Must come before the comparison, because the stream was created with the clamped value. For
    // a min_bw of 10000 and a def_bw of 500000 the stream holds 20000; comparing the raw 10000
    // with it would report a change on each update.
    record.min_bw = ClampMinBw(record.min_bw, kMinVideoBps, record.def_bw);
    const rtcore_qos::VideoSendConfig& old = stream->config();
    if (record.W != old.width || record.H != old.height || record.fps != old.framerate ||
        static_cast<int>(record.def_bw) != old.max_bitrate_bps ||
        static_cast<int>(record.min_bw) != old.min_bitrate_bps) {
      ZAMO_API_LOG(kLogVerbose) << "update video profie "
                                << " new default_width=" << record.W
                                << " new default_height=" << record.H
                                << " new default_fps=" << record.fps
                                << " new default_bitrate=" << record.def_bw
                                << " new min_bitrate=" << record.min_bw
                                << " old default_width=" << old.width
                                << " old default_height=" << old.height
                                << " old default_fps=" << old.framerate
                                << " old min_bitrate=" << old.min_bitrate_bps;
      stream->UpdateVideoProfile(record.W, record.H, record.fps, static_cast<int>(record.def_bw),
                                 static_cast<int>(record.min_bw));
      // The checker got its threshold from def_bw when the stream was added, so a new def_bw has
      // to reach it too.
      SetNetCheckerThreshold(handle, zamo_track_stream_type(handle, old.stream_label),
                             record.def_bw);
      // Gives the dynamic control the allocator's share again, now that the profile has changed.
      // The null frame means that only the bandwidth half of the record is filled.
      const zamo_net_estimate_t estimate = zamo_get_net_estimate(handle);
      zamo_update_video_dynamic_info(handle, stream, &estimate, nullptr);
    }
    // The three switches are tested apart from the profile, so flipping one does not set off a
    // profile update or a new bandwidth report.
    if (record.ltr != stream->ltr()) {
      ZAMO_API_LOG(kLogInfo) << "update old ltr=" << static_cast<char>(stream->ltr());
      stream->set_ltr(record.ltr);
    }
    if (record.scc != stream->scc()) {
      ZAMO_API_LOG(kLogInfo) << "update old scc=" << static_cast<char>(stream->scc());
      stream->set_scc(record.scc);
    }
    if (record.rcc != stream->rcc()) {
      ZAMO_API_LOG(kLogInfo) << "update old rcc=" << static_cast<char>(stream->rcc());
      stream->set_rcc(record.rcc);
    }
  }
}

// Suspends (or resumes) the first listed stream that exists.
void SuspendFirst(zamo_handle_s* handle, const zamo_pub_stream_t* list, int16_t count,
                  bool suspend) {
  for (int16_t i = 0; i < count; ++i) {
    const uint32_t ssrc = list[i].ssrc;
    if (list[i].is_audio) {
      auto it = handle->send_audio_map.find(ssrc);
      if (it == handle->send_audio_map.end()) continue;
      // Audio streams have no track-table entry and never carry padding, so the flag on the stream
      // is all there is to set.
      it->second->SetSuspended(suspend);
      return;
    }
    auto it = handle->send_video_map.find(ssrc);
    if (it == handle->send_video_map.end()) continue;
    it->second->SetSuspended(suspend);
    rtcore_qos::EngineConfig& config = handle->call_config;
    {
      std::lock_guard<std::mutex> lock(config.track_mutex);
      rtcore_qos::TrackEntry& entry = config.track_table[ssrc];
      // zamo_update_padding_ssrc passes over excluded tracks, so a suspended stream cannot be
      // picked to carry padding. The choice is made again below, once the lock is released.
      entry.suspended = suspend ? 1 : 0;
      entry.excluded = suspend ? 1 : entry.allowed;
    }
    zamo_update_padding_ssrc(handle);
    return;
  }
}

// A known SSRC is left as it is, also when the record's codec or channel count differs: no
// operation changes a subscription in place, so it has to be deleted and added again.
void AddSubAudio(zamo_handle_s* handle, const zamo_sub_stream_t& record) {
  if (handle->recv_audio_map.count(record.ssrc)) return;
  rtcore_qos::EngineConfig& call_config = handle->call_config;
  rtcore_qos::AudioReceiveStreamConfig config;
  config.remote_ssrc = record.ssrc;
  config.protocol_version = call_config.protocol_version;
  config.engine_config = &call_config;
  config.sync_group = Text(record.cname);
  // The only entry, so the config names a decoder for this one payload type and no other.
  config.decoder_map = {
      {record.pt, rtcore_qos::SdpAudioFormat(Text(record.codec), static_cast<int>(record.spl_rt),
                                             record.chn_cnt)}};
  config.nack_history_ms = kNackHistoryMs;
  config.extensions = Extensions(record);
  config.rtcp_send_transport = handle->transport.get();
  config.event_callback = handle->stat_event_callback.get();
  config.channel_count = record.chn_cnt;
  // Points into the handle itself, which therefore has to outlive the stream, like the transport
  // and callback above.
  config.decode_handle = &handle->audio_decode;
  config.playout_delay_reader = &zamo_get_audio_recv_option;
  ZAMO_API_LOG(kLogInfo) << "add audio sub end";
  handle->recv_audio_map[record.ssrc] = handle->call->CreateAudioReceiveStream(config);
  handle->call->SignalChannelNetworkState(Call::kAudio, kNetworkUp);
}

void AddSubVideo(zamo_handle_s* handle, const zamo_sub_stream_t& record) {
  if (handle->recv_video_map.count(record.ssrc)) return;
  rtcore_qos::VideoReceiveStreamConfig config;
  config.remote_ssrc = record.ssrc;
  config.track_label = Text(record.msid);
  config.track_type = zamo_track_stream_type(handle, config.track_label);
  config.sync_group = Text(record.cname);
  config.rtcp_mode = kReducedSizeRtcp;
  config.nack_history_ms = kNackHistoryMs;
  config.red_payload_type = PayloadTypeOrNone(record.red_pt);
  // Only 1 selects ULPFEC; any other value takes the Reed-Solomon field, and the field not chosen
  // keeps its default. A record with fec_type 0 and fec_pt 98 thus sets rsfec_payload_type to 98,
  // and a fec_pt of 0 sets -1.
  if (record.fec_type == 1) {
    config.ulpfec_payload_type = PayloadTypeOrNone(record.fec_pt);
  } else {
    config.rsfec_payload_type = PayloadTypeOrNone(record.fec_pt);
  }
  for (const auto& extension : Extensions(record)) {
    config.extensions.push_back({extension.first, extension.second});
  }
  config.ltr_recovery_enabled = record.ltr != 0;
  config.first_packet_observer = handle->video_packet_callback.get();
  config.encoded_frame_observer = handle->encoded_frame_callback.get();
  config.settings = &handle->call_config;
  config.fec_mode = handle->call_config.protocol_version;
  config.notify_callback = handle->notify_callback.get();
  config.stat_event_observer = handle->stat_event_callback.get();
  config.outgoing_transport = handle->transport.get();
  // The payload type and codec name come from the record, while the format parameters are the same
  // for each video stream. In H.264, packetization-mode 1 is the non-interleaved mode, which
  // allows a NAL unit to be split over several packets.
  config.decoders = {{record.pt,
                      Text(record.codec),
                      {{"level-asymmetry-allowed", "1"},
                       {"packetization-mode", "1"},
                       {"profile-level-id", "42e01f"}}}};
  // The config is moved into the call, so nothing below may read it any more; the SSRC is taken
  // from the record.
  VideoReceiveStream* stream = handle->call->CreateVideoReceiveStream(std::move(config));
  handle->recv_video_map[record.ssrc] = stream;
  handle->call->SignalChannelNetworkState(Call::kVideo, kNetworkUp);
  stream->Start();
}

// Subscriptions have no upper count here and are not reported to the subscription list, unlike
// publish streams.
void AddSubStreams(zamo_handle_s* handle, const zamo_sub_stream_t* list, int16_t count) {
  for (int16_t i = 0; i < count; ++i) {
    if (list[i].is_audio) {
      AddSubAudio(handle, list[i]);
    } else {
      AddSubVideo(handle, list[i]);
    }
  }
}

// Uses the same keep_listed test as DelPubStreams. The caller holds sub_mutex, which the pull
// functions also hold for as long as they use a stream, so no stream is destroyed in the middle of
// a pull.
void DelSubStreams(zamo_handle_s* handle, const zamo_sub_stream_t* list, int16_t count,
                   bool keep_listed) {
  for (auto it = handle->recv_audio_map.begin(); it != handle->recv_audio_map.end();) {
    if (Listed(it->first, list, count) == keep_listed) {
      ++it;
      continue;
    }
    ZAMO_API_LOG(kLogInfo) << "del audio sub ssrc=" << it->first;
    handle->call->DestroyAudioReceiveStream(it->second);
    it = handle->recv_audio_map.erase(it);
  }
  for (auto it = handle->recv_video_map.begin(); it != handle->recv_video_map.end();) {
    if (Listed(it->first, list, count) == keep_listed) {
      ++it;
      continue;
    }
    ZAMO_API_LOG(kLogInfo) << "del video sub ssrc=" << it->first;
    handle->call->DestroyVideoReceiveStream(it->second);
    it = handle->recv_video_map.erase(it);
  }
}

// Big-endian, as RTP sends its fields: the bytes 0x12 0x34 give 0x1234. Neither reader checks
// bounds, so the caller has to know that the bytes are there.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t ReadU32(const uint8_t* p) {
  // The first byte is widened to unsigned before the shift because it would otherwise be promoted
  // to int, where a value of 0x80 or more shifted by 24 reaches the sign bit. The smaller shifts
  // fit into an int.
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// Strips the padding of a padded packet in place and clears its padding bit; the new length,
// or 0 when the header, its extension or the padding runs past the packet (reading on would
// leave the datagram).
uint32_t StripPadding(uint8_t* packet, uint32_t length) {
  // The low four bits count the CSRC entries of 4 bytes each. A first byte of 0xB2 has the padding
  // and extension bits set and two CSRCs, so the header is 12 + 8 = 20 bytes before the extension.
  size_t header = kRtpHeaderSize + 4 * (packet[0] & 0x0F);
  if (packet[0] & kExtensionBit) {
    // The extension starts with 4 bytes of its own, and its length field lies in the last two of
    // them. They must be inside the packet before that field is read.
    if (header + 4 > length) {
      ZAMO_API_LOG(kLogWarning) << "error pkt ext profile, len:" << length;
      return 0;
    }
    // The field counts 32-bit words without the 4 leading bytes. A value of 3 means 12 bytes,
    // which takes a header of 20 to 36. The largest value, 65535, gives 262140 bytes, so nothing
    // overflows.
    const size_t ext_bytes = 4 * static_cast<size_t>(ReadU16(packet + header + 2));
    header += 4 + ext_bytes;
    if (header > length) {
      ZAMO_API_LOG(kLogWarning) << "error pkt extension, len:" << length
                                << ", ext_len:" << ext_bytes;
      return 0;
    }
  }
  // The last byte of a padded packet is the padding count, itself included. The index is valid
  // because zamo_add_rtp lets only packets longer than 12 bytes get here. With a length of 100 and
  // a header of 36, a count of 10 leaves 90 bytes, 64 leaves the bare header, and 65 is rejected.
  const uint8_t padding = packet[length - 1];
  // Also catches a CSRC list that alone runs past the packet.
  if (header + padding > length) {
    ZAMO_API_LOG(kLogWarning) << "error padding pkt pad_len:" << static_cast<int>(padding)
                              << ", header_len:" << header << ", pkt_len:" << length
                              << ", seq:" << ReadU16(packet + 2) << ", ssrc:" << ReadU32(packet + 8)
                              << ", pt:" << (packet[1] & 0x7F);
    return 0;
  }
  // Without this, a later parser would take the last payload byte of the shortened packet for a
  // padding count and cut it again.
  packet[0] &= static_cast<uint8_t>(~kPaddingBit);
  return length - padding;
}

}  // namespace

zamo_video_frame_out_t* zamo_fill_video_frame_out(uint32_t ssrc,
                                                  const rtcore_qos::PulledVideoFrame& pulled) {
  const rtcore_qos::EncodedImage& image = pulled.encoded_image;
  const uint32_t length = static_cast<uint32_t>(image._length);
  uint8_t* block = nullptr;
  // A pulled frame without payload still gives a result, with a buffer of length 0. A reader has
  // to look at the length and not only at the pointer.
  if (length > 0 && image._buffer) {
    block = static_cast<uint8_t*>(std::malloc(length));
    std::memcpy(block, image._buffer.get(), length);
  }
  auto* out = new zamo_video_frame_out_t();
  out->ssrc = ssrc;
  // The block is not freed here: it goes to the buffer object, which zamo_video_frame_out_free
  // releases.
  out->buffer = avbase::NewBuffer(block, block ? length : 0);
  // 1 for a key frame, 2 for a delta frame, 0 for any other frame type.
  out->frame_kind = image._frameType == rtcore_qos::kVideoFrameKey     ? 1
                    : image._frameType == rtcore_qos::kVideoFrameDelta ? 2
                                                                       : 0;
  out->codec_type = pulled.codec_type;
  // The image keeps whole milliseconds, so the microsecond value is a multiple of 1000. Finer
  // parts of the capture time were dropped on the way in.
  out->time_us = image.capture_time_ms_ * 1000;
  out->width = static_cast<uint16_t>(image._encodedWidth);
  out->height = static_cast<uint16_t>(image._encodedHeight);
  out->picture_id = pulled.picture_id;
  out->render_time_ms = pulled.render_time_ms;
  out->qp = image.qp_;
  out->content_type = image.content_type_;
  out->complete = image._completeFrame ? 1 : 0;
  out->non_stand_scc = pulled.codec_specific.codecSpecific.H264.scc;
  out->non_stand_rcc = pulled.codec_specific.codecSpecific.H264.rcc;
  return out;
}

// The config's labels are compared first, so if one of them equals a fixed label, the config
// decides. There is no error value: an unknown label counts as the large camera stream, and
// callers cannot tell it from a real match.
int32_t zamo_track_stream_type(const zamo_handle_s* handle, const std::string& label) {
  const rtcore_qos::EngineConfig& config = handle->call_config;
  if (label == config.audio_label) return kZamoStreamAudio;
  if (label == config.video_label) return kZamoStreamLarge;
  if (label == kSmallLabel) return kZamoStreamSmall;
  if (label == kSuperLabel) return kZamoStreamSuper;
  if (label == kScreenLabel) return kZamoStreamScreen;
  return kZamoStreamLarge;
}

void zamo_update_padding_ssrc(zamo_handle_s* handle) {
  rtcore_qos::EngineConfig& config = handle->call_config;
  // Callers must not hold track_mutex, as it is taken here and is not recursive.
  std::lock_guard<std::mutex> lock(config.track_mutex);
  // Indexed by stream type minus 1, the same scale as `level`. With small 10, large 20 and super
  // 30 the level ends at 2 and 30 is chosen; with the super stream excluded it ends at 1 and 20 is
  // chosen. If no track qualifies, slot 0 still holds 0.
  uint32_t candidates[4] = {0, 0, 0, 0};  // small, large, super, screen
  int level = 0;
  for (const auto& entry : config.track_table) {
    const rtcore_qos::TrackEntry& track = entry.second;
    // The range test also protects the array index below: type 0, audio, would give index -1.
    if (track.excluded || track.stream_type < 1 || track.stream_type > 4) {
      ZAMO_API_LOG(kLogError) << "Wrong TrackId!";
      continue;
    }
    candidates[track.stream_type - 1] = entry.first;
    // The table is not ordered by type, so a large track met after a super one must not lower the
    // level. Super can assign 2 directly, since only screen ranks higher and screen ends the loop.
    if (track.stream_type == kZamoStreamLarge) level = std::max(level, 1);
    if (track.stream_type == kZamoStreamSuper) level = 2;
    if (track.stream_type == kZamoStreamScreen) {
      level = 3;
      break;
    }
  }
  config.padding_prefer_ssrc_v = candidates[level];
  ZAMO_API_LOG(kLogInfo) << "padding --------- padding_prefer_ssrc_v:" << candidates[level];
}

void zamo_update_video_dynamic_info(zamo_handle_s* handle, VideoSendStream* stream,
                                    const zamo_net_estimate_t* estimate,
                                    const zamo_video_frame_t* frame) {
  rtcore_qos::VideoDynamicInfo info;
  info.ssrc = stream->ssrc();
  info.stream_label = stream->stream_label();
  if (estimate) {
    bw_alloc_result result;
    // The share is looked up by stream type and not by SSRC, so two streams of the same type are
    // given the same figure.
    qos_bandwidth_allocator_get_result(handle->bw_allocator, &result,
                                       zamo_track_stream_type(handle, info.stream_label));
    info.has_bandwidth = true;
    info.bandwidth.twcc_loss_rate = estimate->loss_fraction;
    info.bandwidth.twcc_rtt_ms = static_cast<int>(estimate->rtt_ms);
    info.bandwidth.twcc_bandwidth_bps = static_cast<int>(estimate->target_bitrate_bps);
    info.bandwidth.video_available_bandwidth_bps = result.out_alloc_media;
  }
  if (frame) {
    info.has_frame = true;
    info.frame.width = frame->width;
    info.frame.height = frame->height;
    // The record's flag5 is used as the frame's QP, here and in zamo_add_video_frame.
    info.frame.qp = frame->flag5;
    info.frame.data_length = static_cast<uint16_t>(frame->buffer.length);
    info.frame.timestamp = static_cast<uint32_t>(static_cast<uint32_t>(frame->time_us) / 1000);
    info.frame.encode_cost_ms = static_cast<uint32_t>(frame->delay);
  }
  stream->dynamic_control()->UpdateVidoDynamicInfo(info);
}

void zamo_update_pub_streams(zamo_handle_s* handle, zamo_pub_stream_t* list, int16_t count,
                             int32_t op) {
  if (handle == nullptr) return;
  // A null list counts as empty. For the "all" operation that means every publish stream is
  // removed; for the others no stream changes.
  if (list == nullptr) count = 0;
  PrintStreams(list, count, nullptr, 0, op);
  {
    // Held through the whole operation. The frame functions take the same lock while they use a
    // stream, so none is destroyed while a frame is being handed to it.
    std::lock_guard<std::recursive_mutex> lock(handle->pub_mutex);
    switch (op) {
      case kZamoStreamOpAll:
        // Runs before the additions, so only streams that were there already are compared with
        // their records. New ones take their figures directly when they are created.
        UpdateVideoProfile(handle, list, count);
        AddPubStreams(handle, list, count);
        DelPubStreams(handle, list, count, true);
        break;
      case kZamoStreamOpAdd:
        AddPubStreams(handle, list, count);
        break;
      case kZamoStreamOpDel:
        DelPubStreams(handle, list, count, false);
        break;
      case kZamoStreamOpSuspend:
      case kZamoStreamOpResume:
        SuspendFirst(handle, list, count, op == kZamoStreamOpSuspend);
        break;
      case kZamoStreamOpUpdate:
        UpdateVideoProfile(handle, list, count);
        break;
      default:
        break;
    }
    // Tested after each operation, so it also runs when nothing was published to begin with.
    // Subscriptions do not count here.
    if (handle->send_audio_map.empty() && handle->send_video_map.empty()) handle->call->Reset();
    // Still under the lock and after all changes, so it works with the final set of publish
    // streams. It runs for an unknown op as well.
    on_network_changed_process(handle);
  }
  ZAMO_API_LOG(kLogInfo) << "zamo_streams END [pub] cnt=" << count << " op=" << op;
}

void zamo_update_sub_streams(zamo_handle_s* handle, zamo_sub_stream_t* list, int16_t count,
                             int32_t op) {
  if (handle == nullptr) return;
  // As on the publish side, a null list with the "all" operation ends every subscription.
  if (list == nullptr) count = 0;
  PrintStreams(nullptr, 0, list, count, op);
  {
    std::lock_guard<std::recursive_mutex> lock(handle->sub_mutex);
    switch (op) {
      case kZamoStreamOpAll:
        AddSubStreams(handle, list, count);
        DelSubStreams(handle, list, count, true);
        break;
      case kZamoStreamOpAdd:
        AddSubStreams(handle, list, count);
        break;
      case kZamoStreamOpDel:
        DelSubStreams(handle, list, count, false);
        break;
      // Suspend, resume and update land here too: they leave subscriptions unchanged.
      default:
        break;
    }
  }
  ZAMO_API_LOG(kLogInfo) << "zamo_streams END [sub] cnt=" << count << " op=" << op;
}

// Returns -1 without a handle, 1 when the stream took the frame, and 0 otherwise, which covers an
// unknown SSRC and a suspended stream.
int zamo_add_audio_frame(zamo_handle_s* handle, uint32_t ssrc, zamo_audio_frame_t frame) {
  if (handle == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> lock(handle->pub_mutex);
  auto it = handle->send_audio_map.find(ssrc);
  if (it == handle->send_audio_map.end() || it->second->suspended()) return 0;
  rtcore_qos::EncodedAudioFrame encoded;
  encoded.frame_type = frame.frame_type;
  encoded.rtp_timestamp = frame.rtp_timestamp;
  encoded.capture_time_us = frame.capture_time_us;
  // Microseconds to whole milliseconds, rounded down: 12500 becomes 12.
  encoded.encode_time_ms = frame.delay / 1000;
  encoded.payload_type = static_cast<int8_t>(frame.pt);
  // Passed on as a pointer without a copy, so the caller's payload has to stay valid during this
  // call.
  encoded.payload = frame.payload;
  encoded.payload_size = frame.payload_size;
  encoded.ranking_score = frame.ranking_score;
  encoded.ranking_level = frame.ranking_level;
  const bool sent = it->second->SendAudioData(encoded);
  if (handle->clock) it->second->OnFirstFrameSent(handle->clock->NowMillis());
  return sent ? 1 : 0;
}

// Same results as zamo_add_audio_frame: -1 without a handle, 1 when the stream took the frame, 0
// when it was dropped or refused.
int zamo_add_video_frame(zamo_handle_s* handle, uint32_t ssrc, const zamo_video_frame_t* frame) {
  if (handle == nullptr) return -1;
  if (frame == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lock(handle->pub_mutex);
  auto it = handle->send_video_map.find(ssrc);
  if (it == handle->send_video_map.end()) return 0;
  VideoSendStream* stream = it->second;
  if (stream->suspended()) {
    ZAMO_API_LOG(kLogError) << "stream suspended::  ssrc " << ssrc << " pic_id "
                            << frame->picture_id << " temp_idx "
                            << static_cast<int>(frame->temporal_index) << " frame_type "
                            << frame->key_frame;
    return 0;
  }
  // Before the frame's report, so that a request this key frame meets is not passed on again.
  if (frame->key_frame == 1) stream->dynamic_control()->OnKeyFrameEncoded();
  // Comes before the bitrate check, so the dynamic control also learns of frames that are dropped
  // just below. Frames of a suspended stream are not reported, as they return earlier.
  zamo_update_video_dynamic_info(handle, stream, nullptr, frame);
  // A bitrate of 0 from the dynamic control stops the stream's frames here, unless bitrate control
  // is bypassed.
  if (!handle->call_config.bypass_bitrate_control &&
      stream->dynamic_control()->GetStats().bitrate_bps == 0) {
    ZAMO_API_LOG(kLogError) << "stream not avaliable::  ssrc " << ssrc << " pic_id "
                            << frame->picture_id << " temp_idx "
                            << static_cast<int>(frame->temporal_index) << " frame_type "
                            << frame->key_frame;
    return 0;
  }
  rtcore_qos::EncodedImage image;
  const zamo_buffer_ref_t& payload = frame->buffer;
  // The length counts from the offset, not from the start of data. The image gets a copy of its
  // own; an empty payload leaves it without a buffer, and the frame still goes on to the stream.
  if (payload.data && payload.length > 0) {
    image.Allocate(payload.length);
    std::memcpy(image._buffer.get(), payload.data + payload.offset, payload.length);
    image._length = payload.length;
  }
  image._encodedWidth = frame->width;
  image._encodedHeight = frame->height;
  image.capture_time_ms_ = frame->time_us / 1000;
  // Milliseconds cut to 32 bits, so the value wraps after about 49.7 days of capture time.
  image._timeStamp = static_cast<uint32_t>(frame->time_us / 1000);
  // Only the value 1 means a key frame. The same test is used for h264.key_frame and for
  // OnKeyFrameEncoded above, and the three have to agree.
  image._frameType =
      frame->key_frame == 1 ? rtcore_qos::kVideoFrameKey : rtcore_qos::kVideoFrameDelta;
  image.reserved_ = frame->reserved;
  image.content_type_ =
      zamo_track_stream_type(handle, stream->stream_label()) == kZamoStreamScreen ? 1 : 0;
  rtcore_qos::CodecSpecificInfo codec_info;
  codec_info.codecType = static_cast<rtcore_qos::VideoCodecType>(frame->codec_type);
  // Filled whatever codec the frame names. On the receive side zamo_fill_video_frame_out reads scc
  // and rcc from the same member.
  rtcore_qos::CodecSpecificInfoH264& h264 = codec_info.codecSpecific.H264;
  h264.temporal_id = static_cast<uint8_t>(frame->temporal_index);
  h264.picture_id = static_cast<uint16_t>(frame->picture_id);
  h264.ref_pic_id_delta = frame->flags[0];
  h264.extension_flag = frame->flags[1];
  h264.scc = frame->flags[2];
  h264.rcc = frame->flags[3];
  h264.key_frame = frame->key_frame == 1 ? 1 : 0;
  rtcore_qos::VideoFrameInfo picture;
  picture.temporal_index = static_cast<uint8_t>(frame->temporal_index);
  picture.picture_id = frame->picture_id;
  // Copies as many bytes as the destination holds, so frame->flags must be at least that large.
  std::memcpy(picture.reserved, frame->flags, sizeof(picture.reserved));
  picture.qp = frame->flag5;
  return stream->OnEncodedFrame(image, &codec_info, nullptr, picture) ? 1 : 0;
}

// Takes neither stream lock, because it looks at no stream map: routing by SSRC is left to the
// call. The packet must be writable, since removing padding changes its first byte.
void zamo_add_rtp(zamo_handle_s* handle, uint8_t* packet, size_t length,
                  const zamo_packet_info_t* info) {
  if (handle == nullptr || packet == nullptr) return;
  const zamo_packet_info_t none{0, 0, 0};
  if (info == nullptr) info = &none;
  // Taken before the checks and their logging, so that their time does not count towards the
  // packet's arrival.
  const int64_t arrival_us = handle->clock->NowMicros();
  // Drops packets with a header and nothing behind it as well. The SSRC and sequence reads below
  // and StripPadding rely on the 13 bytes this guarantees.
  if (length <= kRtpHeaderSize) {
    ZAMO_API_LOG(kLogWarning) << "error rtp pkt len:" << length
                              << ", for_bwe:" << static_cast<int>(info->for_bwe);
    return;
  }
  if (length > kWarnRtpSize) {
    ZAMO_API_LOG(kLogWarning) << "error rtp pkt len:" << length
                              << ", for_bwe:" << static_cast<int>(info->for_bwe)
                              << ", ssrc:" << ReadU32(packet + 8)
                              << ", seq:" << ReadU16(packet + 2);
    if (length > kMaxRtpSize) return;
  }
  uint32_t size = static_cast<uint32_t>(length);
  // Packets marked for_bwe keep their padding and padding bit and are delivered at full size; the
  // others lose both first.
  if (!info->for_bwe && (packet[0] & kPaddingBit)) {
    size = StripPadding(packet, size);
    // 0 can only mean a malformed packet, as a good one keeps at least its 12 header bytes.
    if (size == 0) return;
  }
  handle->call->DeliverRtp(static_cast<int>(info->media_type), packet, size, arrival_us,
                           info->for_bwe != 0, info->replay != 0);
}

void zamo_add_rtcp(zamo_handle_s* handle, uint8_t* packet, size_t length,
                   const zamo_packet_info_t* info) {
  if (handle == nullptr || packet == nullptr) return;
  // Without an info record the media type is 0, as in zamo_add_rtp. The packet is passed on
  // unchanged.
  handle->call->DeliverRtcp(info ? static_cast<int>(info->media_type) : 0, packet, length);
}

// Null means no handle, no such subscription or no frame ready. A returned frame belongs to the
// caller, who gives it back with zamo_video_frame_out_free.
zamo_video_frame_out_t* zamo_pull_video_frame(zamo_handle_s* handle, uint32_t ssrc) {
  if (handle == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(handle->sub_mutex);
  auto it = handle->recv_video_map.find(ssrc);
  if (it == handle->recv_video_map.end()) return nullptr;
  rtcore_qos::PulledVideoFrame pulled;
  if (!it->second->PullFrame(&pulled)) return nullptr;
  return zamo_fill_video_frame_out(ssrc, pulled);
}

void zamo_add_video_decoded_result(zamo_handle_s* handle, uint32_t ssrc,
                                   const zamo_video_decoded_result_t* result) {
  if (handle == nullptr || result == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(handle->sub_mutex);
  auto it = handle->recv_video_map.find(ssrc);
  // A result can arrive after its subscription has been removed; it is then dropped without a log
  // line.
  if (it == handle->recv_video_map.end()) return;
  rtcore_qos::DecodedVideoResult decoded;
  decoded.error_code = result->result;
  decoded.idr_num = result->idr_nr;
  decoded.reserved = result->reserved;
  decoded.frame_num = result->cur_fn;
  decoded.rpsi = static_cast<uint64_t>(result->rpsi);
  decoded.need_rpsi = result->send_rpsi;
  decoded.hw_decoder = result->hardware_decoding;
  decoded.picture_id = result->picture_id;
  decoded.decode_time_ms = result->decode_cost_ms;
  decoded.qp = static_cast<uint8_t>(result->qp);
  decoded.content_type = result->content_type;
  decoded.render_time_ms = result->render_time_ms;
  decoded.complete = result->complete;
  decoded.non_stand_scc = result->non_stand_scc;
  decoded.non_stand_rcc = result->non_stand_rcc;
  it->second->OnDecodedResult(decoded);
}

zamo_audio_frame_out_t* zamo_pull_audio_frame(zamo_handle_s* handle, uint32_t ssrc) {
  if (handle == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(handle->sub_mutex);
  auto it = handle->recv_audio_map.find(ssrc);
  if (it == handle->recv_audio_map.end()) return nullptr;
  // The frame contains a fixed array of kMaxDataSizeSamples samples, so it is put on the heap and
  // not on the caller's stack.
  auto frame = std::make_unique<rtcore_qos::AudioFrame>();
  bool muted = false;
  if (it->second->GetAudioFrame(frame.get(), &muted) != 0 || frame->samples_per_channel_ == 0) {
    return nullptr;
  }
  // Counts the samples of all channels: 480 per channel in stereo make 960, or 1920 bytes. The
  // check below keeps the copy inside the frame's fixed array.
  const size_t samples = frame->samples_per_channel_ * frame->num_channels_;
  if (samples > rtcore_qos::AudioFrame::kMaxDataSizeSamples) return nullptr;
  // A muted frame's samples need not be valid, so they are zeroed. The caller gets silence of the
  // right length instead of null.
  if (muted) std::memset(frame->data_, 0, samples * sizeof(int16_t));
  const uint32_t bytes = static_cast<uint32_t>(samples * sizeof(int16_t));
  auto* block = static_cast<uint8_t*>(std::malloc(bytes));
  std::memcpy(block, frame->data_, bytes);
  auto* out = new zamo_audio_frame_out_t();
  out->ssrc = ssrc;
  out->sample_rate = static_cast<uint32_t>(frame->sample_rate_hz_);
  out->channels = static_cast<uint16_t>(frame->num_channels_);
  out->samples_per_channel = static_cast<uint32_t>(frame->samples_per_channel_);
  out->speech_type = frame->speech_type_;
  out->vad_activity = frame->vad_activity_;
  out->buffer = avbase::NewBuffer(block, bytes);
  return out;
}

// Use this and not a plain delete, which would leave the payload buffer unreleased. The buffer
// goes first because its pointer is stored in the frame.
void zamo_video_frame_out_free(zamo_video_frame_out_t* frame) {
  if (frame == nullptr) return;
  if (frame->buffer) frame->buffer->Release();
  delete frame;
}

// The counterpart for zamo_pull_audio_frame, with the same order; null is accepted.
void zamo_audio_frame_out_free(zamo_audio_frame_out_t* frame) {
  if (frame == nullptr) return;
  if (frame->buffer) frame->buffer->Release();
  delete frame;
}
