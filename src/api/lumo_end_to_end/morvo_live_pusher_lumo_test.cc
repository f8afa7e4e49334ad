// The public pusher pushes to a lumo URL: camera and microphone stand-ins, the engine's
// real-time pusher plugin and the network kit, through the link shim to the test peer. Each
// push runs 20 s in real time; the figures each test measures are printed for the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/lumo_end_to_end/lumo_push_host.h"
#include "api/morvo_live_pusher_core.h"
#include "common/pusher_records/live_pusher_stats_info.h"
#include "common/pusher_support/engine_utils.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "engine/pusher/native_live_pusher.h"
#include "logging/vyx_log_adapter.h"
#include "morvo/morvo_live_push_config.h"
#include "netsdk/link_shim/link_shim.h"
#include "netsdk/test_peer/test_peer.h"
#include "netsdk/testing/signaling_responder.h"
#include "plugins/lumo_pusher_plugin.h"
#include "report/qiv_live_event_report_util.h"
#include "rtmp/nginx_server_for_test.h"
#include "testing/ci_skip/ci_skip.h"
#include "testing/log_files.h"

namespace lumo_test {
namespace {

using qivnet::LinkShim;
using qivnet::TestPeer;

constexpr int kPushMs = 20000;

// The codec names ffprobe finds in a file, one per line.
std::string Probe(const std::string& path) {
  const std::string command =
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "' 2>/dev/null";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}
constexpr int kWaitMs = 15000;
// The identifier every SEI unit of the lumo pusher carries.
const std::vector<uint8_t> kSeiUuid = {0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
                                       0x96, 0x75, 0x19, 0xd4, 0x19, 0x81, 0x03, 0x07};

struct VideoFigures {
  int sent = 0;     // frames the plugin wrote into the kit
  int refused = 0;  // writes the kit refused
  int on_wire = 0;  // distinct frames that reached the peer
  int decoded = 0;  // access units the peer completed and decoded
  int undecoded = 0;
};

class LumoPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qivnet::LinkShimConfig shim;
    shim.peer_port = peer_.port();
    shim.run_ms = 120000;
    ASSERT_EQ(qivnet::kLinkShimOk, shim_.Start(shim));
    view_.bounds = {0, 0, 368, 640};
  }

  std::shared_ptr<MorvoLivePushConfig> Config() {
    auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
    config->connectRetryCount = 5;
    config->connectRetryInterval = 1000;
    // Under the sanitizers the camera stand-in runs far below 20 fps: a low-performance report
    // would put the pusher in its error status.
    config->minFps = 1;
    return config;
  }

  // Creates the pusher with the host's delegates.
  void Create(const std::shared_ptr<MorvoLivePushConfig>& config) {
    pusher_ = MorvoLivePusherCore::initWithConfig(config);
    ASSERT_NE(pusher_, nullptr);
    pusher_->setInfoDelegate(&host_);
    pusher_->setNetworkDelegate(&host_);
    pusher_->setErrorDelegate(&host_);
  }

  // Creates the pusher, previews and pushes to the shim until the push started.
  void Start(const std::shared_ptr<MorvoLivePushConfig>& config, int port = 0) {
    ASSERT_NO_FATAL_FAILURE(Create(config));
    ASSERT_EQ(pusher_->startPreview(&view_), 0);
    ASSERT_TRUE(WaitFor([&] { return host_.previews == 1; }, kWaitMs));
    ASSERT_EQ(pusher_->startPushWithURL(LumoUrl(port != 0 ? port : shim_.port(), "e2e")), 0);
    lumo_ = LumoPusherOf(pusher_.get());
    ASSERT_TRUE(lumo_);
    if (port != 0) return;
    ASSERT_TRUE(WaitFor([&] { return host_.pushes == 1 || host_.failures > 0; }, kWaitMs));
    ASSERT_EQ(host_.failures, 0);
  }

  // nginx for the fall-back to RTMP, and on its port a signalling responder that refuses the
  // publication as overloaded; skips the test where nginx does not start.
  static void StartRefusingPeer(rtmp_test::NginxServer* nginx,
                                std::unique_ptr<qivnet::SignalingResponder>* refusing) {
    std::string why;
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) started = nginx->Start(&why);
    if (!started) MORVO_SKIP_OR_FAIL_IN_CI() << why;
    *refusing = std::make_unique<qivnet::SignalingResponder>(false, nginx->port());
    ASSERT_EQ(nginx->port(), (*refusing)->udp_port()) << "the UDP port is taken";
    (*refusing)->SetAnswer(qivnet::SignalingResponder::Path::kUdp,
                           qivnet::SignalingResponder::Answer::kOverloaded);
  }

  void Stop() {
    if (!pusher_) return;
    const auto t0 = std::chrono::steady_clock::now();
    auto ms = [&] {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count());
    };
    pusher_->stopPush();
    std::printf("stopPush %lld ms\n", ms());
    pusher_->stopPreview();
    std::printf("stopPreview %lld ms\n", ms());
    pusher_->destory();
    std::printf("destory %lld ms\n", ms());
  }

  uint32_t VideoSsrc() {
    for (const TestPeer::Track& track : peer_.Tracks())
      if (!track.audio) return track.ssrc;
    return 0;
  }

  // Waits until the peer pulled no new access unit for a second.
  void Settle() {
    size_t pulled = 0;
    auto since = std::chrono::steady_clock::now();
    WaitFor(
        [&] {
          const size_t now_pulled = peer_.AccessUnits().size();
          if (now_pulled != pulled) {
            pulled = now_pulled;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since > std::chrono::seconds(1);
        },
        kWaitMs);
  }

  // The plugin's counts, read before the stop resets them.
  void TakeSent() {
    sent_ = static_cast<int>(lumo_->context()->video_sent);
    refused_ = static_cast<int>(lumo_->context()->video_send_failures);
  }

  VideoFigures Video() {
    VideoFigures f;
    f.sent = sent_;
    f.refused = refused_;
    f.on_wire = static_cast<int>(peer_.Counts(VideoSsrc()).frames);
    for (const TestPeer::AccessUnit& au : peer_.AccessUnits())
      (au.decoded ? f.decoded : f.undecoded)++;
    return f;
  }

  // Pushes for `ms`, printing the plugin's figures every second.
  void PushFor(int ms) {
    for (int t = 0; t < ms; t += 1000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      const avcore::LumoPusherPluginContext& c = *lumo_->context();
      std::printf(
          "t=%d err=%llx status=%lld sent=%lld failed=%lld waiting=%lld qos=%d state=%d au=%zu\n",
          t / 1000 + 1, static_cast<long long>(host_.last_error.load()),
          static_cast<long long>(pusher_->getLiveStatus()), static_cast<long long>(c.video_sent),
          static_cast<long long>(c.video_send_failures),
          static_cast<long long>(c.video_dropped_waiting), c.qos_bitrate.load(),
          c.connection_state.load(), peer_.AccessUnits().size());
    }
  }

  // The server goes away: the shim in front of the peer stops, so its port is closed.
  std::chrono::steady_clock::time_point EndThePeer() {
    shim_.Stop();
    return std::chrono::steady_clock::now();
  }

  // A new peer, answering publications with `answer`, behind a new shim on the old port.
  void ReplaceThePeer(qivnet::SignalingResponder::Answer answer) {
    next_peer_ = std::make_unique<TestPeer>();
    next_peer_->signaling().SetAnswer(qivnet::SignalingResponder::Path::kUdp, answer);
    qivnet::LinkShimConfig config;
    config.peer_port = next_peer_->port();
    config.listen_port = shim_.port();
    config.run_ms = 120000;
    ASSERT_EQ(qivnet::kLinkShimOk, next_shim_.Start(config));
  }

  // The host's reports with their times in ms after `since`.
  void PrintNotes(const char* title, std::chrono::steady_clock::time_point since) {
    std::printf("%s:", title);
    for (const PushHost::Note& note : host_.Notes()) {
      std::printf(
          " [%lld ms] %s;",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(note.at - since).count()),
          note.what.c_str());
    }
    std::printf("\n");
  }

  // After the server went for good: the host hears the loss and the reconnection, and the
  // reconnection's failure once its window is over, however the attempts were answered.
  void ExpectTheReconnectionToFail(const char* title, std::chrono::steady_clock::time_point ended) {
    const bool heard = WaitFor([&] { return host_.lost >= 1; }, kLossHeardMs);
    const bool failed =
        WaitFor([&] { return host_.reconnect_error != 0; }, kReconnectWindowMs + kEventSlackMs);
    PrintNotes(title, ended);
    ASSERT_TRUE(heard);
    EXPECT_TRUE(failed);
    std::chrono::steady_clock::time_point lost_at, reconnecting_at, failed_at;
    ASSERT_TRUE(host_.FirstAfter("connection lost", ended, &lost_at));
    ASSERT_TRUE(host_.FirstAfter("reconnecting", lost_at, &reconnecting_at));
    ASSERT_TRUE(host_.FirstAfter("reconnect error 30020906", reconnecting_at, &failed_at));
    EXPECT_LE(failed_at - lost_at, std::chrono::milliseconds(kReconnectWindowMs + kEventSlackMs));
    EXPECT_EQ(MorvoLivePushStatusError, pusher_->getLiveStatus());
  }

  // The first loss notice may take the heartbeat's time-out; the reconnection's window is
  // 10 s; the host's notices may lag behind the kit on a loaded machine.
  static constexpr int kLossHeardMs = 20000;
  static constexpr int kReconnectWindowMs = 10000;
  static constexpr int kEventSlackMs = 3000;

  int sent_ = 0;
  int refused_ = 0;
  TestPeer peer_;
  LinkShim shim_;
  std::unique_ptr<TestPeer> next_peer_;
  LinkShim next_shim_;
  MorvoView view_;
  PushHost host_;
  std::unique_ptr<MorvoLivePusherCore> pusher_;
  std::shared_ptr<avcore::LumoPusherPlugin> lumo_;
};

// 20 s of camera and microphone: nearly every frame the kit took completes and decodes at the
// peer, the audio decodes, and an SEI message arrives with the lumo identifier. The push
// reports its trace id, to the host and in the event reports, and the engine lists the lumo
// pusher.
TEST_F(LumoPushTest, PushReachesThePeerAndDecodes) {
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  PushFor(kPushMs / 2);
  EXPECT_EQ(0, pusher_->sendMessage("sei from the host", 1, 0, false));
  PushFor(kPushMs / 2);
  EXPECT_FALSE(pusher_->engine()->GetTraceId().empty());
  // The event reports carry it too.
  EXPECT_EQ(pusher_->GetReportedPushState().trace_id, pusher_->engine()->GetTraceId());
  TakeSent();
  Stop();
  Settle();
  const VideoFigures v = Video();
  const qivnet::RtpStreamCounter::Counts counts = peer_.Counts(VideoSsrc());
  std::printf(
      "push: %d frames written, %d refused, %d on the wire, %d decoded, %d not; "
      "%zu audio frames decoded; lost %u, nacked %u\n",
      v.sent, v.refused, v.on_wire, v.decoded, v.undecoded, peer_.AudioFrames().size(), counts.lost,
      counts.nacked);
  // Under the sanitizers on a busy machine the camera stand-in and the encoder run at a few
  // frames a second (three seen), and slower still under ThreadSanitizer: what matters here is
  // that frames flow and decode.
#if defined(MORVO_WITH_TSAN)
  EXPECT_GT(v.sent, 5);
#else
  EXPECT_GT(v.sent, 20);
#endif
  EXPECT_GE(v.decoded * 100, v.sent * 99);
  EXPECT_EQ(0, v.undecoded);
#if !defined(MORVO_WITH_TSAN)
  EXPECT_GT(peer_.AudioFrames().size(), 20u * 20);
#endif
  EXPECT_EQ(0, peer_.audio_decode_errors());
  bool sei_found = false;
  for (const std::vector<uint8_t>& sei : peer_.SeiUnits()) {
    if (sei.size() > 3 + kSeiUuid.size() &&
        std::equal(kSeiUuid.begin(), kSeiUuid.end(), sei.begin() + 3)) {
      sei_found = true;
    }
  }
  EXPECT_TRUE(sei_found);
  EXPECT_TRUE(peer_.Problems().empty()) << ::testing::PrintToString(peer_.Problems());
}

// 5 % random loss on the way to the peer: its NACKs are answered with retransmissions, nearly
// every frame still completes, and no repair or RED packet crosses the link.
TEST_F(LumoPushTest, LossIsRepairedByRetransmission) {
  qivnet::LinkShimSettings lossy;
  lossy.loss = 0.05;
  ASSERT_EQ(qivnet::kLinkShimOk, shim_.Set(LinkShim::Direction::kToPeer, lossy));
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  PushFor(kPushMs - 1000);
  // Frames written in the last second may still wait in the pacer when the push stops.
  [[maybe_unused]] const int written_a_second_before_the_stop =
      static_cast<int>(lumo_->context()->video_sent);
  PushFor(1000);
  TakeSent();
  Stop();
  Settle();
  const VideoFigures v = Video();
  const qivnet::RtpStreamCounter::Counts video = peer_.Counts(VideoSsrc());
  uint32_t audio_fec = 0, audio_red = 0;
  for (const TestPeer::Track& track : peer_.Tracks()) {
    if (!track.audio) continue;
    audio_fec += peer_.Counts(track.ssrc).fec_packets;
    audio_red += peer_.Counts(track.ssrc).red_recovered;
  }
  std::printf(
      "5%% loss: %llu datagrams lost on the way; video: %u lost, %u NACKed, %u "
      "retransmitted, %u recovered; %d frames written, %d refused, %d decoded, %d not\n",
      static_cast<unsigned long long>(shim_.Stats(LinkShim::Direction::kToPeer).lost), video.lost,
      video.nacked, video.retransmitted, video.rtx_recovered, v.sent, v.refused, v.decoded,
      v.undecoded);
  EXPECT_GT(video.nacked, 0u);
  EXPECT_GT(video.retransmitted, 0u);
#if defined(MORVO_WITH_ASAN) || defined(MORVO_WITH_TSAN)
  // A sanitizer build's slow pipeline can hold the last second's frames in the pacer at the
  // stop: every frame written before that completes.
  EXPECT_GE(v.decoded * 100, written_a_second_before_the_stop * 99);
#else
  EXPECT_GE(v.decoded * 100, v.sent * 99);
#endif
  EXPECT_EQ(0, v.undecoded);
  EXPECT_EQ(0u, video.fec_packets);
  EXPECT_EQ(0u, audio_fec);
  EXPECT_EQ(0u, audio_red);
}

// Bitrate control on, custom quality mode and no automatic resolution, so the configured
// bitrates stand; the link is capped at a third of the target. Once the sender fills the capped
// link (a slow build's encoder may stay under the cap for a while, and then nothing is
// congested), the network's QoS brings the encoder's target down to the cap and keeps it there,
// and the frames keep decoding; the measured times and per-second bitrates are printed.
TEST_F(LumoPushTest, BitrateFollowsACappedLink) {
  auto config = Config();
  config->enableAutoBitrate = true;
  config->qualityMode = MorvoLivePushQualityModeCustom;
  config->enableAutoResolution = false;
  config->setTargetVideoBitrate(900);
  config->setInitialVideoBitrate(900);
  config->setMinVideoBitrate(100);
  constexpr int kCapKbps = 300;
  constexpr int kFollowMs = 10000;  // from the first full second to a target at the cap
  constexpr int kTailSamples = 5;   // one a second, all at the cap
  ASSERT_NO_FATAL_FAILURE(Start(config));
  PushFor(4000);
  qivnet::LinkShimSettings cap;
  cap.rate_bps = kCapKbps * 1000;
  ASSERT_EQ(qivnet::kLinkShimOk, shim_.Set(LinkShim::Direction::kToPeer, cap));
  const size_t cap_second = shim_.Stats(LinkShim::Direction::kToPeer).seconds.size();
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point from) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
  };
  const auto capped = Clock::now();
  Clock::time_point full{};
  bool filled = false;
  int full_after_ms = -1, target_ms = -1;
  std::vector<int> targets;
  for (int t = 0; ms_since(capped) < 40000; ++t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (!filled) {
      const qivnet::LinkShimStats now = shim_.Stats(LinkShim::Direction::kToPeer);
      for (size_t i = cap_second; i < now.seconds.size() && !filled; ++i)
        filled = now.seconds[i].input_bps >= kCapKbps * 1000;
      if (filled) {
        full = Clock::now();
        full_after_ms = ms_since(capped);
      }
    }
    avcore::LivePusherStatsInfo info;
    pusher_->engine()->GetLiveInfo(info);
    if (filled && t % 4 == 3) targets.push_back(info.videoEncodeParam);
    if (filled && target_ms < 0 && info.videoEncodeParam > 0 && info.videoEncodeParam <= kCapKbps)
      target_ms = ms_since(full);
    if (filled && ms_since(full) >= kFollowMs + (kTailSamples + 1) * 1000) break;
  }
  const size_t decoded_before_stop = peer_.AccessUnits().size();
  TakeSent();
  Stop();
  const qivnet::LinkShimStats stats = shim_.Stats(LinkShim::Direction::kToPeer);
  std::string sent_kbps, received_kbps;
  size_t first_full = stats.seconds.size();
  for (size_t i = 0; i < stats.seconds.size(); ++i) {
    sent_kbps += std::to_string(stats.seconds[i].input_bps / 1000) + " ";
    received_kbps += std::to_string(stats.seconds[i].output_bps / 1000) + " ";
    if (i >= cap_second && first_full == stats.seconds.size() &&
        stats.seconds[i].input_bps >= kCapKbps * 1000)
      first_full = i;
  }
  // What the sender offered the link from 5 s after it first filled it to the stop.
  int64_t sum = 0;
  int seconds = 0;
  for (size_t i = first_full + 5; i + 1 < stats.seconds.size(); ++i, ++seconds)
    sum += stats.seconds[i].input_bps;
  std::printf(
      "cap %d kbps: link full %d ms after the cap; encoder target <= cap %d ms later; targets %s; "
      "sent kbps/s %s; received kbps/s %s; mean sent from 5 s after full %lld kbps\n",
      kCapKbps, full_after_ms, target_ms, ::testing::PrintToString(targets).c_str(),
      sent_kbps.c_str(), received_kbps.c_str(),
      static_cast<long long>(seconds ? sum / seconds / 1000 : 0));
  const qivnet::RtpStreamCounter::Counts video = peer_.Counts(VideoSsrc());
  std::printf("video at the peer: %u packets, %u media, %u lost, %u NACKed, %u resent, %u "
              "padding-only, %u duplicates\n",
              video.received, video.media, video.lost, video.nacked, video.retransmitted,
              video.padding, video.duplicates);
  ASSERT_TRUE(filled) << "the sender never filled the capped link";
  // The network's estimate takes its time and overshoots once (see the figures printed): the
  // target has to come down within 10 s and stay at the cap at the end.
  EXPECT_GE(target_ms, 0);
  EXPECT_LE(target_ms, kFollowMs);
#if !defined(MORVO_WITH_ASAN) && !defined(MORVO_WITH_TSAN)
  // An optimised build's encoder fills the link at once: the target is at the cap within 5 s
  // of the cap itself (a sanitizer build's encoder can reach the link's rate late).
  EXPECT_LE(full_after_ms + target_ms, 5000);
#endif
  ASSERT_GE(targets.size(), static_cast<size_t>(kTailSamples));
  for (size_t i = targets.size() - kTailSamples; i < targets.size(); ++i)
    EXPECT_LE(targets[i], kCapKbps * 11 / 10) << i;
  // What the sender offers the link (audio and the pacer's padding included) is printed, not
  // bounded: the bandwidth estimator keeps the pre-cap rate for its window, and the pacer's
  // padding can hold the sent rate over the cap for some seconds after the target came down.
  if (target_ms >= 0) {
    int64_t offered = 0;
    int whole_seconds = 0;
    const size_t first = cap_second + static_cast<size_t>(full_after_ms + target_ms) / 1000 + 1;
    for (size_t i = first; i + 1 < stats.seconds.size(); ++i, ++whole_seconds)
      offered += stats.seconds[i].input_bps;
    std::printf("mean sent once the target is at the cap: %lld kbps over %d s\n",
                static_cast<long long>(whole_seconds ? offered / whole_seconds / 1000 : 0),
                whole_seconds);
  }
  EXPECT_GT(decoded_before_stop, 10u);
  // Frames keep decoding: a loss the resends could not repair in time may leave a unit the
  // decoder refuses before the next key frame (seen once in many loaded runs), no more.
  size_t undecoded = 0;
  const std::vector<TestPeer::AccessUnit> units = peer_.AccessUnits();
  for (const TestPeer::AccessUnit& au : units) undecoded += au.decoded ? 0 : 1;
  std::printf("%zu of %zu access units did not decode\n", undecoded, units.size());
  EXPECT_LE(undecoded * 100, units.size());
}

// The peer stops answering for 3 s and then answers again: the push goes on and frames
// complete again afterwards.
TEST_F(LumoPushTest, PushResumesAfterTheLinkWasDown) {
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  PushFor(4000);
  qivnet::LinkShimSettings down;
  down.loss = 1.0;
  ASSERT_EQ(qivnet::kLinkShimOk, shim_.Set(LinkShim::Direction::kToPeer, down));
  ASSERT_EQ(qivnet::kLinkShimOk, shim_.Set(LinkShim::Direction::kToClient, down));
  PushFor(3000);
  const size_t before = peer_.AccessUnits().size();
  ASSERT_EQ(qivnet::kLinkShimOk, shim_.Set(LinkShim::Direction::kToPeer, {}));
  ASSERT_EQ(qivnet::kLinkShimOk, shim_.Set(LinkShim::Direction::kToClient, {}));
  PushFor(8000);
  const size_t after = peer_.AccessUnits().size();
  std::printf(
      "link down 3 s: %zu access units before it came back, %zu after; lost %d, "
      "reconnect starts %d, reconnects %d\n",
      before, after, host_.lost.load(), host_.reconnect_starts.load(), host_.reconnects.load());
  EXPECT_GT(after, before + 8);
  for (const TestPeer::AccessUnit& au : peer_.AccessUnits()) EXPECT_TRUE(au.decoded);
  EXPECT_EQ(0, host_.failures.load());
  Stop();
}

// The peer stops answering long enough to lose the connection (its reports stop for 5 s
// before the heartbeat's time-out of 10 s is over): the pusher reconnects
// ("lumo_innerReconnect") once the link is back, and frames complete again.
TEST_F(LumoPushTest, PushReconnectsAfterTheHeartbeatTimedOut) {
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  PushFor(3000);
  qivnet::LinkShimSettings down;
  down.loss = 1.0;
  ASSERT_EQ(qivnet::kLinkShimOk, shim_.Set(LinkShim::Direction::kToPeer, down));
  ASSERT_EQ(qivnet::kLinkShimOk, shim_.Set(LinkShim::Direction::kToClient, down));
  const auto cut = std::chrono::steady_clock::now();
  // Down until the pusher starts reconnecting.
  ASSERT_TRUE(WaitFor([&] { return host_.reconnect_starts >= 1; }, 20000));
  const auto lost_after = std::chrono::steady_clock::now() - cut;
  const size_t before = peer_.AccessUnits().size();
  ASSERT_EQ(qivnet::kLinkShimOk, shim_.Set(LinkShim::Direction::kToPeer, {}));
  ASSERT_EQ(qivnet::kLinkShimOk, shim_.Set(LinkShim::Direction::kToClient, {}));
  const bool reconnected = WaitFor([&] { return host_.reconnects >= 1; }, kWaitMs);
  const auto back_after = std::chrono::steady_clock::now() - cut;
  PushFor(5000);
  const size_t after = peer_.AccessUnits().size();
  std::printf(
      "link down: connection lost after %lld ms, reconnected %lld ms after the cut; %zu access "
      "units before, %zu after; lost %d, reconnect starts %d, reconnects %d, failures %d\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(lost_after).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(back_after).count()),
      before, after, host_.lost.load(), host_.reconnect_starts.load(), host_.reconnects.load(),
      host_.failures.load());
  EXPECT_TRUE(reconnected);
  EXPECT_GE(host_.lost.load(), 1);
  EXPECT_GT(after, before + 5);
  for (const TestPeer::AccessUnit& au : peer_.AccessUnits()) EXPECT_TRUE(au.decoded);
  EXPECT_EQ(0, host_.failures.load());
  Stop();
}

// The server goes for good, its port closed: the push is lost, reconnects, and fails once
// the reconnection's window is over, though its publication is never answered.
TEST_F(LumoPushTest, AServerThatIsGoneEndsTheReconnectionInItsWindow) {
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  PushFor(3000);
  const auto ended = EndThePeer();
  ExpectTheReconnectionToFail("server gone", ended);
  Stop();
}

// The server is replaced by one that does not know the push: it answers heartbeats but not
// the stream, and sends no receiver report. The push is lost all the same, and its new
// publication, which the new server leaves unanswered, fails with the window.
TEST_F(LumoPushTest, AServerThatNoLongerAnswersForThePushIsALostConnection) {
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  PushFor(3000);
  const auto ended = EndThePeer();
  ASSERT_NO_FATAL_FAILURE(ReplaceThePeer(qivnet::SignalingResponder::Answer::kUnanswered));
  ExpectTheReconnectionToFail("replaced by a server answering nothing for the stream", ended);
  EXPECT_EQ(0u, next_peer_->AccessUnits().size());
  Stop();
}

// The server is replaced, 2 s after it ended, by one that takes publications: the push is
// lost, publishes again to the new server, and its frames decode there.
TEST_F(LumoPushTest, APushLostToAReplacedServerPublishesToTheNewOne) {
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  PushFor(3000);
  const auto ended = EndThePeer();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_NO_FATAL_FAILURE(ReplaceThePeer(qivnet::SignalingResponder::Answer::kEcho));
  const bool heard = WaitFor([&] { return host_.lost >= 1; }, kLossHeardMs);
  const bool decoding = WaitFor(
      [&] {
        size_t decoded = 0;
        for (const TestPeer::AccessUnit& au : next_peer_->AccessUnits()) decoded += au.decoded;
        return decoded >= 10;
      },
      kReconnectWindowMs + kEventSlackMs);
  const auto decoding_at = std::chrono::steady_clock::now();
  PrintNotes("replaced by a server taking the push", ended);
  const std::vector<TestPeer::AccessUnit> units = next_peer_->AccessUnits();
  std::printf(
      "the new server pulled %zu access units, 10 decoded %lld ms after the end\n", units.size(),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(decoding_at - ended).count()));
  EXPECT_TRUE(heard);
  EXPECT_TRUE(decoding);
  EXPECT_GE(host_.reconnect_starts.load(), 1);
  EXPECT_EQ(0, host_.failures.load());
  for (const TestPeer::AccessUnit& au : units) EXPECT_TRUE(au.decoded);
  Stop();
}

// A server refusing the publication (403): the host hears the loss, the reconnection, and its
// failure once the attempts are spent.
TEST_F(LumoPushTest, ARefusedPublicationFailsTheReconnection) {
  peer_.signaling().SetAnswer(qivnet::SignalingResponder::Path::kUdp,
                              qivnet::SignalingResponder::Answer::kForbidden);
  ASSERT_NO_FATAL_FAILURE(Create(Config()));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(pusher_->startPushWithURL(LumoUrl(shim_.port(), "e2e")), 0);
  const bool failed =
      WaitFor([&] { return host_.reconnect_error != 0; }, kReconnectWindowMs + kEventSlackMs);
  PrintNotes("refused publication", started);
  EXPECT_TRUE(failed);
  std::chrono::steady_clock::time_point lost_at, reconnecting_at, failed_at;
  ASSERT_TRUE(host_.FirstAfter("connection lost", started, &lost_at));
  ASSERT_TRUE(host_.FirstAfter("reconnecting", lost_at, &reconnecting_at));
  EXPECT_TRUE(host_.FirstAfter("reconnect error 30020906", reconnecting_at, &failed_at));
  EXPECT_EQ(0, host_.pushes.load());
  Stop();
}

// The scheme in upper case names the same transport everywhere: the host's reconnect runs and
// video flows again, the reports name the real-time protocol, and the stop says so. The
// plugin read the scheme with case: it refused the reconnect (0x30020906), no video followed
// and the stop raised no "push stopped".
TEST_F(LumoPushTest, UpperCaseSchemeReconnectsAndStopsLikeLowerCase) {
  ASSERT_NO_FATAL_FAILURE(Create(Config()));
  ASSERT_EQ(pusher_->startPreview(&view_), 0);
  ASSERT_TRUE(WaitFor([&] { return host_.previews == 1; }, kWaitMs));
  std::string url = LumoUrl(shim_.port(), "e2e");
  url.replace(0, 4, "LUMO");
  ASSERT_EQ(pusher_->startPushWithURL(url), 0);
  lumo_ = LumoPusherOf(pusher_.get());
  ASSERT_TRUE(lumo_);
  ASSERT_TRUE(WaitFor([&] { return host_.pushes == 1 || host_.failures > 0; }, kWaitMs));
  ASSERT_EQ(host_.failures, 0);
  PushFor(2000);
  EXPECT_EQ(QivLiveEventReportUtil::sharedInstance().addPushLiveKey()["pushprotocol"], "vyx");
  ASSERT_EQ(pusher_->reconnectPushAsync(), 0);
  // The reconnect's notice comes five seconds after it; then frames written after it.
  EXPECT_TRUE(WaitFor([&] { return host_.reconnects >= 1 || host_.failures > 0; }, kWaitMs));
  const size_t at_reconnect = peer_.AccessUnits().size();
  const bool flowing =
      WaitFor([&] { return peer_.AccessUnits().size() >= at_reconnect + 10; }, kWaitMs);
  std::printf("upper-case push: %zu access units at the reconnect, %zu after; error %llx\n",
              at_reconnect, peer_.AccessUnits().size(),
              static_cast<unsigned long long>(host_.last_error.load()));
  EXPECT_TRUE(flowing);
  EXPECT_EQ(host_.failures, 0);
  EXPECT_EQ(host_.last_error, 0);
  EXPECT_EQ(pusher_->stopPush(), 0);
  EXPECT_TRUE(WaitFor([&] { return host_.stops >= 1; }, kWaitMs));
  Stop();
}

// A URL with a user part is refused at once, by a start and by a reconnect during a push, and
// the kit's log file shows neither the user part nor the stream name. Taken, the real-time
// parser read the user part as the stream and logged "lumo://user:password".
TEST_F(LumoPushTest, UserPartIsRefusedAndNeverReachesTheLog) {
  char pattern[] = "/tmp/lumo_user_part_log.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string log_dir = pattern;
  ASSERT_NO_FATAL_FAILURE(Create(Config()));
  ASSERT_EQ(pusher_->setLogPath(log_dir, 1024), 0);
  ASSERT_EQ(pusher_->setLogLevel(MorvoLivePushLogLevelVerbose), 0);
  ASSERT_EQ(pusher_->startPreview(&view_), 0);
  ASSERT_TRUE(WaitFor([&] { return host_.previews == 1; }, kWaitMs));
  for (const char* user : {"lumo://alice:S3cretPw@", "LUMO://alice@", "lumo://alice:S3cret/Pw@"}) {
    std::string url = LumoUrl(shim_.port(), "Kx7StreamKey");
    url.replace(0, 7, user);
    EXPECT_EQ(pusher_->startPushWithURL(url), -2) << user;
  }
  ASSERT_EQ(pusher_->startPushWithURL(LumoUrl(shim_.port(), "e2e")), 0);
  lumo_ = LumoPusherOf(pusher_.get());
  ASSERT_TRUE(lumo_);
  ASSERT_TRUE(WaitFor([&] { return host_.pushes == 1 || host_.failures > 0; }, kWaitMs));
  std::string url = LumoUrl(shim_.port(), "Kx7StreamKey");
  url.replace(0, 7, "lumo://alice:S3cretPw@");
  EXPECT_EQ(pusher_->reconnectPushAsync(url), -2);
  PushFor(1000);
  EXPECT_EQ(host_.failures, 0);
  Stop();
  pusher_.reset();
  VyxLogAdapter::GetInstance().Uninit();
  const std::string text = morvo_testing::LogFilesText(log_dir);
  std::filesystem::remove_all(log_dir);
  EXPECT_NE(text.find("PushURL has a user part"), std::string::npos);
  for (const char* secret : {"alice", "S3cretPw", "Kx7StreamKey"}) {
    const size_t at = text.find(secret);
    EXPECT_EQ(at, std::string::npos)
        << secret << " in: " << text.substr(text.rfind('\n', at) + 1, 300);
  }
}

// A publication refused with 611 (-8): the pusher falls back to the RTMP URL with the same
// suffix, where nginx records h264 and aac.
TEST_F(LumoPushTest, RefusedPublicationFallsBackToRtmp) {
  if (rtmp_test::FindProgram("ffprobe", {"/usr/bin", "/usr/local/bin"}).empty()) {
    MORVO_SKIP_OR_FAIL_IN_CI() << "ffprobe is not installed";
  }
  rtmp_test::NginxServer nginx;
  std::unique_ptr<qivnet::SignalingResponder> refusing;
  ASSERT_NO_FATAL_FAILURE(StartRefusingPeer(&nginx, &refusing));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Start(Config(), nginx.port()));
  // The fall-back restarts the push over RTMP: its start is the first one the host hears of.
  ASSERT_TRUE(WaitFor([&] { return host_.pushes >= 1; }, kWaitMs));
  // The recording carries the suffixed stream name, as nginx escapes it.
  const std::string name =
      "e2e%40sfu_ip%3D127.0.0.1%26sfu_port%3D" + std::to_string(nginx.port()) + ".flv";
  const std::filesystem::path rec = std::filesystem::path(nginx.recording()).parent_path();
  PushFor(4000);
  // A slow (sanitizer) build on a busy machine may not have sent both tracks yet: push on until
  // the recording holds some media.
  WaitFor(
      [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(rec / name, error);
        return !error && size > 50000;
      },
      kWaitMs);
  Stop();
  nginx.WaitForSessionsToEnd();
  std::string recording;
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(rec)) {
    names += entry.path().filename().string() + " ";
    if (entry.path().filename().string() == name) recording = entry.path().string();
  }
  std::printf("recordings: %s; pushes %d, failures %d (last %llx)\n", names.c_str(),
              host_.pushes.load(), host_.failures.load(),
              static_cast<unsigned long long>(host_.last_error.load()));
  ASSERT_FALSE(recording.empty()) << names;
  const std::string streams = Probe(recording);
  std::printf("fall-back recording %s: %s\n", recording.c_str(), streams.c_str());
  EXPECT_NE(std::string::npos, streams.find("h264"));
  EXPECT_NE(std::string::npos, streams.find("aac"));
}

// A push started without a preview runs on a viewless one: a refused publication falls back to
// RTMP on that same preview, and the RTMP push starts, instead of failing unheard.
TEST_F(LumoPushTest, RefusedPublicationWithoutAPreviewFallsBackToRtmp) {
  rtmp_test::NginxServer nginx;
  std::unique_ptr<qivnet::SignalingResponder> refusing;
  ASSERT_NO_FATAL_FAILURE(StartRefusingPeer(&nginx, &refusing));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Create(Config()));
  ASSERT_EQ(pusher_->startPushWithURL(LumoUrl(nginx.port(), "e2e")), 0);
  EXPECT_TRUE(WaitFor([&] { return host_.pushes >= 1 || host_.failures > 0; }, kWaitMs));
  EXPECT_EQ(host_.pushes, 1);
  EXPECT_EQ(host_.failures, 0);
  EXPECT_TRUE(pusher_->isPushing());
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPushing);
  EXPECT_EQ(pusher_->stopPush(), 0);
  EXPECT_TRUE(WaitFor([&] { return host_.stops >= 1; }, kWaitMs));
  pusher_->destory();
  nginx.WaitForSessionsToEnd();
}

// The host may destroy the pusher at any point of a refused publication and its fall-back,
// which runs on the engine's thread: the pusher goes, and no RTMP push outlives it.
TEST_F(LumoPushTest, RefusedPublicationLeavesNoPushWhenThePusherIsDestroyedDuringTheFallBack) {
  rtmp_test::NginxServer nginx;
  std::unique_ptr<qivnet::SignalingResponder> refusing;
  ASSERT_NO_FATAL_FAILURE(StartRefusingPeer(&nginx, &refusing));
  if (IsSkipped()) return;
  for (int delay_ms : {0, 20, 50, 100, 200, 400}) {
    ASSERT_NO_FATAL_FAILURE(Create(Config()));
    ASSERT_EQ(pusher_->startPushWithURL(LumoUrl(nginx.port(), "e2e")), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    pusher_->destory();
    pusher_.reset();
    EXPECT_TRUE(nginx.WaitForSessionsToEnd()) << "destroyed " << delay_ms << " ms after the start";
  }
}

// Annex B to 4-byte length prefixes, as a platform encoder hands its units over.
std::vector<uint8_t> LengthPrefixed(const std::vector<uint8_t>& annex_b) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& nal : TestPeer::NalUnits(annex_b)) {
    const uint32_t n = static_cast<uint32_t>(nal.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// Stream mode: host I420 frames with 10 ms blocks of 48 kHz PCM, then, in a second push,
// libx264 access units through the encoded-video input. Both decode at the peer, the access
// units with their NAL units unchanged, and both pushes stop cleanly.
TEST_F(LumoPushTest, StreamModePushesHostFramesAndEncodedUnits) {
  constexpr int kWidth = 320, kHeight = 240, kFps = 20, kSeconds = 5;
  auto config = Config();
  config->externMainStream = true;
  config->externVideoFormat = 5;  // I420
  config->audioFromExternal = true;
  config->audioSampleRate = 48000;
  config->fps = kFps;
  ASSERT_NO_FATAL_FAILURE(Create(config));
  const std::string url = LumoUrl(shim_.port(), "stream");
  std::vector<uint8_t> pcm(48000 / 100 * 2, 0);  // 10 ms, mono
  for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = static_cast<uint8_t>((i / 2) % 64);

  // First push: raw frames.
  ASSERT_EQ(pusher_->startPushWithURL(url), 0);
  ASSERT_TRUE(WaitFor([&] { return host_.pushes == 1; }, kWaitMs));
  lumo_ = LumoPusherOf(pusher_.get());
  ASSERT_TRUE(lumo_);
  std::vector<uint8_t> frame(kWidth * kHeight * 3 / 2, 128);
  auto start = std::chrono::steady_clock::now();
  // The host stamps its media with the engine's wall clock, the one its audio path uses.
  const int64_t raw_first_us = avcore::GetTimeUs();
  for (int i = 0; i < kSeconds * kFps; ++i) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) frame[y * kWidth + x] = static_cast<uint8_t>(x + y + i * 4);
    const uint64_t pts_us = static_cast<uint64_t>(raw_first_us) + uint64_t(i) * 1000000 / kFps;
    pusher_->sendVideoData(frame.data(), kWidth, kHeight, static_cast<int32_t>(frame.size()),
                           pts_us, 0);
    for (int block = 0; block < 100 / kFps; ++block) {
      pusher_->sendPCMData(pcm.data(), static_cast<int32_t>(pcm.size()), 48000, 1,
                           pts_us + uint64_t(block) * 10000);
    }
    std::this_thread::sleep_until(start + std::chrono::microseconds((i + 1) * 1000000 / kFps));
  }
  // Every frame written reaches the peer before the stop; a slow build's encoder writes fewer.
  const size_t raw_written = static_cast<size_t>(lumo_->context()->video_sent);
  const size_t raw_audio_sent = static_cast<size_t>(lumo_->context()->audio_sent);
  WaitFor([&] { return peer_.AccessUnits().size() >= raw_written; }, kWaitMs);
  Settle();
  const size_t raw_units = peer_.AccessUnits().size();
  const size_t raw_audio = peer_.AudioFrames().size();
  EXPECT_EQ(pusher_->stopPush(), 0);

  // Second push: access units of libx264, length-prefixed.
  h264_test::EncodeOptions options;
  options.frames = kSeconds * kFps;
  options.gop_size = kFps;
  // Below the push's 800 kbit/s target: units far above it would overrun the sender's pacing.
  options.bitrate_bps = 500000;
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(static_cast<size_t>(options.frames), pictures.size()) << "libx264 missing";
  size_t encoded_bytes = 0;
  for (const h264_test::EncodedPicture& picture : pictures) encoded_bytes += picture.data.size();
  std::printf("libx264: %zu bytes in %zu pictures\n", encoded_bytes, pictures.size());
  ASSERT_EQ(pusher_->startPushWithURL(url), 0);
  ASSERT_TRUE(WaitFor([&] { return host_.pushes == 2; }, kWaitMs));
  start = std::chrono::steady_clock::now();
  const int64_t first_us = avcore::GetTimeUs();
  for (size_t i = 0; i < pictures.size(); ++i) {
    const std::vector<uint8_t> unit = LengthPrefixed(pictures[i].data);
    const uint64_t pts_us = static_cast<uint64_t>(first_us) + uint64_t(i) * 1000000 / kFps;
    pusher_->sendEncodedVideoDate(unit.data(), kWidth, kHeight, static_cast<int32_t>(unit.size()),
                                  pts_us, pts_us, pictures[i].key ? 5 : 1);
    for (int block = 0; block < 100 / kFps; ++block) {
      pusher_->sendPCMData(pcm.data(), static_cast<int32_t>(pcm.size()), 48000, 1,
                           pts_us + uint64_t(block) * 10000);
    }
    std::this_thread::sleep_until(start + std::chrono::microseconds((i + 1) * 1000000 / kFps));
  }
  const size_t written = static_cast<size_t>(lumo_->context()->video_sent);
  WaitFor([&] { return peer_.AccessUnits().size() >= raw_units + written; }, kWaitMs);
  Settle();
  {
    const avcore::LumoPusherPluginContext& c = *lumo_->context();
    std::printf("encoded push: %lld written, %lld refused, %lld dropped waiting for a key frame\n",
                static_cast<long long>(c.video_sent), static_cast<long long>(c.video_send_failures),
                static_cast<long long>(c.video_dropped_waiting));
    for (const TestPeer::Track& track : peer_.Tracks()) {
      const qivnet::RtpStreamCounter::Counts n = peer_.Counts(track.ssrc);
      std::printf("track %u %s: rtp %u frames %u complete %u lost %u nacked %u resent %u\n",
                  track.ssrc, track.codec.c_str(), n.received, n.frames, n.frames_complete, n.lost,
                  n.nacked, n.retransmitted);
    }
    const qivnet::LinkShimStats link = shim_.Stats(LinkShim::Direction::kToPeer);
    std::printf("shim forward: %llu in, %llu out, %llu queue-dropped, %llu send errors\n",
                static_cast<unsigned long long>(link.received),
                static_cast<unsigned long long>(link.forwarded),
                static_cast<unsigned long long>(link.queue_dropped),
                static_cast<unsigned long long>(link.send_errors));
  }
  EXPECT_EQ(pusher_->stopPush(), 0);
  pusher_->destory();
  pusher_.reset();

  const std::vector<TestPeer::AccessUnit> units = peer_.AccessUnits();
  int matched = 0;
  for (size_t k = raw_units; k < units.size(); ++k) {
    EXPECT_TRUE(units[k].decoded);
    const auto nals = TestPeer::NalUnits(units[k].data);
    for (const h264_test::EncodedPicture& picture : pictures) {
      if (TestPeer::NalUnits(picture.data) == nals) {
        ++matched;
        break;
      }
    }
  }
  std::printf(
      "stream mode: %zu raw frames written, %zu decoded; %zu audio frames written, %zu decoded; "
      "%zu encoded units written, %zu pulled, %d of them libx264's pictures unchanged\n",
      raw_written, raw_units, raw_audio_sent, raw_audio, written, units.size() - raw_units,
      matched);
  // Under the sanitizers on a busy machine the encoder of the host frames runs far below 20
  // fps: what matters is that its frames flow and decode.
  EXPECT_GT(raw_written, 5u);
  EXPECT_GE(raw_units * 100, raw_written * 99);
  for (size_t k = 0; k < raw_units; ++k) EXPECT_TRUE(units[k].decoded);
  EXPECT_GT(raw_audio, 0u);
  EXPECT_EQ(pictures.size(), written);
  EXPECT_GE(static_cast<size_t>(matched) * 100, written * 99);
  EXPECT_EQ(static_cast<size_t>(matched), units.size() - raw_units);
  EXPECT_EQ(0, peer_.audio_decode_errors());
  EXPECT_EQ(0, host_.failures.load());
}

}  // namespace
}  // namespace lumo_test
