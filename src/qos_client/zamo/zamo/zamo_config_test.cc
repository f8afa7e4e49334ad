/*
 * Checks how an engine handle takes in client settings, performance settings and participant
 * events, and what its status query returns and logs. Each test builds its own handle on a
 * simulated clock, feeds it through the zamo_ functions or by writing its configuration, then
 * reads the handle's fields, the status record or captured log lines. The switches are not part of
 * the handle: they sit in one global record shared by the whole process, so a test that changes
 * one first puts a ScopedSwitch on it. Logging intervals and time stamps are tested by advancing
 * the clock; the last test also waits in real time for work on another queue.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtc_records/scoped_switch_for_test.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/video_dynamic_control.h"
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"
#include "qos_client/zamo/zamo/zamo_api.h"
#include "qos_client/zamo/zamo/zamo_callback.h"
#include "qos_client/zamo/zamo/zamo_handle.h"
#include "qos_client/zamo/zamo/zamo_test_support.h"

namespace {

using rtcore_qos::ScopedSwitch;
using zamo_test::HandleOnSimulatedClock;
using zamo_test::PubStream;
using zamo_test::RunOnWorker;
using zamo_test::SubStream;

QosConfig& Switches() { return QivGlobalConfig::qos_config; }

// The braces zero every field, so a test sets only what matters to it and anything left out
// reaches the engine as 0.
zamo_client_config_t ClientConfig(int32_t type) {
  zamo_client_config_t config{};
  config.type = type;
  return config;
}

TEST(ZamoConfigTest, StreamModeNeedsRoleOneAndAProfileWhateverTheSwitch) {
  HandleOnSimulatedClock handle;
  ScopedSwitch<bool> option(&Switches().enable_stream_mode_option, true);
  struct Case {
    int32_t role, profile;
    bool stream_mode;
  };
  // The rows run on one handle, so their order counts: {2, 1} follows the row that turned stream
  // mode on and shows that it is turned off again, not merely left unset.
  const Case cases[] = {{1, 0, false}, {1, 2, true}, {2, 1, false}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.role) + "/" + std::to_string(c.profile));
    zamo_client_config_t config = ClientConfig(1);
    config.role = c.role;
    config.profile = c.profile;
    zamo_set_client_config(handle.get(), config);
    EXPECT_EQ(handle.get()->call_config.role, c.role);
    EXPECT_EQ(handle.get()->call_config.profile, c.profile);
    EXPECT_EQ(handle.get()->call_config.stream_mode.load(), c.stream_mode);
  }
  // With the switch off nothing gives stream mode; zamo_set_stream_mode recomputes it.
  Switches().enable_stream_mode_option = false;
  zamo_set_stream_mode(&handle.get()->call_config);
  EXPECT_FALSE(handle.get()->call_config.stream_mode.load());
}

TEST(ZamoConfigTest, VyxModeSwitchesTheTrackLabelsAndThePacketSizeLimit) {
  HandleOnSimulatedClock handle;
  rtcore_qos::EngineConfig& config = handle.get()->call_config;
  zamo_client_config_t vyx = ClientConfig(3);
  vyx.vyx_mode = 5;
  zamo_set_client_config(handle.get(), vyx);
  EXPECT_EQ(config.vyx_mode.load(), 5);
  EXPECT_EQ(config.audio_label, "vyx audio");
  EXPECT_EQ(config.video_label, "vyx video");
  EXPECT_EQ(config.packet_size_limit, 10000);

  // Going back to 0 on the same handle must undo all three effects: both labels return to the
  // varesh names and the limit drops from 10000 to 1500.
  vyx.vyx_mode = 0;
  zamo_set_client_config(handle.get(), vyx);
  EXPECT_EQ(config.audio_label, "varesh_audio");
  EXPECT_EQ(config.video_label, "varesh_video_camera_large");
  EXPECT_EQ(config.packet_size_limit, 1500);
}

TEST(ZamoConfigTest, AudioAndH5ConfigurationsAreStoredAndUnknownTypesIgnored) {
  HandleOnSimulatedClock handle;
  rtcore_qos::EngineConfig& config = handle.get()->call_config;
  zamo_client_config_t audio = ClientConfig(2);
  // Four different values, so that two fields stored in each other's place would fail the checks
  // below.
  audio.mode = 1;
  audio.amd = 2;
  audio.dtx = 3;
  audio.engine_mode = 4;
  audio.role = 9;  // not read for type 2
  zamo_set_client_config(handle.get(), audio);
  EXPECT_EQ(config.audio_mode, 1);
  EXPECT_EQ(config.audio_amd, 2);
  EXPECT_EQ(config.audio_dtx.load(), 3);
  EXPECT_EQ(config.audio_engine_mode, 4);
  EXPECT_EQ(config.role, 0);

  zamo_client_config_t h5 = ClientConfig(4);
  h5.h5_compatible_flag = 1;
  zamo_set_client_config(handle.get(), h5);
  EXPECT_EQ(config.h5_compatible_flag.load(), 1);

  zamo_client_config_t unknown = ClientConfig(7);
  // Role is what type 1 reads and vyx_mode what type 3 reads; filling both shows that type 7 is
  // not handled as either of them.
  unknown.role = 1;
  unknown.vyx_mode = 3;
  zamo_set_client_config(handle.get(), unknown);
  EXPECT_EQ(config.role, 0);
  EXPECT_EQ(config.vyx_mode.load(), 0);
}

// Packs the settings into one 64-bit value: the type in the low 32 bits, then one byte each at
// bits 32, 40 and 48. PerfConfig(2, 9, 1, 2) gives 0x0002010900000002. The casts must come before
// the shifts, since a uint8_t is promoted to int and shifting a 32-bit int by 32 or more is
// undefined.
uint64_t PerfConfig(uint32_t type, uint8_t byte4, uint8_t byte5, uint8_t byte6) {
  return type | static_cast<uint64_t>(byte4) << 32 | static_cast<uint64_t>(byte5) << 40 |
         static_cast<uint64_t>(byte6) << 48;
}

TEST(ZamoConfigTest, VideoQualityFirstSelectsTheVideoQualityMode) {
  HandleOnSimulatedClock handle;
  // Starts from 7, which no row selects, so the first row can tell an untouched mode from one that
  // was set.
  ScopedSwitch<int32_t> mode(&Switches().video_quality_mode, 7);
  struct Case {
    uint8_t video_quality_first;
    int32_t mode;
  };
  // 0 and unknown values leave the mode as it was.
  const Case cases[] = {{0, 7}, {1, 2}, {2, 1}, {3, 1}};
  // The mode carries over from row to row: the last row expects 1 only because the row before it
  // set 1, so reordering the rows changes the expected values.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.video_quality_first));
    zamo_set_perf_config(handle.get(), PerfConfig(1, c.video_quality_first, 0, 0));
    EXPECT_EQ(handle.get()->call_config.video_quality_first.load(), c.video_quality_first);
    EXPECT_EQ(Switches().video_quality_mode.load(), c.mode);
  }
  // The stream-mode recomputation applies the same rule.
  handle.get()->call_config.video_quality_first = 1;
  // The mode stands at 1 after the last row, so reading 2 proves that this call applied the rule
  // to the field written directly above.
  zamo_set_stream_mode(&handle.get()->call_config);
  EXPECT_EQ(Switches().video_quality_mode.load(), 2);
}

TEST(ZamoConfigTest, PerformanceTypeTwoSetsBitrateBypassAndAudioRed) {
  HandleOnSimulatedClock handle;
  rtcore_qos::EngineConfig& config = handle.get()->call_config;
  // For type 2 the byte at bit 40 is the bypass and the one at bit 48 the audio RED setting. The 9
  // at bit 32 belongs to type 1 and must not reach video_quality_first.
  zamo_set_perf_config(handle.get(), PerfConfig(2, 9, 1, 2));
  EXPECT_EQ(config.bypass_bitrate_control.load(), 1);
  EXPECT_EQ(config.fix_audio_red.load(), 2);
  EXPECT_EQ(config.video_quality_first.load(), 0);
  // Unknown types change nothing.
  zamo_set_perf_config(handle.get(), PerfConfig(3, 1, 0, 0));
  EXPECT_EQ(config.bypass_bitrate_control.load(), 1);
  EXPECT_EQ(config.video_quality_first.load(), 0);
}

// The event takes its argument as a void pointer, and the number travels as the pointer's own
// value; it points to nothing and must not be dereferenced.
void* Participants(uintptr_t number) { return reinterpret_cast<void*>(number); }

TEST(ZamoConfigTest, TheParticipantTimeIsStampedWhenTheNumberLeavesZero) {
  HandleOnSimulatedClock handle;
  zamo_handle_s* h = handle.get();
  const int64_t start_ms = handle.clock().NowMillis();
  zamo_on_api_event(h, kApiEventParticipantNumber, Participants(3));
  EXPECT_EQ(h->participant_number.load(), 3);
  EXPECT_EQ(h->participant_change_ms.load(), start_ms);

  handle.clock().AdvanceTimeMilliseconds(100);
  // From 3 to 4 the number changes but was not zero before, so the first stamp stays.
  zamo_on_api_event(h, kApiEventParticipantNumber, Participants(4));
  EXPECT_EQ(h->participant_number.load(), 4);
  EXPECT_EQ(h->participant_change_ms.load(), start_ms);

  handle.clock().AdvanceTimeMilliseconds(100);
  // Falling to 0 does not stamp either, but it arms the next change: without this step the event
  // below would not count as leaving zero.
  zamo_on_api_event(h, kApiEventParticipantNumber, Participants(0));
  EXPECT_EQ(h->participant_change_ms.load(), start_ms);
  handle.clock().AdvanceTimeMilliseconds(100);
  // Only the low 16 bits carry the number.
  zamo_on_api_event(h, kApiEventParticipantNumber, Participants(0x10002));
  // 0x10002 keeps only its low 16 bits, 0x0002. The stamp is now the start plus three advances of
  // 100 ms.
  EXPECT_EQ(h->participant_number.load(), 2);
  EXPECT_EQ(h->participant_change_ms.load(), start_ms + 300);
}

// Runs one status query and releases its receive entries; returns the status lines written.
int QueryStatus(zamo_handle_s* handle, zamo_status_t* status) {
  // This capture lives for one query, so the count returned covers that query alone, while the
  // tests keep a capture of their own across several.
  rtc::LogCaptureForTest log;
  zamo_print_status(handle, status);
  // The query allocates the array and the caller owns it. Without subscriptions it is null, which
  // delete[] accepts; clearing the pointer keeps a reused record from holding a freed array.
  delete[] status->sub;
  status->sub = nullptr;
  return log.Count("zamo_status [");
}

TEST(ZamoStatusTest, TheLinesAreWrittenAtMostEvery950MsWhileTheNetworkIsBad) {
  HandleOnSimulatedClock handle;
  handle.get()->call_config.network_ok = false;
  zamo_status_t status;
  rtc::LogCaptureForTest log;
  EXPECT_EQ(QueryStatus(handle.get(), &status), 1);
  handle.clock().AdvanceTimeMilliseconds(100);
  EXPECT_EQ(QueryStatus(handle.get(), &status), 0);
  // 100 + 849 = 949 ms since the last written line, one short of the interval; the next
  // millisecond completes it.
  handle.clock().AdvanceTimeMilliseconds(849);
  EXPECT_EQ(QueryStatus(handle.get(), &status), 0);
  handle.clock().AdvanceTimeMilliseconds(1);
  EXPECT_EQ(QueryStatus(handle.get(), &status), 1);
  // A bad network also has the pacer write its statistics line.
  EXPECT_EQ(log.Count("stats::"), 4);
}

TEST(ZamoStatusTest, TheLinesAreWrittenEvery4950MsWhileTheNetworkIsGood) {
  HandleOnSimulatedClock handle;
  zamo_status_t status;
  handle.clock().AdvanceTimeMilliseconds(4950);
  rtc::LogCaptureForTest log;
  EXPECT_EQ(QueryStatus(handle.get(), &status), 1);
  // 4000 ms would be ample on a bad network, but here the wait runs until 4000 + 950 = 4950.
  handle.clock().AdvanceTimeMilliseconds(4000);
  EXPECT_EQ(QueryStatus(handle.get(), &status), 0);
  handle.clock().AdvanceTimeMilliseconds(950);
  EXPECT_EQ(QueryStatus(handle.get(), &status), 1);
  EXPECT_EQ(log.Count("stats::"), 0);
}

TEST(ZamoStatusTest, TheHeaderShowsTheEstimateAndTheServerReports) {
  HandleOnSimulatedClock handle;
  zamo_handle_s* h = handle.get();
  h->call_config.network_ok = false;
  // Rates are given in bits per second and losses in 256ths: 640000 shows as net_bwe 640, and a
  // loss of 64 is 64 / 256 = 0.25, shown as 25. In the same way the down_loss_rate of 128 below
  // shows as 50, whereas sub_loss_rate is printed as it stands.
  RunOnWorker(h, [h] { h->network_observer->OnNetworkChanged(640000, 64, 0, false, 120, 0); });
  h->call_config.down_rtt_ms = 210;
  h->call_config.down_loss_rate = 128;
  h->call_config.video_bw_large_kbps = 450;
  h->call_config.sub_loss_rate = 26;

  rtc::LogCaptureForTest log;
  zamo_status_t status;
  zamo_print_status(h, &status);
  EXPECT_EQ(status.sub, nullptr);
  EXPECT_EQ(status.sub_count, 0);
  EXPECT_FLOAT_EQ(status.twcc_loss, 0.25f);
  EXPECT_EQ(status.twcc_rtt, 120);
  EXPECT_EQ(status.gray_bbr, static_cast<uint32_t>(Switches().bbr.load()));
  const auto header = log.Matching("zamo_status [twcc_bwe:");
  ASSERT_EQ(header.size(), 1u);
  // The spaces around each part make it match a whole field: " r_los:50 " would not be found in a
  // line with r_los:500.
  for (const char* part : {" twcc_loss:25 ", " twcc_rtt:120 ", " net_bwe:640 ", " r_rtt:210 ",
                           " r_los:50 ", " r_lrg:450 ", " s_ls:26 ", " vb_ms:"}) {
    EXPECT_NE(header[0].find(part), std::string::npos) << part << " in " << header[0];
  }
}

TEST(ZamoStatusTest, PublishEntriesListVideoFirstAndReceiveEntriesAreAllocated) {
  HandleOnSimulatedClock handle;
  zamo_handle_s* h = handle.get();
  h->call_config.network_ok = false;
  // Audio comes first in both input lists, so finding video first in the status shows that the
  // query sets the order.
  zamo_pub_stream_t pubs[] = {PubStream(11, true, "varesh_audio"),
                              PubStream(12, false, "varesh_video_camera_large")};
  zamo_sub_stream_t subs[] = {SubStream(21, true, "varesh_audio"),
                              SubStream(22, false, "varesh_video_camera_large")};
  zamo_update_pub_streams(h, pubs, 2, kZamoStreamOpAdd);
  zamo_update_sub_streams(h, subs, 2, kZamoStreamOpAdd);
  // An estimate gives every publish stream an allocation (the streams were added while the
  // estimate was still 0).
  RunOnWorker(h, [h] { zamo_on_network_estimate(h, 800000, 0.0f, 50); });
  // The video dynamic control applies its first update on its own queue.
  auto picture_width = [h] {
    // The lock guards the send map and is taken anew for each look, which leaves it free while the
    // loop below sleeps.
    std::lock_guard<std::recursive_mutex> lock(h->pub_mutex);
    return h->send_video_map.at(12)->dynamic_control()->GetStats().width;
  };
  // Waits at most 500 x 10 ms = 5 s. If the width never arrives the test goes on, and the publish
  // line with c_w:640 fails at the end.
  for (int i = 0; i < 500 && picture_width() != 640; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  rtc::LogCaptureForTest log;
  zamo_status_t status;
  zamo_print_status(h, &status);
  EXPECT_EQ(status.pub[0].ssrc, 12u);
  EXPECT_EQ(status.pub[0].is_audio, 0);
  EXPECT_EQ(status.pub[1].ssrc, 11u);
  EXPECT_EQ(status.pub[1].is_audio, 1);
  // Only two streams are published, so the entry after them has ssrc 0.
  EXPECT_EQ(status.pub[2].ssrc, 0u);
  // These two checks stop the test on failure, because the lines below index into the array.
  ASSERT_EQ(status.sub_count, 2);
  ASSERT_NE(status.sub, nullptr);
  EXPECT_EQ(status.sub[0].ssrc, 22u);
  EXPECT_EQ(status.sub[0].is_audio, 0);
  EXPECT_EQ(status.sub[1].ssrc, 21u);
  EXPECT_EQ(status.sub[1].is_audio, 1);
  delete[] status.sub;

  EXPECT_EQ(log.Count("zamo_status [sub V0 ssrc:22 "), 1);
  EXPECT_EQ(log.Count("zamo_status [sub A1 ssrc:21 "), 1);
  // Publish lines need an allocation for the stream's type.
  bw_alloc_result video;
  bw_alloc_result audio;
  qos_bandwidth_allocator_get_result(h->bw_allocator, &video, kZamoStreamLarge);
  qos_bandwidth_allocator_get_result(h->bw_allocator, &audio, kZamoStreamAudio);
  // Checked first so that a missing publish line below points to the printing and not to a stream
  // without a share.
  ASSERT_NE(video.out_stream_bps, 0u);
  ASSERT_NE(audio.out_stream_bps, 0u);
  EXPECT_EQ(log.Count("zamo_status [pub V0 ssrc:12 c_w:640 c_h:360 c_f:15 "), 1);
  EXPECT_EQ(log.Count("zamo_status [pub A1 ssrc:11 "), 1);
}

}  // namespace
