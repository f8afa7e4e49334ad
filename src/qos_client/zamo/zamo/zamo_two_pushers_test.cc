// Two pushers in one process: two publishing handles, each with its own subscribing handle,
// send libx264 video of different sizes on the same SSRC at the same time. Each applies a gray
// configuration of its own to the process-wide switch block, and the second applies another one
// mid-stream. Each subscriber must receive its own publisher's pictures, complete and in order,
// and nothing of the other stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtc_records/scoped_switch_for_test.h"
#include "common/rtc_records/video_dynamic_records.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/zamo/zamo_api.h"
#include "qos_client/zamo/zamo/zamo_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kSsrc = 0x1234;  // both pushers use it: nothing may be shared by SSRC
constexpr int kFrames = 40;
constexpr int64_t kFrameMs = 33;
constexpr uint32_t kTransportSeqExtId = 3;

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

// Packets queued by a handle's sending threads, handed to the peer by the test's thread.
class Link {
 public:
  struct Endpoint {
    Link* link;
    zamo_handle_s* peer;
  };

  static void OnRtp(void* user, const uint8_t* packet, size_t length, const zamo_rtp_info*,
                    uint16_t) {
    auto* endpoint = static_cast<Endpoint*>(user);
    endpoint->link->Queue(endpoint->peer, true, packet, length);
  }
  static void OnRtcp(void* user, const uint8_t* packet, size_t length) {
    auto* endpoint = static_cast<Endpoint*>(user);
    endpoint->link->Queue(endpoint->peer, false, packet, length);
  }

  void Deliver() {
    std::deque<Packet> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      due.swap(queue_);
    }
    for (Packet& p : due) {
      zamo_packet_info_t info{p.rtp ? 2u : 0u, 0, 0};
      if (p.rtp) {
        zamo_add_rtp(p.to, p.bytes.data(), p.bytes.size(), &info);
      } else {
        zamo_add_rtcp(p.to, p.bytes.data(), p.bytes.size(), &info);
      }
    }
  }

 private:
  struct Packet {
    zamo_handle_s* to;
    bool rtp;
    Bytes bytes;
  };
  void Queue(zamo_handle_s* to, bool rtp, const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({to, rtp, Bytes(data, data + length)});
  }

  std::mutex mutex_;
  std::deque<Packet> queue_;
};

// One pusher: a publishing handle, the handle that receives it, and the pictures it sends.
class Pusher {
 public:
  Pusher(int width, int height) : width_(width), height_(height) {
    h264_test::EncodeOptions options;
    options.width = width;
    options.height = height;
    options.frames = kFrames;
    options.qp = 36;
    pictures_ = h264_test::EncodeX264(options);

    publisher_ = zamo_create();
    subscriber_ = zamo_create();
    to_subscriber_ = {&link_, subscriber_};
    to_publisher_ = {&link_, publisher_};
    zamo_set_send_rtp_callback(publisher_, &Link::OnRtp, &to_subscriber_);
    zamo_set_send_rtcp_callback(publisher_, &Link::OnRtcp, &to_subscriber_);
    zamo_set_send_rtp_callback(subscriber_, &Link::OnRtp, &to_publisher_);
    zamo_set_send_rtcp_callback(subscriber_, &Link::OnRtcp, &to_publisher_);
    zamo_set_video_status_strategy_callback(publisher_, &Pusher::OnVideoStatus, this);
  }
  ~Pusher() {
    StopPulling();
    zamo_destroy(publisher_);
    zamo_destroy(subscriber_);
  }

  void ApplyGrayConfig(const GrayConfig& config) { zamo_update_gray_config(publisher_, 0, config); }

  void StartStreams() {
    zamo_pub_stream_t pub = zamo_test::PubStream(kSsrc, false, "varesh_video_camera_large");
    zamo_sub_stream_t sub = zamo_test::SubStream(kSsrc, false, "varesh_video_camera_large");
    pub.W = static_cast<uint16_t>(width_);
    pub.H = static_cast<uint16_t>(height_);
    pub.def_bw = 800000;
    SetTwcc(&pub.ext[0]);
    SetTwcc(&sub.ext[0]);
    zamo_update_pub_streams(publisher_, &pub, 1, kZamoStreamOpAll);
    zamo_update_sub_streams(subscriber_, &sub, 1, kZamoStreamOpAll);
    puller_ = std::thread([this] { Pull(); });
  }

  bool Granted() const { return video_bps_.load() > 0; }

  // Sends the pictures due at `elapsed_ms` and moves what is queued on the link.
  void Step(int64_t elapsed_ms, int64_t start_ms) {
    while (sent_ < kFrames && sent_ * kFrameMs <= elapsed_ms) {
      const h264_test::EncodedPicture& picture = pictures_[sent_];
      zamo_video_frame_t frame{};
      frame.width = static_cast<uint16_t>(width_);
      frame.height = static_cast<uint16_t>(height_);
      frame.buffer = {picture.data.data(), 0, static_cast<uint32_t>(picture.data.size())};
      frame.ssrc = kSsrc;
      frame.time_us = (start_ms + sent_ * kFrameMs) * 1000;
      frame.codec_type = 2;
      frame.key_frame = picture.key ? 1 : 2;
      frame.picture_id = static_cast<int16_t>(sent_);
      frame.flags[0] = 1;
      if (zamo_add_video_frame(publisher_, kSsrc, &frame) == 1) ++accepted_;
      ++sent_;
    }
    link_.Deliver();
  }

  void StopPulling() {
    stop_ = true;
    if (puller_.joinable()) puller_.join();
  }

  std::vector<Bytes> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  size_t received_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  int accepted() const { return accepted_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  static void OnVideoStatus(void* user, uint32_t, const rtcore_qos::UpdateStatusResult* result) {
    static_cast<Pusher*>(user)->video_bps_ = result->br;
  }
  static void SetTwcc(zamo_rtp_ext_t* ext) {
    std::snprintf(ext->url, sizeof(ext->url), "%s", rtcore_qos::kUriTransportSequenceNumber);
    ext->ext_id = kTransportSeqExtId;
    ext->enabled = 1;
  }
  void Pull() {
    while (!stop_) {
      zamo_video_frame_out_t* frame = zamo_pull_video_frame(subscriber_, kSsrc);
      if (frame == nullptr) continue;
      const uint8_t* data = frame->buffer->Payload();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.emplace_back(data, data + frame->buffer->size());
      }
      zamo_video_decoded_result_t result{};
      result.picture_id = frame->picture_id;
      result.render_time_ms = frame->render_time_ms;
      result.decode_cost_ms = 2;
      result.complete = 1;
      zamo_add_video_decoded_result(subscriber_, kSsrc, &result);
      zamo_video_frame_out_free(frame);
    }
  }

  const int width_;
  const int height_;
  std::vector<h264_test::EncodedPicture> pictures_;
  Link link_;
  Link::Endpoint to_subscriber_{};
  Link::Endpoint to_publisher_{};
  zamo_handle_s* publisher_ = nullptr;
  zamo_handle_s* subscriber_ = nullptr;
  std::atomic<int32_t> video_bps_{-1};
  int sent_ = 0;
  int accepted_ = 0;
  std::atomic<bool> stop_{false};
  std::thread puller_;
  std::mutex mutex_;
  std::vector<Bytes> received_;
};

GrayConfig Gray(int32_t video, int32_t bbr) {
  GrayConfig config;
  config.enable_video_enc_strategy = video;
  config.enable_video_qos_bbr_strategy = bbr;
  config.enable_bw_alloc_adjust = 1;
  return config;
}

TEST(ZamoTwoPushersTest, EachSubscriberGetsItsOwnStreamWhileTheSwitchBlockChanges) {
  rtcore_qos::ScopedQosConfigForTest restore_switches;
  Pusher first(320, 240);
  Pusher second(176, 144);
  first.ApplyGrayConfig(Gray(0x1, 0x0));
  second.ApplyGrayConfig(Gray(0x3, 0x5));
  first.StartStreams();
  second.StartStreams();
  // A host starts its encoder once the strategy grants a bitrate.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
  while ((!first.Granted() || !second.Granted()) && SteadyClock::now() < deadline) {
    first.Step(-1, 0);
    second.Step(-1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(first.Granted() && second.Granted());

  const int64_t start_ms = SteadyNowMs();
  const int64_t run_ms = kFrames * kFrameMs + 400;
  bool reconfigured = false;
  for (int64_t elapsed = 0; elapsed < run_ms; elapsed = SteadyNowMs() - start_ms) {
    first.Step(elapsed, start_ms);
    second.Step(elapsed, start_ms);
    if (!reconfigured && elapsed >= run_ms / 2) {
      // The second pusher's new decoding replaces the whole block, for the first one too.
      reconfigured = true;
      second.ApplyGrayConfig(Gray(0x0, 0xA));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // What is still in flight arrives: the links deliver until neither subscriber has received a
  // picture for a second (at most 10 s).
  size_t count = 0;
  auto quiet_since = SteadyClock::now();
  const auto drain_deadline = quiet_since + std::chrono::seconds(10);
  while (SteadyClock::now() - quiet_since < std::chrono::seconds(1) &&
         SteadyClock::now() < drain_deadline) {
    first.Step(run_ms, start_ms);
    second.Step(run_ms, start_ms);
    const size_t now_count = first.received_count() + second.received_count();
    if (now_count != count) {
      count = now_count;
      quiet_since = SteadyClock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  first.StopPulling();
  second.StopPulling();

  for (Pusher* pusher : {&first, &second}) {
    SCOPED_TRACE(pusher->width());
    const std::vector<Bytes> received = pusher->received();
    ASSERT_FALSE(received.empty());
    const h264_test::DecodeResult decoded = h264_test::DecodeH264(received);
    EXPECT_FALSE(decoded.error);
    EXPECT_EQ(decoded.frames, static_cast<int>(received.size()));
    EXPECT_EQ(decoded.width, pusher->width());
    EXPECT_EQ(decoded.height, pusher->height());
#if defined(MORVO_WITH_ASAN)
    // (AddressSanitizer on a loaded machine can fall well behind real time, and the pushers
    // refuse or the subscribers give up what comes too late.)
    EXPECT_GE(pusher->accepted(), kFrames / 4);
    EXPECT_GE(received.size(), static_cast<size_t>(kFrames / 4));
#elif !defined(MORVO_WITH_TSAN)
    // (ThreadSanitizer slows every thread past real time: there only what arrives is checked.)
    EXPECT_GE(pusher->accepted(), kFrames * 9 / 10);
    EXPECT_GE(received.size(), static_cast<size_t>(kFrames * 8 / 10));
#endif
  }
}

}  // namespace
