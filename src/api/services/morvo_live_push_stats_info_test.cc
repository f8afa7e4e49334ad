/*
 * Checks the statistics text and the public record built from the engine's record, first with
 * seeded values, then with a pusher assembled by hand, then with chosen figures that expose
 * swapped fields, narrowing and sign handling. The text is checked in two ways: its keys are split
 * out and compared in order, and single items are searched for with their surrounding commas. A
 * last test pins the kit's identity strings.
 */
#include "api/services/morvo_live_push_stats_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/services/morvo_live_base.h"
#include "api/services/morvo_sdk_info.h"
#include "engine/pusher/engine_test_util.h"
#include "plugins/audio_encoder_plugin.h"

namespace {

// Splits at commas and keeps what stands before the first colon, so "lisp:1,lpause:0" gives "lisp"
// and "lpause". An item without a colon is kept whole, which means a history such as "lvsfs:[1,2]"
// yields "lvsfs" and then "2]".
std::vector<std::string> KeysOf(const std::string& text) {
  std::vector<std::string> keys;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find(',', from);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(from, end - from);
    keys.push_back(item.substr(0, item.find(':')));
    // Steps over the comma. After the last item this is one past the size, which ends the loop.
    from = end + 1;
  }
  return keys;
}

// The 56 keys present in every report: 41 from the first table, four appended singly from lvect to
// lbfn, and 11 from the closing table. Histories and status items are left out because they depend
// on the record. A key added or moved in the report has to be added or moved here as well.
const std::vector<std::string> kReportKeys = {
    "lisp",  "lpause", "lvsr",  "lvbr",   "lvcfps",    "lrps",      "lvfps",      "lvps",
    "lvw",   "lvh",    "lasr",  "labr",   "laspr",     "lach",      "laprf",      "ldvf",
    "ldaf",  "luvf",   "luaf",  "llvf",   "llaf",      "ltgop",     "lcrtr",      "ldisc",
    "lvfq",  "lafq",   "lmxvp", "lmxap",  "lvcud",     "lacud",     "lvupts",     "laupts",
    "laps",  "lttus",  "ltsus", "lvaint", "lkpts",     "lvgs",      "lvqp",       "lvpt",
    "lvet",  "lvect",  "lvebn", "laect",  "lbfn",      "lrtt",      "lvls",       "lals",
    "lvrsr", "larsr",  "lacv",  "lamv",   "lcapdelay", "lencdelay", "lsenddelay", "ltotaldelay"};

// A seeded record has no histories and no status text, so the key list can be compared for full
// equality, without cutting off a variable end.
TEST(MorvoLivePushStatsInfoTest, ReportTextHasItsKeysInOrderAndEndsWithTheDelays) {
  const std::string text = LiveStatsReportText(NewLiveStatsInfo());
  EXPECT_EQ(KeysOf(text), kReportKeys);
  // The defaults of a refresh whose engine refused: one channel, profile 2, GOP 2, soft AAC.
  EXPECT_EQ(text.compare(0, 24, "lisp:0,lpause:0,lvsr:0,l"), 0) << text;
  // The commas on both sides matter: they tie the match to whole items, so a value such as 21
  // cannot pass for 2.
  EXPECT_NE(text.find(",lach:1,laprf:2,"), std::string::npos);
  EXPECT_NE(text.find(",lvgs:2,lvqp:0,lvpt:0,"), std::string::npos);
  EXPECT_NE(text.find(",lvect:h264_hard,lvebn:0,laect:0,lbfn:aac_soft,"), std::string::npos);
}

// The record an RTMP-pushing engine fills gives the same keys, with the engine's figures.
TEST(MorvoLivePushStatsInfoTest, ReportTextOfAPushingEnginesRecord) {
  // The pusher's members are set directly instead of going through its normal opening calls, so
  // each part GetLiveInfo reads here has a known value.
  engine::testing_util::OpenPusher pusher;
  engine::testing_util::MeasuredCapture capture;
  // The 24 given here is the figure expected back as lvcfps:24 below.
  capture.Make(&pusher.micro_core_, 24);
  pusher.initialized_ = true;
  pusher.state_ = engine::kStatePreviewing;
  pusher.video_capture_ = capture.plugin;
  pusher.rtmp_pusher_ = engine::testing_util::MakeRtmpPusher(&pusher.micro_core_);
  engine::testing_util::Publish(pusher.rtmp_pusher_.get());
  // The local pointer shares ownership with the pusher. That lets the test drop the pusher's
  // reference at the end and still shut the encoder down.
  auto audio_encoder = std::make_shared<avcore::AudioEncoderPlugin>(&pusher.micro_core_,
                                                                    avcore::kAudioEncoderPluginId);
  audio_encoder->Init();
  avbase::AudioEncoderConfig aac;
  aac.codecType = avbase::kAudioCodecAac;
  aac.sampleRate = 48000;
  aac.channels = 1;
  aac.bitrate = 64000;
  // An assertion rather than an expectation, as the bitrate checks below mean nothing without a
  // configured encoder.
  ASSERT_EQ(audio_encoder->InitEnc(&aac), 0);
  pusher.audio_encoder_ = audio_encoder;
  pusher.pushing_ = true;
  pusher.push_url_ = "rtmp://127.0.0.1/live/key";

  avcore::LivePusherStatsInfo info = NewLiveStatsInfo();
  ASSERT_EQ(pusher.GetLiveInfo(info), 0);
  const std::string text = LiveStatsReportText(info);
  std::vector<std::string> keys = KeysOf(text);
  // The smaller of the two sizes is used so that a report with too few keys is not padded with
  // empty strings; it then fails the comparison with its real keys.
  keys.resize(std::min(keys.size(), kReportKeys.size()));  // statistics of held plugins follow
  EXPECT_EQ(keys, kReportKeys);
  EXPECT_EQ(text.compare(0, 16, "lisp:1,lpause:0,"), 0) << text;
  EXPECT_NE(text.find(",lvcfps:24,"), std::string::npos) << text;
  // A 64000 bit/s encoder: 64 kbit/s for the host, bit/s in the report.
  EXPECT_NE(text.find(",labr:64000,"), std::string::npos) << text;
  // Runs the engine's figure through the second conversion: 64000 / 1000 gives 64 in the public
  // record.
  MorvoLivePushStatsInfo stats;
  UpdateStatsFromLiveInfo(info, pusher.push_url_, &stats);
  EXPECT_EQ(stats.audioEncodedBitrate, 64);

  // Teardown takes each part off the pusher. The encoder is uninitialised through the local
  // pointer, and the RTMP pusher is unpublished while the pusher still holds it, before that
  // reference is dropped.
  pusher.audio_encoder_.reset();
  audio_encoder->UnInitEnc(0);
  audio_encoder->UnInit();
  pusher.video_capture_.reset();
  engine::testing_util::Unpublish(pusher.rtmp_pusher_.get());
  pusher.rtmp_pusher_.reset();
  pusher.initialized_ = false;
}

// Fields that could be mistaken for each other get different values, such as 7 and 9 for the two
// buffer maxima, so a swap shows in the text.
TEST(MorvoLivePushStatsInfoTest, ReportTextCarriesTheRecordsFigures) {
  avcore::LivePusherStatsInfo info = NewLiveStatsInfo();
  info.isPushing = 1;
  info.audioEncodedBitrate = 64000;  // bit/s
  info.maxSizeOfAudioPacketsInBuffer = 7;
  info.maxSizeOfVideoPacketsInBuffer = 9;
  info.totalDurationOfDropingVideoFrames = -3;
  // Larger than the unsigned 32-bit maximum of 4294967295, so a narrowing step on the way to the
  // text would change the digits.
  info.totalSizeOfUploadedPackets = 5000000000;
  // Both encoder settings are on, to show that software mode takes precedence. Clearing the mode
  // further down lets the HEVC flag decide.
  info.videoEncoderMode = 1;
  info.hardwareHevc = 1;
  info.audioEncoderMode = 2;
  info.totalDelay = 42;
  info.videoUploadFpsHistory = "[1,2]";
  info.audioPacketsInBufferHistory = "[3]";
  info.videoPacketsInBufferHistory = "[4]";
  // Carries its own leading comma, since the report adds none before the status text.
  info.statusString = ",mvcarem:3";
  std::string text = LiveStatsReportText(info);
  EXPECT_EQ(text.compare(0, 7, "lisp:1,"), 0);
  EXPECT_NE(text.find(",labr:64000,"), std::string::npos);
  EXPECT_NE(text.find(",lmxvp:7,lmxap:9,"), std::string::npos);  // audio first
  EXPECT_NE(text.find(",ldvf:-3,"), std::string::npos);
  EXPECT_NE(text.find(",ltsus:5000000000,"), std::string::npos);
  EXPECT_NE(text.find(",lvect:h264_soft,"), std::string::npos);
  EXPECT_NE(text.find(",lbfn:aac_hard,"), std::string::npos);
  // Compared with the very end of the text, which fixes the order of the three histories and shows
  // that the status text comes last.
  const std::string tail = ",ltotaldelay:42,lvsfs:[1,2],lafqs:[3],lvfqs:[4],mvcarem:3";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  info.videoEncoderMode = 0;
  text = LiveStatsReportText(info);
  EXPECT_NE(text.find(",lvect:h265_hard,"), std::string::npos);
}

// An untouched public record holds a videoGop of 5; the update replaces it with the seeded 2,
// which shows that the defaults of the two records are separate.
TEST(MorvoLivePushStatsInfoTest, UpdateConvertsTheFiguresAndPublishType) {
  MorvoLivePushStatsInfo stats;
  EXPECT_EQ(stats.videoGop, 5);  // never refreshed
  EXPECT_EQ(stats.publishType, 1);
  avcore::LivePusherStatsInfo info = NewLiveStatsInfo();
  // Integer division drops the remainder: 64999 / 1000 is 64, not 65.
  info.audioEncodedBitrate = 64999;  // bit/s, to kbit/s truncated
  info.videoHeight = 720;
  info.audioPacketsInUploadBuffer = (int64_t{1} << 32) + 5;  // low 32 bits are kept
  info.currentUploadPacketSize = -1;                         // sign-extended
  info.maxSizeOfVideoPacketsInBuffer = 9;
  UpdateStatsFromLiveInfo(info, "rtmp://host/app/key", &stats);
  EXPECT_EQ(stats.audioEncodedBitrate, 64);
  EXPECT_EQ(stats.videoHeight, 720u);
  EXPECT_EQ(stats.audioPacketsInUploadBuffer, 5);
  EXPECT_EQ(stats.currentUploadPacketSize, UINT64_MAX);
  EXPECT_EQ(stats.maxSizeOfVideoPacketsInBuffer, 9u);
  EXPECT_EQ(stats.channel, 1);
  EXPECT_EQ(stats.videoGop, 2);
  EXPECT_EQ(stats.audioEncoderMode, 1);
  EXPECT_EQ(stats.publishType, 1);
  // Memory use varies from run to run, so the test can only ask for a positive figure.
  EXPECT_GT(stats.memoryHold, 0.0f);
  EXPECT_EQ(stats.reportWykStr, LiveStatsReportText(info));
  for (const char* url : {"lumo://host/push/c", "", "RTMP://host/app"}) {
    UpdateStatsFromLiveInfo(info, url, &stats);
    EXPECT_EQ(stats.publishType, 2) << url;
  }
}

// These are exact texts, so a change to one of them must be made here too.
TEST(MorVOSDKInfoTest, IdentityIsFixed) {
  EXPECT_EQ(MorVOSDKInfo::version(), "1.6.0");
  EXPECT_EQ(MorVOSDKInfo::buildId(), "27322521");
  EXPECT_EQ(MorVOSDKInfo::commitId(), "uxo:2d25eff|core:f7830c1");
  EXPECT_EQ(MorVOSDKInfo::componentName(), "live_pusher_rtc");
  EXPECT_EQ(MorVOSDKInfo::componentId(), "111100");
  // The engine's version is another text than the kit's.
  EXPECT_EQ(MorvoLiveBase::getSDKVersion(), "4.4.8");
}

}  // namespace
