// The bridge's creation, configuration, engine callbacks and reset.
#include "netsdk/qos/qivrtc_qos/qivrtc_qos.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/rtc_records/video_dynamic_records.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/statistic_helper.h"

namespace qivnet {
namespace {
constexpr char kSource[] = "qivrtc_qos.cc";
}  // namespace

// The handle has to exist before anything else is sent to the engine. The configuration goes in
// next, and the callbacks are registered last, when this object's own members have been built.
QivrtcQos::QivrtcQos(const OptionMap& gray_config, int32_t option, const ZamoApiTable& zamo)
    : zamo_(zamo), gray_config_(gray_config), option_(option) {
  NETSDK_LOG(kSource, kNetsdkLogDebug, "", "create qivrtcQos");
  GrayConfig record;
  uint32_t switches = 0;
  ReadGrayConfig(&record, &switches);
  handle_ = zamo_.create();
  zamo_.update_gray_config(handle_, switches, record);
  RegisterCallbacks();
}

// The engine handle is destroyed before the tracks and cached packets that its callbacks work
// with. Decoders are dropped from both maps, since each map holds its own track records. The cache
// loop ends only because DropCachedRtp removes the entry it is given.
QivrtcQos::~QivrtcQos() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "start destroy qivrtcQos=%p, track size=%zu",
             static_cast<void*>(this), tracks_.size());
  zamo_.destroy(handle_);
  handle_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : tracks_) entry.second.decoder.reset();
    for (auto& entry : tracks_by_label_) entry.second.decoder.reset();
  }
  while (!rtp_cache_.empty()) DropCachedRtp(rtp_cache_.begin()->first);
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "finish destroy qivrtcQos=%p", static_cast<void*>(this));
}

namespace {

// A boolean key is 1 only for "true" or "TRUE"; an absent key keeps `*value`.
void ReadBool(const OptionMap& map, const char* key, int32_t* value) {
  auto it = map.find(key);
  // Other spellings count as false: "True" and "1" both give 0.
  if (it != map.end()) *value = (it->second == "true" || it->second == "TRUE") ? 1 : 0;
}

void ReadInt(const OptionMap& map, const char* key, int32_t* value) {
  auto it = map.find(key);
  // atoi gives 0 for text that does not start with a number, so a present but unreadable value
  // replaces the default with 0. Writing "true" for an integer key therefore stores 0.
  if (it != map.end()) *value = std::atoi(it->second.c_str());
}

}  // namespace

// Builds the two values that update_gray_config takes, for the constructor and for UpdateZamo. The
// switches share one word: new_gcc in bits 0 to 7, red_nack in bits 8 to 15 and gcc_padding in
// bits 16 to 23. With no keys present all three are 1 and the word is 0x010101;
// "enable_gcc_padding" set to "false" makes it 0x000101.
void QivrtcQos::ReadGrayConfig(GrayConfig* record, uint32_t* switches) const {
  const OptionMap& map = gray_config_;
  int32_t new_gcc = 1, red_nack = 1, gcc_padding = 1;
  ReadBool(map, "enable_new_gcc", &new_gcc);
  ReadBool(map, "enable_audio_25k_3red_nack", &red_nack);
  ReadBool(map, "enable_gcc_padding", &gcc_padding);
  *switches = static_cast<uint32_t>(new_gcc & 0xff) | static_cast<uint32_t>(red_nack & 0xff) << 8 |
              static_cast<uint32_t>(gcc_padding & 0xff) << 16;

  *record = GrayConfig();
  // These three are on unless configured otherwise. They must be set after the record is cleared
  // and before the reads below, because an absent key keeps what is already there.
  record->enable_avsync_opt = 1;
  record->enable_audio_bw_adpt = 1;
  record->enable_audio_arq_lag_opt = 1;
  ReadBool(map, "enable_quality_preference_mode", &record->enable_quality_preference_mode);
  ReadInt(map, "enable_audiojb_optimize", &record->enable_audiojb_optimize);
  ReadInt(map, "enable_avsync_opt", &record->enable_avsync_opt);
  ReadBool(map, "enable_video_virod264_scc", &record->enable_video_virod264_scc);
  ReadInt(map, "enable_audio_bw_adpt", &record->enable_audio_bw_adpt);
  ReadInt(map, "enable_audio_arq_lag_opt", &record->enable_audio_arq_lag_opt);
  ReadInt(map, "enable_video_adapt_nack_rs", &record->enable_video_adapt_nack_rs);
  ReadInt(map, "enable_bw_alloc_adjust", &record->enable_bw_alloc_adjust);
  ReadInt(map, "enable_video_enc_strategy", &record->enable_video_enc_strategy);
  ReadInt(map, "enable_video_qos_bbr_strategy", &record->enable_video_qos_bbr_strategy);
  ReadInt(map, "enable_video_qos_bbr_strategy_extern",
          &record->enable_video_qos_bbr_strategy_extern);
  ReadInt(map, "enable_audio_opt_strategy", &record->enable_audio_opt_strategy);
  ReadInt(map, "enable_audio_opt_strategy_extern", &record->enable_audio_opt_strategy_extern);
  ReadInt(map, "push_by_sub_changeable", &record->push_by_sub_changeable);
  ReadInt(map, "enable_video_enc_strategy_extern", &record->enable_video_enc_strategy_extern);
}

// Each registration passes `this` as the user pointer, and the static callbacks cast it back. The
// object must therefore stay at one address for as long as the engine can call.
void QivrtcQos::RegisterCallbacks() {
  zamo_.set_audio_strategy_callback(handle_, &OnAudioStrategyCb, this);
  zamo_.set_video_status_strategy_callback(handle_, &OnVideoStatusStrategyCb, this);
  zamo_.set_video_event_strategy_callback(handle_, &OnVideoEventStrategyCb, this);
  zamo_.set_qos_event_callback(handle_, &OnQosEventCb, this);
  zamo_.set_notify_callback(handle_, &OnNotifyCb, this);
  zamo_.set_send_rtp_callback(handle_, &OnSendRtpCb, this);
  zamo_.set_send_rtcp_callback(handle_, &OnSendRtcpCb, this);
  zamo_.set_audio_decode_callback(handle_, &OnAudioDecodeCb, this);
  zamo_.set_net_change_callback(
      handle_, [](void* user, int32_t mode) { OnNetChangeCb(user, mode); }, this);
}

void QivrtcQos::SetAudioDecoderFactory(AudioDecoderFactory* factory) {
  audio_decoder_factory_ = factory;
}

void QivrtcQos::SetQosConfig(const QosConfig& config) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "qos config, rtp size=%d", config.rtpBufSize);
  // A partly valid record is not merged: the defaults replace all four values.
  config_ = (config.rtpBufSize >= 1 && config.rtpBufTime >= 1) ? config : QosConfig();
  // Taken from config_ and not from the argument, so a rejected record also puts this switch back
  // to its default. OnNetChangeCb reads it without the mutex.
  enable_netchange_.store(config_.enable_netchange);
}

// Reads gray_config_ again and sends the result to the running engine. The handle, the callbacks
// and the tracks stay as they are. Without a handle it logs an error and sends nothing.
void QivrtcQos::UpdateZamo() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "update zamo begin, handler=%p, ssrc size=%zu",
             static_cast<void*>(handle_), TrackCount());
  if (handle_ == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "invalid calling");
    return;
  }
  GrayConfig record;
  uint32_t switches = 0;
  ReadGrayConfig(&record, &switches);
  zamo_.update_gray_config(handle_, switches, record);
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "update zamo finish, handler=%p",
             static_cast<void*>(handle_));
}

void QivrtcQos::SetUserConfig(UserConfig config) {
  // Cleared first, so a field that is not assigned below reaches the engine as zero. The fields
  // cast to int8_t keep their value only within -128 to 127.
  zamo_client_config_t record{};
  record.type = config.type;
  record.profile = config.profile;
  record.role = config.client_role;
  record.mode = static_cast<int8_t>(config.mode);
  record.amd = static_cast<int8_t>(config.amd);
  record.dtx = static_cast<int8_t>(config.dtx);
  record.engine_mode = static_cast<int8_t>(config.engine_mode);
  record.h5_compatible_flag = config.compatibility;
  record.vyx_mode = config.stream_mode_value;
  zamo_.set_client_config(handle_, record);
}

void QivrtcQos::OnUserEvent(uint32_t type, void* value) {
  zamo_.on_api_event(handle_, type, value);
}

void QivrtcQos::SetPerfConfig(uint64_t value) { zamo_.set_perf_config(handle_, value); }

// Empties the bridge but keeps the engine handle and its callbacks, so new tracks can be added
// afterwards. Cached packets go first, then each track is taken out of the engine while its record
// still exists, and the maps are cleared last.
void QivrtcQos::Reset() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "reset qivrtcQos, handler=%p, ssrc size=%zu",
             static_cast<void*>(handle_), tracks_.size());
  while (!rtp_cache_.empty()) DropCachedRtp(rtp_cache_.begin()->first);
  for (auto& entry : tracks_) {
    QosTrack& track = entry.second;
    NETSDK_LOG(kSource, kNetsdkLogInfo, "",
               "remove ssrc=%u, stream id=%d, msid=%s, track type=%d, is pub=%d", track.ssrc,
               track.stream_id, track.track_label.c_str(), track.media_type, track.is_pub);
    RemoveTrackFromEngine(track);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tracks_.clear();
    tracks_by_label_.clear();
    feedback_.clear();
  }
  last_stats_time_ = 0;
}

// Copies the track's identity into an event under the mutex. For an unknown ssrc it returns false
// and leaves the event untouched, and the strategy callbacks then drop the event. The lock is
// released on return, so the host is not called while it is held and may use methods that take it.
bool QivrtcQos::FillEventFromTrack(uint32_t ssrc, NetEventBase* event) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tracks_.find(ssrc);
  if (it == tracks_.end()) return false;
  event->stream_id = it->second.stream_id;
  event->ssrc = ssrc;
  event->track = it->second.track_label;
  event->url = it->second.url;
  return true;
}

// The strategy callbacks share one order: check the user pointer and the result, load the host
// callback, look up the track, fill the event and hand it over. An engine result for a track that
// has been removed in the meantime ends at the lookup without reaching the host.
void QivrtcQos::OnAudioStrategyCb(void* user, uint32_t ssrc, const zamo_audio_strategy_t* result) {
  auto* self = static_cast<QivrtcQos*>(user);
  if (self == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "zamo codec audio strategy without user_data");
    return;
  }
  if (result == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "zamo codec audio strategy without status_strategy");
    return;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "zamo codec Audio return ssrc %u bitrate %u red_count %d",
             result->ssrc, result->target_bitrate_bps, result->red_count);
  // Loaded once into a local, so the null test and the call below use the same pointer even if
  // another thread changes the member.
  QosCallback* callback = self->callback.load();
  if (callback == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "qos callback is null.");
    return;
  }
  auto event = std::make_unique<AudioEncodingStrategy>();
  if (!self->FillEventFromTrack(ssrc, event.get())) return;
  event->evt = kNetEventAudioStrategy;
  event->bitrate = result->target_bitrate_bps;
  event->red_count = result->red_count;
  // Ownership of the event moves to the host here, so it must not be used after this line.
  callback->OnAudioStrategy(std::move(event));
}

void QivrtcQos::OnVideoStatusStrategyCb(void* user, uint32_t ssrc,
                                        const rtcore_qos::UpdateStatusResult* result) {
  auto* self = static_cast<QivrtcQos*>(user);
  if (self == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "zamo codec video status without user_data");
    return;
  }
  if (result == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "zamo codec video status without status_strategy");
    return;
  }
  NETSDK_LOG(kSource, kNetsdkLogDebug, "", "zamo codec video status return ");
  QosCallback* callback = self->callback.load();
  if (callback == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "qos callback is null.");
    return;
  }
  auto event = std::make_unique<VideoEncodingStatusStrategy>();
  if (!self->FillEventFromTrack(ssrc, event.get())) return;
  event->evt = kNetEventVideoStatusStrategy;
  event->bitrate = result->br;
  event->value16 = result->fps;
  event->vw = result->w;
  event->vh = result->h;
  // The fifth result byte fills the fifth and sixth event bytes; the sixth is not read.
  const uint8_t bytes[7] = {result->max_qp,     result->min_qp,    result->same_min_max_qp_svc,
                            result->svc_layers, result->remove_ns, result->remove_ns,
                            result->fast_qp};
  // Writes seven bytes, so the array and the count have to change together with `settings`. Their
  // positions carry the meaning: max_qp is byte 0 and fast_qp is byte 6.
  std::copy(bytes, bytes + 7, event->settings);
  callback->OnVideoStatusStrategy(std::move(event));
}

void QivrtcQos::OnVideoEventStrategyCb(void* user, uint32_t ssrc,
                                       const rtcore_qos::UpdateEventResult* result) {
  auto* self = static_cast<QivrtcQos*>(user);
  if (self == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "zamo codec video event without user_data");
    return;
  }
  if (result == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "zamo codec video event without status_strategy");
    return;
  }
  QosCallback* callback = self->callback.load();
  if (callback == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "qos callback is null.");
    return;
  }
  auto event = std::make_unique<VideoEncodingEventStrategy>();
  if (!self->FillEventFromTrack(ssrc, event.get())) return;
  event->evt = kNetEventVideoEventStrategy;
  // The engine's three answers, drop, key and ltr, are passed on as they are. Nothing is dropped
  // or requested here; acting on them is left to the host.
  event->drop_frame = result->drop;
  event->key_frame = result->key;
  event->ltr = result->ltr;
  callback->OnVideoEventStrategy(std::move(event));
}

void QivrtcQos::OnQosEventCb(void* user, uint32_t ssrc, network_event_t* event) {
  struct EventKind {
    int32_t code;
    const char* text;
  };
  // Indexed by the engine's event type, so the order of the rows matters. Type 0 reports code 9,
  // the first published video frame, and type 8 reports code 15, the first subscribed audio frame.
  static constexpr EventKind kKinds[] = {
      {9, "[first_frame] qos event:first pub video frame ssrc %d"},
      {8, "[first_frame] qos event:first pub video packet ssrc %d"},
      {12, "[first_frame] qos event:first sub video packet ssrc %d"},
      {13, "[first_frame] qos event:first sub video key packet ssrc %d"},
      {14, "[first_frame] qos event:first sub video frame ssrc %d"},
      {7, "[first_frame] qos event:first pub audio packet ssrc %d"},
      {10, "[first_frame] qos event:first pub audio frame ssrc %d"},
      {11, "[first_frame] qos event:first sub audio packet ssrc %d"},
      {15, "[first_frame] qos event:first sub audio frame ssrc %d"},
  };
  auto* self = static_cast<QivrtcQos*>(user);
  if (self == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "zamo qos event without user_data");
    return;
  }
  if (event == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "zamo qos event without status_strategy");
    return;
  }
  // Accepts 0 to 8, the rows of the table. A new row widens the range by itself, and a type
  // outside it is ignored without a log line.
  if (event->type < 0 || event->type >= static_cast<int32_t>(std::size(kKinds))) return;
  QosCallback* callback = self->callback.load();
  if (callback == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "qos call back is null.");
    return;
  }
  const EventKind& kind = kKinds[event->type];
  // The texts come from the table and contain one %d, which the cast matches; a new row needs the
  // same single placeholder. This line is written before the track lookup, so it can appear for an
  // ssrc whose event is then dropped.
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", kind.text, static_cast<int>(ssrc));
  auto first = std::make_unique<AVFirstEvent>();
  {
    // The fields are copied under the mutex instead of through FillEventFromTrack because codec,
    // width and height are needed too. One lock for all of them keeps the copy consistent, and it
    // is released before the host is called.
    std::lock_guard<std::mutex> lock(self->mutex_);
    auto it = self->tracks_.find(ssrc);
    if (it == self->tracks_.end()) return;
    const QosTrack& track = it->second;
    first->stream_id = track.stream_id;
    first->ssrc = ssrc;
    first->track = track.track_label;
    first->url = track.url;
    first->codec = track.codec;
    first->vw = track.width;
    first->vh = track.height;
  }
  first->evt = kind.code;
  // The times are passed on unchanged: time_ms as pt, time_cost_ms as ct and key_time_ms as kpt.
  first->pt = event->time_ms;
  first->ct = event->time_cost_ms;
  first->kpt = event->key_time_ms;
  callback->OnMediaStreamEvent(std::move(first));
}

namespace {

// A buffer that owns a copy of `length` bytes, with one reference for the caller.
avbase::ReferCountedObject<avbase::Buffer>* CopyToBuffer(const uint8_t* data, size_t length) {
  // At least one byte is requested, since malloc(0) may return null. An empty packet thus still
  // gets a real address, and the copy is skipped.
  auto* copy = static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
  if (length > 0) std::memcpy(copy, data, length);
  avbase::ReferCountedObject<avbase::Buffer>* buffer =
      avbase::NewBuffer(copy, static_cast<uint32_t>(length));
  return buffer;
}

}  // namespace

// Hands an outgoing RTP packet to the host first and updates the track's counters afterwards. The
// statistics cannot hold a packet back: one with an unreadable header or an unknown ssrc has
// already been sent and is merely not counted.
void QivrtcQos::OnSendRtpCb(void* user, const uint8_t* packet, size_t length,
                            const zamo_rtp_info* info, uint16_t /*packet_id*/) {
  auto* self = static_cast<QivrtcQos*>(user);
  if (self == nullptr || packet == nullptr) return;
  QosCallback* callback = self->callback.load();
  if (callback == nullptr) return;
  avbase::ReferCountedObject<avbase::Buffer>* buffer = CopyToBuffer(packet, length);
  callback->OnSendRtpPacket(buffer);
  // Gives up this function's reference. A host that sends later, after its callback has returned,
  // must have added a reference of its own.
  buffer->Release();

  uint8_t pt = 0;
  int sequence = 0;
  uint32_t timestamp = 0, ssrc = 0;
  if (info != nullptr) {
    pt = info->payload_type;
    sequence = info->sequence_number;
    timestamp = info->timestamp;
    ssrc = info->ssrc;
  } else {
    RtpHeader header;
    // Without the engine's info the same four values are parsed from the packet itself. If that
    // fails there is no ssrc to count under.
    if (RtpPacket::ParseHeader(&header, packet, static_cast<int32_t>(length)) != 0) return;
    pt = header.payload_type;
    sequence = static_cast<int>(header.sequence_number & 0xffff);
    timestamp = header.timestamp;
    ssrc = header.ssrc;
  }
  // Taken only after the host callback has returned, so the host is not called with the mutex
  // held.
  std::lock_guard<std::mutex> lock(self->mutex_);
  auto it = self->tracks_.find(ssrc);
  if (it == self->tracks_.end()) return;
  QosTrack& track = it->second;
  // The first packet seeds the last sequence and timestamp. Without this the comparisons below
  // would measure it against values that no packet had set.
  if (track.rtp_sent_packets.Get() == 0) {
    track.last_rtp_sequence = sequence;
    track.last_rtp_timestamp = timestamp;
    NETSDK_LOG(kSource, kNetsdkLogInfo, "",
               "[first_frame] first pub %s packet, ssrc=%u track=%s seq=%d pt=%d",
               track.media_type == kQosMediaAudio ? "audio" : "video", ssrc,
               track.track_label.c_str(), sequence, pt);
  }
  track.rtp_sent_packets.Add(1);
  track.rtp_sent_bytes.Add(static_cast<int64_t>(length));
  // Only logged, the packet is counted either way. A normal wrap of the 16-bit sequence, 65535
  // followed by 0, also lands here.
  if (sequence < track.last_rtp_sequence) {
    NETSDK_LOG(kSource, kNetsdkLogDebug, "",
               "revert on rtp sn, ssrc=%u, track=%s, last_sn_=%d, now_sn=%d", ssrc,
               track.track_label.c_str(), track.last_rtp_sequence, sequence);
  }
  if (timestamp < track.last_rtp_timestamp) {
    NETSDK_LOG(kSource, kNetsdkLogDebug, "",
               "revert on rtp timestamp, ssrc=%u, track=%s, last_time=%u, now_time=%u", ssrc,
               track.track_label.c_str(), track.last_rtp_timestamp, timestamp);
  }
  track.last_rtp_sequence = sequence;
  track.last_rtp_timestamp = timestamp;
}

// Passes an RTCP packet to the host under the same reference rule as OnSendRtpCb. No track is
// looked up and nothing is counted.
void QivrtcQos::OnSendRtcpCb(void* user, const uint8_t* packet, size_t length) {
  auto* self = static_cast<QivrtcQos*>(user);
  if (self == nullptr || packet == nullptr) return;
  QosCallback* callback = self->callback.load();
  if (callback == nullptr) return;
  avbase::ReferCountedObject<avbase::Buffer>* buffer = CopyToBuffer(packet, length);
  callback->OnSendRtcpPacket(buffer);
  buffer->Release();
}

// Decodes one audio frame for the engine with the decoder stored in the track. It wraps input and
// output as packets, picks the decoder under the mutex, decodes without it and then fills in the
// output record. The result is 0 on success and -1 on failure, and on failure the output's buffer
// pointer and format fields are left alone.
int QivrtcQos::OnAudioDecodeCb(void* user, uint32_t ssrc, const zamo_audio_decode_input* input,
                               zamo_audio_decode_output* output) {
  auto* self = static_cast<QivrtcQos*>(user);
  if (self == nullptr || input == nullptr || output == nullptr || output->buffer == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "Invalid decoded_frame! ssrc is %u.", ssrc);
    return -1;
  }
  // The input packet borrows the encoded bytes; the output packet shares the caller's buffer.
  auto* in_buffer = new avbase::ReferCountedObject<avbase::Buffer>(
      const_cast<uint8_t*>(input->payload), input->payload_length, input->payload_length, false,
      false);
  // This reference covers only the construction of the packet. After the Release below, the
  // packet's own reference is what keeps the buffer alive.
  in_buffer->AddRef();
  auto* in = new avbase::ReferCountedObject<AudioPacket>(in_buffer);
  in->AddRef();
  in_buffer->Release();
  in->marked = input->plc == 1 ? 1 : 0;
  auto* out = new avbase::ReferCountedObject<AudioPacket>(output->buffer);
  out->AddRef();
  // Releases both packets on each return that follows, including the error paths. The braces fill
  // the members in declaration order, so `in` must stay before `out`.
  struct Releaser {
    ~Releaser() {
      in->Release();
      out->Release();
    }
    avbase::ReferCountedObject<AudioPacket>* in;
    avbase::ReferCountedObject<AudioPacket>* out;
  } releaser{in, out};

  const bool has_input = input->payload != nullptr && input->payload_length > 0;
  // Empty input is accepted only when the engine set plc to 1. The decoder then gets a marked
  // packet without data, and in both cases the output needs memory to write to.
  if ((!has_input && in->marked != 1) || output->buffer->data() == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "Invalid pkt! ssrc=%u inpkt=%p outpkt=%p", ssrc,
               static_cast<void*>(in), static_cast<void*>(out));
    return -1;
  }
  std::shared_ptr<AudioDecoder> decoder;
  int channels = 0, sample_rate = 0;
  {
    // Held for the lookup only. Decoding under it would block the other callbacks and the track
    // queries for as long as the frame takes.
    std::lock_guard<std::mutex> lock(self->mutex_);
    auto it = self->tracks_.find(ssrc);
    if (it == self->tracks_.end()) {
      NETSDK_LOG(kSource, kNetsdkLogError, "", "Invalid ssrc! ssrc is %u.", ssrc);
      return -1;
    }
    if (!it->second.decoder) {
      NETSDK_LOG(kSource, kNetsdkLogError, "", "Without audio decoder, ssrc=%u", ssrc);
      return -1;
    }
    // A shared reference keeps the decoder alive should the track be removed meanwhile.
    decoder = it->second.decoder;
    channels = it->second.channels;
    sample_rate = it->second.sample_rate;
  }
  int ret;
  {
    // The inner braces end `cost` right after Decode, so that nothing but the decoding falls
    // within its lifetime.
    TimeCost cost("audio decode cost", 100);
    ret = decoder->Decode(in, out, 0);
  }
  if (ret != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "audio frame failed to decode, ssrc=%u ret=%d", ssrc,
               ret);
    return -1;
  }
  avbase::ReferCountedObject<avbase::Buffer>* decoded = out->buffer;
  // The decoder may have put a different buffer into `out`. The caller's reference then moves to
  // that one: it is added before `out` is released at the end of the function, which could
  // otherwise free the buffer being returned. If the buffer is unchanged, the counts already
  // match.
  if (decoded != output->buffer) {
    decoded->AddRef();
    output->buffer->Release();
    output->buffer = decoded;
  }
  output->sample_format = 1;
  // Channels and sample rate come from the track as read before decoding, not from the decoder. A
  // decoder that produced another format would not be noticed here.
  output->channels = static_cast<uint16_t>(channels);
  output->sample_rate = static_cast<uint32_t>(sample_rate);
  // Counts two bytes per sample: 3840 bytes with 2 channels give 3840 / 2 / 2 = 960. A track with
  // no channels gives 0 instead of a division by zero.
  output->samples_per_channel =
      channels > 0 ? decoded->size() / 2 / static_cast<uint32_t>(channels) : 0;
  output->ssrc = ssrc;
  // The decoder's answers about voice activity and speech type are read back from two general
  // fields of the output packet.
  output->vad = out->byte_value;
  output->speech_type = static_cast<int16_t>(out->decoder_value);
  return 0;
}

// Tells the host about a network mode, provided the configuration allows it. Mode -1, a null user
// pointer and a missing host callback are refused with -1.
int QivrtcQos::OnNetChangeCb(void* user, int32_t mode) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "net change cb, user_data=%p, mode=%d", user, mode);
  auto* self = static_cast<QivrtcQos*>(user);
  QosCallback* callback = self != nullptr ? self->callback.load() : nullptr;
  if (self == nullptr || mode == -1 || callback == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "invalid param");
    return -1;
  }
  // Only the value 1 turns the notification on; another non-zero value counts as off.
  if (self->enable_netchange_.load() != 1) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "config no net change");
    return -1;
  }
  // Modes 0 to 4 reach the host. Another value, such as 7, is dropped silently and still returns
  // 0.
  if (mode >= 0 && mode <= 4) callback->OnNetChange(mode);
  return 0;
}

// Takes the mutex itself, so it must not be called by code that already holds it: std::mutex
// cannot be locked twice by one thread.
size_t QivrtcQos::TrackCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tracks_.size();
}

// Copies the whole track under the mutex, so the caller gets a snapshot that later changes do not
// reach. The copy shares the decoder and keeps it alive. For an unknown ssrc `out` is left as it
// was.
bool QivrtcQos::GetTrack(uint32_t ssrc, QosTrack* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tracks_.find(ssrc);
  if (it == tracks_.end()) return false;
  *out = it->second;
  return true;
}

// Looks in the second map, whose key joins stream id and label, so the same label in two streams
// does not collide. This map holds its own records: the packet counters that OnSendRtpCb advances
// are those of the record found by ssrc, not of this one.
bool QivrtcQos::GetTrackByLabel(int32_t stream_id, const std::string& track_label,
                                QosTrack* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tracks_by_label_.find(TrackKey(stream_id, track_label));
  if (it == tracks_by_label_.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace qivnet
