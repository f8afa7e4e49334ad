// The records of the QoS engine's function interface (qos_client/zamo/zamo/zamo_api.h): the
// callback types, stream lists, media, configuration and status records. The network kit's QoS
// bridge fills and reads them; the engine implements the functions that take them. Plain
// structs of fixed layout; pointers in them are borrowed for the duration of the call unless a
// comment says who frees them.
#ifndef COMMON_RTC_RECORDS_ZAMO_RECORDS_H_
#define COMMON_RTC_RECORDS_ZAMO_RECORDS_H_

#include <cstddef>
#include <cstdint>

#include "common/rtc_records/qos_notify_records.h"
#include "common/rtcore/rtc_base/media_buffer.h"

struct GrayConfig;

namespace rtcore_qos {
struct EngineConfig;
struct UpdateStatusResult;
struct UpdateEventResult;
}  // namespace rtcore_qos

// ---------------------------------------------------------------------------------------------
// Records of the callbacks.

// First published and received packets and frames, reference counted: the callback may keep
// the event by adding a reference.
struct network_event_t : public avbase::ReferCountInterface {
  uint32_t ssrc = 0;
  int32_t type = 0;  // zamo_network_event_type
  int32_t time_ms = 0;
  int32_t time_cost_ms = 0;
  int32_t key_time_ms = 0;
  int32_t value = 0;
};

enum zamo_network_event_type : int32_t {
  kZamoEventFirstFramePubVideo = 0,
  kZamoEventFirstPacketPubVideo = 1,
  kZamoEventFirstPacketSubVideo = 2,
  kZamoEventFirstKeyPacketSubVideo = 3,
  kZamoEventFirstFrameSubVideo = 4,
  kZamoEventFirstPacketPubAudio = 5,
  kZamoEventFirstFramePubAudio = 6,
  kZamoEventFirstPacketSubAudio = 7,
  kZamoEventFirstFrameSubAudio = 8,
  kZamoEvent9 = 9,
  kZamoEvent10 = 10,
};

// What travels with each outgoing RTP packet to the send-RTP callback.
struct zamo_rtp_info {
  uint16_t packet_id;  // transport-wide sequence number, low 16 bits
  uint8_t marker;
  uint8_t payload_type;
  uint8_t padding_size;
  uint16_t sequence_number;
  uint32_t timestamp;
  uint32_t ssrc;
};

// The audio strategy handed to the bridge.
struct zamo_audio_strategy_t {
  uint32_t ssrc;
  uint32_t target_bitrate_bps;
  uint8_t flag;  // 0; not read by the bridge
  uint8_t red_count;
};

using zamo_send_rtp_cb = void (*)(void* user, const uint8_t* packet, size_t length,
                                  const zamo_rtp_info* info, uint16_t packet_id);
using zamo_send_rtcp_cb = void (*)(void* user, const uint8_t* packet, size_t length);
// `notify` (zamo_outgoing_notify, type 3 scc/rcc or 1 real-sn) lives for the call only.
using zamo_notify_cb = void (*)(void* user, const zamo_outgoing_notify* notify);
using zamo_qos_event_cb = void (*)(void* user, uint32_t ssrc, network_event_t* event);
using zamo_audio_strategy_cb = void (*)(void* user, uint32_t ssrc,
                                        const zamo_audio_strategy_t* result);
using zamo_video_status_strategy_cb = void (*)(void* user, uint32_t ssrc,
                                               const rtcore_qos::UpdateStatusResult* result);
using zamo_video_event_strategy_cb = void (*)(void* user, uint32_t ssrc,
                                              const rtcore_qos::UpdateEventResult* result);
// `mode` 0 to 2.
using zamo_net_change_cb = void (*)(void* user, int32_t mode);

// ---------------------------------------------------------------------------------------------
// Stream lists.

constexpr size_t kZamoMaxExtensions = 8;

struct zamo_rtp_ext_t {
  char url[128];
  uint32_t ext_id;
  uint8_t enabled;
};

struct zamo_pub_stream_t {
  uint32_t ssrc;
  uint8_t is_audio;
  char msid[128];  // track label
  char cname[64];
  char codec[16];  // video: "HEVC" selects HEVC, anything else H.264
  uint16_t pt;
  uint16_t red_pt;
  uint32_t spl_rt;
  uint8_t chn_cnt;
  uint16_t fec_type;
  uint16_t fec_pt;
  uint32_t def_bw;  // bps
  uint16_t W;
  uint16_t H;
  uint16_t fps;
  uint32_t min_bw;  // bps; clamped by the engine and written back
  uint8_t scc;
  uint8_t rcc;
  uint8_t ltr;
  zamo_rtp_ext_t ext[kZamoMaxExtensions];
};

struct zamo_sub_stream_t {
  uint32_t ssrc;
  uint8_t is_audio;
  char msid[128];
  char cname[64];
  uint16_t pt;
  char codec[16];
  uint32_t spl_rt;
  uint8_t chn_cnt;
  uint16_t red_pt;
  uint16_t fec_type;  // 1: the FEC payload type goes into the first FEC slot
  uint16_t fec_pt;
  uint8_t scc;
  uint8_t rcc;
  uint8_t ltr;
  zamo_rtp_ext_t ext[kZamoMaxExtensions];
};

// List operations of zamo_update_pub_streams / zamo_update_sub_streams.
enum zamo_stream_op : int32_t {
  kZamoStreamOpAll = 0,
  kZamoStreamOpAdd = 1,
  kZamoStreamOpDel = 2,
  kZamoStreamOpSuspend = 3,
  kZamoStreamOpResume = 4,
  kZamoStreamOpUpdate = 5,
};

// ---------------------------------------------------------------------------------------------
// Media records.

// An encoded audio frame to publish (64 bytes).
struct zamo_audio_frame_t {
  uint32_t is_opus;
  int32_t frame_type;  // 1
  uint32_t rtp_timestamp;
  int64_t capture_time_us;
  int64_t delay;
  uint16_t pt;
  uint32_t ssrc;
  const uint8_t* payload;
  uint32_t payload_size;
  float ranking_score;
  uint8_t ranking_level;
};

// The payload of an encoded video frame: `length` bytes from data + offset.
struct zamo_buffer_ref_t {
  const uint8_t* data;
  uint32_t offset;
  uint32_t length;
};

// An encoded video frame to publish.
struct zamo_video_frame_t {
  uint16_t width;
  uint16_t height;
  zamo_buffer_ref_t buffer;
  uint32_t ssrc;
  int64_t time_us;
  int16_t delay;
  int32_t codec_type;  // 2 H.264, 3 HEVC
  int32_t key_frame;   // 1 key
  int32_t reserved;    // handed on unchanged
  int8_t temporal_index;
  int16_t picture_id;
  uint8_t flags[4];
  uint8_t flag5;
};

// Information with each received RTP or RTCP packet; absent means zeros.
struct zamo_packet_info_t {
  uint32_t media_type;  // 0 unknown, 1 audio, 2 video
  uint8_t for_bwe;
  uint8_t replay;
};

// A received video frame ready for the external decoder. Released with
// zamo_video_frame_out_free.
struct zamo_video_frame_out_t {
  uint32_t ssrc;
  avbase::ReferCountedObject<avbase::Buffer>* buffer;  // one reference held by the record
  int32_t frame_kind;                                  // 1 key, 2 delta, 0 other
  int32_t codec_type;                                  // 2 H.264, 3 HEVC
  int64_t time_us;
  uint16_t width;
  uint16_t height;
  uint16_t picture_id;
  int64_t render_time_ms;
  int32_t qp;
  int32_t content_type;
  uint8_t complete;
  uint8_t non_stand_scc;
  uint8_t non_stand_rcc;
};

// An encoded frame of a subscribed video stream as it is pulled for decoding; `frame` lives for
// the call only (add a reference to its buffer to keep the payload).
using zamo_encoded_frame_cb = void (*)(void* user, uint32_t ssrc, zamo_video_frame_out_t* frame);

// What the external video decoder reports for a pulled frame.
struct zamo_video_decoded_result_t {
  int32_t reserved;  // 0
  int32_t result;    // 0: decoded
  int32_t idr_nr;
  int32_t cur_fn;
  int64_t rpsi;
  uint8_t send_rpsi;
  uint8_t hardware_decoding;
  int32_t decode_cost_ms;
  uint16_t picture_id;
  int64_t render_time_ms;
  int32_t qp;
  int32_t content_type;
  uint8_t complete;
  uint8_t non_stand_scc;
  uint8_t non_stand_rcc;
};

// Decoded audio of one subscribed stream (16-bit samples, interleaved). Released with
// zamo_audio_frame_out_free.
struct zamo_audio_frame_out_t {
  uint32_t ssrc;
  uint32_t sample_rate;
  uint16_t channels;
  uint32_t samples_per_channel;
  int32_t speech_type;
  int32_t vad_activity;
  avbase::ReferCountedObject<avbase::Buffer>* buffer;  // one reference held by the record
};

// ---------------------------------------------------------------------------------------------
// Configuration and status records.

struct zamo_client_config_t {
  int32_t type;  // 1 client, 2 audio, 3 vyx mode, 4 H5 compatibility
  int32_t profile;
  int32_t role;
  int8_t mode;
  int8_t amd;
  int8_t dtx;
  int8_t engine_mode;
  uint8_t h5_compatible_flag;
  int32_t vyx_mode;
};

enum zamo_api_event_type : uint32_t {
  kApiEventGopResetLarge = 1,
  kApiEventGopResetSuper = 2,
  kApiEventParticipantNumber = 3,
  kApiEventAudioDeviceInfo = 4,
};

// Payload of kApiEventAudioDeviceInfo, allocated by the caller with new and freed by the
// engine; a negative delay is unknown.
struct zamo_audio_device_info_t {
  int32_t playout_delay_ms;
  int32_t record_delay_ms;
};

constexpr size_t kZamoStatusPubEntries = 5;

struct zamo_status_pub_t {
  uint32_t ssrc;
  uint8_t is_audio;
  uint32_t all_bw;  // bps
  uint32_t alc_src_bw;
  uint32_t src_bw;
  uint32_t pad_bw;
  uint32_t retr_bw;
  uint32_t red_ct;        // audio
  uint8_t ranking_level;  // audio
  uint32_t fec_bw;        // video
  uint32_t nack_ct;
  uint16_t c_w;  // video
  uint16_t c_h;
  uint16_t o_f;
  uint32_t rtp_ct;
  uint32_t rtp_ls;
  uint32_t enc_ms;
  uint32_t reserved;
  uint32_t sfimax;  // video
  uint32_t sfimin;  // video
  uint32_t updly;   // audio
};

// One subscribed stream; fractions are stored x 100.
struct zamo_status_sub_t {
  uint32_t ssrc;
  uint8_t is_audio;
  uint32_t r_bw;  // bps
  uint32_t rtp_ct;
  uint32_t rtp_ls;
  uint32_t fec_ct;  // video
  uint32_t nak_ct;  // audio
  float end_ls;     // residual loss x 100
  float expr;       // audio expand rate x 100
  uint32_t n_fps;   // video frame rates
  uint32_t d_fps;
  uint32_t o_fps;
  uint32_t bf_fps;
  int32_t pkt_iat;
  int32_t act_jb;
  int32_t tar_jb;
  int32_t cur_jb;
  int32_t min_jb;    // video
  int32_t dec_ms;    // video
  int32_t f_iat[3];  // video
  uint32_t stut;     // audio
  int32_t eq_iat;    // audio from here on
  int32_t dwndly;
  uint32_t exp_ct;
  uint8_t ranking_level;
  int32_t dec_pch;
  int32_t eq_mod;
  int32_t rmd_lvl;
  int32_t rmd_dly;
};

struct zamo_status_t {
  uint32_t gray_audio;
  uint32_t gray_video;
  uint32_t gray_audio_ex;
  uint32_t gray_audio_engine;
  uint32_t gray_video_ex;
  uint32_t gray_bbr;
  uint32_t gray_bbr_ex;
  uint32_t send_bandwidth_bps;  // twcc_bwe
  float twcc_loss;
  uint16_t twcc_rtt;
  uint32_t max_rtt;
  uint32_t snd_pl;
  uint32_t snd_ps;
  uint8_t rcv_plr;
  uint32_t rcv_pl;
  uint32_t rcv_pr;
  uint32_t ab_ms;
  uint32_t vb_ms;
  zamo_status_pub_t pub[kZamoStatusPubEntries];  // video streams first, then audio
  zamo_status_sub_t* sub;  // allocated by the engine (new[]), freed by the caller (delete[])
  uint16_t sub_count;
};

#endif  // COMMON_RTC_RECORDS_ZAMO_RECORDS_H_
