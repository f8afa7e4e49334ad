// The pusher plugin's state machine, interleaving, key-frame gate, drop policy and events,
// against a scripted pusher. The push to a real server is in rtmp_pusher_plugin_nginx_test.cc.
#include "plugins/rtmp_pusher_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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
#include "core/test_plugin.h"
#include "logging/log_printf.h"
#include "rtmp/rtmp_pusher.h"

namespace avcore {
namespace {

constexpr int64_t kBaseUs = 1000000;

// What the scripted pusher saw and how it answers; shared with the test.
struct Script {
  std::mutex lock;
  std::condition_variable changed;
  int32_t connect_result = 0;
  bool connected = false;
  bool refuse_sends = false;
  bool drop_video = false;  // video frames cannot be sent (no parameter sets)
  int connects = 0;
  std::vector<std::string> sent;  // "a20", "v0", "c0" (configuration)

  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, std::chrono::seconds(10), pred);
  }
};

class ScriptedPusher : public IRtmp {
 public:
  explicit ScriptedPusher(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  int32_t Connect(const char*, RtmpTimeoutCallback, void*, const char*) override {
    std::lock_guard<std::mutex> l(s_->lock);
    ++s_->connects;
    s_->connected = s_->connect_result == 0;
    s_->changed.notify_all();
    return s_->connect_result;
  }
  bool IsConnected() override {
    std::lock_guard<std::mutex> l(s_->lock);
    return s_->connected;
  }
  int32_t SendH264Data(const uint8_t*, int32_t, int32_t type, int64_t dts, int64_t, bool) override {
    {
      std::lock_guard<std::mutex> l(s_->lock);
      if (s_->drop_video && type != kPacketKindVideoParamSets) return kRtmpSendDropped;
    }
    return Record(type == kPacketKindVideoParamSets ? "c" : "v", dts);
  }
  int32_t SendH265Data(const uint8_t*, int32_t, int32_t, int64_t, int64_t, bool) override {
    return 0;
  }
  int32_t SendAacData(const uint8_t*, int32_t, int32_t type, int64_t pts) override {
    return Record(type == kPacketKindAudioConfig ? "c" : "a", pts);
  }
  int32_t SendMetaData(double, double, double, double, double) override { return 0; }
  int32_t Reconnect() override { return 0; }
  void Disconnect() override {
    std::lock_guard<std::mutex> l(s_->lock);
    s_->connected = false;
  }
  void SetSendTimeout(int32_t) override {}
  void Stop() override {}
  void Abort() override {}
  bool IsTimeout() override { return false; }
  int32_t SetSei(const uint8_t*, int32_t, int32_t, int32_t, bool, bool, RtmpSeiCallback,
                 void*) override {
    return 0;
  }
  int32_t GetAvgQueuedBytes() override { return 0; }
  int32_t GetAvgSendTime() override { return 0; }
  int32_t GetSendBufferSize() override { return 0; }

 private:
  int32_t Record(const char* kind, int64_t timestamp) {
    std::lock_guard<std::mutex> l(s_->lock);
    if (s_->refuse_sends) return 0;
    s_->sent.push_back(kind + std::to_string(timestamp));
    s_->changed.notify_all();
    return 1;
  }
  std::shared_ptr<Script> s_;
};

class RtmpPusherPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      std::lock_guard<std::mutex> l(events_lock_);
      if (auto e = std::dynamic_pointer_cast<const EventNotifyReq>(msg)) {
        events_.push_back(e->code);
      } else if (auto x = std::dynamic_pointer_cast<const ExEventMsg>(msg)) {
        events_.push_back(static_cast<uint32_t>(x->id));
        drops_.push_back({x->value1, x->value2, x->value3, x->value4});
      }
      events_changed_.notify_all();
      return 0;
    });
    plugin_ = std::make_shared<RtmpPusherPlugin>(&core_, kRtmpPusherPluginId, "test");
    plugin_->Init();
    plugin_->SetPusherFactory([s = script_] { return std::make_unique<ScriptedPusher>(s); });
  }
  void TearDown() override {
    plugin_->Uninit();
    plugin_->UnInit();
  }

  int32_t InitAndStart(PusherInitReq req = PusherInitReq()) {
    EXPECT_EQ(0, plugin_->Init(req));
    return plugin_->Start("rtmp://127.0.0.1/live/key");
  }

  // Runs one packet through the data path and waits for it; `post` only queues it.
  void Feed(int32_t kind, int64_t ms, bool post = false) {
    std::shared_ptr<Packet> p;
    if (kind & 2) {
      p = std::make_shared<AudioPacket>(16);
    } else {
      p = std::make_shared<VideoPacket>(16);
    }
    p->kind = kind;
    p->timestamp = kBaseUs + ms * 1000;
    if (post) {
      DeliverPluginData(RTC_FROM_HERE, plugin_, p, nullptr);
      return;
    }
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                            [&] { plugin_->DataProcess(p, nullptr); });
  }

  std::vector<uint32_t> Events() {
    std::lock_guard<std::mutex> l(events_lock_);
    return events_;
  }
  bool WaitForEvent(uint32_t code) {
    std::unique_lock<std::mutex> l(events_lock_);
    return events_changed_.wait_for(l, std::chrono::seconds(10), [&] {
      return std::find(events_.begin(), events_.end(), code) != events_.end();
    });
  }
  int64_t Consumed(int32_t row, int32_t state) {
    return plugin_->GetTaskQueue()->monitor()->GetCountDelta(row, state);
  }

  MicroCoreHandler core_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<RtmpPusherPlugin> plugin_;
  std::mutex events_lock_;
  std::condition_variable events_changed_;
  std::vector<uint32_t> events_;
  std::vector<std::vector<int32_t>> drops_;
};

TEST_F(RtmpPusherPluginTest, InterleavesByPtsAfterTheFirstKeyFrame) {
  PusherInitReq req;
  req.ptsMaxDiff = 50;
  Feed(kPacketKindAudioConfig, -1000);  // before the start: kept for the connection
  script_->refuse_sends = true;
  ASSERT_EQ(0, InitAndStart(req));
  Feed(kPacketKindAudio, -20);      // older than the key frame to come: dropped
  Feed(kPacketKindVideoFrame, 10);  // not a key frame while waiting for one: dropped
  Feed(kPacketKindVideoKeyFrame, 0);  // the time origin
  for (int ms : {20, 40, 60, 80, 100}) Feed(kPacketKindAudio, ms);
  Feed(kPacketKindVideoFrame, 40);
  Feed(kPacketKindVideoFrame, 80);
  {
    std::lock_guard<std::mutex> l(script_->lock);
    script_->refuse_sends = false;
  }
  ASSERT_TRUE(script_->WaitFor([&] { return script_->sent.size() == 9; }));
  EXPECT_EQ(
      (std::vector<std::string>{"c0", "a20", "v0", "a40", "a60", "v40", "a80", "a100", "v80"}),
      script_->sent);
  plugin_->GetTaskQueue()->Flush(true, true);
  // Each packet reported once: the two gated ones dropped, the sent ones taken.
  EXPECT_EQ(5 + 1, Consumed(kTaskRowAudio, kConsumeTaken));
  EXPECT_EQ(1, Consumed(kTaskRowAudio, kConsumeNotTaken));
  EXPECT_EQ(3, Consumed(kTaskRowVideo, kConsumeTaken));
  EXPECT_EQ(1, Consumed(kTaskRowVideo, kConsumeNotTaken));
  RtmpPushStatistics& stats = plugin_->statistics();
  EXPECT_EQ(5, stats.audio_packets_sent);
  EXPECT_EQ(3, stats.video_packets_sent);
  EXPECT_EQ(100, stats.max_dts_span);
  EXPECT_TRUE(WaitForEvent(kRtmpEventFirstFrames));
}

// The encoder hands the first key frame over after audio captured later than it: that audio
// is kept, only audio older than the picture is dropped, the key frame's capture time is the
// origin, and no two video frames share a decode time.
TEST_F(RtmpPusherPluginTest, PushStartsAtTheKeyFrameAndKeepsTheAudioCapturedAfterIt) {
  ASSERT_EQ(0, InitAndStart());
  for (int ms : {0, 20, 40, 60}) Feed(kPacketKindAudio, ms);
  Feed(kPacketKindVideoFrame, 10);     // not a key frame: dropped
  Feed(kPacketKindVideoKeyFrame, 30);  // the origin
  Feed(kPacketKindAudio, 80);
  Feed(kPacketKindAudio, 25);  // arrives late and is older than the origin: dropped
  for (int ms : {70, 70, 71}) Feed(kPacketKindVideoFrame, ms);
  ASSERT_TRUE(script_->WaitFor([&] { return script_->sent.size() == 7; }));
  std::vector<std::string> audio, video;
  for (const std::string& s : script_->sent) (s[0] == 'a' ? audio : video).push_back(s);
  EXPECT_EQ((std::vector<std::string>{"a10", "a30", "a50"}), audio);
  EXPECT_EQ((std::vector<std::string>{"v0", "v40", "v41", "v42"}), video);
  EXPECT_EQ(3, plugin_->statistics().audio_packets_dropped);
  EXPECT_EQ(1, plugin_->statistics().video_packets_dropped);
}

TEST_F(RtmpPusherPluginTest, DropsUpToAKeyFrameOnceTheVideoQueueIsTooLong) {
  PusherInitReq req;
  req.maxVideoQueue = 5;
  req.keepVideoQueue = 2;
  script_->refuse_sends = true;
  ASSERT_EQ(0, InitAndStart(req));
  Feed(kPacketKindVideoKeyFrame, 0);
  Feed(kPacketKindVideoFrame, 40);
  Feed(kPacketKindAudio, 50);
  Feed(kPacketKindVideoFrame, 80);
  Feed(kPacketKindAudio, 130);
  Feed(kPacketKindVideoFrame, 120);
  Feed(kPacketKindVideoKeyFrame, 160);
  Feed(kPacketKindVideoFrame, 200);  // six queued: the next step drops
  plugin_->GetTaskQueue()->Flush(true, true);
  ASSERT_TRUE(WaitForEvent(kRtmpEventPacketsDropped));
  {
    std::lock_guard<std::mutex> l(events_lock_);
    // Video 6 -> 2 (from the key frame at 160); audio below pts 120 dropped: 2 -> 1.
    EXPECT_EQ((std::vector<int32_t>{6, 2, 2, 1}), drops_[0]);
  }
  EXPECT_EQ(4, plugin_->statistics().video_packets_dropped);
  EXPECT_EQ(1, plugin_->statistics().audio_packets_dropped);
  EXPECT_EQ(1, plugin_->statistics().drop_operations);
  {
    std::lock_guard<std::mutex> l(script_->lock);
    script_->refuse_sends = false;
  }
  ASSERT_TRUE(script_->WaitFor([&] { return script_->sent.size() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"a130", "v160", "v200"}), script_->sent);
}

// A queue too long without a key frame to keep from is dropped whole; the encoder is asked for
// a key frame once, so the picture resumes with the next frame rather than the next group.
TEST_F(RtmpPusherPluginTest, DroppingTheWholeVideoQueueAsksForAKeyFrameOnce) {
  auto encoder = std::make_shared<testing_util::TestPlugin>(&core_, 20, "Enc");
  encoder->Init();
  plugin_->SetVideoEncoderPluginId(20);
  PusherInitReq req;
  req.maxVideoQueue = 5;
  req.keepVideoQueue = 2;
  script_->refuse_sends = true;
  ASSERT_EQ(0, InitAndStart(req));
  Feed(kPacketKindVideoKeyFrame, 0);
  for (int i = 1; i <= 6; ++i) Feed(kPacketKindVideoFrame, 40 * i);  // the step after drops
  plugin_->GetTaskQueue()->Flush(true, true);
  ASSERT_TRUE(WaitForEvent(kRtmpEventPacketsDropped));
  EXPECT_EQ(7, plugin_->statistics().video_packets_dropped);
  // Inter frames while waiting are dropped at once and ask for nothing more.
  Feed(kPacketKindVideoFrame, 280);
  Feed(kPacketKindVideoFrame, 320);
  EXPECT_EQ(9, plugin_->statistics().video_packets_dropped);
  encoder->Flush();
  // One request at the start of the push, one for the drop.
  EXPECT_EQ((std::vector<std::string>{"Enc20 msg10", "Enc20 msg10"}), encoder->Events());
  {
    std::lock_guard<std::mutex> l(script_->lock);
    script_->refuse_sends = false;
  }
  Feed(kPacketKindVideoKeyFrame, 360);
  ASSERT_TRUE(script_->WaitFor([&] { return script_->sent.size() == 1; }));
  EXPECT_EQ((std::vector<std::string>{"v360"}), script_->sent);
  encoder->UnInit();
}

// Video the pusher can never send (a host's frames without parameter sets) leaves the queue as
// dropped: not counted as sent, not holding up what follows, the engine told once per run.
TEST_F(RtmpPusherPluginTest, UnsendableVideoIsDroppedAndHeardOncePerRun) {
  auto dropped_notices = [&] {
    const std::vector<uint32_t> events = Events();
    return std::count(events.begin(), events.end(), kRtmpEventPacketsDropped);
  };
  auto set_drop = [&](bool drop) {
    std::lock_guard<std::mutex> l(script_->lock);
    script_->drop_video = drop;
  };
  RtmpPushStatistics& stats = plugin_->statistics();
  set_drop(true);
  ASSERT_EQ(0, InitAndStart());
  EXPECT_EQ(0, stats.video_dts_sent);
  EXPECT_EQ(0, stats.audio_pts_sent);
  Feed(kPacketKindVideoKeyFrame, 0);
  Feed(kPacketKindAudio, 20);
  Feed(kPacketKindVideoFrame, 40);
  Feed(kPacketKindAudio, 60);
  Feed(kPacketKindVideoFrame, 80);
  ASSERT_TRUE(script_->WaitFor([&] { return script_->sent.size() == 2; }));
  plugin_->GetTaskQueue()->Flush(true, true);
  EXPECT_EQ((std::vector<std::string>{"a20", "a60"}), script_->sent);
  EXPECT_EQ(0, stats.video_packets_sent);
  EXPECT_EQ(3, stats.video_packets_dropped);
  EXPECT_EQ(0, stats.video_send_failures);
  EXPECT_EQ(3, Consumed(kTaskRowVideo, kConsumeNotTaken));
  EXPECT_EQ(0, Consumed(kTaskRowVideo, kConsumeTaken));
  EXPECT_EQ(0, stats.video_dts_sent);
  EXPECT_EQ(60, stats.audio_pts_sent);
  EXPECT_EQ(1, dropped_notices());

  set_drop(false);
  Feed(kPacketKindVideoKeyFrame, 120);
  ASSERT_TRUE(script_->WaitFor([&] { return script_->sent.size() == 3; }));
  plugin_->GetTaskQueue()->Flush(true, true);
  EXPECT_EQ(120, stats.video_dts_sent);
  // A new run of unsendable video is told again.
  set_drop(true);
  Feed(kPacketKindVideoFrame, 160);
  plugin_->GetTaskQueue()->Flush(true, true);
  EXPECT_EQ(4, stats.video_packets_dropped);
  EXPECT_EQ(120, stats.video_dts_sent);
  EXPECT_EQ(2, dropped_notices());
}

TEST_F(RtmpPusherPluginTest, StartAndStopResultsAndEvents) {
  struct Case {
    int32_t connect;
    const char* url;
    uint32_t event;
    const char* refusal;  // the line that says why the scheme was refused, if it was
  };
  const Case kCases[] = {
      {-1, "rtmp://h/app/k3y", kRtmpEventStartBadUrl, nullptr},
      {-2, "rtmp://h/app/k3y", kRtmpEventStartUrlSetupFailed, nullptr},
      {-3, "rtmp://h/app/k3y", kRtmpEventStartConnectFailed, nullptr},
      {-4, "rtmp://h/app/k3y", kRtmpEventStartStreamFailed, nullptr},
      // Not "rtmp:": refused without a connect, the key masked in the reason.
      {0, "rtmpt://h/app/k3y", kRtmpEventStartConnectFailed, "supported: rtmpt://h:80/app/***"},
      {0, "rtmpe://h/app/k3y", kRtmpEventStartConnectFailed, "supported: rtmpe://h:1935/app/***"},
      {0, "rtmps://h/app/k3y", kRtmpEventStartConnectFailed, "supported: rtmps://h:443/app/***"},
  };
  ASSERT_EQ(0, plugin_->Init(PusherInitReq()));
  for (const Case& c : kCases) {
    rtc::LogCaptureForTest log(kLogFileSinkId);
    script_->connect_result = c.connect;
    const int connects = script_->connects;
    EXPECT_EQ(static_cast<int32_t>(c.event), plugin_->Start(c.url)) << c.url << c.connect;
    EXPECT_EQ(c.event, Events().back());
    EXPECT_EQ(RtmpPusherPlugin::kStatusInitialised, plugin_->status());
    EXPECT_EQ(script_->connects, connects + (c.refusal ? 0 : 1)) << c.url;
    EXPECT_EQ(log.Count("push url scheme not supported"), c.refusal ? 1 : 0) << log.Text();
    if (c.refusal) {
      EXPECT_EQ(log.Count(c.refusal), 1) << log.Text();
    }
    EXPECT_EQ(log.Count("k3y"), 0) << log.Text();
  }
  EXPECT_EQ(kRtmpPusherErrStatus, plugin_->Reset());
  EXPECT_EQ(kRtmpPusherErrStatus, plugin_->AddSeiInfo({{1, 2, 3}, 1, 0, false, false}));
  auto encoder = std::make_shared<testing_util::TestPlugin>(&core_, 20, "Enc");
  encoder->Init();
  plugin_->SetVideoEncoderPluginId(20);
  script_->connect_result = 0;
  ASSERT_EQ(0, plugin_->Start("RTMP://h/app/s"));  // the scheme in any case, as the client
  EXPECT_EQ(kRtmpEventPushStarted, Events().back());
  encoder->Flush();
  // The encoder is asked for a key frame (an ExEventMsg) once the push has started.
  EXPECT_EQ((std::vector<std::string>{"Enc20 msg10"}), encoder->Events());
  encoder->UnInit();
  EXPECT_EQ(kRtmpPusherErrStatus, plugin_->Start("rtmp://h/app/s"));
  EXPECT_EQ(0, plugin_->AddSeiInfo({{1, 2, 3}, 1, 0, false, false}));
  EXPECT_EQ(0, plugin_->Reset());
  EXPECT_EQ(kRtmpEventPushStopped, Events().back());
  EXPECT_EQ(RtmpPusherPlugin::kStatusStopped, plugin_->status());
  EXPECT_EQ(0, plugin_->Uninit());
  EXPECT_EQ(kRtmpPusherErrStatus, plugin_->Uninit());
}

// A reconnect sequence waits between attempts; StopWorking ends it at once, so the stop that
// follows does not wait out the attempts.
TEST_F(RtmpPusherPluginTest, StopWorkingEndsAReconnectSequence) {
  PusherInitReq req;
  req.connectRetryCount = 5;
  req.connectRetryInterval = 60000;
  ASSERT_EQ(0, InitAndStart(req));
  {
    std::lock_guard<std::mutex> l(script_->lock);
    script_->connected = false;  // the server went away
    script_->connect_result = -3;
  }
  Feed(kPacketKindVideoKeyFrame, 0, true);  // the send step finds the connection lost
  ASSERT_TRUE(WaitForEvent(kRtmpEventReconnectStart));
  EXPECT_EQ(kRtmpEventConnectionLost, Events()[Events().size() - 2]);
  EXPECT_EQ(0, plugin_->StopWorking());
  EXPECT_EQ(0, plugin_->Reset());
  EXPECT_EQ(1, script_->connects);  // the start's only: no attempt was made
  EXPECT_EQ(0, plugin_->statistics().connect_attempts);
  EXPECT_EQ(1, plugin_->statistics().reconnect_sequences);
}

// A requested reconnect makes at least one attempt and tells how it went, also with a retry
// count of 0, which only turns the automatic reconnection off.
TEST_F(RtmpPusherPluginTest, ARequestedReconnectAttemptsAtLeastOnce) {
  PusherInitReq req;
  req.connectRetryCount = 0;
  req.connectRetryInterval = 1;
  ASSERT_EQ(0, InitAndStart(req));
  for (const int32_t connect : {0, -3}) {
    SCOPED_TRACE(connect);
    {
      std::lock_guard<std::mutex> l(script_->lock);
      script_->connect_result = connect;
    }
    const int connects = script_->connects;
    const uint32_t outcome = connect == 0 ? kRtmpEventReconnectSuccess : kRtmpEventReconnectFailed;
    EXPECT_EQ(connect == 0 ? 0 : static_cast<int32_t>(outcome),
              plugin_->Reconnect("rtmp://127.0.0.1/live/key"));
    EXPECT_EQ(connects + 1, script_->connects);
    EXPECT_TRUE(WaitForEvent(outcome));
  }
}

TEST_F(RtmpPusherPluginTest, AudioOnlyTakesVideoWithoutQueueingAndNeverWaits) {
  PusherInitReq req;
  req.audioOnly = true;
  ASSERT_EQ(0, InitAndStart(req));
  Feed(kPacketKindVideoKeyFrame, 0);
  Feed(kPacketKindAudio, 0);
  ASSERT_TRUE(script_->WaitFor([&] { return script_->sent.size() == 1; }));
  EXPECT_EQ("a0", script_->sent[0]);
  plugin_->GetTaskQueue()->Flush(true, true);
  EXPECT_EQ(1, Consumed(kTaskRowVideo, kConsumeTaken));
  EXPECT_TRUE(WaitForEvent(kRtmpEventFirstFrames));
}

}  // namespace
}  // namespace avcore
