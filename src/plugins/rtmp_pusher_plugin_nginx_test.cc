// The pusher plugin publishing H.264 and AAC made by libavcodec to nginx with its RTMP module on
// loopback; ffprobe, ffmpeg and an FLV reader check what the server recorded.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pusher_records/packet.h"
#include "common/pusher_records/pusher_add_sei_info_req.h"
#include "common/pusher_records/pusher_init_req.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "logging/log_printf.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "rtmp/encoded_media_for_test.h"
#include "rtmp/nginx_server_for_test.h"
#include "testing/ci_skip/ci_skip.h"

namespace avcore {
namespace {

using rtmp_test::Bytes;
using rtmp_test::EncodedStream;
using rtmp_test::FlvTag;

constexpr int64_t kCaptureBaseUs = 5000000000;  // the encoders' clock at the first packet

// Audio and video packets of the streams, in capture order, as the encoder plugins hand them
// on: the AAC configuration first, key frames with their SPS and PPS in front.
std::vector<std::shared_ptr<Packet>> MakePackets(const EncodedStream& video,
                                                 const EncodedStream& audio) {
  std::vector<std::shared_ptr<Packet>> packets;
  auto make = [](std::shared_ptr<Packet> p, int32_t kind, int64_t ms, const Bytes& data) {
    std::copy(data.begin(), data.end(), p->payload);
    p->kind = kind;
    p->timestamp = kCaptureBaseUs + ms * 1000;
    return p;
  };
  for (const auto& f : audio.frames) {
    packets.push_back(make(std::make_shared<AudioPacket>(static_cast<int>(f.units[0].size())),
                           kPacketKindAudio, f.pts_ms, f.units[0]));
  }
  for (const auto& f : video.frames) {
    std::vector<Bytes> units = f.units;
    if (f.key) units.insert(units.begin(), video.config.begin(), video.config.end());
    const Bytes data = rtmp_test::LengthPrefixed(units);
    packets.push_back(make(std::make_shared<VideoPacket>(static_cast<int>(data.size())),
                           f.key ? kPacketKindVideoKeyFrame : kPacketKindVideoFrame, f.pts_ms,
                           data));
  }
  std::stable_sort(packets.begin(), packets.end(),
                   [](const auto& a, const auto& b) { return a->timestamp < b->timestamp; });
  packets.insert(packets.begin(),
                 make(std::make_shared<AudioPacket>(static_cast<int>(audio.config[0].size())),
                      kPacketKindAudioConfig, -20, audio.config[0]));
  return packets;
}

class RtmpPusherPluginNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_ERROR);
    if (rtmp_test::FindProgram("ffprobe", {"/usr/bin", "/usr/local/bin"}).empty()) {
      MORVO_SKIP_OR_FAIL_IN_CI() << "ffprobe is not installed";
    }
    std::string why;
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) started = server_.Start(&why);
    if (!started) MORVO_SKIP_OR_FAIL_IN_CI() << why;
    if (!rtmp_test::EncodeH264(150, &video_, &why) || !rtmp_test::EncodeAac(6, &audio_, &why)) {
      MORVO_SKIP_OR_FAIL_IN_CI() << why;
    }
    core_.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      std::lock_guard<std::mutex> l(lock_);
      if (auto e = std::dynamic_pointer_cast<const EventNotifyReq>(msg)) events_.push_back(e->code);
      return 0;
    });
    plugin_ = std::make_shared<RtmpPusherPlugin>(&core_, kRtmpPusherPluginId, "test.v1");
    plugin_->Init();
  }
  void TearDown() override {
    if (!plugin_) return;
    plugin_->Uninit();
    plugin_->UnInit();
  }

  std::string Url() const {
    return "rtmp://127.0.0.1:" + std::to_string(server_.port()) + "/live/" +
           rtmp_test::kNginxTestStream;
  }
  void Feed(const std::shared_ptr<Packet>& p) {
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                            [&] { plugin_->DataProcess(p, nullptr); });
  }
  bool HasEvent(uint32_t code) {
    std::lock_guard<std::mutex> l(lock_);
    return std::find(events_.begin(), events_.end(), code) != events_.end();
  }
  // Waits (bounded) until this many packets of each kind were sent or dropped.
  bool WaitUntilDone(int64_t video, int64_t audio) {
    RtmpPushStatistics& s = plugin_->statistics();
    for (int i = 0; i < 2000; ++i) {
      if (s.video_packets_sent + s.video_packets_dropped >= video &&
          s.audio_packets_sent + s.audio_packets_dropped >= audio) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void StopServer() {
    server_.WaitForSessionsToEnd();
    server_.Stop();
  }

  rtmp_test::NginxServer server_;
  EncodedStream video_, audio_;
  MicroCoreHandler core_;
  std::shared_ptr<RtmpPusherPlugin> plugin_;
  std::mutex lock_;
  std::vector<uint32_t> events_;
};

TEST_F(RtmpPusherPluginNginxTest, PushedStreamIsRecordedAsH264AndAac) {
  rtc::LogCaptureForTest log(kLogFileSinkId);
  const auto packets = MakePackets(video_, audio_);
  Feed(packets[0]);  // the AAC configuration arrives before the start
  PusherInitReq req;
  req.sendDataTimeout = 2000;
  ASSERT_EQ(0, plugin_->Init(req));
  ASSERT_EQ(0, plugin_->Start(Url())) << server_.ErrorLog();
  ASSERT_EQ(0, plugin_->AddSeiInfo({Bytes(300, 0x00), 2, 0, true, false}));
  for (size_t i = 1; i < packets.size(); ++i) Feed(packets[i]);
  ASSERT_TRUE(WaitUntilDone(static_cast<int64_t>(video_.frames.size()),
                            static_cast<int64_t>(audio_.frames.size())));
  EXPECT_EQ(static_cast<int64_t>(video_.frames.size()), plugin_->statistics().video_packets_sent);
  EXPECT_TRUE(HasEvent(kRtmpEventPushStarted));
  EXPECT_TRUE(HasEvent(kRtmpEventFirstFrames));
  {
    std::lock_guard<std::mutex> l(lock_);
    EXPECT_EQ(1, std::count(events_.begin(), events_.end(), kRtmpEventSeiSent));
  }
  EXPECT_GT(plugin_->statistics().total_bytes_sent, 0);
  ASSERT_EQ(0, plugin_->Reset());
  EXPECT_TRUE(HasEvent(kRtmpEventPushStopped));
  StopServer();
  // The stream key never reaches a log line.
  EXPECT_EQ(0, log.Count(rtmp_test::kNginxTestStream)) << log.Text();

  const std::string rec = server_.recording();
  std::vector<std::string> codecs = rtmp_test::CsvLines(rtmp_test::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + rec + "' 2>&1"));
  std::sort(codecs.begin(), codecs.end());
  EXPECT_EQ((std::vector<std::string>{"aac", "h264"}), codecs) << server_.ErrorLog();
  const std::vector<std::string> dts = rtmp_test::CsvLines(rtmp_test::RunCommand(
      "ffprobe -v error -select_streams v -show_entries packet=dts -of csv=p=0 '" + rec + "'"));
  EXPECT_EQ(video_.frames.size(), dts.size());
  for (size_t i = 1; i < dts.size(); ++i) EXPECT_LE(std::stoll(dts[i - 1]), std::stoll(dts[i]));
  EXPECT_EQ("", rtmp_test::RunCommand("ffmpeg -v error -i '" + rec + "' -f null - 2>&1"));

  // The bodies as sent: sequence headers first, the first two of the six key frames with the
  // SEI behind their 5-byte header, the rest without.
  std::vector<FlvTag> tags = rtmp_test::ReadFlvTags(rec);
  std::vector<const FlvTag*> vtags, atags;
  for (const FlvTag& t : tags) (t.type == 9 ? vtags : atags).push_back(&t);
  ASSERT_GE(vtags.size(), 4u);
  ASSERT_GE(atags.size(), 2u);
  EXPECT_EQ((Bytes{0x17, 0x00, 0x00, 0x00, 0x00, 0x01}),
            Bytes(vtags[0]->body.begin(), vtags[0]->body.begin() + 6));
  // nginx writes its copy of the AAC header before the first audio it records, then ours:
  // headers (AF 00) come before every frame (AF 01), and only there.
  size_t first_frame = 0;
  while (first_frame < atags.size() && atags[first_frame]->body[1] == 0x00) ++first_frame;
  EXPECT_GT(first_frame, 0u);
  for (size_t i = 0; i < atags.size(); ++i) {
    EXPECT_EQ(0xAF, atags[i]->body[0]);
    EXPECT_EQ(i < first_frame ? 0x00 : 0x01, atags[i]->body[1]) << i;
  }
  int key_frames = 0, with_sei = 0;
  for (size_t i = 1; i < vtags.size(); ++i) {
    const Bytes& b = vtags[i]->body;
    ASSERT_GT(b.size(), 10u);
    EXPECT_EQ(0x01, b[1]);
    key_frames += b[0] == 0x17;
    with_sei += b[9] == 0x06;  // NAL header after the first unit's length
    if (b[9] == 0x06) {
      EXPECT_EQ(0x17, b[0]);
    }
  }
  EXPECT_EQ(6, key_frames);
  EXPECT_EQ(2, with_sei);
}

TEST_F(RtmpPusherPluginNginxTest, ReconnectsAfterTheServerDroppedThePublisher) {
  const auto packets = MakePackets(video_, audio_);
  PusherInitReq req;
  req.sendDataTimeout = 2000;
  req.connectRetryCount = 5;
  req.connectRetryInterval = 500;
  ASSERT_EQ(0, plugin_->Init(req));
  ASSERT_EQ(0, plugin_->Start(Url())) << server_.ErrorLog();
  // One second of the stream, then the server goes away and comes back on the same port.
  size_t next = 0;
  for (; next < packets.size() && packets[next]->timestamp < kCaptureBaseUs + 1000000; ++next) {
    Feed(packets[next]);
  }
  ASSERT_TRUE(WaitUntilDone(1, 1));
  std::string why;
  ASSERT_TRUE(server_.Restart(&why)) << why;
  // Packets keep coming in real time until the plugin has found the loss and reconnected.
  for (int i = 0; i < 1000 && !HasEvent(kRtmpEventReconnectSuccess) && next < packets.size(); ++i) {
    DeliverPluginData(RTC_FROM_HERE, plugin_, packets[next++], nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard<std::mutex> l(lock_);
    auto lost = std::find(events_.begin(), events_.end(), kRtmpEventConnectionLost);
    ASSERT_NE(events_.end(), lost);
    auto start = std::find(lost, events_.end(), kRtmpEventReconnectStart);
    ASSERT_NE(events_.end(), start);
    EXPECT_NE(events_.end(), std::find(start, events_.end(), kRtmpEventReconnectSuccess));
  }
  // After the reconnect: from the next key frame on.
  plugin_->GetTaskQueue()->Flush(true, true);
  RtmpPushStatistics& s = plugin_->statistics();
  const int64_t video_before = s.video_packets_sent + s.video_packets_dropped;
  const int64_t audio_before = s.audio_packets_sent + s.audio_packets_dropped;
  while (next < packets.size() && packets[next]->kind != kPacketKindVideoKeyFrame) ++next;
  ASSERT_LT(next, packets.size());
  int video = 0, audio = 0;
  for (; next < packets.size(); ++next) {
    (packets[next]->kind == kPacketKindAudio ? audio : video)++;
    Feed(packets[next]);
  }
  ASSERT_TRUE(WaitUntilDone(video_before + video, audio_before + audio));
  ASSERT_EQ(0, plugin_->Reset());
  StopServer();

  // The new recording holds the second publish only: it starts with the stored AAC header and
  // the AVC header sent at the first key frame.
  std::vector<FlvTag> tags = rtmp_test::ReadFlvTags(server_.recording());
  const FlvTag* first_audio = nullptr;
  std::vector<const FlvTag*> vtags;
  for (const FlvTag& t : tags) {
    if (t.type == 8 && first_audio == nullptr) first_audio = &t;
    if (t.type == 9) vtags.push_back(&t);
  }
  ASSERT_NE(nullptr, first_audio);
  EXPECT_EQ(0xAF, first_audio->body[0]);
  EXPECT_EQ(0x00, first_audio->body[1]);
  ASSERT_GE(vtags.size(), 2u);
  EXPECT_EQ(0x17, vtags[0]->body[0]);
  EXPECT_EQ(0x00, vtags[0]->body[1]);
  EXPECT_EQ(0x17, vtags[1]->body[0]);
  EXPECT_EQ(0x01, vtags[1]->body[1]);
  EXPECT_EQ(
      "", rtmp_test::RunCommand("ffmpeg -v error -i '" + server_.recording() + "' -f null - 2>&1"));
}

}  // namespace
}  // namespace avcore
