// The QoS engine's configuration (gray, client, performance), API events and status query.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/call/audio_receive_stream.h"
#include "qos_client/zamo/rtcore/call/audio_send_stream.h"
#include "qos_client/zamo/rtcore/call/call_object/call.h"
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"
#include "qos_client/zamo/rtcore/modules/audio_dynamic_control/audio_dynamic_control.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/send_side_congestion_controller.h"
#include "qos_client/zamo/rtcore/modules/pacing/paced_sender.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/video_dynamic_control.h"
#include "qos_client/zamo/rtcore/video/video_receive_stream.h"
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"
#include "qos_client/zamo/zamo/zamo_api.h"
#include "qos_client/zamo/zamo/zamo_handle.h"
#include "qos_client/zamo/zamo/zamo_stream_steps.h"

namespace {

// These four values select which group of fields zamo_set_client_config reads from the config; the
// other fields of the struct are ignored for that call.
constexpr int32_t kClientConfig = 1;
constexpr int32_t kAudioConfig = 2;
constexpr int32_t kVyxConfig = 3;
constexpr int32_t kH5Config = 4;
// The perf types are matched against the low 32 bits of the packed value given to
// zamo_set_perf_config.
constexpr uint32_t kPerfVideoQuality = 1;
constexpr uint32_t kPerfBitrateControl = 2;

// Shortest time between two logged status reports, for a good and for a bad network. They limit
// only the log: the status struct is filled on every call.
constexpr int64_t kStatusPeriodGoodMs = 4950;
constexpr int64_t kStatusPeriodBadMs = 950;
constexpr uint64_t kGopDurationMs = 3000;
constexpr int kGopIntervalMs = 1000;

// The switches are one static object shared by all handles, so a setting stored here through one
// handle takes effect for the others too.
QosConfig& Switches() { return QivGlobalConfig::qos_config; }

// Stream mode needs all three: role 1, a profile other than 0, and the shared switch. The result
// is a snapshot, so it has to be worked out again whenever one of the three changes.
bool StreamMode(const rtcore_qos::EngineConfig& config) {
  return config.role == 1 && config.profile != 0 &&
         Switches().enable_stream_mode_option.load(std::memory_order_relaxed);
}

// video_quality_first 2 selects quality mode 1, 1 selects mode 2; other values leave it.
void ApplyVideoQualityFirst(uint8_t video_quality_first) {
  int32_t mode;
  if (video_quality_first == 2) {
    mode = 1;
  } else if (video_quality_first == 1) {
    mode = 2;
  } else {
    // Leaves the shared mode as it was last set. After a 2 has stored mode 1, a later 0 therefore
    // does not reset it.
    return;
  }
  Switches().video_quality_mode.store(mode, std::memory_order_relaxed);
  ZAMO_API_LOG(kLogInfo) << "update enable_video_quality_mode:" << mode;
}

// Fetches the allocation by stream type and not by ssrc, so streams of the same type get the same
// figures.
bw_alloc_result AllocResult(zamo_handle_s* handle, int32_t stream_type) {
  bw_alloc_result result;
  qos_bandwidth_allocator_get_result(handle->bw_allocator, &result, stream_type);
  return result;
}

// Divides before narrowing and drops the remainder: 1999 bit/s becomes 1.
uint32_t Kbps(int64_t bps) { return static_cast<uint32_t>(bps / 1000); }

// Fills the call-wide part of the status and builds the matching log line from the same snapshots,
// so the two agree. The struct keeps the bandwidth in bit/s, while the line shows it divided by
// 1000.
void FillHeader(zamo_handle_s* handle, const rtcore_qos::Call::Stats& stats,
                const zamo_net_estimate_t& estimate, zamo_status_t* status,
                std::ostringstream& line) {
  const rtcore_qos::EngineConfig& config = handle->call_config;
  status->send_bandwidth_bps = static_cast<uint32_t>(stats.send_bandwidth_bps);
  status->max_rtt = static_cast<uint32_t>(stats.max_twcc_rtt_ms);
  status->snd_pl = static_cast<uint32_t>(stats.twcc_lost_packets);
  status->snd_ps = static_cast<uint32_t>(stats.twcc_expected_packets);
  status->rcv_plr = static_cast<uint8_t>(stats.feedback_loss_percent);
  status->rcv_pl = static_cast<uint32_t>(stats.feedback_lost_packets);
  status->rcv_pr = static_cast<uint32_t>(stats.feedback_expected_packets);
  status->ab_ms = static_cast<uint32_t>(stats.audio_queue_ms);
  status->vb_ms = static_cast<uint32_t>(stats.video_queue_ms);

  // The estimate's loss is a fraction and is cut to whole percent, 0.375 giving 37. The r_los
  // value is in 256ths, so 64 is shown as 25.
  line << "zamo_status [twcc_bwe:" << stats.send_bandwidth_bps / 1000
       << " twcc_loss:" << static_cast<int>(estimate.loss_fraction * 100)
       << " twcc_rtt:" << estimate.rtt_ms << " net_bwe:" << estimate.target_bitrate_bps / 1000
       << " r_rtt:" << config.down_rtt_ms.load()
       << " r_los:" << config.down_loss_rate.load() * 100 / 256
       << " r_a:" << config.audio_bw_kbps.load() << " r_lrg:" << config.video_bw_large_kbps.load()
       << " r_sml:" << config.video_bw_small_kbps.load()
       << " r_sup:" << config.video_bw_super_kbps.load()
       << " r_scr:" << config.video_bw_screen_kbps.load() << " s_rtt:" << config.sub_rtt.load()
       << " s_ls:" << static_cast<int>(config.sub_loss_rate.load())
       << " s_bw:" << config.sub_total_bw.load() << " snd_pl:" << stats.twcc_lost_packets
       << " snd_ps:" << stats.twcc_expected_packets
       << " snd_plr:" << static_cast<int>(static_cast<int8_t>(stats.twcc_loss_rate))
       << " rcv_pl:" << stats.feedback_lost_packets << " rcv_pr:" << stats.feedback_expected_packets
       << " rcv_plr:" << stats.feedback_loss_percent << " rcv_pfd:" << stats.feedback_other_delta
       << " max_rtt:" << stats.max_twcc_rtt_ms << " ab_ms:" << stats.audio_queue_ms
       << " vb_ms:" << stats.video_queue_ms << "]";
}

// One line per video publish stream with an allocation, then the audio publish stream.
void FillPublish(zamo_handle_s* handle, zamo_status_t* status, std::vector<std::string>* lines) {
  // Held across both loops, so streams cannot be added to or removed from the maps by code that
  // takes this lock while they are being read.
  std::lock_guard<std::recursive_mutex> lock(handle->pub_mutex);
  // Runs on from the video loop into the audio loop, so it is both the slot in status->pub and the
  // number printed after V or A.
  size_t index = 0;
  for (const auto& [ssrc, stream] : handle->send_video_map) {
    // A stream without dynamic control reports default values instead of being left out.
    const rtcore_qos::VideoDynamicStats dynamic = stream->dynamic_control()
                                                      ? stream->dynamic_control()->GetStats()
                                                      : rtcore_qos::VideoDynamicStats();
    const bw_alloc_result alloc =
        AllocResult(handle, zamo_track_stream_type(handle, stream->stream_label()));
    const rtcore_qos::VideoSendStreamStats stats = stream->UpdateStats(true);
    uint32_t key_frames = 0;
    uint32_t delta_frames = 0;
    // The map key is also the key of the stream's own substream. If the statistics do not list it
    // yet, both frame counts stay 0.
    auto sub = stats.substreams.find(ssrc);
    if (sub != stats.substreams.end()) {
      key_frames = sub->second.key_frames;
      delta_frames = sub->second.delta_frames;
    }
    // Room for four video streams and the audio stream; further streams only get their line.
    if (index + 1 < kZamoStatusPubEntries) {
      zamo_status_pub_t& entry = status->pub[index];
      entry.ssrc = ssrc;
      entry.all_bw = stats.total_bitrate_bps;
      // What the allocator granted for media, next to src_bw, which is what was measured.
      // Comparing the two shows whether the encoder follows its allocation.
      entry.alc_src_bw = alloc.out_alloc_media;
      entry.src_bw = stats.media_bitrate_bps;
      entry.pad_bw = stats.padding_bitrate_bps;
      entry.retr_bw = stats.retransmit_bitrate_bps;
      entry.fec_bw = stats.fec_bitrate_bps;
      entry.nack_ct = static_cast<uint32_t>(stats.nack_packets);
      entry.c_w = dynamic.width;
      entry.c_h = dynamic.height;
      entry.o_f = static_cast<uint16_t>(key_frames + delta_frames);
      entry.rtp_ct = static_cast<uint32_t>(stats.rtp_packets);
      // For video this counts NACK requests, while the audio loop below puts its retransmit delta
      // into the same field. Check is_audio before comparing entries.
      entry.rtp_ls = static_cast<uint32_t>(stats.nack_requests);
      entry.enc_ms = dynamic.encode_time_ms;
      entry.sfimax = static_cast<uint32_t>(stats.send_interval_max_ms);
      entry.sfimin = static_cast<uint32_t>(stats.send_interval_min_ms);
    }
    // Without an allocation only the log line is skipped. The entry above has been filled and the
    // index still advances, so the numbers in the log can have gaps.
    if (alloc.out_stream_bps != 0) {
      std::ostringstream line;
      line << "zamo_status [pub V" << index << " ssrc:" << ssrc << " c_w:" << dynamic.width
           << " c_h:" << dynamic.height << " c_f:" << dynamic.fps << " i_w:" << dynamic.actual_width
           << " i_h:" << dynamic.actual_height << " i_f:" << stats.input_frames
           << " i_raw:" << stats.input_kbits << " o_f:" << key_frames + delta_frames
           << " o_k:" << key_frames << " o_p" << delta_frames
           << " alc_all_bw:" << Kbps(alloc.out_stream_bps)
           << " alc_src_bw:" << Kbps(alloc.out_alloc_media)
           << " all_bw:" << Kbps(stats.total_bitrate_bps)
           << " src_bw:" << Kbps(stats.media_bitrate_bps)
           << " pad_bw:" << Kbps(stats.padding_bitrate_bps)
           << " fec_bw:" << Kbps(stats.fec_bitrate_bps)
           << " retr_bw:" << Kbps(stats.retransmit_bitrate_bps) << " rtp_ct:" << stats.rtp_packets
           << " rtp_ls:" << stats.nack_requests << " uni_nack_rtp:" << stats.unique_nack_requests
           << " nack_rtp_cnt:" << stats.retransmitted_packets << " fec_ct:" << stats.fec_packets
           << " padding_rtp_cnt:" << stats.padding_packets << " enc_ms:" << dynamic.encode_time_ms
           << " sfimax:" << stats.send_interval_max_ms << " ifimax:" << stats.input_interval_max_ms
           << " nack_ct:" << stats.nack_packets << " avg_qp:" << stats.average_qp << "]";
      lines->push_back(line.str());
    }
    ++index;
  }
  for (const auto& [ssrc, stream] : handle->send_audio_map) {
    const rtcore_qos::AudioSendStream::Stats stats = stream->GetStats(true);
    // Every audio stream is given the result of the one audio type, so with several of them each
    // line repeats the same allocation.
    const bw_alloc_result alloc = AllocResult(handle, kZamoStreamAudio);
    rtcore_qos::AudioDynamicControl::UpdateResult update;
    // Without audio control the update keeps the values it was constructed with.
    if (stream->audio_control()) stream->audio_control()->GetUpdateResult(&update);
    // Only the low byte of the level counts, and it is subtracted from 127, so 27 is printed as
    // 100. The entry stores the byte itself, without the subtraction.
    const int rank = 127 - static_cast<uint8_t>(stats.min_ranking_level & 0xff);
    if (index < kZamoStatusPubEntries) {
      zamo_status_pub_t& entry = status->pub[index];
      entry.ssrc = ssrc;
      entry.is_audio = 1;
      entry.all_bw = static_cast<uint32_t>(stats.total_bitrate_bps);
      entry.alc_src_bw = alloc.out_alloc_media;
      entry.src_bw = static_cast<uint32_t>(stats.media_bitrate_bps);
      entry.pad_bw = static_cast<uint32_t>(stats.padding_bitrate_bps);
      entry.retr_bw = static_cast<uint32_t>(stats.nack_bitrate_bps);
      entry.red_ct = static_cast<uint32_t>(update.tar_red);
      entry.ranking_level = static_cast<uint8_t>(stats.min_ranking_level & 0xff);
      entry.nack_ct = stats.nack_packets_delta;
      entry.rtp_ct = stats.packets_sent_delta;
      entry.rtp_ls = stats.retransmit_delta;
      entry.enc_ms = stats.max_encode_ms;
      entry.updly = static_cast<uint32_t>(stats.total_delay_ms);
    }
    if (alloc.out_stream_bps != 0) {
      std::ostringstream line;
      line << "zamo_status [pub A" << index << " ssrc:" << ssrc
           << " alc_all_bw:" << Kbps(alloc.out_stream_bps)
           << " alc_src_bw:" << Kbps(alloc.out_alloc_media)
           << " all_bw:" << Kbps(stats.total_bitrate_bps)
           << " src_bw:" << Kbps(stats.media_bitrate_bps)
           << " pad_bw:" << Kbps(stats.padding_bitrate_bps)
           << " retr_bw:" << Kbps(stats.nack_bitrate_bps) << " rtp_ct:" << stats.packets_sent_delta
           << " rtp_ls:" << stats.retransmit_delta
           << " padding_rtp_cnt:" << stats.padding_packets_delta
           << " enc_ms:" << stats.max_encode_ms << " rnk_l:" << rank
           << " nack_ct:" << stats.nack_packets_delta << " enc_br:" << update.tar_br
           << " updly:" << stats.total_delay_ms << " red_ct:" << update.tar_red << "]";
      lines->push_back(line.str());
    }
    ++index;
  }
}

// Residual losses at or below this (x 100) are left off the lines.
constexpr float kShownLoss = 0.009f;

// Allocates one entry per received stream, video first and then audio, and adds one log line for
// each. Unlike the publish side, no stream is left out of the log. The array is handed over
// through status->sub and is not freed here, so releasing it is up to the caller.
void FillSubscribe(zamo_handle_s* handle, zamo_status_t* status, std::vector<std::string>* lines) {
  std::lock_guard<std::recursive_mutex> lock(handle->sub_mutex);
  // Counted under the lock that is then held through both loops, so the index cannot run past the
  // array allocated from this count.
  const size_t count = handle->recv_video_map.size() + handle->recv_audio_map.size();
  status->sub_count = static_cast<uint16_t>(count);
  // With no streams, sub stays the null pointer that zamo_print_status left there when it cleared
  // the struct.
  if (count == 0) return;
  // The trailing parentheses zero the entries, so fields that apply to only one kind of stream
  // read as 0 for the other.
  status->sub = new zamo_status_sub_t[count]();
  size_t index = 0;
  for (const auto& [ssrc, stream] : handle->recv_video_map) {
    const rtcore_qos::ReceiveStats stats = stream->GetStats();
    zamo_status_sub_t& entry = status->sub[index];
    entry.ssrc = ssrc;
    entry.r_bw = static_cast<uint32_t>(stats.recv_bitrate_bps);
    entry.rtp_ct = static_cast<uint32_t>(stats.media_packets_delta);
    entry.rtp_ls = stats.rtcp_report.cumulative_lost;
    entry.fec_ct = static_cast<uint32_t>(stats.fec_packets_delta);
    // Scaled from a fraction to percent, so 0.02 becomes 2. Where no loss statistics exist, the
    // value is 0 and the line omits it.
    entry.end_ls = stats.packet_loss ? stats.packet_loss->loss_after_fec * 100 : 0.0f;
    entry.n_fps = static_cast<uint32_t>(stats.network_fps);
    entry.d_fps = static_cast<uint32_t>(stats.decode_fps);
    entry.o_fps = static_cast<uint32_t>(stats.render_fps);
    entry.bf_fps = static_cast<uint32_t>(stats.frames_inserted_delta);
    entry.pkt_iat = stats.packet_loss ? stats.packet_loss->largest_gap_ms : 0;
    entry.act_jb = stats.jitter_buffer_ms;
    entry.tar_jb = stats.target_delay_ms;
    entry.cur_jb = stats.current_delay_ms;
    entry.min_jb = stats.min_playout_ms;
    entry.dec_ms = stats.decode_ms;
    // The three gaps follow the path of a frame, complete, decoded, rendered, which is the order
    // the "n d o" label in the line stands for.
    entry.f_iat[0] = stats.complete_gap_max_ms;
    entry.f_iat[1] = stats.decode_gap_max_ms;
    entry.f_iat[2] = stats.render_gap_max_ms;

    std::ostringstream line;
    line << "zamo_status [sub V" << index << " ssrc:" << ssrc << " r_bw:" << Kbps(entry.r_bw)
         << " rtp_ct:" << entry.rtp_ct;
    // Zero counters are left off to keep the line short, so a missing rtp_ls or fec_ct in the log
    // means 0.
    if (entry.rtp_ls != 0) line << " rtp_ls:" << entry.rtp_ls;
    if (entry.fec_ct != 0) line << " fec_ct:" << entry.fec_ct;
    if (entry.end_ls > kShownLoss) line << " end_ls:" << entry.end_ls;
    line << " n_fps:" << entry.n_fps << " d_fps:" << entry.d_fps << " o_fps:" << entry.o_fps
         << " bf_fps:" << entry.bf_fps << " pkt_iat:" << entry.pkt_iat << " act_jb:" << entry.act_jb
         << " tar_jb:" << entry.tar_jb << " cur_jb:" << entry.cur_jb << " min_jb:" << entry.min_jb
         << " dec_ms:" << entry.dec_ms << " f_iat(n d o):" << entry.f_iat[0] << " "
         << entry.f_iat[1] << " " << entry.f_iat[2] << "]";
    lines->push_back(line.str());
    ++index;
  }
  for (const auto& [ssrc, stream] : handle->recv_audio_map) {
    const rtcore_qos::AudioReceiveStream::Stats stats = stream->GetStats();
    // Audio entries follow the video ones in the same array, and is_audio tells them apart.
    zamo_status_sub_t& entry = status->sub[index];
    entry.ssrc = ssrc;
    entry.is_audio = 1;
    entry.r_bw = static_cast<uint32_t>(stats.bitrate_bps);
    entry.expr = stats.expand_rate * 100;
    entry.pkt_iat = static_cast<int32_t>(stats.max_iat);
    entry.act_jb = static_cast<int32_t>(stats.current_buffer_ms);
    entry.tar_jb = static_cast<int32_t>(stats.target_buffer_ms);
    entry.cur_jb = static_cast<int32_t>(stats.delay_ms);
    entry.stut = static_cast<uint32_t>(stats.stut);
    entry.rtp_ct = static_cast<uint32_t>(stats.packets_rcvd_delta);
    // For audio this is the number of NACK requests since the last reading, whereas video entries
    // carry the cumulative loss of the RTCP report.
    entry.rtp_ls = static_cast<uint32_t>(stats.nack_requests_delta);
    entry.nak_ct = static_cast<uint32_t>(stats.nack_packets_delta);
    // Scaled to percent like the video value, so the same threshold decides whether it is printed.
    entry.end_ls = stats.loss_after_restore * 100;
    entry.eq_iat = stats.eq_iat;
    entry.dwndly = stats.total_delay_ms;
    entry.exp_ct = stats.exp_ct;
    // The entry keeps the raw low byte, and the subtraction from 127 is done only for the printed
    // rank_l.
    entry.ranking_level = static_cast<uint8_t>(stats.ranking_level & 0xff);
    entry.dec_pch = stats.dec_pch;
    entry.eq_mod = stats.eq_mod;
    entry.rmd_lvl = stats.rmd_lvl;
    entry.rmd_dly = stats.rmd_dly;

    std::ostringstream line;
    line << "zamo_status [sub A" << index << " ssrc:" << ssrc << " r_bw:" << Kbps(entry.r_bw)
         << " expr:" << entry.expr << " pkt_iat:" << entry.pkt_iat << " act_jb:" << entry.act_jb
         << " tar_jb:" << entry.tar_jb << " cur_jb:" << entry.cur_jb << " stut:" << entry.stut;
    if (entry.rtp_ct != 0) line << " rtp_ct:" << entry.rtp_ct;
    if (entry.rtp_ls != 0) line << " rtp_ls:" << entry.rtp_ls;
    if (entry.nak_ct != 0) line << " nak_ct:" << entry.nak_ct;
    if (entry.end_ls > kShownLoss) line << " end_ls:" << entry.end_ls;
    line << " eq_iat:" << entry.eq_iat << " dwndly:" << entry.dwndly << " exp_ct:" << entry.exp_ct
         << " rank_l:" << 127 - entry.ranking_level
         << " dec_pch:" << static_cast<int>(entry.dec_pch) << " eq_mod:" << entry.eq_mod
         << " rmd_lvl:" << entry.rmd_lvl << " rmd_dly:" << entry.rmd_dly << "]";
    lines->push_back(line.str());
    ++index;
  }
}

}  // namespace

// Works out stream mode again from the current role, profile and shared switch, then applies the
// stored video_quality_first once more. Call it after changing any of these inputs. A null config
// is ignored.
void zamo_set_stream_mode(rtcore_qos::EngineConfig* config) {
  if (!config) return;
  const bool mode = StreamMode(*config);
  config->stream_mode = mode;
  ZAMO_API_LOG(kLogInfo) << "update stream_mode:" << mode;
  // A stored 1 or 2 overrides the quality mode now in the shared switches; any other value leaves
  // that mode in force.
  ApplyVideoQualityFirst(config->video_quality_first.load());
}

// Decodes the record first and refreshes the handle's derived settings after it. In the reverse
// order, stream mode would be worked out from the old switches. Only the handle passed in is
// refreshed: others keep the stream_mode they computed earlier.
void zamo_update_gray_config(zamo_handle_s* handle, uint32_t flags, const GrayConfig& record) {
  if (!handle) return;
  rtcore_qos::DecodeGrayConfig(flags, record);
  ZAMO_API_LOG(kLogInfo) << "zamo_update_gray_config: " << rtcore_qos::DumpQosConfig();
  zamo_set_stream_mode(&handle->call_config);
}

// Applies one group of settings, chosen by config.type. An unknown type changes nothing and is not
// logged.
void zamo_set_client_config(zamo_handle_s* handle, zamo_client_config_t config) {
  if (!handle) return;
  rtcore_qos::EngineConfig& engine = handle->call_config;
  switch (config.type) {
    case kClientConfig:
      engine.role = config.role;
      engine.profile = config.profile;
      // Has to come after role and profile are stored, because StreamMode reads them from the
      // engine config. Unlike zamo_set_stream_mode, this does not touch the video quality mode.
      engine.stream_mode = StreamMode(engine);
      ZAMO_API_LOG(kLogInfo) << "set client config: role:" << config.role
                             << " profile:" << config.profile
                             << " stream_mode:" << engine.stream_mode.load();
      break;
    case kAudioConfig:
      engine.audio_mode = config.mode;
      engine.audio_amd = config.amd;
      engine.audio_dtx = config.dtx;
      engine.audio_engine_mode = config.engine_mode;
      ZAMO_API_LOG(kLogInfo) << "set audio config: dtx:" << static_cast<int>(config.dtx)
                             << " amd:" << static_cast<int>(config.amd)
                             << " mode:" << static_cast<int>(config.mode)
                             << " engine_mode:" << static_cast<int>(config.engine_mode);
      break;
    case kVyxConfig: {
      ZAMO_API_LOG(kLogInfo) << "set vyx_mode :" << config.vyx_mode;
      engine.vyx_mode = config.vyx_mode;
      // Any value other than 0 selects the vyx labels and the limit of 10000; 0 restores the
      // default labels and 1500.
      const bool vyx = config.vyx_mode != 0;
      // The labels are texts that the publish and subscribe paths read under their locks:
      // replacing one while a stream type is looked up would read freed memory. Nothing takes
      // the publish lock inside the subscribe lock, so this order cannot deadlock.
      std::lock_guard<std::recursive_mutex> pub_lock(handle->pub_mutex);
      // Both locks are held until the case ends, so a reader holding either one sees the two
      // labels change together.
      std::lock_guard<std::recursive_mutex> sub_lock(handle->sub_mutex);
      engine.audio_label = vyx ? "vyx audio" : "varesh_audio";
      engine.video_label = vyx ? "vyx video" : "varesh_video_camera_large";
      engine.packet_size_limit = vyx ? 10000 : 1500;
      break;
    }
    case kH5Config:
      ZAMO_API_LOG(kLogInfo) << "set h5_compatible_flag :"
                             << static_cast<int>(config.h5_compatible_flag);
      engine.h5_compatible_flag = config.h5_compatible_flag;
      break;
    default:
      break;
  }
}

// Unpacks a setting from one 64-bit value: the type sits in the low 32 bits and its arguments in
// single bytes above them. Unknown types are ignored.
void zamo_set_perf_config(zamo_handle_s* handle, uint64_t config) {
  if (!handle) return;
  rtcore_qos::EngineConfig& engine = handle->call_config;
  const auto type = static_cast<uint32_t>(config & 0xffffffffu);
  // Shifts the wanted byte down to the bottom and masks off the rest; shift is a bit position, not
  // a byte index.
  const auto byte = [config](int shift) { return static_cast<uint8_t>((config >> shift) & 0xff); };
  if (type == kPerfVideoQuality) {
    // For example, 0x0000000200000001 has type 1 and the value 2 in this byte, which selects
    // quality mode 1.
    engine.video_quality_first = byte(32);
    ZAMO_API_LOG(kLogInfo) << "perf_cfg video_quality_first : "
                           << static_cast<int>(engine.video_quality_first.load());
    // Stored in the engine config as well as applied, so that zamo_set_stream_mode can apply it
    // again after a gray update.
    ApplyVideoQualityFirst(engine.video_quality_first.load());
  } else if (type == kPerfBitrateControl) {
    engine.bypass_bitrate_control = byte(40);
    // The byte is read as signed, so negative values can be passed. 0x00ff010000000002 gives type
    // 2, a bypass value of 1 and a fix_audio_red of -1.
    engine.fix_audio_red = static_cast<int8_t>(byte(48));
    ZAMO_API_LOG(kLogInfo) << "perf_cfg bypass_bitrate_control : "
                           << static_cast<int>(engine.bypass_bitrate_control.load())
                           << ", fix_audio_red:" << static_cast<int>(engine.fix_audio_red.load());
  }
}

// Dispatches an event whose type decides what payload means: a number stored in the pointer
// itself, a heap object this function takes over, or nothing. Passing a payload of the wrong kind
// for the type would be undefined behaviour. Unknown types are ignored.
void zamo_on_api_event(zamo_handle_s* handle, uint32_t type, void* payload) {
  if (!handle) return;
  switch (type) {
    case kApiEventGopResetLarge:
    case kApiEventGopResetSuper: {
      // Keeps the stream map and the labels stable while types are looked up; the vyx case changes
      // the labels under this same lock.
      std::lock_guard<std::recursive_mutex> lock(handle->pub_mutex);
      for (const auto& [ssrc, stream] : handle->send_video_map) {
        const int32_t stream_type = zamo_track_stream_type(handle, stream->stream_label());
        // Either reset event covers both large and super streams, so which of the two was sent
        // makes no difference. Streams without dynamic control are skipped.
        if ((stream_type == kZamoStreamLarge || stream_type == kZamoStreamSuper) &&
            stream->dynamic_control()) {
          stream->dynamic_control()->SetGopInfo(kGopDurationMs, kGopIntervalMs);
        }
      }
      break;
    }
    case kApiEventParticipantNumber: {
      // The pointer value itself is the number and is never dereferenced. Only the low 16 bits
      // count, so 0x10003 is read as 3.
      const auto number = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(payload) & 0xffff);
      const uint16_t old_number = handle->participant_number.load();
      // The time is taken only when the number leaves 0. Going 0, 3, 5 stamps once, at 3; dropping
      // back to 0 and then rising to 2 stamps again.
      if (number != 0 && old_number == 0) {
        handle->participant_change_ms = handle->clock->NowMillis();
      }
      handle->participant_number = number;
      ZAMO_API_LOG(kLogVerbose) << "kApiEventParticipantNumber: participant_number " << number
                                << " old_participant_number " << old_number;
      break;
    }
    case kApiEventAudioDeviceInfo: {
      // From here on the payload belongs to this function. It must have been created with new as a
      // zamo_audio_device_info_t, and the sender must not use or free it afterwards.
      if (!payload) break;
      auto* info = static_cast<zamo_audio_device_info_t*>(payload);
      // A negative delay means no value and keeps the one stored before; 0 is a valid delay and is
      // stored. The two delays are handled independently.
      if (info->playout_delay_ms >= 0) handle->playout_delay_ms.exchange(info->playout_delay_ms);
      if (info->record_delay_ms >= 0) handle->record_delay_ms.exchange(info->record_delay_ms);
      ZAMO_API_LOG(kLogInfo) << "kApiEventAudioDeviceInfo: playout_delay=" << info->playout_delay_ms
                             << ", record_delay=" << info->record_delay_ms;
      // Has to stay behind the log statement, which still reads both delays from the object.
      delete info;
      break;
    }
    default:
      break;
  }
}

// Fills the caller's status from the switches, the call and all streams, and now and then logs the
// same data. The handle needs its call, transport controller and clock, which are used without a
// null check. Each call collects everything afresh, whether or not the log is due.
void zamo_print_status(zamo_handle_s* handle, zamo_status_t* status) {
  if (!handle || !status) return;
  // Clears the struct without looking at it, including the sub pointer. A caller that reuses a
  // status must release the old sub array first, or its address is lost.
  std::memset(status, 0, sizeof(*status));
  QosConfig& switches = Switches();
  status->gray_audio = static_cast<uint32_t>(switches.audio.load());
  status->gray_video = static_cast<uint32_t>(switches.video.load());
  status->gray_audio_ex = static_cast<uint32_t>(switches.audio_ex.load());
  status->gray_audio_engine = static_cast<uint32_t>(switches.audio_engine.load());
  status->gray_video_ex = static_cast<uint32_t>(switches.video_ex.load());
  status->gray_bbr = static_cast<uint32_t>(switches.bbr.load());
  status->gray_bbr_ex = static_cast<uint32_t>(switches.bbr_ex.load());
  // Read once and passed on, so the struct fields and the header line show the same estimate.
  const zamo_net_estimate_t estimate = zamo_get_net_estimate(handle);
  status->twcc_loss = estimate.loss_fraction;
  status->twcc_rtt = static_cast<uint16_t>(estimate.rtt_ms);

  rtcore_qos::Call* call = handle->call.get();
  if (!handle->call_config.network_ok.load()) {
    // Formatting the pacer's statistics writes its "stats::" line.
    rtcore_qos::SendSideCongestionController* controller =
        handle->transport_controller->send_side_cc();
    // A missing controller or pacer only skips this extra line; the rest of the status is still
    // collected.
    rtcore_qos::PacedSender* pacer = controller ? controller->GetPacer() : nullptr;
    if (pacer) pacer->StatsToString(pacer->GetStats());
  }
  const rtcore_qos::Call::Stats call_stats = call->GetStats();

  // The text is built along with the struct and held back until it is known whether the log is
  // due.
  std::ostringstream header;
  FillHeader(handle, call_stats, estimate, status, header);
  std::vector<std::string> lines;
  // The publish lock is released before the subscribe side takes its own, so the two are never
  // held together here.
  FillPublish(handle, status, &lines);
  FillSubscribe(handle, status, &lines);

  const int64_t now_ms = handle->clock->NowMillis();
  // On a bad network the report is logged about five times as often.
  const int64_t period_ms = call->IsNetworkOk() ? kStatusPeriodGoodMs : kStatusPeriodBadMs;
  // With a good network and a last report at 10000, a call at 14949 returns here and one at 14950
  // logs. The status is complete either way.
  if (now_ms - handle->last_status_log_ms.load() < period_ms) return;
  // Set only when a report is really logged, so calls that return early do not push the next one
  // back.
  handle->last_status_log_ms = now_ms;
  ZAMO_API_LOG(kLogInfo) << header.str();
  // One log entry per stream, after the header: publish video, publish audio, then subscribe video
  // and subscribe audio.
  for (const std::string& line : lines) ZAMO_API_LOG(kLogInfo) << line;
}
