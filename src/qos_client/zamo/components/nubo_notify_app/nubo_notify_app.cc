/*
 * Turns server notification records into changes of the engine's state. Upstream records pass a
 * warm-up gate, then refresh the downlink figures and a table of streams by SSRC whose entries age
 * out; downstream records are stored at once. Codec requests are matched to a publish stream by
 * label, and subscription lists are handed on to the subscription list object. The start time and
 * the notification counters live in the configuration, so one EngineConfig must be passed from
 * call to call for the warm-up and the log throttling to work. The forwarders carry text the other
 * way, to the notify callback.
 */
#include "qos_client/zamo/components/nubo_notify_app/nubo_notify_app.h"

#include <cstring>
#include <sstream>
#include <string>

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/notify_callback.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/video_dynamic_control.h"
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kWarmUpMs = 4000;
constexpr int64_t kStreamTimeoutMs = 5000;
// Compared with a counter that is raised at the end of a notification, so the 1st, 11th and 21st
// processed ones are logged.
constexpr int32_t kLogEveryNotifications = 10;
constexpr uint8_t kRequestCodecChange = 1;
constexpr uint8_t kRequestRemoveNs = 2;

// Uses the context's clock when there is one, which lets tests step the time; otherwise the system
// clock.
int64_t NowMs(const NotifyAppContext& context) {
  return (context.clock ? context.clock : rtcore::Clock::SystemClock())->NowMillis();
}

// A text field of a record, which the bridge may have filled without a terminating NUL.
std::string Text(const char (&field)[kZamoNotifyTextSize]) {
  // The bound leaves out the last byte, so a completely filled field yields one character less
  // than its size and nothing beyond it is read.
  return std::string(field, strnlen(field, kZamoNotifyTextSize - 1));
}

// Stamps the entry with now_ms, from which its age is later computed. A caller that only logs the
// result can pass any time.
NotifyStreamInfo ToStreamInfo(const zamo_notify_stream_info& entry, int64_t now_ms) {
  NotifyStreamInfo info;
  info.msid = Text(entry.msid);
  info.stream_type_level = entry.stream_type_level;
  info.ssrc = entry.ssrc;
  info.alloc_bw = entry.alloc_bw;
  info.actual_bW = entry.actual_bW;
  info.status_code = entry.status_code;
  info.sub_num_native = entry.sub_num_native;
  info.sub_num_h5 = entry.sub_num_h5;
  info.sub_num_mcu = entry.sub_num_mcu;
  info.real_loss = entry.real_loss;
  info.fps = entry.fps;
  info.expand_rate = entry.expand_rate;
  info.begin_real_sn = entry.begin_real_sn;
  info.end_real_sn = entry.end_real_sn;
  info.recv_real_sn_cnt = entry.recv_real_sn_cnt;
  info.last_recv_time_ms = now_ms;
  return info;
}

// The int{} conversions keep one-byte fields from being written as characters, which is how an
// ostream prints uint8_t.
std::string Describe(const NotifyStreamInfo& info) {
  std::ostringstream text;
  text << "ssrc=" << info.ssrc << ", msid=" << info.msid
       << ", stream_type_level=" << int{info.stream_type_level} << ", alloc_bw=" << info.alloc_bw
       << ", actual_bW=" << info.actual_bW << ", status_code=" << int{info.status_code}
       << ", real_loss=" << int{info.real_loss} << ", fps=" << int{info.fps}
       << ", expand_rate=" << int{info.expand_rate} << ", begin_real_sn=" << info.begin_real_sn
       << ", end_real_sn=" << info.end_real_sn << ", recv_real_sn_cnt=" << info.recv_real_sn_cnt
       << ", last_recv_time_ms=" << info.last_recv_time_ms
       << ", sub_num_native=" << info.sub_num_native << ", sub_num_h5=" << info.sub_num_h5
       << ", sub_num_mcu=" << int{info.sub_num_mcu};
  return text.str();
}

// Scales a loss of 0 to 255 to whole percent, rounding down: 25 gives 2500 / 255 = 9, and 255
// gives 100. The product is computed as int, so it does not wrap at a byte. Used for logging; the
// configuration keeps the raw value.
int LossPercent(uint8_t loss) { return loss * 100 / 255; }

}  // namespace

void ProcessUpstreamInfo(const NotifyAppContext& context, const zamo_notify_upstream& record) {
  EngineConfig* config = context.call_config;
  if (!config) return;
  // Working form: entries by SSRC, without SSRC 0; a later entry replaces an earlier one.
  std::map<uint32_t, const zamo_notify_stream_info*> entries;
  // The map holds pointers into the record's array, so they are valid only during this call. A
  // null array ends the loop at once whatever the count says.
  for (uint32_t i = 0; record.streams && i < record.stream_count; ++i) {
    if (record.streams[i].ssrc != 0) entries[record.streams[i].ssrc] = &record.streams[i];
  }

  const int64_t now = NowMs(context);
  const int64_t first = config->first_recv_time_ms.load();
  // Zero means that no notification has arrived yet. This one only starts the warm-up: its figures
  // are dropped and it is not counted.
  if (first == 0) {
    config->first_recv_time_ms.store(now);
    return;
  }
  // The bound is exclusive: with a start at 100000000, a record at 100003999 is ignored and one at
  // 100004000 is applied. The start time is not moved again.
  if (now - first < kWarmUpMs) return;

  config->down_rtt_ms.store(record.rtt_ms);
  config->down_loss_rate.store(record.loss_rate);
  config->audio_bw_kbps.store(record.audio_bw_kbps);
  config->video_bw_large_kbps.store(record.video_bw_large_kbps);
  config->video_bw_small_kbps.store(record.video_bw_small_kbps);
  config->video_bw_super_kbps.store(record.video_bw_super_kbps);
  config->video_bw_screen_kbps.store(record.video_bw_screen_kbps);
  // The text and the stream table are changed without atomic access, unlike the figures written
  // with store(), so they rely on the publish lock the caller holds.
  config->consumer_id = Text(record.consumer_id);
  config->down_msg_code = record.msg_code;

  // Decided once, before the counter moves, so all lines of one notification are logged together
  // or not at all.
  const bool verbose = config->up_notify_count.load() % kLogEveryNotifications == 0;
  // Ageing runs before the new entries are stored, so a verbose pass lists the kept streams in
  // their old state. It happens only when a notification is processed; no timer removes entries in
  // between. An entry exactly 5000 ms old is dropped, and erase() supplies the next iterator
  // because the erased one is no longer valid.
  for (auto it = config->stream_infos.begin(); it != config->stream_infos.end();) {
    if (now - it->second.last_recv_time_ms >= kStreamTimeoutMs) {
      it = config->stream_infos.erase(it);
      continue;
    }
    if (verbose) {
      ZAMO_LOG(kLogVerbose) << "ONYMA ProcessUpstreamInfo streaminfo: " << Describe(it->second);
    }
    ++it;
  }
  for (const auto& entry : entries) {
    // Creates the entry or finds the existing one, then replaces it as a whole, so no field of an
    // earlier report survives. An expired stream that is reported again was erased above and is
    // inserted anew here.
    NotifyStreamInfo& stored = config->stream_infos[entry.first];
    stored = ToStreamInfo(*entry.second, now);
    if (verbose) {
      ZAMO_LOG(kLogVerbose) << "ONYMA ProcessUpstreamInfo streaminfo add new: " << Describe(stored);
    }
  }
  config->last_down_info_ms.store(now);
  if (verbose) {
    ZAMO_LOG(kLogVerbose) << "ONYMA ProcessUpstreamInfo  downlink_net_info: rtt_ms="
                          << record.rtt_ms << ", loss_rate=" << int{record.loss_rate}
                          << ", audio_bw=" << record.audio_bw_kbps
                          << ", video_bw_large=" << record.video_bw_large_kbps
                          << ", video_bw_small=" << record.video_bw_small_kbps
                          << ", video_bw_super=" << record.video_bw_super_kbps
                          << ", video_bw_screen=" << record.video_bw_screen_kbps
                          << ", consumer_id=" << config->consumer_id
                          << ", msg_code=" << int{record.msg_code}
                          << ", first_recv_time_ms=" << first << ", last_recv_time_ms=" << now;
  }
  // Raised last and only for processed notifications, so the first one after the warm-up still
  // sees 0 and is logged.
  config->up_notify_count.fetch_add(1);
}

// Unlike the upstream case there is no warm-up, and the stream arrays are only counted and logged;
// nothing from them reaches the stream table.
void ProcessDownstreamInfo(const NotifyAppContext& context, const zamo_notify_downstream& record) {
  EngineConfig* config = context.call_config;
  if (!config) return;
  config->net_msg_code = record.msg_code;
  config->url = Text(record.url);
  config->pub_rtt.store(record.pub_rtt);
  config->pub_loss_rate.store(record.pub_loss_rate);
  config->pub_total_bw.store(record.pub_total_bw);
  config->sub_rtt.store(record.sub_rtt);
  config->sub_loss_rate.store(record.sub_loss_rate);
  config->sub_total_bw.store(record.sub_total_bw);

  // A null array counts as empty even when the record gives a nonzero count, which keeps the loop
  // below from reading it.
  const uint32_t pub_count = record.pub_streams ? record.pub_stream_count : 0;
  const uint32_t sub_count = record.sub_streams ? record.sub_stream_count : 0;
  if (config->down_notify_count.load() % kLogEveryNotifications == 0) {
    for (uint32_t i = 0; i < sub_count; ++i) {
      // Only subscribed streams with a nonzero status are worth a line.
      if (record.sub_streams[i].status_code == 0) continue;
      // The time is 0 because this temporary is printed and then discarded.
      ZAMO_LOG(kLogVerbose) << "ONYMA ProcessDownstreamInfo netinfo---stream info:"
                            << Describe(ToStreamInfo(record.sub_streams[i], 0));
    }
    // The url may carry a stream key or token: only its scheme, host, port and app are shown.
    ZAMO_LOG(kLogVerbose) << "ONYMA ProcessDownstreamInfo netinfo: msg_code="
                          << int{record.msg_code} << ", url=" << rtc::LoggableUrl(config->url)
                          << ", pub_rtt=" << record.pub_rtt
                          << ", pub_loss_rate=" << LossPercent(record.pub_loss_rate)
                          << ", pub_total_bw=" << record.pub_total_bw
                          << ", pub_stream_notify_count=" << pub_count
                          << ", sub_rtt=" << record.sub_rtt
                          << ", sub_total_bw=" << record.sub_total_bw
                          << ", sub_loss_rate=" << LossPercent(record.sub_loss_rate)
                          << ", sub_stream_notify_count=" << sub_count;
  }
  config->down_notify_count.fetch_add(1);
}

void ProcessModifyCodec(const NotifyAppContext& context, const zamo_notify_modify_codec& record) {
  const std::string msid = Text(record.msid);
  if (msid.empty()) {
    ZAMO_LOG(kLogError) << "ProcessModifyCodec: Invalid empty msid! ";
    return;
  }
  const int32_t type = zamo_modify_codec_type(record.type);
  // Any value other than 1, nonzero ones included, means no.
  const bool remove_ns = record.remove_ns == 1;
  if (type != 1 && !remove_ns) return;  // types 2 and 3 change nothing
  if (!context.send_video_map) return;

  // The map is keyed by SSRC while the request names a label, so the streams are searched in
  // order. Labels must match in full, and the search stops at the first match.
  for (const auto& entry : *context.send_video_map) {
    VideoSendStream* stream = entry.second;
    if (!stream || stream->stream_label() != msid) continue;
    uint8_t request;
    // Type 1 takes precedence: when remove_ns is also 1, only scc is cleared and only request 1 is
    // sent.
    if (type == 1) {
      stream->set_scc(0);
      request = kRequestCodecChange;
    } else {
      stream->set_rcc(0);
      request = kRequestRemoveNs;
    }
    // The flag is already cleared at this point, so it changes even for a stream that has no
    // dynamic control.
    if (stream->dynamic_control()) {
      stream->dynamic_control()->OnReceivedVBCM(stream->ssrc(), request);
    }
    return;
  }
}

// Null names are skipped and a negative count gives an empty list. An empty list is still handed
// on, as it is a valid statement of what is subscribed. These names are plain C strings without
// the length bound of the record's text fields, so each must be terminated.
bool ProcessVideoSubInfo(const NotifyAppContext& context, const zamo_notify_video_sub& record) {
  std::vector<std::string> names;
  for (int32_t i = 0; record.msids && i < record.count; ++i) {
    if (record.msids[i]) names.emplace_back(record.msids[i]);
  }
  if (!context.call_config || !context.call_config->subscription_list) return false;
  return context.call_config->subscription_list->OnNotifyPushBySub(names);
}

void ForwardNotifyScc(const char* text, uint8_t need_ack, uint32_t ssrc, NotifyCallback* callback) {
  // A std::string must not be built from a null pointer, hence the replacement by an empty text.
  if (callback) callback->NotifyCallbackScc(text ? text : "", need_ack, ssrc);
}

void ForwardNotifyRcc(const char* text, uint8_t need_ack, uint32_t ssrc, NotifyCallback* callback) {
  if (callback) callback->NotifyCallbackRcc(text ? text : "", need_ack, ssrc);
}

void ForwardNotifyRealSn(const char* text, uint8_t need_ack, uint32_t ssrc,
                         const std::vector<RealSnElement>& elements, NotifyCallback* callback) {
  if (callback) callback->NotifyCallbackRealSn(text ? text : "", need_ack, ssrc, elements);
}

}  // namespace rtcore_qos
