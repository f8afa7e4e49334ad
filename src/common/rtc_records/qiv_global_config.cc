/*
 * Holds the process-wide switch block, fills it from a configuration record and prints it.
 * Decoding stores the raw packed words first, then the fields unpacked from them, and sets a few
 * switches to constants whatever the record says. Switches that decoding does not touch keep their
 * values from the switch table, which also drives the dump.
 */
#include "common/rtc_records/qiv_global_config.h"

#include <sstream>

QosConfig QivGlobalConfig::qos_config;

namespace rtcore_qos {

std::atomic<bool> ltr{true};

namespace {

// Relaxed order makes each switch atomic by itself but orders nothing between switches, so no
// reader may infer one switch from another.
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Unsigned field of `width` bits starting at bit `first`.
int32_t Bits(int32_t word, int first, int width) {
  // The unsigned cast keeps a negative word from shifting in sign bits. `width` must stay below 32
  // for the mask; Bits(0xC0, 5, 3) is 6.
  return static_cast<int32_t>((static_cast<uint32_t>(word) >> first) & ((1u << width) - 1));
}

}  // namespace

void DecodeGrayConfig(uint32_t /*flags*/, const GrayConfig& record) {
  QosConfig& c = QivGlobalConfig::qos_config;
  const int32_t audio = record.enable_audio_opt_strategy;
  const int32_t video = record.enable_video_enc_strategy;
  const int32_t video_ex = record.enable_video_enc_strategy_extern;
  const int32_t bbr = record.enable_video_qos_bbr_strategy;
  c.audio.store(audio, kRelaxed);
  c.audio_ex.store(record.enable_audio_opt_strategy_extern, kRelaxed);
  c.audio_engine.store(record.audio_engine, kRelaxed);
  c.video.store(video, kRelaxed);
  c.video_ex.store(video_ex, kRelaxed);
  c.bbr.store(bbr, kRelaxed);
  c.bbr_ex.store(record.enable_video_qos_bbr_strategy_extern, kRelaxed);

  const int32_t not_cng_times = Bits(audio, 5, 3);
  // The field can reach 7 but is capped at 4, so 6 is stored as 4.
  c.dtx_delay_opt_not_cng_times.store(not_cng_times > 4 ? 4 : not_cng_times, kRelaxed);
  // Steps of 6400, from 0 up to 7 * 6400 = 44800.
  c.enable_stream_mode_min_target_level.store(Bits(audio, 8, 3) * 6400, kRelaxed);

  c.disable_fast_bwe.store(Bits(video, 15, 1) != 0, kRelaxed);
  const int32_t quality = Bits(video, 7, 2);
  // Field values 0 and 1 both give mode 0; 2 gives 1 and 3 gives 2.
  c.video_quality_mode.store(quality <= 1 ? 0 : quality - 1, kRelaxed);

  // Bits 14 and 15 are halved in place, not shifted down to 0-3, so the results are 0, 0x2000,
  // 0x4000 or 0x6000.
  c.enable_hardware_software_switch_level.store(
      static_cast<int32_t>((static_cast<uint32_t>(video_ex) & 0xC000u) / 2), kRelaxed);
  c.video_ex_bit18.store(Bits(video_ex, 18, 1) != 0, kRelaxed);

  c.pacer_queue_scale_param.store(Bits(bbr, 10, 2), kRelaxed);
  c.layer_drop_level.store(Bits(bbr, 12, 2), kRelaxed);
  c.video_clean_level.store(Bits(bbr, 14, 2), kRelaxed);

  c.enable_bw_alloc_adjust.store(record.enable_bw_alloc_adjust, kRelaxed);
  c.enable_audio_arq_lag_opt.store(record.enable_audio_arq_lag_opt, kRelaxed);
  c.enable_audio_bw_adpt.store(record.enable_audio_bw_adpt, kRelaxed);
  c.enable_audiojb_optimize.store(record.enable_audiojb_optimize, kRelaxed);
  // Only the low byte counts: 0x100 turns the switch off.
  c.enable_video_virod264_scc.store((record.enable_video_virod264_scc & 0xFF) != 0, kRelaxed);
  c.enable_avsync_opt.store(record.enable_avsync_opt > 0, kRelaxed);
  // The next six do not depend on the record; the first two start off, so the first decoding turns
  // them on.
  c.enable_audio_25k_3red_nack.store(true, kRelaxed);
  c.enable_gcc_padding.store(true, kRelaxed);
  c.use_qiv_congestion_control.store(true, kRelaxed);
  c.enable_video_adapt_nack_rs.store(1, kRelaxed);
  c.adapt_resolution_framerate.store(true, kRelaxed);
  c.enable_bbr.store(1, kRelaxed);

  c.enable_down_nack_optimize_.store(Bits(record.push_by_sub_changeable, 5, 1) != 0, kRelaxed);
  c.enable_push_3stream_.store(Bits(record.push_by_sub_changeable, 4, 1) != 0, kRelaxed);
}

std::string DumpQosConfig() {
  const QosConfig& c = QivGlobalConfig::qos_config;
  std::ostringstream out;
  // Booleans print as 0 or 1 (int promotion), integers as they are.
#define ZAMO_QOS_DUMP_SWITCH(kind, name, label, initial) \
  out << label << static_cast<int32_t>(c.name.load(kRelaxed));
  // Expands to one output statement per table entry, so a switch added to the table is dumped
  // without a change here.
  ZAMO_QOS_SWITCHES(ZAMO_QOS_DUMP_SWITCH)
#undef ZAMO_QOS_DUMP_SWITCH
  return out.str();
}

}  // namespace rtcore_qos
