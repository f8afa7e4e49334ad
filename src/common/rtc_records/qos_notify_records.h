// Server notifications into the QoS engine and the notifications it sends out, as plain
// records of fixed layout. The bridge fills them (owning the arrays they point to until
// zamo_on_notify returns) and the engine copies what it keeps. Unfilled fields are zero;
// texts hold at most 127 characters and a terminating NUL.
#ifndef COMMON_RTC_RECORDS_QOS_NOTIFY_RECORDS_H_
#define COMMON_RTC_RECORDS_QOS_NOTIFY_RECORDS_H_

#include <cstddef>
#include <cstdint>

constexpr size_t kZamoNotifyTextSize = 128;

// The kind argument of zamo_on_notify.
enum zamo_notify_kind : int32_t {
  kNotifyEventUpstream = 1,
  kNotifyEventDownstream = 2,
  kNotifyEventModifyCodec = 3,
  kNotifyEventVideoSub = 4,
};

// Copies `text` into `out`, cut to 127 characters and NUL-terminated; null gives "".
void zamo_copy_notify_text(char (&out)[kZamoNotifyTextSize], const char* text);

// One stream's entry in the upstream and downstream records and in the real-sn notification.
struct zamo_notify_stream_info {
  char msid[kZamoNotifyTextSize];
  uint8_t stream_type_level;
  uint32_t ssrc;
  uint16_t alloc_bw;  // kbps
  uint16_t actual_bW;
  uint8_t status_code;
  uint16_t sub_num_native;
  uint16_t sub_num_h5;
  uint8_t sub_num_mcu;
  uint8_t real_loss;  // 0..255
  uint8_t fps;
  uint8_t expand_rate;
  uint16_t begin_real_sn;
  uint16_t end_real_sn;
  uint16_t recv_real_sn_cnt;
};

// Kind 1: the publish path as the server sees it.
struct zamo_notify_upstream {
  uint8_t reserved[16];
  uint16_t rtt_ms;
  uint8_t loss_rate;  // 0..255
  uint16_t audio_bw_kbps;
  uint16_t video_bw_large_kbps;
  uint16_t video_bw_small_kbps;
  uint16_t video_bw_super_kbps;
  uint16_t video_bw_screen_kbps;
  char consumer_id[kZamoNotifyTextSize];
  uint8_t msg_code;                  // 3 in the engine's real-sn notification
  zamo_notify_stream_info* streams;  // null when stream_count is 0
  uint32_t stream_count;
};

// Kind 2.
struct zamo_notify_downstream {
  uint8_t msg_code;
  char url[kZamoNotifyTextSize];
  uint16_t pub_rtt;
  uint8_t pub_loss_rate;
  uint16_t pub_total_bw;
  zamo_notify_stream_info* pub_streams;
  uint32_t pub_stream_count;
  uint16_t sub_rtt;
  uint16_t sub_total_bw;
  uint8_t sub_loss_rate;
  zamo_notify_stream_info* sub_streams;
  uint32_t sub_stream_count;
};

// Kind 3.
struct zamo_notify_modify_codec {
  char msid[kZamoNotifyTextSize];
  int32_t type;       // 1, 2 or 3; anything else is carried as 0
  int32_t remove_ns;  // 1 or 0
  uint8_t modify_codec_max_qp;
};

// Maps a source modify-codec type to the carried one (1, 2, 3, else 0).
int32_t zamo_modify_codec_type(int32_t source_type);

// Kind 4: the track msids the server lists as subscribed.
struct zamo_notify_video_sub {
  const char** msids;
  int32_t count;
};

// What the engine's notify callback hands to the bridge for scc and rcc notifications.
struct zamo_notify_scc_rcc {
  char msid[kZamoNotifyTextSize];
  int32_t scc;
  int32_t rcc;
  uint8_t flag;
};

enum zamo_outgoing_notify_type : int32_t {
  kZamoNotifyRealSn = 1,
  kZamoNotifySccRcc = 3,
};

// An outgoing notification; `record` lives for the duration of the notify callback and holds
// the upstream layout (type 1) or the scc/rcc layout (type 3).
struct zamo_outgoing_notify {
  int32_t type;
  uint32_t ssrc;
  uint8_t need_ack;
  union {
    zamo_notify_upstream upstream;
    zamo_notify_scc_rcc scc_rcc;
  } record;
};

#endif  // COMMON_RTC_RECORDS_QOS_NOTIFY_RECORDS_H_
