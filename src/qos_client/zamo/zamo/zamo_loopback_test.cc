// Two engine handles over a loopback path of the test, driven only through the zamo_ functions:
// the first publishes Opus audio (libavcodec's libopus encoder) and libx264 video with RED and
// Reed-Solomon FEC, the second subscribes both, decodes the audio through its decode callback
// and pulls the video frames on a thread of its own. A network change on the publisher re-runs
// the distribution; then one handle is destroyed while the other goes on. The subscriber's
// encoded-frame callback sees the frames it pulls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rtc_records/video_dynamic_records.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/libav_test_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/zamo/zamo_api.h"
#include "qos_client/zamo/zamo/zamo_test_support.h"

namespace {

namespace test = rtcore_qos::test;
using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;
using zamo_test::PubStream;
using zamo_test::SubStream;

constexpr uint32_t kAudioSsrc = 0x0A0D10;
constexpr uint32_t kVideoSsrc = 0x1234;
constexpr int64_t kOneWayDelayMs = 10;
constexpr int64_t kAudioFrameMs = 20;
constexpr int64_t kVideoFrameMs = 33;
constexpr int kVideoFrames = 45;
constexpr int64_t kRunMs = kVideoFrames * kVideoFrameMs + 300;
constexpr int64_t kWarmUpMs = 400;
constexpr int64_t kAfterDestroyMs = 300;
constexpr uint32_t kChangedTargetBps = 300000;
constexpr uint16_t kRedPt = 116;
constexpr uint16_t kFecPt = 117;
constexpr uint16_t kRsFecType = 2;  // anything but 1
constexpr uint32_t kTwccId = 3;
constexpr uint32_t kPictureIdId = 5;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

// Datagrams between the handles, queued by their sending threads and handed over by the test's
// thread once due. A side that is gone receives nothing more.
class Path {
 public:
  struct Datagram {
    zamo_handle_s* to;
    bool rtp;
    uint32_t media_type;
    Bytes bytes;
  };
  // What a handle's send callbacks get as their user pointer.
  struct Endpoint {
    Path* path;
    zamo_handle_s* peer;
  };

  static void OnRtp(void* user, const uint8_t* packet, size_t length, const zamo_rtp_info* info,
                    uint16_t) {
    auto* endpoint = static_cast<Endpoint*>(user);
    // Audio goes out as RED (payload type 127) too: the SSRC tells the media apart.
    const uint32_t media = info->ssrc == kAudioSsrc ? 1 : 2;
    endpoint->path->Send({endpoint->peer, true, media, Bytes(packet, packet + length)});
  }
  static void OnRtcp(void* user, const uint8_t* packet, size_t length) {
    auto* endpoint = static_cast<Endpoint*>(user);
    endpoint->path->Send({endpoint->peer, false, 0, Bytes(packet, packet + length)});
  }

  void Send(Datagram datagram) {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_.emplace(NowMs() + kOneWayDelayMs, std::move(datagram));
  }
  void Gone(zamo_handle_s* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_.push_back(handle);
  }
  // Hands every due datagram to its live receiver.
  void DeliverDue() {
    for (Datagram& datagram : TakeDue()) {
      zamo_packet_info_t info{datagram.media_type, 0, 0};
      if (datagram.rtp) {
        zamo_add_rtp(datagram.to, datagram.bytes.data(), datagram.bytes.size(), &info);
      } else {
        zamo_add_rtcp(datagram.to, datagram.bytes.data(), datagram.bytes.size(), &info);
      }
    }
  }

 private:
  std::vector<Datagram> TakeDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Datagram> due;
    const int64_t now = NowMs();
    while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
      Datagram& datagram = in_flight_.begin()->second;
      if (std::find(gone_.begin(), gone_.end(), datagram.to) == gone_.end()) {
        due.push_back(std::move(datagram));
      }
      in_flight_.erase(in_flight_.begin());
    }
    return due;
  }

  std::mutex mutex_;
  std::multimap<int64_t, Datagram> in_flight_;
  std::vector<zamo_handle_s*> gone_;
};

// The publisher's strategy callbacks, on its worker queue.
struct Strategies {
  static void OnAudio(void* user, uint32_t, const zamo_audio_strategy_t*) {
    ++static_cast<Strategies*>(user)->audio;
  }
  static void OnVideoStatus(void* user, uint32_t, const rtcore_qos::UpdateStatusResult* result) {
    auto* self = static_cast<Strategies*>(user);
    self->last_video_bps = result->br;
    if (self->watching && result->br < self->lowest_video_bps) self->lowest_video_bps = result->br;
  }
  std::atomic<int> audio{0};
  std::atomic<int32_t> last_video_bps{-1};
  // The lowest video bitrate since the network change; later estimates raise it again.
  std::atomic<bool> watching{false};
  std::atomic<int32_t> lowest_video_bps{INT32_MAX};
};

// Pulls the subscriber's video frames until stopped, reporting each as decoded.
class VideoPuller {
 public:
  explicit VideoPuller(zamo_handle_s* handle) : handle_(handle), thread_([this] { Run(); }) {}
  ~VideoPuller() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Bytes> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  void Run() {
    while (!stop_) {
      zamo_video_frame_out_t* frame = zamo_pull_video_frame(handle_, kVideoSsrc);
      if (frame == nullptr) continue;
      const uint8_t* data = frame->buffer->Payload();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.emplace_back(data, data + frame->buffer->size());
      }
      zamo_video_decoded_result_t result{};
      result.picture_id = frame->picture_id;
      result.render_time_ms = frame->render_time_ms;
      result.decode_cost_ms = 2;
      result.complete = 1;
      zamo_add_video_decoded_result(handle_, kVideoSsrc, &result);
      zamo_video_frame_out_free(frame);
    }
  }

  zamo_handle_s* const handle_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Bytes> frames_;
  std::thread thread_;
};

struct AudioCount {
  int played = 0;
  int normal = 0;  // decoded speech with signal
};

// What a host's encoded-frame callback saw, in order.
class FrameTap {
 public:
  struct Seen {
    uint32_t ssrc = 0;         // the callback's argument
    uint32_t record_ssrc = 0;  // the record's
    uint16_t picture_id = 0;
    Bytes data;
  };
  static void OnFrame(void* user, uint32_t ssrc, zamo_video_frame_out_t* frame) {
    auto* self = static_cast<FrameTap*>(user);
    const uint8_t* data = frame->buffer->Payload();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->seen_.push_back(
        {ssrc, frame->ssrc, frame->picture_id, Bytes(data, data + frame->buffer->size())});
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

enum class FirstGone { kPublisher, kSubscriber };

class ZamoLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> extradata;
    opus_ = test::EncodeTone("libopus", &extradata);
    ASSERT_GE(opus_.size(), 40u) << "libopus encoder missing";
    ASSERT_TRUE(test::OpenDecoder("opus", extradata, &codec_));
    h264_test::EncodeOptions options;
    options.frames = kVideoFrames;
    options.qp = 40;
    pictures_ = h264_test::EncodeX264(options);
    ASSERT_EQ(pictures_.size(), static_cast<size_t>(kVideoFrames));

    publisher_ = zamo_create();
    subscriber_ = zamo_create();
    to_subscriber_ = {&path_, subscriber_};
    to_publisher_ = {&path_, publisher_};
    zamo_set_send_rtp_callback(publisher_, &Path::OnRtp, &to_subscriber_);
    zamo_set_send_rtcp_callback(publisher_, &Path::OnRtcp, &to_subscriber_);
    zamo_set_send_rtp_callback(subscriber_, &Path::OnRtp, &to_publisher_);
    zamo_set_send_rtcp_callback(subscriber_, &Path::OnRtcp, &to_publisher_);
    zamo_set_audio_strategy_callback(publisher_, &Strategies::OnAudio, &strategies_);
    zamo_set_video_status_strategy_callback(publisher_, &Strategies::OnVideoStatus, &strategies_);
    zamo_set_audio_decode_callback(subscriber_, &test::LibavDecode, &codec_);

    zamo_pub_stream_t pub[] = {PubStream(kAudioSsrc, true, "varesh_audio"),
                               PubStream(kVideoSsrc, false, "varesh_video_camera_large")};
    zamo_sub_stream_t sub[] = {SubStream(kAudioSsrc, true, "varesh_audio"),
                               SubStream(kVideoSsrc, false, "varesh_video_camera_large")};
    Configure(&pub[0], &pub[1]);
    Configure(&sub[0], &sub[1]);
    pub[1].def_bw = 800000;
    zamo_update_pub_streams(publisher_, pub, 2, kZamoStreamOpAll);
    zamo_update_sub_streams(subscriber_, sub, 2, kZamoStreamOpAll);
    // Until the congestion controller's first estimate the video share is 0 and the stream
    // refuses frames; a host starts its encoder once the strategy grants a bitrate.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    while (strategies_.last_video_bps <= 0 && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(strategies_.last_video_bps, 0);
  }
  void TearDown() override {
    zamo_destroy(publisher_);
    zamo_destroy(subscriber_);
  }

  // Sends what is due for `elapsed_ms`, hands over due datagrams and pulls 10 ms of audio.
  void Step(int64_t elapsed_ms, AudioCount* audio) {
    while (audio_sent_ * kAudioFrameMs <= elapsed_ms) {
      const Bytes& payload = opus_[audio_sent_ % opus_.size()];
      zamo_audio_frame_t frame{};
      frame.is_opus = 1;
      frame.frame_type = 1;
      frame.rtp_timestamp = static_cast<uint32_t>(audio_sent_ * test::kRate / 50);
      frame.capture_time_us = NowMs() * 1000;
      frame.pt = pub_audio_pt_;
      frame.ssrc = kAudioSsrc;
      frame.payload = payload.data();
      frame.payload_size = static_cast<uint32_t>(payload.size());
      zamo_add_audio_frame(publisher_, kAudioSsrc, frame);
      ++audio_sent_;
    }
    while (video_sent_ < kVideoFrames && video_sent_ * kVideoFrameMs <= elapsed_ms) {
      const h264_test::EncodedPicture& picture = pictures_[video_sent_];
      zamo_video_frame_t frame{};
      frame.width = 320;
      frame.height = 240;
      frame.buffer = {picture.data.data(), 0, static_cast<uint32_t>(picture.data.size())};
      frame.ssrc = kVideoSsrc;
      frame.time_us = (start_ms_ + video_sent_ * kVideoFrameMs) * 1000;
      frame.codec_type = 2;
      frame.key_frame = picture.key ? 1 : 2;
      frame.picture_id = static_cast<int16_t>(video_sent_);
      frame.flags[0] = 1;  // each picture refers to the one before
      if (zamo_add_video_frame(publisher_, kVideoSsrc, &frame) == 1) ++video_accepted_;
      ++video_sent_;
    }
    path_.DeliverDue();
    while (audio_pulls_ * 10 <= elapsed_ms) {
      ++audio_pulls_;
      zamo_audio_frame_out_t* frame = zamo_pull_audio_frame(subscriber_, kAudioSsrc);
      if (elapsed_ms < kWarmUpMs) {
        zamo_audio_frame_out_free(frame);
        continue;
      }
      ++audio->played;
      if (frame && frame->speech_type == 0 && frame->samples_per_channel == 480) {
        const int16_t* samples = reinterpret_cast<const int16_t*>(frame->buffer->Payload());
        int peak = 0;
        for (uint32_t i = 0; i < frame->samples_per_channel * frame->channels; ++i) {
          peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
        }
        if (peak > 1000) ++audio->normal;
      }
      zamo_audio_frame_out_free(frame);
    }
  }

  // Stereo Opus, RED and Reed-Solomon FEC on the video, and the header extensions the call uses.
  template <class Record>
  void Configure(Record* audio, Record* video) {
    audio->chn_cnt = test::kChannels;
    pub_audio_pt_ = audio->pt;
    video->red_pt = kRedPt;
    video->fec_type = kRsFecType;
    video->fec_pt = kFecPt;
    for (Record* record : {audio, video}) {
      SetExtension(&record->ext[0], rtcore_qos::kUriTransportSequenceNumber, kTwccId);
    }
    SetExtension(&video->ext[1], rtcore_qos::kUriPictureIdForFec, kPictureIdId);
  }
  static void SetExtension(zamo_rtp_ext_t* ext, const char* uri, uint32_t id) {
    std::snprintf(ext->url, sizeof(ext->url), "%s", uri);
    ext->ext_id = id;
    ext->enabled = 1;
  }

  Path path_;
  Path::Endpoint to_subscriber_{};
  Path::Endpoint to_publisher_{};
  Strategies strategies_;
  test::Codec codec_;
  std::vector<Bytes> opus_;
  std::vector<h264_test::EncodedPicture> pictures_;
  zamo_handle_s* publisher_ = nullptr;
  zamo_handle_s* subscriber_ = nullptr;
  int64_t start_ms_ = NowMs();
  int audio_sent_ = 0;
  int video_sent_ = 0;
  int video_accepted_ = 0;
  int64_t audio_pulls_ = 0;
  uint16_t pub_audio_pt_ = 0;
};

class ZamoLoopbackTest : public ZamoLoopback, public ::testing::WithParamInterface<FirstGone> {};

TEST_P(ZamoLoopbackTest, MediaReachesTheSubscriberAndEitherHandleStopsCleanly) {
  VideoPuller puller(subscriber_);
  AudioCount audio;
  start_ms_ = NowMs();
  bool changed = false;
  // A step that falls far behind real time can carry the run past its end from its first half:
  // the network change is made all the same.
  for (int64_t elapsed = 0; elapsed < kRunMs || !changed; elapsed = NowMs() - start_ms_) {
    Step(elapsed, &audio);
    if (!changed && elapsed >= kRunMs / 2) {
      changed = true;
      strategies_.watching = true;
      zamo_on_network_estimate(publisher_, kChangedTargetBps, 0.0f, 20);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The network change re-ran the distribution: the video control followed the smaller share.
  // The congestion controller keeps estimating on its own thread, and an estimate of its that
  // lands while ours is distributed replaces ours before the video control saw it: ours is made
  // again whenever it is no longer the handle's.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
  while (strategies_.lowest_video_bps > static_cast<int32_t>(kChangedTargetBps) &&
         SteadyClock::now() < deadline) {
    if (zamo_get_net_estimate(publisher_).target_bitrate_bps != kChangedTargetBps) {
      zamo_on_network_estimate(publisher_, kChangedTargetBps, 0.0f, 20);
    }
    Step(NowMs() - start_ms_, &audio);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
#if !defined(MORVO_WITH_TSAN)
  // (ThreadSanitizer slows every thread past real time: there the media must flow and the
  // handles stop cleanly, whatever arrives late.)
  EXPECT_LE(strategies_.lowest_video_bps, static_cast<int32_t>(kChangedTargetBps));
#endif
  EXPECT_GT(strategies_.lowest_video_bps, 0);
  EXPECT_GT(strategies_.audio, 0);

  // One side goes mid-stream; the other keeps running for a while.
  zamo_handle_s* first = GetParam() == FirstGone::kPublisher ? publisher_ : subscriber_;
  if (first == subscriber_) puller.Stop();
  path_.Gone(first);
  zamo_destroy(first);
  (first == publisher_ ? publisher_ : subscriber_) = nullptr;
  const int64_t gone_ms = NowMs();
  AudioCount after;
  while (NowMs() - gone_ms < kAfterDestroyMs) {
    if (publisher_) {
      Step(NowMs() - start_ms_, &after);
    } else {
      path_.DeliverDue();
      zamo_audio_frame_out_free(zamo_pull_audio_frame(subscriber_, kAudioSsrc));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  puller.Stop();

  EXPECT_GT(audio.played, 0);
  const std::vector<Bytes> pulled = puller.frames();
  ASSERT_FALSE(pulled.empty());
#if defined(MORVO_WITH_ASAN)
  // (AddressSanitizer on a loaded machine can fall well behind real time: late audio is
  // concealed, late pictures refused or given up.)
  EXPECT_GE(video_accepted_, kVideoFrames / 4);
  EXPECT_GE(pulled.size(), static_cast<size_t>(kVideoFrames / 4));
#elif !defined(MORVO_WITH_TSAN)
  EXPECT_GE(audio.normal * 10, audio.played * 7) << audio.normal << " of " << audio.played;
  EXPECT_GE(video_accepted_, kVideoFrames * 9 / 10);
  EXPECT_GE(pulled.size(), static_cast<size_t>(kVideoFrames * 8 / 10));
#endif
  EXPECT_EQ(static_cast<int>(pulled.size()), h264_test::DecodeH264(pulled).frames);
}

TEST_F(ZamoLoopback, EncodedFrameCallbackGetsEveryPulledFrameWithItsSsrc) {
  FrameTap tap;
  zamo_set_encoded_frame_callback(subscriber_, &FrameTap::OnFrame, &tap);
  VideoPuller puller(subscriber_);
  AudioCount audio;
  start_ms_ = NowMs();
  for (int64_t elapsed = 0; elapsed < kRunMs; elapsed = NowMs() - start_ms_) {
    Step(elapsed, &audio);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  puller.Stop();

  const std::vector<Bytes> pulled = puller.frames();
  ASSERT_FALSE(pulled.empty());
  const std::vector<FrameTap::Seen> seen = tap.seen();
  ASSERT_EQ(seen.size(), pulled.size());
  uint16_t last_picture_id = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].ssrc, kVideoSsrc);
    EXPECT_EQ(seen[i].record_ssrc, kVideoSsrc);
    EXPECT_EQ(seen[i].data, pulled[i]);
    if (i > 0) {
      EXPECT_GT(seen[i].picture_id, last_picture_id);
    }
    last_picture_id = seen[i].picture_id;
  }
}

INSTANTIATE_TEST_SUITE_P(FirstGone, ZamoLoopbackTest,
                         ::testing::Values(FirstGone::kPublisher, FirstGone::kSubscriber),
                         [](const ::testing::TestParamInfo<FirstGone>& info) {
                           return info.param == FirstGone::kPublisher ? "Publisher" : "Subscriber";
                         });

}  // namespace
