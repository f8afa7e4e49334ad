// The process-wide switch block of the real-time stack, decoded from the gray configuration
// (sixteen 32-bit words, several bit-packed). One block for the whole process: the last
// decoding wins. It is written on the bridge's thread and read on every thread of the stack
// without a lock, so every switch is a relaxed atomic: a reader sees the old or the new value
// of each switch, and may see a decoding half applied.
//
//   if (QivGlobalConfig::qos_config.enable_bbr.load(std::memory_order_relaxed)) ...
//
// Several pushers in one process share the block. Each pusher's QoS bridge decodes its own
// gray configuration into it when it starts (zamo_update_gray_config), so a second pusher's
// decoding replaces the first pusher's switches as well: from then on both run the strategies of
// the latest configuration. Only strategies change; each pusher keeps its own streams, sequence
// numbers, rates and buffers, which live in its engine handle, and a switch read in the middle of
// a decoding is either the old or the new value. The long-term-reference switch (`ltr` below)
// behaves the same way: the last video send stream configured in the process sets it. A host that
// needs different strategies per pusher must run the pushers in separate processes.
#ifndef COMMON_RTC_RECORDS_QIV_GLOBAL_CONFIG_H_
#define COMMON_RTC_RECORDS_QIV_GLOBAL_CONFIG_H_

#include <atomic>
#include <cstdint>
#include <string>

// The gray-configuration record, in the bridge's order; each member is the value of the
// configuration key of the same name (member `audio_engine` has no key and stays 0).
struct GrayConfig {
  int32_t enable_quality_preference_mode = 0;  // not decoded
  int32_t enable_audiojb_optimize = 0;
  int32_t enable_avsync_opt = 0;
  int32_t enable_video_virod264_scc = 0;
  int32_t enable_audio_bw_adpt = 0;
  int32_t enable_audio_arq_lag_opt = 0;
  int32_t enable_video_adapt_nack_rs = 0;  // not decoded: the switch is fixed
  int32_t enable_bw_alloc_adjust = 0;
  int32_t enable_video_enc_strategy = 0;             // packed word `video`
  int32_t enable_video_qos_bbr_strategy = 0;         // packed word `bbr`
  int32_t enable_video_qos_bbr_strategy_extern = 0;  // packed word `bbr_ex`
  int32_t enable_audio_opt_strategy = 0;             // packed word `audio`
  int32_t enable_audio_opt_strategy_extern = 0;      // packed word `audio_ex`
  int32_t audio_engine = 0;                          // packed word `audio_engine`
  int32_t push_by_sub_changeable = 0;                // bits 4 and 5 only
  int32_t enable_video_enc_strategy_extern = 0;      // packed word `video_ex`
};

// clang-format off
// Every switch of the dump, in dump order: X(kind, name, label, initial value). Kind B is a
// one-byte boolean printed 0 or 1, kind I a 32-bit integer.
#define ZAMO_QOS_SWITCHES(X)                                                                  \
  X(I, audio, " audio ", 0)                                                                   \
  X(I, audio_ex, " audio_ex ", 0)                                                             \
  X(I, audio_engine, " audio_engine ", 0)                                                     \
  X(I, video, " video ", 0)                                                                   \
  X(I, video_ex, " video_ex ", 0)                                                             \
  X(I, bbr, " bbr ", 0)                                                                       \
  X(I, bbr_ex, " bbr_ex ", 0)                                                                 \
  X(I, enable_bw_alloc_adjust, " enable_bw_alloc_adjust: ", 1)                                \
  X(B, enable_audio_25k_3red_nack, " enable_audio_25k_3red_nack: ", 0)                        \
  X(I, enable_audio_arq_lag_opt, " enable_audio_arq_lag_opt: ", 1)                            \
  X(I, enable_audio_bw_adpt, " enable_audio_bw_adpt: ", 1)                                    \
  X(I, enable_audiojb_optimize, " enable_audiojb_optimize: ", 0)                              \
  X(B, enable_gcc_padding, " enable_gcc_padding: ", 0)                                        \
  X(B, use_qiv_congestion_control, " use_qiv_congestion_control: ", 1)                        \
  X(I, enable_video_adapt_nack_rs, " enable_video_adapt_nack_rs: ", 1)                        \
  X(B, enable_video_virod264_scc, " enable_video_virod264_scc = ", 0)                         \
  X(B, enable_avsync_opt, " enable_avsync_opt: ", 1)                                          \
  X(B, enable_audio_delay_peak_opt, " enable_audio_delay_peak_opt: ", 0)                      \
  X(I, audio_jitter_peak_effective_period, " audio_jitter_peak_effective_period: ", 2)        \
  X(I, audio_jitter_peak_more_effective_period, " audio_jitter_peak_more_effective_period: ", \
    5)                                                                                        \
  X(I, audio_delay_peak_large_height_active_period,                                           \
    " audio_delay_peak_large_height_active_period: ", 2)                                      \
  X(B, enable_audio_delay_peak_max_height_opt, " enable_audio_delay_peak_max_height_opt: ",   \
    0)                                                                                        \
  X(B, enable_audio_packet_buffer_size_200_opt,                                               \
    " enable_audio_packet_buffer_size_200_opt: ", 1)                                          \
  X(B, enable_audio_nack_arq_large_limit_opt, " enable_audio_nack_arq_large_limit_opt: ", 1)  \
  X(B, enable_dtx_and_vad, " enable_dtx_and_vad: ", 1)                                        \
  X(B, enable_red_60ms_packet, " enable_red_60ms_packet: ", 1)                                \
  X(I, dtx_delay_opt_begin_target_level, " dtx_delay_opt_begin_target_level: ", 2)            \
  X(I, dtx_delay_opt_not_cng_times, " dtx_delay_opt_not_cng_times: ", 1)                      \
  X(B, enable_audio_video_latency_opti, " enable_audio_video_latency_opti: ", 1)              \
  X(I, enable_stream_mode_min_target_level, " enable_stream_mode_min_target_level: ", 0)      \
  X(B, enable_stream_mode_option, " enable_stream_mode_option: ", 0)                          \
  X(B, enable_48khz_32kps_support, " enable_48khz_32kps_support: ", 1)                        \
  X(B, enable_use_down_info, " enable_use_down_info: ", 0)                                    \
  X(B, enable_48khz_can_low_bitrate, " enable_48khz_can_low_bitrate: ", 0)                    \
  X(I, enable_audio_red_use_max_lr_window, " enable_audio_red_use_max_lr_window: ", 0)        \
  X(B, enable_red_use_max_continual_loss, " enable_red_use_max_continual_loss: ", 0)          \
  X(B, enable_red_rtt_adjust_opt, " enable_red_rtt_adjust_opt: ", 0)                          \
  X(B, enable_red_loss_use_short_peroid, " enable_red_loss_use_short_peroid:", 0)             \
  X(I, enable_audio_nack_ncopy_param, " enable_audio_nack_ncopy_param:", 0)                   \
  X(B, enable_min_red_for_high_quality, " enable_min_red_for_high_quality:", 0)               \
  X(B, disable_red_effect_from_downlink, " disable_red_effect_from_downlink: ", 0)            \
  X(I, net_change_mode_param, " net_change_mode_param:", 0)                                   \
  X(I, net_change_loss_threshold, " net_change_loss_threshold:", 2)                           \
  X(B, set_codec_internal_cng_zero, " set_codec_internal_cng_zero:", 0)                       \
  X(B, set_codec_dtx_zero, " set_codec_dtx_zero:", 0)                                         \
  X(B, enable_audio_play_fast_accelerate, " enable_audio_play_fast_accelerate:", 0)           \
  X(B, enable_audio_delay_auto_adjust_opt, " enable_audio_delay_auto_adjust_opt:", 0)         \
  X(I, audio_delay_commun_mode_auto_adjust_100ms,                                             \
    " audio_delay_commun_mode_auto_adjust_100ms:", 0)                                         \
  X(I, audio_delay_commun_mode_auto_adjust_200ms,                                             \
    " audio_delay_commun_mode_auto_adjust_200ms:", 0)                                         \
  X(I, audio_delay_commun_mode_auto_adjust_400ms,                                             \
    " audio_delay_commun_mode_auto_adjust_400ms:", 0)                                         \
  X(I, audio_delay_commun_mode_auto_adjust_600ms,                                             \
    " audio_delay_commun_mode_auto_adjust_600ms:", 0)                                         \
  X(I, audio_delay_stream_mode_auto_adjust_400ms,                                             \
    " audio_delay_stream_mode_auto_adjust_400ms:", 0)                                         \
  X(I, audio_delay_stream_mode_auto_adjust_600ms,                                             \
    " audio_delay_stream_mode_auto_adjust_600ms:", 0)                                         \
  X(I, audio_delay_stream_mode_auto_adjust_800ms,                                             \
    " audio_delay_stream_mode_auto_adjust_800ms:", 0)                                         \
  X(I, audio_delay_stream_mode_auto_adjust_1200ms,                                            \
    " audio_delay_stream_mode_auto_adjust_1200ms:", 0)                                        \
  X(I, enable_video_virod264_ltr, " enable_video_virod264_ltr: ", 0)                          \
  X(I, enable_video_virod264_tlweights, " enable_video_virod264_tlweights: ", 0)              \
  X(B, enable_video_vombra_sccopt, " enable_video_vombra_sccopt: ", 0)                        \
  X(B, enable_video_adapt_start_bitrate, " enable_video_adapt_start_bitrate: ", 1)            \
  X(B, enable_video_vombra_camera_maxqp, " enable_video_vombra_camera_maxqp ", 0)             \
  X(I, video_camera_maxqp_idx, " video_camera_maxqp_idx ", 0)                                 \
  X(I, enable_video_birate_perframe_ratio, " enable_video_birate_perframe_ratio ", 0)         \
  X(B, disable_fast_bwe, " disable_fast_bwe ", 0)                                             \
  X(B, enable_video_min_resolution, " enable_video_min_resolution ", 1)                       \
  X(B, adapt_resolution_framerate, " adapt_resolution_framerate ", 1)                         \
  X(I, video_quality_mode, " video_quality_mode ", 0)                                         \
  X(B, enable_bwe_loss_base_min_bps, " enable_bwe_loss_base_min_bps ", 0)                     \
  X(I, qos_optimize_h5, " qos_optimize_h5 ", 1)                                               \
  X(B, enable_rr_real_sn_private_protocal, " enable_rr_real_sn_private_protocal ", 1)         \
  X(B, enable_padding_opt, " enable_padding_opt ", 1)                                         \
  X(B, enable_sync_video_delay_to_audio, " enable_sync_video_delay_to_audio ", 1)             \
  X(B, enable_content_adaptive_fps, " enable_content_adaptive_fps ", 1)                       \
  X(B, min_content_adaptive_fps, " min_content_adaptive_fps ", 1)                             \
  X(B, vombra_screen_maxqp, " vombra_screen_maxqp ", 0)                                       \
  X(I, enable_bbr, " enable_bbr ", 1)                                                         \
  X(B, disable_audio_change_to_video_bw_opt, " disable_audio_change_to_video_bw_opt ", 0)     \
  X(B, disable_video_change_to_video_bw_opt, " disable_video_change_to_video_bw_opt ", 0)     \
  X(B, enable_limit_for_bbr_startup, " enable_limit_for_bbr_startup ", 1)                     \
  X(B, enable_out_of_order_bbr_opt, " enable_out_of_order_bbr_opt ", 1)                       \
  X(I, downstream_congestion_delay_compensate, " downstream_congestion_delay_compensate ", 0) \
  X(B, enable_low_bw_for_min_pacing, " enable_low_bw_for_min_pacing ", 0)                     \
  X(B, disable_short_peroid_lossrate_for_fec, " disable_short_peroid_lossrate_for_fec ", 0)   \
  X(B, enable_period_ltr_for_large_lossrate, " enable_period_ltr_for_large_lossrate ", 0)     \
  X(B, enable_1v1_num_temp_layer, " enable_1v1_num_temp_layer = ", 0)                         \
  X(B, enable_adaptive_num_temp_layer, " enable_adaptive_num_temp_layer ", 1)                 \
  X(B, virod264_disable_svc, " virod264_disable_svc ", 0)                                     \
  X(B, enable_fix_gop_cache_fast_play_bug, " enable_fix_gop_cache_fast_play_bug ", 0)         \
  X(B, enable_dropframebpsx2_when_net_ok, " enable_dropframebpsx2_when_net_ok ", 1)           \
  X(I, enable_hardware_software_switch_level, " enable_hardware_software_switch_level ", 1)   \
  X(B, enable_video_320_240_low_resolution, " enable_video_320_240_low_resolution ", 1)       \
  X(B, enable_new_bandwidth_allocator, " enable_new_bandwidth_allocator ", 0)                 \
  X(I, enable_padding_opt_mode, " enable_padding_opt_mode ", 0)                               \
  X(B, min_rtt_20s_timeout, " min_rtt_20s_timeout ", 0)                                       \
  X(B, feedback_lost_fast_drain, " feedback_lost_fast_drain ", 0)                             \
  X(I, max_min_rtt, " max_min_rtt ", 0)                                                       \
  X(I, fast_rtt_param, " fast_rtt_param ", 0)                                                 \
  X(I, fast_rtt_ext_param, " fast_rtt_ext_param ", 0)                                         \
  X(I, feedback_lost_fast_drain_rtt_thre, " feedback_lost_fast_drain_rtt_thre ", 0)           \
  X(I, feedback_lost_fast_drain_times, " feedback_lost_fast_drain_times ", 0)                 \
  X(I, feedback_lost_fast_drain_big_rtt_times, " feedback_lost_fast_drain_big_rtt_times ", 0) \
  X(B, enable_pace_sender_no_dup, " enable_pace_sender_no_dup ", 0)                           \
  X(B, enable_pace_sender_drop_t, " enable_pace_sender_drop_t ", 0)                           \
  X(I, key_and_ltr_clean_param, " key_and_ltr_clean_param ", 0)                               \
  X(I, audio_only_factor_param, " audio_only_factor_param ", 0)                               \
  X(B, enable_padding_danger_opt, " enable_padding_danger_opt ", 0)                           \
  X(I, big_video_opt_param, " big_video_opt_param ", 0)                                       \
  X(B, bwmax_loss_compensate_opt, " bwmax_loss_compensate_opt ", 0)                           \
  X(B, enable_down_nack_optimize_, " enable_down_nack_optimize_ ", 0)                         \
  X(B, enable_push_3stream_, " enable_push_3stream_ ", 0)
// clang-format on

#define ZAMO_QOS_SWITCH_TYPE_B std::atomic<bool>
#define ZAMO_QOS_SWITCH_TYPE_I std::atomic<int32_t>

// The switch block. Members are read by name with relaxed loads.
struct QosConfig {
#define ZAMO_QOS_DECLARE_SWITCH(kind, name, label, initial) \
  ZAMO_QOS_SWITCH_TYPE_##kind name{initial};
  ZAMO_QOS_SWITCHES(ZAMO_QOS_DECLARE_SWITCH)
#undef ZAMO_QOS_DECLARE_SWITCH

  // Decoded but not dumped.
  std::atomic<bool> video_ex_bit18{false};          // `video_ex` bit 18
  std::atomic<int32_t> pacer_queue_scale_param{0};  // `bbr` bits 10-11
  std::atomic<int32_t> layer_drop_level{0};         // `bbr` bits 12-13
  std::atomic<int32_t> video_clean_level{0};        // `bbr` bits 14-15
};

struct QivGlobalConfig {
  static QosConfig qos_config;
};

namespace rtcore_qos {

// Decodes `record` into QivGlobalConfig::qos_config. `flags` (three bytes from the bridge) is
// not used. Never fails.
void DecodeGrayConfig(uint32_t flags, const GrayConfig& record);

// Every label of the switch table followed by its current value, in table order.
std::string DumpQosConfig();

// Long-term-reference recovery switch: on at start, set from the video track's "ltr" flag
// whenever a video send stream is configured.
extern std::atomic<bool> ltr;

}  // namespace rtcore_qos

#endif  // COMMON_RTC_RECORDS_QIV_GLOBAL_CONFIG_H_
