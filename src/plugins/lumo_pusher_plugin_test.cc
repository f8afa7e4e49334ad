// The real-time pusher plugin: its SEI units, the SEI schedule, and the events and gates of its
// push and reconnection state, driven through the kit's callbacks without a peer. Pushes to the
// test peer run in the engine's end-to-end tests.
#include "plugins/lumo_pusher_plugin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pusher_records/packet.h"
#include "common/pusher_records/pusher_add_sei_info_req.h"
#include "common/pusher_records/pusher_init_req.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "core/consume_notifier.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "logging/log_printf.h"

namespace avcore {
namespace {

using Bytes = std::vector<uint8_t>;

// Polls `done` every 5 ms for up to 10 s.
template <typename Fn>
bool TestWait(Fn done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A loopback UDP port that takes datagrams and never answers: publications to it stay
// unanswered while a test runs, so the test answers them through the callbacks.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentPort() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(LumoSeiSlotTest, UnitSizesAndLimits) {
  struct Case {
    int len;
    Bytes size_bytes;  // after NAL header and payload type; empty: refused
  } cases[] = {{1, {17}}, {238, {254}}, {239, {0xFF, 0x00}}, {4000, {}}, {0, {}}, {4001, {}}};
  cases[3].size_bytes.assign(4016 / 255, 0xFF);
  cases[3].size_bytes.push_back(4016 % 255);
  rtc::LogCaptureForTest log(kLogFileSinkId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const Bytes data(static_cast<size_t>(std::max(c.len, 1)), 'a');
    const Bytes unit = LumoSeiSlot::BuildUnit(data.data(), c.len);
    if (c.size_bytes.empty()) {
      EXPECT_TRUE(unit.empty());
      continue;
    }
    ASSERT_EQ(4 + 1 + 1 + c.size_bytes.size() + 16 + c.len + 1, unit.size());
    EXPECT_EQ(unit.size() - 4, (size_t{unit[2]} << 8) | unit[3]);
    EXPECT_EQ((Bytes{0, 0}), Bytes(unit.begin(), unit.begin() + 2));
    EXPECT_EQ(0x06, unit[4]);
    EXPECT_EQ(0x05, unit[5]);
    EXPECT_EQ(c.size_bytes, Bytes(unit.begin() + 6, unit.begin() + 6 + c.size_bytes.size()));
    EXPECT_EQ(0x20, unit[6 + c.size_bytes.size()]);  // the identifier's first byte
    EXPECT_EQ(0x80, unit.back());
  }
  EXPECT_TRUE(log.Contains(
      "WARN: SEI_TYPE_USER_DATA_UNREGISTERED - can not support the sei len[4001] > 4000, so we "
      "drop this sei now."));
}

// User bytes that would read as a start code are escaped, and the NAL length counts the
// escaped unit.
TEST(LumoSeiSlotTest, UserBytesAreEscaped) {
  const Bytes data = {0, 0, 1, 0, 0, 0, 7};
  const Bytes unit = LumoSeiSlot::BuildUnit(data.data(), static_cast<int>(data.size()));
  const Bytes body(unit.begin() + 4 + 1 + 1 + 1 + 16, unit.end() - 1);
  EXPECT_EQ((Bytes{0, 0, 3, 1, 0, 0, 3, 0, 7}), body);
  EXPECT_EQ(unit.size() - 4, unit[3]);
}

// AAC frames stamped as the encoder stamps them (whole microseconds of the samples so far)
// leave exactly 1024 samples apart, whatever the rate and the first frame's offset from the
// push's base: a receiver's jitter buffer drops a frame that starts before the end of the one
// it played. The first one sits at its offset from the base.
TEST(LumoAudioRtpTimestampTest, FramesAreAFrameLengthApart) {
  for (const int32_t rate : {48000, 44100, 32000, 16000}) {
    for (const int64_t offset_us : {0, 1, 12345, 500000}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, first frame " + std::to_string(offset_us) + " us");
      const int64_t base_us = 1700000000000000;
      const int64_t first_us = base_us + offset_us;
      int64_t previous = -1;
      for (int64_t n = 0; n < 500; ++n) {
        AudioPacket packet(8);
        packet.sample_rate = rate;
        const int64_t raw = first_us + n * 1024 * 1000000 / rate;
        packet.timestamp = (raw - base_us) / 1000;
        const rtc::scoped_refptr<qivnet::Packet> kit = NetworkProxy::BuildAudioPacket(
            packet, LumoAudioRtpTimestamp(raw, first_us, base_us, rate));
        const int64_t rtp = static_cast<const qivnet::AudioPacket*>(kit.get())->encoded_timestamp;
        if (n == 0) {
          EXPECT_EQ(std::llround(offset_us * rate / 1e6), rtp);
        } else {
          ASSERT_EQ(1024, rtp - previous) << "frame " << n;
        }
        previous = rtp;
      }
    }
  }
  EXPECT_EQ(0, LumoAudioRtpTimestamp(1000, 5000, 5000, 48000));
}

// With repeat 3, key frames only and a delay, the unit rides on the next three key frames once
// the delay has passed, and only the first attachment is marked first.
TEST(LumoSeiSlotTest, RepeatsOnKeyFramesAfterTheDelay) {
  LumoSeiSlot slot;
  const Bytes data = {'h', 'i'};
  ASSERT_TRUE(slot.Set(data.data(), 2, 3, 100, true, 1000));
  const struct {
    bool key;
    int64_t now;
    bool attached;
    bool first;
  } steps[] = {{true, 1050, false, false},  {false, 1100, false, false}, {true, 1100, true, true},
               {false, 1133, false, false}, {true, 1166, true, false},   {true, 1200, true, false},
               {true, 1233, false, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.now);
    bool first = true;
    EXPECT_EQ(step.attached, !slot.Take(step.key, step.now, &first).empty());
    EXPECT_EQ(step.first, first);
  }
  EXPECT_EQ(3, slot.sent_count());
  EXPECT_FALSE(slot.Set(data.data(), 0, 1, 0, false, 0));
}

class LumoPusherPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      std::lock_guard<std::mutex> l(lock_);
      if (auto e = std::dynamic_pointer_cast<const EventNotifyReq>(msg)) {
        events_.push_back({e->code, e->value1, e->value2});
      } else if (msg->type == kPluginMsgLumoQosBitrateUpdate) {
        ++bitrate_updates_;
      }
      changed_.notify_all();
      if (auto e = std::dynamic_pointer_cast<const EventNotifyReq>(msg)) {
        if (e->code == kLumoEventPushStarted && on_started_) on_started_();
      }
      return 0;
    });
    plugin_ = std::make_shared<LumoPusherPlugin>(&core_, kLumoPusherPluginId, "test");
    plugin_->Init();
    plugin_->SetClockForTest([this] { return now_ms_.load(); });
  }
  void TearDown() override {
    plugin_->Stop();
    plugin_->Uninit();
    plugin_->UnInit();
  }

  // Initialised and started towards a port nobody answers; the publication is answered by
  // the test through the callbacks.
  void InitAndStart(int retries = 3, int interval_ms = 2000) {
    PusherInitReq req;
    req.connectRetryCount = retries;
    req.connectRetryInterval = interval_ms;
    ASSERT_NE(0, silent_.port());
    const std::string port = std::to_string(silent_.port());
    req.url = "lumo://127.0.0.1:" + port + "/live/key@sfu_ip=127.0.0.1&sfu_port=" + port;
    ASSERT_EQ(0, plugin_->Init(req));
    ASSERT_EQ(0, plugin_->Start(""));
  }

  void Feed(int32_t kind, int64_t us) {
    std::shared_ptr<Packet> p;
    if (kind & 2) {
      p = std::make_shared<AudioPacket>(16);
    } else {
      p = std::make_shared<VideoPacket>(16);
    }
    std::fill(p->payload, p->payload + 16, 0);
    p->kind = kind;
    p->timestamp = us;
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                            [&] { plugin_->DataProcess(p, nullptr); });
  }

  struct Event {
    uint32_t code;
    int32_t value1;
    int32_t value2;
    bool operator==(const Event& o) const {
      return code == o.code && value1 == o.value1 && value2 == o.value2;
    }
  };
  std::vector<uint32_t> Codes() {
    std::lock_guard<std::mutex> l(lock_);
    std::vector<uint32_t> codes;
    for (const Event& e : events_) codes.push_back(e.code);
    return codes;
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> l(lock_);
    return events_;
  }
  bool WaitForCount(uint32_t code, size_t count) {
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, std::chrono::seconds(10), [&] {
      return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) {
               return e.code == code;
             })) >= count;
    });
  }
  int64_t Consumed(int32_t row, int32_t state) {
    return plugin_->GetTaskQueue()->monitor()->GetCountDelta(row, state);
  }

  SilentPort silent_;
  MicroCoreHandler core_;
  std::shared_ptr<LumoPusherPlugin> plugin_;
  std::atomic<int64_t> now_ms_{1000000};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  int bitrate_updates_ = 0;
  std::function<void()> on_started_;  // runs inside the push-started event, as a host's would
};

// Publish answers: success starts the push once; -4 and -8 ask for the RTMP fall-back; a DNS
// failure too (-6); -13, the answer to a publication a reset abandoned, changes nothing.
TEST_F(LumoPusherPluginTest, PublishAnswersBecomeEvents) {
  InitAndStart();
  plugin_->OnConnectFailed(-13);
  EXPECT_EQ(100, plugin_->context()->connection_state);
  plugin_->OnConnectFailed(-8);
  plugin_->OnConnectFailed(-4);
  plugin_->OnDnsFailed();
  EXPECT_EQ(400, plugin_->context()->connection_state);
  plugin_->OnConnectSuccess("trace-7");
  EXPECT_EQ(3, plugin_->context()->status);
  EXPECT_EQ("trace-7", plugin_->GetTraceId());
  plugin_->OnQosBitrateUpdate(250000);
  EXPECT_EQ(250000, plugin_->GetQosBitrate());
  EXPECT_EQ((std::vector<Event>{{kLumoEventFallBack, -8, 0},
                                {kLumoEventFallBack, -4, 0},
                                {kLumoEventFallBack, -6, 0},
                                {kLumoEventPushStarted, 0, 0}}),
            Events());
  EXPECT_EQ(1, bitrate_updates_);
  EXPECT_EQ("[]", plugin_->GetSendHistoryString());
  EXPECT_EQ(0, plugin_->Stop());
  EXPECT_EQ(kLumoEventPushStopped, Codes().back());
  // A publication answered after the stop starts nothing; a new start is answered again.
  plugin_->OnConnectSuccess("late");
  EXPECT_EQ(7, plugin_->context()->status);
  ASSERT_EQ(0, plugin_->Start(""));
  plugin_->OnConnectSuccess("again");
  EXPECT_EQ(3, plugin_->context()->status);
  EXPECT_EQ("again", plugin_->GetTraceId());
}

// Packets: nothing is written before the publication; after it, audio and video wait for a key
// frame (dropped, counted, not consumed), and time stamps are rebased to the first packet,
// an earlier one getting 0.
TEST_F(LumoPusherPluginTest, PacketsWaitForPublicationAndKeyFrame) {
  InitAndStart();
  Feed(kPacketKindAudio, 5000000);
  EXPECT_EQ(1, Consumed(kTaskRowAudio, kConsumeNotTaken));
  plugin_->OnConnectSuccess("");
  Feed(kPacketKindAudio, 5000000);
  Feed(kPacketKindVideoFrame, 5010000);
  const auto& c = *plugin_->context();
  EXPECT_EQ(1, c.audio_dropped_waiting);
  EXPECT_EQ(1, c.video_dropped_waiting);
  // Counts since the last read.
  EXPECT_EQ(1, Consumed(kTaskRowAudio, kConsumeNotTaken));
  EXPECT_EQ(1, Consumed(kTaskRowVideo, kConsumeNotTaken));
  Feed(kPacketKindVideoKeyFrame, 5040000);
  EXPECT_EQ(40, c.first_key_frame_pts);
  EXPECT_FALSE(c.waiting_for_key_frame);
  Feed(kPacketKindAudio, 4990000);
  EXPECT_EQ(0, c.audio_pts_ms);
  // Written (the engine has no working stream, so the writes fail) and consumed.
  EXPECT_EQ(1, c.audio_send_failures + c.audio_sent);
  EXPECT_EQ(1, c.video_send_failures + c.video_sent);
  EXPECT_EQ(1, Consumed(kTaskRowAudio, kConsumeTaken));
  EXPECT_EQ(1, Consumed(kTaskRowVideo, kConsumeTaken));
}

// A host that sends its first key frame from inside the push-started event keeps it, and the
// frames of its group after it.
TEST_F(LumoPusherPluginTest, AKeyFrameSentOnThePushStartedEventOpensThePush) {
  InitAndStart();
  on_started_ = [this] { Feed(kPacketKindVideoKeyFrame, 5000000); };
  plugin_->OnConnectSuccess("");
  Feed(kPacketKindVideoFrame, 5050000);
  const auto& c = *plugin_->context();
  EXPECT_EQ(0, c.video_dropped_waiting);
  EXPECT_EQ(0, c.first_key_frame_pts);
  EXPECT_EQ(2, c.video_send_failures + c.video_sent);
}

// The encoder's configuration packet (the AAC specific config) is consumed but not written: the
// frames carry ADTS headers, and a receiver would take the config for a frame it cannot decode.
TEST_F(LumoPusherPluginTest, AudioConfigurationIsNotWrittenAsAFrame) {
  InitAndStart();
  plugin_->OnConnectSuccess("");
  Feed(kPacketKindVideoKeyFrame, 5000000);
  const auto& c = *plugin_->context();
  Feed(kPacketKindAudioConfig, 5000000);
  EXPECT_EQ(0, c.audio_send_failures + c.audio_sent);
  EXPECT_EQ(1, Consumed(kTaskRowAudio, kConsumeTaken));
  Feed(kPacketKindAudio, 5021333);
  EXPECT_EQ(1, c.audio_send_failures + c.audio_sent);
}

// SEI is taken only while pushing; its length is checked whatever the status says.
TEST_F(LumoPusherPluginTest, SeiOnlyWhilePushing) {
  PusherAddSeiInfoReq request;
  request.data = {1, 2, 3};
  EXPECT_EQ(kLumoPusherErrStatus, plugin_->AddSeiInfo(request));
  InitAndStart();
  EXPECT_EQ(kLumoPusherErrStatus, plugin_->AddSeiInfo(request));
  plugin_->OnConnectSuccess("");
  EXPECT_EQ(0, plugin_->AddSeiInfo(request));
  request.data.assign(4001, 1);
  EXPECT_EQ(0, plugin_->AddSeiInfo(request));
}

// A loss starts an episode: connection lost, reconnect start and a publication at once; a
// second loss waits for the retry interval, which a stop cancels.
TEST_F(LumoPusherPluginTest, ReconnectionWaitsAndAStopCancelsIt) {
  rtc::LogCaptureForTest log(kLogFileSinkId);
  InitAndStart(/*retries=*/3, /*interval_ms=*/2000);
  plugin_->OnConnectSuccess("");
  plugin_->LostConnection(24);
  ASSERT_TRUE(WaitForCount(kLumoEventReconnectStart, 1));
  plugin_->GetTaskQueue()->Flush(true, false);
  EXPECT_EQ(1, plugin_->context()->retries);
  EXPECT_EQ(200, plugin_->context()->connection_state);
  plugin_->OnConnectSuccess("");
  EXPECT_EQ(kLumoEventReconnectSuccess, Codes().back());
  EXPECT_EQ(0, plugin_->context()->retries);

  // Second episode: the first attempt at once, the next after the interval.
  plugin_->LostConnection(21);
  ASSERT_TRUE(WaitForCount(kLumoEventReconnectStart, 2));
  plugin_->GetTaskQueue()->Flush(true, false);
  plugin_->LostConnection(21);
  plugin_->GetTaskQueue()->Flush(true, false);
  now_ms_ += 1999;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0, log.Count("===== to connect"));
  now_ms_ += 2;
  ASSERT_TRUE(TestWait([&] { return log.Count("===== to connect") == 1; }));
  EXPECT_TRUE(
      log.Contains("===== to connect lumo://127.0.0.1:" + std::to_string(silent_.port()) + "/"));
  EXPECT_FALSE(log.Contains("live/key"));  // the stream name is masked
  // The attempt counts once its publication went out, just after the line.
  EXPECT_TRUE(TestWait([&] { return plugin_->context()->retries == 2; }));

  // A third loss waits again; the stop comes first.
  plugin_->LostConnection(21);
  plugin_->GetTaskQueue()->Flush(true, false);
  plugin_->OnConnectSuccess("");  // status 3 so that the stop runs fully
  EXPECT_EQ(0, plugin_->Stop());
  now_ms_ += 5000;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1, log.Count("===== to connect"));
}

// The episode ends after the allowed attempts, or after 10 s, with reconnect failed.
TEST_F(LumoPusherPluginTest, ReconnectionGivesUp) {
  InitAndStart(/*retries=*/0);
  plugin_->OnConnectSuccess("");
  plugin_->LostConnection(24);
  EXPECT_EQ((Event{kLumoEventReconnectFailed, 0, 0}), Events().back());
  EXPECT_EQ(400, plugin_->context()->connection_state);

  plugin_->context()->max_retries = 5;
  plugin_->LostConnection(23);
  ASSERT_TRUE(WaitForCount(kLumoEventReconnectStart, 1));
  now_ms_ += 10001;
  plugin_->LostConnection(23);
  EXPECT_EQ((Event{kLumoEventReconnectFailed, 1, 23}), Events().back());
}

// An attempt whose publication nobody answers raises no further loss: the episode still ends
// once its 10 s are over, and the publication it abandons starts no new one.
TEST_F(LumoPusherPluginTest, AnUnansweredReconnectionEndsWithItsWindow) {
  InitAndStart(/*retries=*/5, /*interval_ms=*/1000);
  plugin_->OnConnectSuccess("");
  plugin_->LostConnection(23);
  ASSERT_TRUE(WaitForCount(kLumoEventReconnectStart, 1));
  now_ms_ += 10000;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(200, plugin_->context()->connection_state);
  now_ms_ += 1;
  ASSERT_TRUE(WaitForCount(kLumoEventReconnectFailed, 1));
  EXPECT_EQ((Event{kLumoEventReconnectFailed, 1, 0}), Events().back());
  EXPECT_EQ(400, plugin_->context()->connection_state);
  EXPECT_EQ(0, plugin_->context()->reconnect_start_ms);
  EXPECT_EQ(0, plugin_->context()->retries);
  // The kit's answer to the abandoned publication changes nothing.
  plugin_->OnConnectFailed(-13);
  now_ms_ += 20000;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ((std::vector<uint32_t>{kLumoEventPushStarted, kLumoEventConnectionLost,
                                   kLumoEventReconnectStart, kLumoEventReconnectFailed}),
            Codes());
}

}  // namespace
}  // namespace avcore
