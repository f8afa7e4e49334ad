// The network engine publishes through the link shim while the shim's rate cap falls: the
// congestion controller's target, as the host hears it in the video status strategy, follows
// the cap down. The pusher follows the target as an encoder would, so before the step it fills
// the link without overrunning it. Real time; every wait is on a condition with a cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/packet.h"
#include "netsdk/end_to_end/engine_host.h"
#include "netsdk/engine/netsdk/netsdk_engine.h"
#include "netsdk/link_shim/link_shim.h"
#include "netsdk/test_peer/test_peer.h"

namespace qivnet {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrameMs = 33;
constexpr int kCycleFrames = 60;      // pictures encoded once and sent round and round
constexpr int kEncodeBps = 4000000;   // enough to fill the first cap whenever the target allows
constexpr int32_t kMaxBps = 3000000;  // the track's configured (and highest) bitrate
constexpr int64_t kHighCapBps = 3000000;
constexpr int64_t kLowCapBps = 600000;
constexpr int64_t kRisenBps = 2000000;  // well above the low cap: the fall is the cap's doing
constexpr int kWaitMs = 8000;
constexpr int kRunMs = 29000;  // the shim's own end, past anything the test waits for

// Keeps the bitrate of the latest video status strategy, and when it came.
class RateHost : public EngineHost {
 public:
  void OnMediaEvents(NetEventBase* event) override {
    if (event->evt == kNetEventVideoStatusStrategy) {
      std::lock_guard<std::mutex> lock(mutex_);
      target_bps_ = static_cast<VideoEncodingStatusStrategy*>(event)->bitrate;
      target_at_ = Clock::now();
    }
    EngineHost::OnMediaEvents(event);
  }

  // The latest target if it came at or after `since`, else -1.
  int32_t Latest(Clock::time_point since = Clock::time_point()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_at_ >= since ? target_bps_ : -1;
  }

 private:
  std::mutex mutex_;
  int32_t target_bps_ = -1;
  Clock::time_point target_at_;
};

// One 640x480 H.264 track whose encoder may go up to kMaxBps.
StreamParam VideoStream(int port) {
  const std::string p = std::to_string(port);
  StreamParam param;
  param.url = "lumo://127.0.0.1:" + p + "/live/rate@sfu_ip=127.0.0.1&sfu_port=" + p;
  VideoTrackParam& video = param.video_tracks[param.video_track_count++];
  video.track_label = "cam";
  video.codec = kCodecH264;
  video.width = kWidth;
  video.height = kHeight;
  video.fps = 30;
  video.bitrate = kMaxBps;
  return param;
}

// Writes the pictures round and round in real time until `done` holds or `timeout_ms` passed,
// as an encoder that follows the host's target would: a picture goes only when the bytes sent
// stay within the latest target (a token bucket of one second at most). True when `done` held.
template <class Done>
bool PushUntil(NetsdkEngine* engine, int stream_id, RateHost* host,
               const std::vector<h264_test::EncodedPicture>& pictures, uint16_t* picture_id,
               int timeout_ms, Done done) {
  const auto start = Clock::now();
  int64_t budget_bits = 0;
  for (int64_t n = 0;; ++n) {
    if (done()) return true;
    const auto due = start + std::chrono::milliseconds(n * kFrameMs);
    if (due - start > std::chrono::milliseconds(timeout_ms)) return false;
    std::this_thread::sleep_until(due);
    const int64_t target = std::max<int32_t>(host->Latest(), 0);
    budget_bits = std::min(budget_bits + target * kFrameMs / 1000, target);
    const h264_test::EncodedPicture& picture = pictures[*picture_id % pictures.size()];
    const int64_t bits = static_cast<int64_t>(picture.data.size()) * 8;
    if (bits > budget_bits) continue;
    budget_bits -= bits;
    rtc::scoped_refptr<avbase::ReferCountedObject<VideoPacket>> video(
        new avbase::ReferCountedObject<VideoPacket>(picture.data.data(),
                                                    static_cast<int32_t>(picture.data.size())));
    video->codec = kCodecH264;
    video->frame_type = picture.key ? 5 : 0;
    video->width = kWidth;
    video->height = kHeight;
    video->timestamp =
        std::chrono::duration_cast<std::chrono::milliseconds>(due.time_since_epoch()).count();
    video->picture_id = *picture_id;
    *picture_id = static_cast<uint16_t>((*picture_id + 1) & 0x7FFF);
    video->flags[0] = picture.key ? 0 : 1;
    engine->WriteFrame(stream_id, "cam", video.get());
  }
}

// The cap steps from 3 Mbit/s to 600 kbit/s while the pusher fills the link: the target the
// host hears falls to the cap or below. Prints how long that took.
TEST(NetsdkEndToEndRateTest, TargetFollowsTheRateCapDown) {
  NetsdkLogCaptureForTest log(kNetsdkLogError);
  h264_test::EncodeOptions options;
  options.width = kWidth;
  options.height = kHeight;
  options.frames = kCycleFrames;
  options.gop_size = kCycleFrames;
  options.bitrate_bps = kEncodeBps;
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(static_cast<size_t>(kCycleFrames), pictures.size()) << "libx264 missing";
  size_t bytes = 0;
  for (const h264_test::EncodedPicture& picture : pictures) bytes += picture.data.size();
  ASSERT_GT(bytes * 8 * 1000 / (kCycleFrames * kFrameMs), static_cast<size_t>(kHighCapBps))
      << "the pictures do not fill the link";

  TestPeer peer;
  LinkShim shim(7);
  LinkShimConfig config;
  config.peer_port = peer.port();
  config.run_ms = kRunMs;
  ASSERT_EQ(kLinkShimOk, shim.Start(config));
  LinkShimSettings cap;
  cap.rate_bps = kHighCapBps;
  ASSERT_EQ(kLinkShimOk, shim.Set(LinkShim::Direction::kToPeer, cap));

  RateHost host;
  JoinInfo join;
  join.options = {{"sfu_connect_timeout", "5000"}, {"signal_response_timeout", "5000"}};
  NetsdkEngine engine(join, /*communication=*/false);
  ASSERT_EQ(0, engine.Start(nullptr, &host, nullptr, nullptr));
  const int id = engine.Publish(VideoStream(shim.port()), "inv");
  ASSERT_GE(id, 0);
  int code = -100;
  ASSERT_TRUE(host.WaitForPublish(1, &code, kWaitMs));
  ASSERT_EQ(0, code);

  // Under the high cap the target climbs well above the low one.
  uint16_t picture_id = 1;
  ASSERT_TRUE(PushUntil(&engine, id, &host, pictures, &picture_id, kWaitMs,
                        [&] { return host.Latest() >= kRisenBps; }))
      << "target " << host.Latest();

  cap.rate_bps = kLowCapBps;
  ASSERT_EQ(kLinkShimOk, shim.Set(LinkShim::Direction::kToPeer, cap));
  const auto stepped = Clock::now();
  const int32_t before = host.Latest();
  int32_t after = -1;
  const bool fell = PushUntil(&engine, id, &host, pictures, &picture_id, kWaitMs, [&] {
    after = host.Latest(stepped);
    return after >= 0 && after <= kLowCapBps;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - stepped).count();
  const LinkShimStats stats = shim.Stats(LinkShim::Direction::kToPeer);
  std::printf(
      "rate cap 3 Mbit/s -> 600 kbit/s: target %d bps before, %d bps after %.2f s; %llu datagrams "
      "dropped at the queue\n",
      before, after, seconds, static_cast<unsigned long long>(stats.queue_dropped));
  engine.Stop();
  shim.Stop();
  EXPECT_TRUE(fell) << "the target stayed at " << after << " bps";
}

}  // namespace
}  // namespace qivnet
