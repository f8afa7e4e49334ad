/*
 * Checks that notification records end up in the engine configuration, the video streams and the
 * callback as intended. Upstream and downstream tests work on plain records with a bare
 * EngineConfig, and the upstream ones step a simulated clock to hit the warm-up and ageing limits
 * to the millisecond. The codec tests build real send streams whose dynamic controls work on their
 * own queues, so they wait for log lines in real time. The last tests use a real subscription list
 * and a callback that records its calls as text.
 */
#include "qos_client/zamo/components/nubo_notify_app/nubo_notify_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/notify_callback.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"

namespace rtcore_qos {
namespace {

// The record is cleared first so that fields a test does not name are 0 rather than indeterminate.
zamo_notify_stream_info Entry(uint32_t ssrc, const char* msid, uint8_t fps = 0) {
  zamo_notify_stream_info entry;
  std::memset(&entry, 0, sizeof(entry));
  zamo_copy_notify_text(entry.msid, msid);
  entry.ssrc = ssrc;
  entry.fps = fps;
  return entry;
}

// Keeps one configuration and one record across notifications, because the start time, the counter
// and the stream table build up in the configuration.
class UpstreamTest : public ::testing::Test {
 protected:
  UpstreamTest() {
    std::memset(&record_, 0, sizeof(record_));
    context_.call_config = &config_;
    context_.clock = &clock_;
  }
  // The vector is taken by value and lives until the call returns, which is as long as the
  // record's pointer into it is used. The pointer left in record_ is stale afterwards and is
  // replaced by the next call.
  void Notify(std::vector<zamo_notify_stream_info> entries, uint16_t rtt_ms = 80) {
    record_.rtt_ms = rtt_ms;
    record_.streams = entries.data();
    record_.stream_count = static_cast<uint32_t>(entries.size());
    ProcessUpstreamInfo(context_, record_);
  }
  // Passes the first notification and the warm-up.
  void WarmUp() {
    // The empty notification only marks the start. Advancing by exactly 4000 ms puts the next one
    // on the first moment that is accepted.
    Notify({});
    clock_.AdvanceTimeMilliseconds(4000);
  }

  // The clock starts in microseconds while the code reads milliseconds, so this is 100000000 ms.
  // It must not be 0, which the configuration uses for "nothing received yet".
  rtcore::SimulatedClock clock_{100000000000};
  EngineConfig config_;
  NotifyAppContext context_;
  zamo_notify_upstream record_;
};

// Sends the same record three times, at 0, 3999 and 4000 ms, and only the last may change the
// figures.
TEST_F(UpstreamTest, FirstNotificationMarksTimeAndWarmUpIsIgnored) {
  record_.loss_rate = 51;
  record_.audio_bw_kbps = 40;
  record_.video_bw_large_kbps = 900;
  record_.video_bw_screen_kbps = 700;
  record_.msg_code = 2;
  zamo_copy_notify_text(record_.consumer_id, "consumer-9");
  Notify({Entry(7, "a")});
  EXPECT_EQ(100000000, config_.first_recv_time_ms.load());
  EXPECT_EQ(0, config_.down_rtt_ms.load());
  EXPECT_EQ(0, config_.audio_bw_kbps.load());
  EXPECT_TRUE(config_.stream_infos.empty());
  // Ignored notifications do not count, otherwise the log rhythm would shift.
  EXPECT_EQ(0, config_.up_notify_count.load());

  clock_.AdvanceTimeMilliseconds(3999);
  Notify({Entry(7, "a")});
  EXPECT_EQ(0, config_.down_rtt_ms.load());
  EXPECT_EQ(0, config_.up_notify_count.load());

  clock_.AdvanceTimeMilliseconds(1);
  Notify({Entry(7, "a")});
  EXPECT_EQ(80, config_.down_rtt_ms.load());
  EXPECT_EQ(51, config_.down_loss_rate.load());
  EXPECT_EQ(40, config_.audio_bw_kbps.load());
  EXPECT_EQ(900, config_.video_bw_large_kbps.load());
  EXPECT_EQ(700, config_.video_bw_screen_kbps.load());
  EXPECT_EQ("consumer-9", config_.consumer_id);
  EXPECT_EQ(2, config_.down_msg_code);
  EXPECT_EQ(1u, config_.stream_infos.count(7));
  // The start of 100000000 plus 4000 ms, the time of the first applied record.
  EXPECT_EQ(100004000, config_.last_down_info_ms.load());
  EXPECT_EQ(1, config_.up_notify_count.load());
  EXPECT_EQ(100000000, config_.first_recv_time_ms.load());  // never moves again
}

TEST_F(UpstreamTest, StreamsAreKeyedBySsrcAndAgeOut) {
  WarmUp();
  // Four entries leave two streams: SSRC 0 is ignored, and the second entry for 7 replaces the
  // first with its name and frame rate.
  Notify({Entry(7, "first", 10), Entry(0, "zero"), Entry(7, "second", 20), Entry(9, "nine")});
  ASSERT_EQ(2u, config_.stream_infos.size());
  EXPECT_EQ("second", config_.stream_infos[7].msid);
  EXPECT_EQ(20, config_.stream_infos[7].fps);
  EXPECT_EQ(clock_.NowMillis(), config_.stream_infos[7].last_recv_time_ms);

  clock_.AdvanceTimeMilliseconds(2000);
  Notify({Entry(9, "nine")});  // 9 is renewed, 7 is not
  // Together with the 2000 ms before, stream 7 is now 4999 ms old and stream 9 is 2999 ms old.
  clock_.AdvanceTimeMilliseconds(2999);
  Notify({});
  EXPECT_EQ(2u, config_.stream_infos.size());  // 7 was reported 4999 ms ago
  clock_.AdvanceTimeMilliseconds(1);
  // An empty notification is enough to trigger the ageing; without one, stream 7 would stay in the
  // table however much time passed.
  Notify({});
  EXPECT_EQ(0u, config_.stream_infos.count(7));  // 5000 ms ago
  EXPECT_EQ(1u, config_.stream_infos.count(9));
}

TEST_F(UpstreamTest, EveryTenthNotificationIsLogged) {
  WarmUp();
  rtc::LogCaptureForTest log;
  // The counter reads 0 to 10 over these eleven calls, and 0 and 10 are the values that log. The
  // warm-up call did not raise it.
  for (int i = 0; i < 11; ++i) Notify({Entry(5, "cam")});
  EXPECT_EQ(2, log.Count("ONYMA ProcessUpstreamInfo  downlink_net_info: "));
  EXPECT_EQ(2, log.Count("ONYMA ProcessUpstreamInfo streaminfo add new: ssrc=5, msid=cam"));
  // On the eleventh the stream is also a kept one from before.
  EXPECT_EQ(1, log.Count("ONYMA ProcessUpstreamInfo streaminfo: ssrc=5, msid=cam"));
}

// A single record must be stored at once, with no earlier one to start a warm-up.
TEST(DownstreamTest, StoresTheNetworkFiguresWithoutWarmUp) {
  EngineConfig config;
  NotifyAppContext context;
  context.call_config = &config;
  zamo_notify_downstream record;
  std::memset(&record, 0, sizeof(record));
  record.msg_code = 4;
  // A full field without a terminating NUL is read up to 127 characters.
  std::memset(record.url, 'u', sizeof(record.url));
  record.pub_rtt = 120;
  // Stored as it is but logged in percent: 25 * 100 / 255 is 9 after rounding down.
  record.pub_loss_rate = 25;
  record.pub_total_bw = 1500;
  record.sub_rtt = 90;
  record.sub_loss_rate = 13;
  record.sub_total_bw = 2500;
  zamo_notify_stream_info sub = Entry(3, "sub", 25);
  // Needed for the stream line to be logged, since entries with status 0 are left out.
  sub.status_code = 1;
  record.sub_streams = &sub;
  record.sub_stream_count = 1;
  rtc::LogCaptureForTest log;
  ProcessDownstreamInfo(context, record);
  EXPECT_EQ(4, config.net_msg_code);
  EXPECT_EQ(std::string(127, 'u'), config.url);
  EXPECT_EQ(120, config.pub_rtt.load());
  EXPECT_EQ(25, config.pub_loss_rate.load());
  EXPECT_EQ(1500, config.pub_total_bw.load());
  EXPECT_EQ(90, config.sub_rtt.load());
  EXPECT_EQ(13, config.sub_loss_rate.load());
  EXPECT_EQ(2500, config.sub_total_bw.load());
  EXPECT_EQ(1, config.down_notify_count.load());
  // The subscribed entry was only logged; the stream table belongs to the upstream records.
  EXPECT_TRUE(config.stream_infos.empty());
  EXPECT_EQ(1, log.Count("ONYMA ProcessDownstreamInfo netinfo---stream info:ssrc=3, msid=sub"));
  // The publish array is null here, so its count is logged as 0.
  EXPECT_EQ(1, log.Count("pub_loss_rate=9, pub_total_bw=1500, pub_stream_notify_count=0"));
}

// Reports success for every packet, so the send streams can run without a network.
class NullTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
};

// Builds two real send streams and a map of plain pointers to them. The streams keep pointers to
// the clock, settings and transport, which are therefore declared before streams_ and destroyed
// after it.
class ModifyCodecTest : public ::testing::Test {
 protected:
  ModifyCodecTest() {
    // Index 0 is the small stream and index 1 the large one; the tests rely on this order. Both
    // flags start at 1 so that clearing them is visible.
    for (const auto& s : {std::make_pair(1001u, "varesh_video_camera_small"),
                          std::make_pair(1002u, "varesh_video_camera_large")}) {
      VideoSendConfig config;
      config.ssrc = s.first;
      config.stream_label = s.second;
      config.settings = &settings_;
      config.transport = &transport_;
      config.clock = &clock_;
      config.max_bitrate_bps = 1000000;
      config.min_bitrate_bps = 100000;
      config.width = 640;
      config.height = 360;
      config.framerate = 15;
      config.scc = 1;
      config.rcc = 1;
      streams_.push_back(std::make_unique<VideoSendStream>(config));
      map_[s.first] = streams_.back().get();
    }
    context_.send_video_map = &map_;
    context_.call_config = &settings_;
  }
  // Works on a cleared record, so the message holds only these three values.
  void Modify(const char* msid, int32_t type, int32_t remove_ns) {
    zamo_notify_modify_codec record;
    std::memset(&record, 0, sizeof(record));
    zamo_copy_notify_text(record.msid, msid);
    record.type = type;
    record.remove_ns = remove_ns;
    ProcessModifyCodec(context_, record);
  }
  // Waits (at most 5 s) until the dynamic controls have logged `count` requests.
  bool WaitForRequests(rtc::LogCaptureForTest* log, int count) {
    // Uses the real steady clock, because the simulated one does not move by itself and the loop
    // would never reach its deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Returns as soon as at least `count` requests are logged. Extra ones do not fail here, so the
    // test checks the exact number at its end.
    while (log->Count("OnReceivedVBCM---") < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  rtcore::SimulatedClock clock_{100000000};
  EngineConfig settings_;
  NullTransport transport_;
  std::vector<std::unique_ptr<VideoSendStream>> streams_;
  std::map<uint32_t, VideoSendStream*> map_;
  NotifyAppContext context_;
};

// Covers requests that must change nothing, then the two that do. With type 1 and remove_ns 1
// together only scc drops to 0, so type 1 wins; type 7 is no known request of its own, so
// remove_ns decides and rcc drops.
TEST_F(ModifyCodecTest, ClearsTheFlagOfTheMatchingStreamAndAsksForTheRequest) {
  rtc::LogCaptureForTest log;
  const struct {
    const char* msid;
    int32_t type;
    int32_t remove_ns;
    uint8_t large_scc;
    uint8_t large_rcc;
    const char* request;  // logged by the large stream's dynamic control, or null
  } cases[] = {
      {"varesh_video_camera_large", 2, 0, 1, 1, nullptr},
      {"varesh_video_camera_large", 3, 0, 1, 1, nullptr},
      {"varesh_video_camera_other", 1, 1, 1, 1, nullptr},
      {"varesh_video_camera_larg", 1, 0, 1, 1, nullptr},  // exact label only
      {"", 1, 1, 1, 1, nullptr},
      {"varesh_video_camera_large", 1, 1, 0, 1, "ssrc=1002 ,req_stand_stream1"},
      {"varesh_video_camera_large", 7, 1, 1, 0, "ssrc=1002 ,req_stand_stream2"},
  };
  int requests = 0;
  for (const auto& c : cases) {
    // Both flags go back to 1, since an earlier case may have cleared one.
    streams_[1]->set_scc(1);
    streams_[1]->set_rcc(1);
    Modify(c.msid, c.type, c.remove_ns);
    EXPECT_EQ(c.large_scc, streams_[1]->scc()) << c.msid << " " << c.type;
    EXPECT_EQ(c.large_rcc, streams_[1]->rcc()) << c.msid << " " << c.type;
    // The small stream differs only in its label and must stay untouched in every case.
    EXPECT_EQ(1, streams_[0]->scc());
    EXPECT_EQ(1, streams_[0]->rcc());
    if (c.request) {
      // Requests run in order on the stream's queue: any unexpected earlier one shows here.
      ++requests;
      ASSERT_TRUE(WaitForRequests(&log, requests));
      EXPECT_EQ(1, log.Count(c.request));
    }
  }
  // One line for the single case with an empty name; a name that matches no stream is not reported
  // as an error.
  EXPECT_EQ(1, log.Count("<ZAMO> ProcessModifyCodec: Invalid empty msid! "));
  // After this, map_ still holds pointers to the destroyed streams, so no further request may be
  // sent in this test.
  streams_.clear();  // joins the queues before the count
  EXPECT_EQ(2, log.Count("OnReceivedVBCM---"));
}

TEST(VideoSubTest, HandsTheListToTheSubscriptionList) {
  EngineConfig config;
  NotifyAppContext context;
  // The null second name must be skipped rather than turned into a string.
  const char* names[] = {"varesh_video_camera_large", nullptr};
  zamo_notify_video_sub record{names, 2};
  // The context has no configuration yet, which must give false and not a crash.
  EXPECT_FALSE(ProcessVideoSubInfo(context, record));  // no configuration, no list

  context.call_config = &config;
  PublishStreamInfo published;
  published.stream_type = 2;
  published.name = "varesh_video_camera_large";
  // Marks the stream as one whose pushing depends on being subscribed, so the list below can
  // change the decision.
  published.push_by_sub = 1;
  // The published stream has to be known before the subscription arrives for the first call to
  // report a change. Repeating the same list then reports none.
  config.subscription_list->OnPublishUpdate({published});
  EXPECT_TRUE(ProcessVideoSubInfo(context, record));
  EXPECT_TRUE(config.subscription_list->ShouldPush("varesh_video_camera_large"));
  EXPECT_FALSE(ProcessVideoSubInfo(context, record));  // nothing changed
}

// Writes each call as one line of text, so a single vector comparison checks the kind, the
// arguments, the order and the number of calls.
class RecordingNotifyCallback : public NotifyCallback {
 public:
  void NotifyCallbackScc(const std::string& text, uint8_t need_ack, uint32_t ssrc) override {
    calls.push_back("scc " + text + " " + std::to_string(need_ack) + " " + std::to_string(ssrc));
  }
  void NotifyCallbackRcc(const std::string& text, uint8_t need_ack, uint32_t ssrc) override {
    calls.push_back("rcc " + text + " " + std::to_string(need_ack) + " " + std::to_string(ssrc));
  }
  void NotifyCallbackRealSn(const std::string& text, uint8_t need_ack, uint32_t ssrc,
                            const std::vector<RealSnElement>& elements) override {
    // Adds the element count and the first element's value, with 0 standing in for an empty list.
    calls.push_back("realsn " + text + " " + std::to_string(need_ack) + " " + std::to_string(ssrc) +
                    " " + std::to_string(elements.size()) + " " +
                    std::to_string(elements.empty() ? 0 : elements[0].value));
  }
  std::vector<std::string> calls;
};

TEST(ForwarderTest, ForwardsToTheCallbackObject) {
  EngineConfig config;
  // Assigning the functions to the configuration's pointers also makes the compiler check that the
  // signatures agree.
  config.scc_forwarder = &ForwardNotifyScc;
  config.rcc_forwarder = &ForwardNotifyRcc;
  config.real_sn_forwarder = &ForwardNotifyRealSn;
  RecordingNotifyCallback callback;
  config.scc_forwarder("cam", 1, 42, &callback);
  // The null text arrives as an empty string, which leaves the two spaces in "rcc  0 43".
  config.rcc_forwarder(nullptr, 0, 43, &callback);
  // The value 0x00050007 is 5 * 65536 + 7 = 327687, the last number of the expected line.
  config.real_sn_forwarder("x", 1, 44, {{3, 0x00050007u}}, &callback);
  // The two calls with a null callback must do nothing, so exactly three lines are expected.
  config.scc_forwarder("cam", 1, 42, nullptr);
  config.real_sn_forwarder("x", 1, 44, {}, nullptr);
  EXPECT_EQ((std::vector<std::string>{"scc cam 1 42", "rcc  0 43", "realsn x 1 44 1 327687"}),
            callback.calls);
}

}  // namespace
}  // namespace rtcore_qos
