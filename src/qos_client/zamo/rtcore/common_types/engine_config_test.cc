/*
 * Checks the starting values of the QoS configuration structs, their accessors and flag helper,
 * and then the option table and the audio format type. The configuration and format tests build
 * their own local objects, so nothing carries over between them. The option table is reached
 * through static calls, so its settings outlive a single statement and the test that uses it
 * clears them at the end. IsNetworkOk is checked twice over, by its result and by the line it
 * logs.
 */
#include "qos_client/zamo/rtcore/common_types/engine_config.h"

#include <gtest/gtest.h>

#include <string>

#include "common/rtcore/rtc_base/log_capture_for_test.h"

namespace rtcore_qos {
namespace {

TEST(EngineConfigTest, StartsWithTheDefaults) {
  EngineConfig config;
  EXPECT_EQ(config.protocol_version, 4);
  EXPECT_TRUE(config.network_ok.load());
  EXPECT_TRUE(config.downlink_ok && config.small_ok && config.large_ok && config.super_ok &&
              config.screen_ok);
  EXPECT_FALSE(config.is_pub_stream_have_screen.load());
  EXPECT_EQ(config.target_bitrate_bps.load(), 0);
  // Loss and RTT are unknown until the congestion controller reports.
  EXPECT_EQ(config.send_side_loss.load(), -1);
  EXPECT_EQ(config.send_side_rtt_ms.load(), -1);
  EXPECT_EQ(config.fix_audio_red.load(), 3);
  EXPECT_EQ(config.audio_label, "varesh_audio");
  EXPECT_EQ(config.video_label, "varesh_video_camera_large");
  EXPECT_EQ(config.packet_size_limit, 1500);
  EXPECT_EQ(config.last_audio_red_count.load(), 3);
  EXPECT_EQ(config.fec_mode.load(), 4);
  EXPECT_EQ(config.nack_interval_setting, -1);
  EXPECT_NE(config.subscription_list, nullptr);
  EXPECT_EQ(config.engine, nullptr);
  EXPECT_TRUE(config.stream_infos.empty() && config.track_table.empty());

  StreamConfig stream;
  EXPECT_EQ(stream.nack_history_ms, 1000);
  EXPECT_EQ(stream.protocol_version, 4);
  EXPECT_EQ(stream.engine_config, nullptr);
}

TEST(EngineConfigTest, AccessorsNameTheSameFields) {
  EngineConfig config;
  // Each value written here differs from the others, and the first four also differ from their
  // defaults, so an accessor bound to the wrong field shows up in the reads below.
  config.g_is_network_ok().store(false);
  config.g_twcc_loss_rate().store(12);
  config.g_twcc_rtt().store(80);
  config.g_zamo_is_pub_stream_have_screen().store(true);
  config.server_rtt_ms().store(40);
  config.server_loss_rate().store(9);
  EXPECT_FALSE(config.network_ok.load());
  EXPECT_EQ(config.send_side_loss.load(), 12);
  EXPECT_EQ(config.send_side_rtt_ms.load(), 80);
  EXPECT_TRUE(config.is_pub_stream_have_screen.load());
  EXPECT_EQ(config.down_rtt_ms.load(), 40);
  EXPECT_EQ(config.down_loss_rate.load(), 9);
}

TEST(EngineConfigTest, NetworkIsOkOnlyWhileEveryFlagIs) {
  // Without a config there is no flag to be false, so null counts as ok.
  EXPECT_TRUE(IsNetworkOk(nullptr));
  std::atomic<bool> EngineConfig::*const flags[] = {
      &EngineConfig::small_ok,  &EngineConfig::large_ok,   &EngineConfig::super_ok,
      &EngineConfig::screen_ok, &EngineConfig::network_ok, &EngineConfig::downlink_ok};
  for (auto flag : flags) {
    // A fresh config for each flag keeps the others true, so a false result can come only from the
    // flag cleared in this pass.
    EngineConfig config;
    EXPECT_TRUE(IsNetworkOk(&config));
    (config.*flag).store(false);
    EXPECT_FALSE(IsNetworkOk(&config));
  }
  // The capture has to exist before the call; the call's result is ignored because only its log
  // line matters here.
  rtc::LogCaptureForTest log;
  EngineConfig config;
  config.super_ok.store(false);
  IsNetworkOk(&config);
  EXPECT_TRUE(
      log.Contains("<ZAMO> IsNetworkOk. ret=0 small 1 large 1 super 0 screen 1 networl 1"
                   " downlink 1"))
      << log.Text();
}

TEST(OptionTableTest, LookupIsTrueOnlyForTheExactValue) {
  EXPECT_FALSE(OptionTable::Lookup("enable_stream_jitter_opt", "true"));
  // Differs from the wanted value only in the case of one letter, which is enough for Lookup to
  // fail.
  OptionTable::Set("enable_stream_jitter_opt", "True");
  EXPECT_FALSE(OptionTable::Lookup("enable_stream_jitter_opt", "true"));
  OptionTable::Set("enable_stream_jitter_opt", "true");
  EXPECT_TRUE(OptionTable::Lookup("enable_stream_jitter_opt", "true"));
  // A name that is merely a prefix of the stored one does not match.
  EXPECT_FALSE(OptionTable::Lookup("enable_stream_jitter", "true"));
  OptionTable::Clear();
  EXPECT_FALSE(OptionTable::Lookup("enable_stream_jitter_opt", "true"));
}

TEST(SdpAudioFormatTest, NamesIgnoreCaseParametersDoNot) {
  const SdpAudioFormat opus("opus", 48000, 2, {{"stereo", "1"}});
  EXPECT_EQ(opus, SdpAudioFormat("OPUS", 48000, 2, {{"stereo", "1"}}));
  EXPECT_NE(opus, SdpAudioFormat("opus", 48000, 2, {{"stereo", "0"}}));
  // Parameter names are compared with case too; only the format name ignores it.
  EXPECT_NE(opus, SdpAudioFormat("opus", 48000, 2, {{"Stereo", "1"}}));
  EXPECT_NE(opus, SdpAudioFormat("opus", 48000, 2));
  EXPECT_NE(opus, SdpAudioFormat("opus", 16000, 2, {{"stereo", "1"}}));
  EXPECT_NE(opus, SdpAudioFormat("opus", 48000, 1, {{"stereo", "1"}}));

  // The source is a const lvalue, so this copies it and opus stays intact for the comparison.
  SdpAudioFormat moved = SdpAudioFormat(opus);
  EXPECT_EQ(moved, opus);
}

TEST(SdpAudioFormatTest, TextForm) {
  EXPECT_EQ(SdpAudioFormat("opus", 48000, 2, {{"stereo", "1"}}).ToString(),
            "{name: opus, clockrate_hz: 48000, num_channels: 2, parameters: {stereo: 1}}");
  EXPECT_EQ(SdpAudioFormat("PCMU", 8000, 1).ToString(),
            "{name: PCMU, clockrate_hz: 8000, num_channels: 1, parameters: {}}");
  // Parameters print in key order, not in the order given: b then a comes out as a: 1, b: 2.
  EXPECT_EQ(SdpAudioFormat("x", 1, 1, {{"b", "2"}, {"a", "1"}}).ToString(),
            "{name: x, clockrate_hz: 1, num_channels: 1, parameters: {a: 1, b: 2}}");
}

}  // namespace
}  // namespace rtcore_qos
