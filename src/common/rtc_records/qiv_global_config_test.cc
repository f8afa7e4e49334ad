/*
 * Checks how a GrayConfig record is decoded into the process-wide switches in qos_config and how
 * DumpQosConfig prints them. Tests build a record, pass it to DecodeGrayConfig and read the result
 * through Config() or the dump. They share one live block and none puts it back, so their order
 * matters: the first needs a process in which nothing has been decoded.
 */
#include "common/rtc_records/qiv_global_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace rtcore_qos {
namespace {

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;
const QosConfig& Config() { return QivGlobalConfig::qos_config; }

// Runs first: nothing has decoded yet.
TEST(QosConfigTest, HoldsTheInitialValuesBeforeTheFirstDecoding) {
  const std::string dump = DumpQosConfig();
  // With position 0, rfind can match only at the start, so a result of 0 means the dump begins
  // with this text.
  EXPECT_EQ(dump.rfind(" audio 0 audio_ex 0 audio_engine 0 video 0 video_ex 0 bbr 0 bbr_ex 0"
                       " enable_bw_alloc_adjust: 1 enable_audio_25k_3red_nack: 0"
                       " enable_audio_arq_lag_opt: 1 enable_audio_bw_adpt: 1",
                       0),
            0u)
      << dump;
  EXPECT_EQ(Config().dtx_delay_opt_not_cng_times.load(), 1);
  EXPECT_EQ(Config().net_change_loss_threshold.load(), 2);
  EXPECT_EQ(Config().enable_hardware_software_switch_level.load(), 1);
  EXPECT_TRUE(Config().enable_avsync_opt.load());
  EXPECT_FALSE(Config().enable_gcc_padding.load());
  EXPECT_TRUE(ltr.load());
}

TEST(QosConfigTest, AllZeroRecordClearsDecodedSwitchesAndSetsTheFixedOnes) {
  DecodeGrayConfig(0, GrayConfig());
  const QosConfig& c = Config();
  // Several of these start at 1, such as enable_bw_alloc_adjust, so a 0 here shows that decoding
  // writes zeros too instead of skipping them.
  for (int32_t value :
       {c.audio.load(), c.audio_ex.load(), c.audio_engine.load(), c.video.load(), c.video_ex.load(),
        c.bbr.load(), c.bbr_ex.load(), c.enable_bw_alloc_adjust.load(),
        c.enable_audio_arq_lag_opt.load(), c.enable_audio_bw_adpt.load(),
        c.enable_audiojb_optimize.load(), c.dtx_delay_opt_not_cng_times.load(),
        c.enable_stream_mode_min_target_level.load(), c.video_quality_mode.load(),
        c.enable_hardware_software_switch_level.load(), c.pacer_queue_scale_param.load(),
        c.layer_drop_level.load(), c.video_clean_level.load()}) {
    EXPECT_EQ(value, 0);
  }
  for (bool value : {c.enable_video_virod264_scc.load(), c.enable_avsync_opt.load(),
                     c.disable_fast_bwe.load(), c.video_ex_bit18.load(),
                     c.enable_down_nack_optimize_.load(), c.enable_push_3stream_.load()}) {
    EXPECT_FALSE(value);
  }
  // These come out set although the record is zero; the first two start out false, so it is the
  // decoding that sets them.
  EXPECT_TRUE(c.enable_audio_25k_3red_nack.load());
  EXPECT_TRUE(c.enable_gcc_padding.load());
  EXPECT_TRUE(c.use_qiv_congestion_control.load());
  EXPECT_EQ(c.enable_video_adapt_nack_rs.load(), 1);
  EXPECT_TRUE(c.adapt_resolution_framerate.load());
  EXPECT_EQ(c.enable_bbr.load(), 1);
  // Switches that are not decoded keep their initial values.
  EXPECT_EQ(c.net_change_loss_threshold.load(), 2);
  EXPECT_TRUE(c.enable_padding_opt.load());
}

TEST(QosConfigTest, DecodesThePackedWords) {
  struct Case {
    const char* what;
    GrayConfig record;
    std::atomic<int32_t> QosConfig::*field;
    int32_t expected;
  };
  // Sets one member and leaves the rest at their defaults, so the expected value can come only
  // from that word.
  auto with = [](auto member, int32_t value) {
    GrayConfig record;
    record.*member = value;
    return record;
  };
  // Fields are cut out of a word and then mapped: 3 in audio bits 8-10 gives 3 * 6400 = 19200,
  // video bits 7-8 give their value less one (0 stays 0), and 0xC000 arrives shifted right by one
  // as 0x6000.
  const Case cases[] = {
      {"audio bits 5-7 = 6 capped at 4", with(&GrayConfig::enable_audio_opt_strategy, 6 << 5),
       &QosConfig::dtx_delay_opt_not_cng_times, 4},
      {"audio bits 5-7 = 3", with(&GrayConfig::enable_audio_opt_strategy, 3 << 5),
       &QosConfig::dtx_delay_opt_not_cng_times, 3},
      {"audio bits 8-10 = 3", with(&GrayConfig::enable_audio_opt_strategy, 3 << 8),
       &QosConfig::enable_stream_mode_min_target_level, 19200},
      {"video bits 7-8 = 3", with(&GrayConfig::enable_video_enc_strategy, 3 << 7),
       &QosConfig::video_quality_mode, 2},
      {"video bits 7-8 = 2", with(&GrayConfig::enable_video_enc_strategy, 2 << 7),
       &QosConfig::video_quality_mode, 1},
      {"video bits 7-8 = 1", with(&GrayConfig::enable_video_enc_strategy, 1 << 7),
       &QosConfig::video_quality_mode, 0},
      {"video_ex 0xC000", with(&GrayConfig::enable_video_enc_strategy_extern, 0xC000),
       &QosConfig::enable_hardware_software_switch_level, 0x6000},
      {"bbr bits 12-13", with(&GrayConfig::enable_video_qos_bbr_strategy, 2 << 12),
       &QosConfig::layer_drop_level, 2},
      {"bbr bits 14-15", with(&GrayConfig::enable_video_qos_bbr_strategy, 3 << 14),
       &QosConfig::video_clean_level, 3},
      {"bbr bits 10-11", with(&GrayConfig::enable_video_qos_bbr_strategy, 1 << 10),
       &QosConfig::pacer_queue_scale_param, 1},
      {"member 7 as is", with(&GrayConfig::enable_bw_alloc_adjust, 7),
       &QosConfig::enable_bw_alloc_adjust, 7},
  };
  for (const Case& c : cases) {
    DecodeGrayConfig(0, c.record);
    EXPECT_EQ((QivGlobalConfig::qos_config.*c.field).load(), c.expected) << c.what;
  }
}

TEST(QosConfigTest, DecodesTheBooleanSources) {
  GrayConfig record;
  // Being nonzero is not enough: -1 decodes to false, while 1 further down decodes to true.
  record.enable_avsync_opt = -1;
  record.enable_video_virod264_scc = 0x100;  // low byte 0
  record.enable_video_enc_strategy = 1 << 15;
  record.enable_video_enc_strategy_extern = 1 << 18;
  record.push_by_sub_changeable = 1 << 5;
  DecodeGrayConfig(0, record);
  EXPECT_FALSE(Config().enable_avsync_opt.load());
  EXPECT_FALSE(Config().enable_video_virod264_scc.load());
  EXPECT_TRUE(Config().disable_fast_bwe.load());
  EXPECT_TRUE(Config().video_ex_bit18.load());
  EXPECT_TRUE(Config().enable_down_nack_optimize_.load());
  EXPECT_FALSE(Config().enable_push_3stream_.load());

  record.enable_avsync_opt = 1;
  record.enable_video_virod264_scc = 1;
  // Assigning drops bit 5 and sets bit 4, so the two push switches must swap, each following its
  // own bit.
  record.push_by_sub_changeable = 1 << 4;
  DecodeGrayConfig(0, record);
  EXPECT_TRUE(Config().enable_avsync_opt.load());
  EXPECT_TRUE(Config().enable_video_virod264_scc.load());
  EXPECT_FALSE(Config().enable_down_nack_optimize_.load());
  EXPECT_TRUE(Config().enable_push_3stream_.load());
}

TEST(QosConfigTest, DumpPrintsEveryLabelWithItsValueInTableOrder) {
  GrayConfig record;
  // 1600 is 6 * 256 + 2 * 32: bits 8-10 hold 6, printed as 6 * 6400 = 38400, and bits 5-7 hold 2.
  record.enable_audio_opt_strategy = 1600;
  record.enable_video_enc_strategy = 256;  // bits 7-8 = 2
  DecodeGrayConfig(0, record);
  const std::string dump = DumpQosConfig();
  EXPECT_EQ(dump.rfind(" audio 1600 audio_ex 0 audio_engine 0 video 256 ", 0), 0u) << dump;
  const char* in_order[] = {" enable_video_virod264_scc = 0 enable_avsync_opt: 0",
                            " dtx_delay_opt_not_cng_times: 2",
                            " enable_stream_mode_min_target_level: 38400",
                            " enable_red_loss_use_short_peroid:0 enable_audio_nack_ncopy_param:0",
                            " video_quality_mode 1 ",
                            " enable_bbr 1 ",
                            " enable_hardware_software_switch_level 0 "};
  size_t position = 0;
  for (const char* text : in_order) {
    // Searching on from the previous find enforces the order; it starts at the find, not after it,
    // because neighbouring texts may share a space.
    const size_t found = dump.find(text, position);
    ASSERT_NE(found, std::string::npos) << text << " in " << dump;
    position = found;
  }
  const std::string tail = " enable_down_nack_optimize_ 0 enable_push_3stream_ 0";
  // The labels found above make the dump longer than the tail, so the subtraction cannot wrap.
  EXPECT_EQ(dump.compare(dump.size() - tail.size(), tail.size(), tail), 0) << dump;
}

// Readers on other threads while the bridge decodes: each switch is read whole.
TEST(QosConfigTest, DecodingWhileOtherThreadsReadIsRaceFree) {
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&done, &reads] {
      while (!done.load()) {
        // Readers may get here before the first decoding below and then see what the earlier tests
        // left. Relaxed loads suffice because each switch is judged alone.
        const int32_t mode = Config().video_quality_mode.load(kRelaxed);
        EXPECT_TRUE(mode >= 0 && mode <= 2) << mode;
        EXPECT_EQ(Config().enable_bbr.load(kRelaxed), 1);
        EXPECT_FALSE(DumpQosConfig().empty());
        reads.fetch_add(1);
      }
    });
  }
  GrayConfig record;
  // Goes on until there are both 2000 decodings and 300 reads, so the two sides overlap even when
  // the threads start late. The two-bit values 0, 1, 2, 3 decode to modes 0, 0, 1, 2.
  for (int i = 0; i < 2000 || reads.load() < 300; ++i) {
    record.enable_video_enc_strategy = (i % 4) << 7;
    record.enable_avsync_opt = i % 2;
    DecodeGrayConfig(0, record);
  }
  // Must come before the joins, since the readers loop until it is set; they hold done and reads
  // by reference, so they must end before this scope does.
  done.store(true);
  for (std::thread& reader : readers) reader.join();
}

}  // namespace
}  // namespace rtcore_qos
