/*
 * Drives AudioEncoderPlugin through a core and its task queue, with a sink plugin collecting the
 * packets and codes_ collecting the state messages sent to the engine. SetUp links a fresh pair
 * for each test. Process puts single frames through the data path and waits for their result,
 * while the backlog test posts frames through the core to let them pile up. Outcomes are read from
 * return values, Codes() and Packets(), and from log lines where a path is visible only there.
 */
#include "plugins/audio_encoder_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/pusher_records/audio_encoder_state_rsp.h"
#include "common/pusher_records/packet.h"
#include "common/pusher_records/vyx_frames.h"
#include "core/consume_notifier.h"
#include "core/core_location.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "plugins/audio_encoder_test_util.h"
#include "plugins/plugin_test_util.h"

namespace avcore {
namespace {

using avbase::testing_util::PcmFrame;
using avbase::testing_util::Sine;
using testing_util::LogLines;
using testing_util::SinkPlugin;

// Read on the plugin's queue and written by the test between calls; those calls wait, so the two
// do not overlap.
int64_t g_now_ms = 0;
int64_t FakeClockMs() { return g_now_ms; }

class AudioEncoderPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      if (msg->type == kPluginMsgAudioEncoderState) {
        // Messages arrive on the plugin's thread, while the test reads codes_ from its own.
        std::lock_guard<std::mutex> lock(mutex_);
        codes_.push_back(static_cast<const AudioEncoderStateRsp&>(*msg).code);
      }
      return 0;
    });
    plugin_ = std::make_shared<AudioEncoderPlugin>(&core_, kAudioEncoderPluginId);
    sink_ = std::make_shared<SinkPlugin>(&core_, 20);
    plugin_->Init();
    sink_->Init();
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr));
    // Waits for the link to reach the plugin: until LinkProcess has run, packets have nowhere to
    // go.
    plugin_->GetTaskQueue()->Flush(true, true);
  }
  void TearDown() override {
    plugin_->UnInit();
    sink_->UnInit();
  }

  static avbase::AudioEncoderConfig AacConfig(int32_t rate = 44100, int32_t channels = 1) {
    avbase::AudioEncoderConfig config;
    config.codecType = avbase::kAudioCodecAac;
    config.sampleRate = rate;
    config.channels = channels;
    config.bitrate = 64000;
    return config;
  }
  // 441 samples per channel at 44100 Hz are 10 ms, so the tests step the timestamp by 10000.
  static std::shared_ptr<vyx::VYXAudioFrame> Frame(int64_t ts_us, int32_t channels = 1) {
    return std::make_shared<vyx::VYXAudioFrame>(
        PcmFrame(Sine(441, channels, 44100, 1000, 0.5), channels, 44100, ts_us));
  }
  // Runs the data path on the plugin's queue, as a link delivery would; its result.
  int32_t Process(const std::shared_ptr<PluginData>& data) {
    int32_t result = 0;
    plugin_->GetTaskQueue()->InvokeInternal(CORE_LOCATION("Process"),
                                            [&] { result = plugin_->DataProcess(data, nullptr); });
    return result;
  }
  std::vector<int32_t> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  std::vector<std::shared_ptr<AudioPacket>> Packets() {
    std::vector<std::shared_ptr<AudioPacket>> packets;
    for (const auto& item : sink_->Items()) {
      packets.push_back(std::dynamic_pointer_cast<AudioPacket>(item));
    }
    return packets;
  }

  MicroCoreHandler core_;
  std::shared_ptr<AudioEncoderPlugin> plugin_;
  std::shared_ptr<SinkPlugin> sink_;
  std::mutex mutex_;
  std::vector<int32_t> codes_;
};

TEST_F(AudioEncoderPluginTest, RefusesDataThatIsNotAnAudioFrame) {
  // The first item has the wrong type, the second the right type but no frame inside. Both fall
  // into one branch, and each sends its own message.
  EXPECT_EQ(kAudioEncoderInvalidData, Process(std::make_shared<PluginData>(kPluginDataRawAudio)));
  EXPECT_EQ(kAudioEncoderInvalidData, Process(std::make_shared<vyx::VYXAudioFrame>(nullptr)));
  EXPECT_EQ((std::vector<int32_t>{kAudioEncoderInvalidData, kAudioEncoderInvalidData}), Codes());
}

TEST_F(AudioEncoderPluginTest, FramesBeforeInitAreRefusedAndCountedNotConsumed) {
  auto* monitor = plugin_->GetTaskQueue()->monitor().get();
  // Reading the count once sets the starting point, so the later reads cover only the frames of
  // this test.
  monitor->GetCountDelta(kTaskRowAudio, kConsumeNotTaken);
  EXPECT_EQ(avbase::kAudioEncoderErrNoEncoder, Process(Frame(0)));
  EXPECT_EQ(avbase::kAudioEncoderErrNoEncoder, Process(Frame(10000)));
  EXPECT_EQ(
      (std::vector<int32_t>{avbase::kAudioEncoderErrNoEncoder, avbase::kAudioEncoderErrNoEncoder}),
      Codes());
  EXPECT_EQ(2, monitor->GetCountDelta(kTaskRowAudio, kConsumeNotTaken));
  EXPECT_EQ(0, monitor->GetCountDelta(kTaskRowAudio, kConsumeTaken));
  EXPECT_TRUE(Packets().empty());
}

TEST_F(AudioEncoderPluginTest, PacketsCarryTheConfigurationFirstThenAccessUnits) {
  auto config = AacConfig();
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  auto* monitor = plugin_->GetTaskQueue()->monitor().get();
  monitor->GetCountDelta(kTaskRowAudio, kConsumeTaken);
  // 30 frames are 13230 samples, almost 13 units of 1024, which leaves room for encoder delay
  // above the 10 packets required below.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(0, Process(Frame(1000000 + i * 10000)));
  EXPECT_EQ(30, monitor->GetCountDelta(kTaskRowAudio, kConsumeTaken));
  const auto packets = Packets();
  ASSERT_GE(packets.size(), 10u);
  const AudioPacket& conf = *packets[0];
  EXPECT_EQ(kPacketKindAudioConfig, conf.kind);
  EXPECT_EQ(0, conf.timestamp);
  ASSERT_EQ(2, conf.size);
  // The MPEG-4 configuration packs object type 2 in 5 bits, rate index 4 for 44100 Hz in 4 bits
  // and channel count 1 in 4 bits: 00010 0100 0001 000 is 0x12 0x08.
  EXPECT_EQ(0x12, conf.payload[0]);
  EXPECT_EQ(0x08, conf.payload[1]);
  for (size_t i = 1; i < packets.size(); ++i) {
    const AudioPacket& p = *packets[i];
    EXPECT_EQ(kPacketKindAudio, p.kind);
    EXPECT_EQ(kPluginDataEncodedAudio, p.type);
    EXPECT_EQ(1001, p.codec_tag);
    EXPECT_EQ(1, p.audio_value);
    EXPECT_EQ(44100, p.sample_rate);
    EXPECT_EQ(-1, p.frame_value);
    // Packet 0 is the configuration, so unit times start at i = 1 and advance by 1024 samples: i =
    // 2 gives 1000000 + 23219. The product is taken in 64 bits because 3 * 1024 * 1000000 already
    // exceeds a 32-bit int.
    EXPECT_EQ(1000000 + static_cast<int64_t>(i - 1) * 1024 * 1000000 / 44100, p.timestamp);
  }
  EXPECT_TRUE(Codes().empty());
  EXPECT_EQ(0, plugin_->UnInitEnc(0));
  EXPECT_EQ(avbase::kAudioEncoderErrNoEncoder, Process(Frame(0)));
}

TEST_F(AudioEncoderPluginTest, HeAacRecordsAreClampedBeforeTheEncoderRefusesThem) {
  struct Case {
    int32_t aot, channels, rate, bitrate;
    int32_t want_aot, want_bitrate, want_stream;
  };
  // Each row holds the input, then the expected type, bitrate and stream type. Type 29 with six
  // channels changes only the stream type, 48000 Hz lies above the last band, and type 2 is not
  // clamped at all.
  const Case cases[] = {
      {29, 1, 44100, 64000, 5, 40000, 0},  {29, 2, 44100, 64000, 29, 40000, 1},
      {29, 2, 44100, 39999, 29, 40000, 1}, {29, 6, 44100, 64000, 29, 64000, 1},
      {5, 2, 32000, 10000, 5, 16000, 0},   {5, 2, 32000, 30000, 5, 27999, 0},
      {5, 1, 24000, 12000, 5, 11999, 0},   {5, 1, 16000, 7000, 5, 8000, 0},
      {5, 1, 32000, 11999, 5, 12000, 0},   {5, 2, 44100, 20000, 5, 28000, 0},
      {5, 1, 48000, 64000, 5, 64000, 0},   {2, 1, 44100, 1000, 2, 1000, 0},
  };
  for (const Case& c : cases) {
    avbase::AudioEncoderConfig config = AacConfig(c.rate, c.channels);
    config.aacObjectType = c.aot;
    config.bitrate = c.bitrate;
    ClampHeAacBitrate(&config);
    EXPECT_EQ(c.want_aot, config.aacObjectType) << c.aot << " " << c.bitrate;
    EXPECT_EQ(c.want_bitrate, config.bitrate) << c.aot << " " << c.bitrate;
    EXPECT_EQ(c.want_stream, config.aacBitStreamType) << c.aot << " " << c.bitrate;
  }
  LogLines logs;
  auto config = AacConfig(44100, 1);
  config.aacObjectType = 29;
  EXPECT_EQ(avbase::kAudioEncoderErrParam, plugin_->InitEnc(&config));
  // The clamp works on the caller's record, so its changes remain visible although Init failed.
  EXPECT_EQ(5, config.aacObjectType);
  EXPECT_EQ(40000, config.bitrate);
  EXPECT_EQ(1, logs.Count("AAC object type 5 is not available in this build, AAC-LC only"));
  EXPECT_EQ(1, logs.Count("init failure=1, and will release"));
  // Still in the reset state.
  EXPECT_EQ(avbase::kAudioEncoderErrNoEncoder, Process(Frame(0)));
}

TEST_F(AudioEncoderPluginTest, EncoderInfo) {
  plugin_->SetClockForTesting(&FakeClockMs);
  g_now_ms = 5000;
  auto config = AacConfig();
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  EXPECT_EQ(64000000, plugin_->getAudioEncoderInfo(0));
  EXPECT_EQ(0, plugin_->getAudioEncoderInfo(7));
  for (int i = 0; i < 100; ++i) Process(Frame(i * 10000));  // the configuration and 42 units
  // The clock has not moved, so the window opened at 5000 is still open, and a count is reported
  // only once its window closes.
  EXPECT_EQ(0, plugin_->getAudioEncoderInfo(1));
  g_now_ms = 6000;
  // Three frames are 1323 samples, more than one unit of 1024, so at least one packet arrives at
  // 6000 and closes the window.
  for (int i = 0; i < 3; ++i) Process(Frame(i * 10000));
  EXPECT_GE(plugin_->getAudioEncoderInfo(1), 43);
}

TEST_F(AudioEncoderPluginTest, InitFailuresLeaveTheResetState) {
  avbase::AudioEncoderConfig unknown = AacConfig();
  unknown.codecType = 1234;
  // The factory makes no encoder for this codec, so the setup ends before any encoder's Init is
  // called.
  EXPECT_EQ(kAudioEncoderMissing, plugin_->InitEnc(&unknown));
  // G.711 serves no Init: the setup ends on the init-failure path.
  avbase::AudioEncoderConfig g711 = AacConfig();
  g711.codecType = avbase::kAudioCodecG711A;
  EXPECT_EQ(-1, plugin_->InitEnc(&g711));
  EXPECT_EQ(avbase::kAudioEncoderErrNoEncoder, Process(Frame(0)));
  EXPECT_EQ(avbase::kAudioEncoderErrNoEncoder, plugin_->UnInitEnc(0));
  // One code comes from Process and one from UnInitEnc; the failed InitEnc calls report only
  // through their return values.
  EXPECT_EQ(
      (std::vector<int32_t>{avbase::kAudioEncoderErrNoEncoder, avbase::kAudioEncoderErrNoEncoder}),
      Codes());
}

// The AAC encoder's failure codes are positive; they are failures all the same.
TEST_F(AudioEncoderPluginTest, PositiveEncoderFailuresAreReported) {
  auto config = AacConfig(44100, 2);
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  EXPECT_EQ(avbase::kAudioEncoderErrParam, Process(Frame(0, 1)));  // mono into stereo
  EXPECT_EQ((std::vector<int32_t>{avbase::kAudioEncoderErrParam}), Codes());
  // The rejected frame does not end the session: the next one, with two channels, is accepted.
  EXPECT_EQ(0, Process(Frame(0, 2)));
}

TEST_F(AudioEncoderPluginTest, SecondInitReplacesTheEncoder) {
  LogLines logs;
  auto config = AacConfig();
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  for (int i = 0; i < 5; ++i) Process(Frame(i * 10000));
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  // Only the second InitEnc finds the reset state already left; the check logs and the call goes
  // on.
  EXPECT_EQ(1, logs.Count("CHECK(mState == MORVO_AENCODER_RESET)"));
  for (int i = 0; i < 5; ++i) Process(Frame(i * 10000));
  // Each encoder opened its stream with the configuration.
  int configs = 0;
  for (const auto& p : Packets()) configs += p->kind == kPacketKindAudioConfig;
  EXPECT_EQ(2, configs);
}

// 101 frames waiting behind one warn at the next frame; once the queue has drained to at most
// one, a single all-clear follows.
TEST_F(AudioEncoderPluginTest, WarnsOfABacklogAndOfItsEnd) {
  auto config = AacConfig();
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  std::promise<void> started, release;
  std::thread blocker([&] {
    // Holds the queue until release is set, so all 102 frames sent below are waiting before the
    // first is processed.
    plugin_->GetTaskQueue()->InvokeInternal(CORE_LOCATION("Block"), [&] {
      started.set_value();
      release.get_future().wait();
    });
  });
  // Without this wait the frames could enter the queue ahead of the blocker and be processed at
  // once.
  started.get_future().wait();
  for (int i = 0; i < 102; ++i) ASSERT_EQ(0, core_.SendData(plugin_, Frame(i * 10000)));
  release.set_value();
  blocker.join();
  // A flush marker in the data lane would count as one more waiting task: wait until every
  // frame has been taken before flushing.
  for (int i = 0; i < 10000 && plugin_->GetTaskQueue()->GetDataTaskSize() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  plugin_->GetTaskQueue()->Flush(true, true);
  // Frame 2 saw the 101 left behind frame 1; frame 102 saw the one frame 101 left.
  EXPECT_EQ((std::vector<int32_t>{kAudioEncoderBacklog, kAudioEncoderBacklogCleared}), Codes());
  // These frames find backlogWarned already cleared, so no second all-clear follows.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, Process(Frame(0)));
  EXPECT_EQ(2u, Codes().size());
}

}  // namespace
}  // namespace avcore
