// The network proxy: packet conversion into the kit's form, the publish answer and the media
// events turned into the owner's calls and event-monitor reports.
#include "plugins/network_proxy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/pusher_records/packet.h"
#include "common/pusher_support/event_monitor.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "logging/log_printf.h"

namespace avcore {
namespace {

using Bytes = std::vector<uint8_t>;

class RecordingOwner : public NetworkProxy::Callback {
 public:
  void OnConnectSuccess(const std::string& trace_id) override { Add("success " + trace_id); }
  void OnConnectFailed(int code) override { Add("failed " + std::to_string(code)); }
  void LostConnection(int type) override { Add("lost " + std::to_string(type)); }
  void OnDnsFailed() override { Add("dns"); }
  void OnRecoveredConnection() override { Add("recovered"); }
  void RequestKeyFrame() override { Add("idr"); }
  void OnQosBitrateUpdate(int bitrate) override { Add("bitrate " + std::to_string(bitrate)); }
  void OnGetNetworkStats(const qivnet::NetStats&, int capture_delay) override {
    Add("stats " + std::to_string(capture_delay));
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Records the event-monitor reports (tag, JSON) that reach the engine's handler.
class ReportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      if (auto x = std::dynamic_pointer_cast<const ExEventMsg>(msg)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (x->id == kEventMonitorId) reports_.push_back(x->text1 + " " + x->text2);
      }
      return 0;
    });
    SetMicroCoreHandler(&core_);
  }
  void TearDown() override { ClearMicroCoreHandler(&core_); }
  std::vector<std::string> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

  MicroCoreHandler core_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST(NetworkProxyTest, LengthPrefixesBecomeStartCodesUpToABadLength) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  } cases[] = {
      {"two units",
       {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x41},
       {0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x41}},
      {"zero length stops",
       {0, 0, 0, 1, 0x65, 0, 0, 0, 0, 0, 0, 0, 2, 9},
       {0, 0, 0, 1, 0x65, 0, 0, 0, 0, 0, 0, 0, 2, 9}},
      {"top bit stops", {0x80, 0, 0, 1, 0x65, 0, 0, 0, 1, 1}, {0x80, 0, 0, 1, 0x65, 0, 0, 0, 1, 1}},
      {"too long keeps its prefix", {0, 0, 0, 9, 0x65, 1}, {0, 0, 0, 9, 0x65, 1}},
      {"shorter than five bytes", {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkProxy::LengthPrefixesToStartCodes(c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(c.out, c.in);
  }
}

TEST(NetworkProxyTest, AudioGetsItsRtpTimestampFromRateAndPts) {
  AudioPacket packet(3);
  packet.payload[0] = 7;
  packet.timestamp = 1000;
  packet.sample_rate = 48000;
  packet.codec_tag = 1001;
  rtc::scoped_refptr<qivnet::Packet> kit = NetworkProxy::BuildAudioPacket(packet);
  auto* audio = static_cast<qivnet::AudioPacket*>(kit.get());
  EXPECT_EQ(48000u, audio->encoded_timestamp);
  EXPECT_EQ(1000, audio->timestamp);
  EXPECT_EQ(1000, audio->times[0]);
  EXPECT_EQ(qivnet::kCodecAac, audio->codec);
  EXPECT_EQ(7, audio->buffer->data()[0]);
  packet.codec_tag = 0;
  EXPECT_EQ(0, NetworkProxy::BuildAudioPacket(packet)->codec);
}

// A video packet carries the SEI prefix before its payload, all in start-code form, on the
// 90 kHz clock; frames with capture and encoder-input times feed the mean capture delay that
// the next statistics event passes on (0 when none came).
TEST_F(ReportFixture, VideoPacketsAndStatisticsEvents) {
  RecordingOwner owner;
  NetworkProxy proxy(&owner);
  const Bytes sei = {0, 0, 0, 2, 0x06, 0x05};
  VideoPacket packet(6);
  const Bytes payload = {0, 0, 0, 2, 0x41, 0x9a};
  std::copy(payload.begin(), payload.end(), packet.payload);
  packet.kind = kPacketKindVideoFrame;
  packet.timestamp = 40;
  packet.capture_time_ms = 1000;
  packet.encoder_input_time = 1030;
  packet.width = 320;
  packet.height = 240;
  rtc::scoped_refptr<qivnet::Packet> kit =
      proxy.BuildVideoPacket(packet, sei.data(), static_cast<int>(sei.size()), nullptr, 0);
  auto* video = static_cast<qivnet::VideoPacket*>(kit.get());
  const uint8_t* data = video->buffer->data();
  EXPECT_EQ((Bytes{0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x41, 0x9a}), Bytes(data, data + 12));
  EXPECT_EQ(3600, video->timestamp);
  EXPECT_EQ(0, video->frame_type);
  EXPECT_EQ(qivnet::kCodecH264, video->codec);
  packet.encoder_input_time = 1050;
  proxy.BuildVideoPacket(packet, nullptr, 0, nullptr, 0);
  packet.kind = kPacketKindVideoKeyFrame;  // key frames do not count
  packet.encoder_input_time = 5000;
  EXPECT_EQ(5, static_cast<qivnet::VideoPacket*>(
                   proxy.BuildVideoPacket(packet, nullptr, 0, nullptr, 0).get())
                   ->frame_type);

  qivnet::NetStats stats;
  proxy.OnMediaEvents(&stats);
  proxy.OnMediaEvents(&stats);
  // A host's capture clock far from the wall clock: the sum does not overflow.
  packet.kind = kPacketKindVideoFrame;
  packet.capture_time_ms = 1;
  packet.encoder_input_time = 2000000001;
  proxy.BuildVideoPacket(packet, nullptr, 0, nullptr, 0);
  proxy.BuildVideoPacket(packet, nullptr, 0, nullptr, 0);
  proxy.OnMediaEvents(&stats);
  EXPECT_EQ((std::vector<std::string>{"stats 40", "stats 0", "stats 2000000000"}), owner.calls());
  EXPECT_EQ(3u, reports().size());
}

// Each event type reaches the owner as its call; the reported types go to the event monitor
// under their tag, and the connected event, which nothing handles, is also logged as an error.
TEST_F(ReportFixture, MediaEventsReachTheOwnerAndTheMonitor) {
  rtc::LogCaptureForTest log(kLogFileSinkId);
  RecordingOwner owner;
  NetworkProxy proxy(&owner);
  qivnet::VideoEncodingStatusStrategy status;
  status.evt = 5;
  status.bitrate = 300000;
  proxy.OnMediaEvents(&status);
  qivnet::VideoEncodingEventStrategy strategy;
  strategy.evt = 6;
  strategy.key_frame = 1;
  proxy.OnMediaEvents(&strategy);
  strategy.key_frame = 0;
  proxy.OnMediaEvents(&strategy);
  for (int type : {21, 23, 24, 28, 39, 22}) {
    qivnet::NetEventBase event;
    event.evt = type;
    proxy.OnMediaEvents(&event);
  }
  EXPECT_EQ((std::vector<std::string>{"bitrate 300000", "idr", "lost 21", "lost 23", "lost 24",
                                      "recovered", "dns"}),
            owner.calls());
  std::vector<std::string> tags;
  for (const std::string& report : reports()) tags.push_back(report.substr(0, report.find(' ')));
  EXPECT_EQ((std::vector<std::string>{qivnet::GetNetEventTag(5), qivnet::GetNetEventTag(21),
                                      qivnet::GetNetEventTag(24), qivnet::GetNetEventTag(39),
                                      "KNetEventConnected"}),
            tags);
  EXPECT_TRUE(log.Contains("OnMediaEvents, ssrc=0, event is error event=22"));
  EXPECT_NE(std::string::npos, reports().back().find("\"netsdk\""));
}

// A successful answer with another stream id adopts it (and says so); a failed one goes to the
// owner as its code; without owner nothing happens.
TEST_F(ReportFixture, PublishAnswers) {
  rtc::LogCaptureForTest log(kLogFileSinkId);
  RecordingOwner owner;
  NetworkProxy proxy(&owner);
  qivnet::PublishResult result;
  result.param.stream_id = 4;
  result.param.trace_id = "trace-1";
  proxy.OnPublish(result, 0);
  EXPECT_EQ(4, proxy.stream_id());
  EXPECT_TRUE(log.Contains("Stream id is error, last stream_id=-1, OnPublish result stream_id=4"));
  proxy.OnPublish(result, -8);
  EXPECT_EQ((std::vector<std::string>{"success trace-1", "failed -8"}), owner.calls());
  ASSERT_EQ(2u, reports().size());
  EXPECT_EQ(0u, reports()[0].find("kNetEventPublish "));

  NetworkProxy lonely(nullptr);
  lonely.OnPublish(result, 0);
  qivnet::NetEventBase event;
  event.evt = 22;
  lonely.OnMediaEvents(&event);
  EXPECT_EQ(2u, reports().size());
  EXPECT_EQ(-1, lonely.stream_id());
}

}  // namespace
}  // namespace avcore
