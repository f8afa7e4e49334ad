// The network engine publishes to the test peer on loopback, in real time: what the peer
// receives is what the host wrote, and the peer's signaling answers and requests reach the host.
// Every wait is on a condition with a cap, so a loaded machine only makes the tests slower.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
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
#include "netsdk/signaling/nubo/nubo_command.h"
#include "netsdk/test_peer/test_peer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/libav_test_codec.h"

namespace qivnet {
namespace {

using Bytes = std::vector<uint8_t>;
using Answer = SignalingResponder::Answer;
using Path = SignalingResponder::Path;

constexpr int kFrames = 45;
constexpr int kLossFrames = 150;  // 99 % of the 149 pictures pushed once leaves one to lose
constexpr int kLossTailFrames = 10;
constexpr int kFrameMs = 33;
constexpr int kAacSamples = 1024;
constexpr int kRate = 48000;
constexpr int kWaitMs = 10000;
constexpr int kWarmUpMs = 5000;
constexpr int kAudioTailFrames = 10;
constexpr int kAacLowComplexity = 1;
constexpr int kPublishNotFound = -5;
constexpr int kPublishOverloaded = -8;
constexpr int kPublishTimedOut = -4;

// An SEI unit of the host's own (user data unregistered: payload type 5, a 16-byte
// identifier, then the text), added to one picture.
const Bytes kSeiIdentifier = {0x6d, 0x6f, 0x72, 0x76, 0x6f, 0x2d, 0x65, 0x32,
                              0x65, 0x2d, 0x73, 0x65, 0x69, 0x2d, 0x69, 0x64};
constexpr char kSeiText[] = "frame 20";
constexpr int kSeiPicture = 20;

Bytes HostSei() {
  Bytes nal = {0x06, 0x05, static_cast<uint8_t>(kSeiIdentifier.size() + sizeof(kSeiText) - 1)};
  nal.insert(nal.end(), kSeiIdentifier.begin(), kSeiIdentifier.end());
  nal.insert(nal.end(), kSeiText, kSeiText + sizeof(kSeiText) - 1);
  nal.push_back(0x80);  // rbsp trailing bits
  return nal;
}

std::string PushUrl(int port) {
  const std::string p = std::to_string(port);
  return "lumo://127.0.0.1:" + p + "/live/e2e@sfu_ip=127.0.0.1&sfu_port=" + p;
}

JoinInfo Join(const OptionMap& options) {
  JoinInfo join;
  join.options = options;
  return join;
}

// One 48 kHz stereo track (AAC with `aac_config`, else Opus) and one 320x240 H.264 track.
StreamParam MakeStream(int port, const Bytes& aac_config) {
  StreamParam param;
  param.url = PushUrl(port);
  AudioTrackParam& audio = param.audio_tracks[param.audio_track_count++];
  audio.track_label = "mic";
  audio.codec = aac_config.empty() ? kCodecOpus : kCodecAac;
  audio.value = aac_config.empty() ? 0 : kAacLowComplexity;
  audio.sample_rate = kRate;
  audio.channels = 2;
  audio.aac_config_length = static_cast<int32_t>(aac_config.size());
  std::copy(aac_config.begin(), aac_config.end(), audio.aac_config);
  VideoTrackParam& video = param.video_tracks[param.video_track_count++];
  video.track_label = "cam";
  video.codec = kCodecH264;
  video.width = 320;
  video.height = 240;
  video.fps = 30;
  return param;
}

// Connection and first-response time-outs that a loaded machine does not reach.
OptionMap Timeouts() {
  return {{"sfu_connect_timeout", "5000"}, {"signal_response_timeout", "5000"}};
}

// The index of the picture whose NAL units `au` carries, or -1.
int PictureOf(const std::vector<h264_test::EncodedPicture>& pictures,
              const TestPeer::AccessUnit& au) {
  const std::vector<Bytes> units = TestPeer::NalUnits(au.data);
  for (size_t k = 0; k < pictures.size(); ++k) {
    if (TestPeer::NalUnits(pictures[k].data) == units) return static_cast<int>(k);
  }
  return -1;
}

// An engine started with a recording host, stopped before the host goes.
class Session {
 public:
  Session(const OptionMap& options, bool communication) : engine_(Join(options), communication) {
    EXPECT_EQ(0, engine_.Start(nullptr, &host_, nullptr, nullptr));
  }
  ~Session() { engine_.Stop(); }
  NetsdkEngine& engine() { return engine_; }
  EngineHost& host() { return host_; }

 private:
  EngineHost host_;
  NetsdkEngine engine_;
};

// Writes the pictures and the AAC frames in real time, numbering the pictures as the kit's
// encoders do. The first picture goes again every frame period until the peer pulled one (the
// engine sends no video before its first bandwidth estimate). Counts what the engine took.
struct Pushed {
  int pictures = 0;  // accepted, first-picture copies included
  int audio = 0;     // the AAC frames written while the pictures went
};
Pushed Push(NetsdkEngine* engine, int stream_id, TestPeer* peer,
            const std::vector<h264_test::EncodedPicture>& pictures, const std::vector<Bytes>& aac) {
  Pushed pushed;
  const auto start = std::chrono::steady_clock::now();
  int64_t ms = 0;
  uint16_t picture_id = 1;
  int audio_index = 0;
  // The AAC frames due by `until_ms`; one the engine refuses goes again with the next call.
  auto write_audio = [&](int64_t until_ms) {
    for (; int64_t{audio_index} * kAacSamples * 1000 / kRate <= until_ms; ++audio_index) {
      const Bytes& frame = aac[audio_index % aac.size()];
      rtc::scoped_refptr<avbase::ReferCountedObject<AudioPacket>> audio(
          new avbase::ReferCountedObject<AudioPacket>(frame.data(),
                                                      static_cast<int32_t>(frame.size())));
      audio->codec = kCodecAac;
      audio->encoded_timestamp = static_cast<uint32_t>(audio_index * kAacSamples);
      audio->times[0] = int64_t{audio_index} * kAacSamples * 1000 / kRate;
      if (engine->WriteFrame(stream_id, "mic", audio.get()) != 0) return;
    }
  };
  auto send = [&](const h264_test::EncodedPicture& picture) {
    rtc::scoped_refptr<avbase::ReferCountedObject<VideoPacket>> video(
        new avbase::ReferCountedObject<VideoPacket>(picture.data.data(),
                                                    static_cast<int32_t>(picture.data.size())));
    video->codec = kCodecH264;
    video->frame_type = picture.key ? 5 : 0;
    video->width = 320;
    video->height = 240;
    video->timestamp = ms;
    video->picture_id = picture_id;
    picture_id = static_cast<uint16_t>((picture_id + 1) & 0x7FFF);
    video->flags[0] = picture.key ? 0 : 1;  // a delta refers to the picture before
    pushed.pictures += engine->WriteFrame(stream_id, "cam", video.get()) == 0;
    write_audio(ms);
    ms += kFrameMs;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
  };
  while (peer->AccessUnits().empty() && ms < kWarmUpMs) send(pictures[0]);
  for (size_t i = 1; i < pictures.size(); ++i) send(pictures[i]);
  pushed.audio = audio_index;
  // Audio goes on a little longer, uncounted: the sender may hold the last frames back until
  // more come.
  for (int i = 0; i < kAudioTailFrames; ++i) {
    write_audio(ms);
    ms += kFrameMs;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
  }
  return pushed;
}

// Streaming mode: libx264 video and 48 kHz AAC arrive whole. Every picture after the first
// reaches the peer once and in order with the encoder's NAL units, the host's SEI unit among
// them with its identifier; every audio frame arrives and decodes.
TEST(NetsdkEndToEndTest, StreamingPushDeliversEveryPictureAndAudioFrame) {
  NetsdkLogCaptureForTest log(kNetsdkLogWarn);
  h264_test::EncodeOptions options;
  options.frames = kFrames;
  options.qp = 34;
  std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(static_cast<size_t>(kFrames), pictures.size()) << "libx264 missing";
  ASSERT_FALSE(pictures[kSeiPicture].key);
  const Bytes sei = HostSei();
  pictures[kSeiPicture].data.insert(pictures[kSeiPicture].data.end(), {0, 0, 0, 1});
  pictures[kSeiPicture].data.insert(pictures[kSeiPicture].data.end(), sei.begin(), sei.end());
  Bytes aac_config;
  const std::vector<Bytes> aac = rtcore_qos::test::EncodeTone("aac", &aac_config);
  ASSERT_FALSE(aac.empty()) << "AAC encoder missing";

  TestPeer peer;
  Session session(Timeouts(),
                  /*communication=*/false);
  NetsdkEngine& engine = session.engine();
  const int id = engine.Publish(MakeStream(peer.port(), aac_config), "inv");
  ASSERT_GE(id, 0);
  int code = -100;
  ASSERT_TRUE(session.host().WaitForPublish(1, &code, kWaitMs));
  ASSERT_EQ(0, code);
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return peer.Tracks().size() == 2; }, kWaitMs));
  EXPECT_TRUE(peer.Problems().empty());
  uint32_t audio_ssrc = 0;
  uint32_t video_ssrc = 0;
  for (const TestPeer::Track& track : peer.Tracks())
    (track.audio ? audio_ssrc : video_ssrc) = track.ssrc;

  const Pushed pushed = Push(&engine, id, &peer, pictures, aac);
  ASSERT_GE(pushed.pictures, kFrames);

  // Wait until the last picture was handed on and decoded, then for every audio frame written
  // while the pictures went.
  const auto last = TestPeer::NalUnits(pictures.back().data);
  ASSERT_TRUE(TestPeer::WaitUntil(
      [&] {
        const std::vector<TestPeer::AccessUnit> units = peer.AccessUnits();
        return !units.empty() && TestPeer::NalUnits(units.back().data) == last;
      },
      kWaitMs));
  EXPECT_TRUE(TestPeer::WaitUntil(
      [&] { return peer.AudioFrames().size() >= static_cast<size_t>(pushed.audio); }, kWaitMs))
      << peer.AudioFrames().size() << " of " << pushed.audio << " audio frames decoded";

  // Which picture each pulled access unit is (-1: none of them), compared unit by unit.
  const std::vector<TestPeer::AccessUnit> units = peer.AccessUnits();
  std::vector<int> order;
  for (const TestPeer::AccessUnit& au : units) {
    EXPECT_EQ(video_ssrc, au.ssrc);
    const int found = PictureOf(pictures, au);
    order.push_back(found);
    EXPECT_TRUE(au.decoded) << "picture " << found;
  }
  // The copies of the first picture that the engine sent, then every other picture in order.
  ASSERT_GE(order.size(), static_cast<size_t>(kFrames - 1)) << ::testing::PrintToString(order);
  std::vector<int> expected(order.size() - (kFrames - 1), 0);
  for (int k = 1; k < kFrames; ++k) expected.push_back(k);
  EXPECT_EQ(expected, order);
  EXPECT_EQ(0, peer.video_decode_errors());
  // Pictures on the wire: the copies of the first that the engine sent, and the others.
  EXPECT_EQ(units.size(), peer.Counts(video_ssrc).frames);

  const std::vector<Bytes> seis = peer.SeiUnits();
  EXPECT_EQ(1, std::count(seis.begin(), seis.end(), sei));
  EXPECT_TRUE(std::any_of(seis.begin(), seis.end(), [](const Bytes& unit) {
    return std::string(unit.begin(), unit.end()).find("x264") != std::string::npos;
  }));

  EXPECT_GE(peer.AudioFrames().size(), static_cast<size_t>(pushed.audio));
  EXPECT_EQ(0, peer.audio_decode_errors());
  for (const TestPeer::AudioFrame& frame : peer.AudioFrames()) {
    EXPECT_EQ(static_cast<uint32_t>(kRate), frame.sample_rate);
    EXPECT_EQ(kAacSamples, frame.samples_per_channel);
    EXPECT_EQ(2, frame.channels);
  }
}

// 5 % random loss and 20 ms of jitter on the way to the peer: the peer's NACKs bring the lost
// packets back, at least 99 % of the pictures pushed once are completed, and every completed
// picture decodes. Prints the counts.
TEST(NetsdkEndToEndTest, LossOnTheForwardPathIsRepairedByNacks) {
  NetsdkLogCaptureForTest log(kNetsdkLogError);
  h264_test::EncodeOptions options;
  // A tail of pictures after the counted ones: a loss at the very end shows as a gap only
  // when later packets come.
  options.frames = kLossFrames + kLossTailFrames;
  options.qp = 30;  // several packets a picture
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(static_cast<size_t>(options.frames), pictures.size()) << "libx264 missing";
  Bytes aac_config;
  const std::vector<Bytes> aac = rtcore_qos::test::EncodeTone("aac", &aac_config);
  ASSERT_FALSE(aac.empty()) << "AAC encoder missing";

  TestPeer peer;
  LinkShim shim(11);
  LinkShimConfig config;
  config.peer_port = peer.port();
  config.run_ms = 28000;
  ASSERT_EQ(kLinkShimOk, shim.Start(config));
  Session session(Timeouts(),
                  /*communication=*/false);
  const int id = session.engine().Publish(MakeStream(shim.port(), aac_config), "inv");
  ASSERT_GE(id, 0);
  int code = -100;
  ASSERT_TRUE(session.host().WaitForPublish(1, &code, kWaitMs));
  ASSERT_EQ(0, code);
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return peer.Tracks().size() == 2; }, kWaitMs));
  uint32_t video_ssrc = 0;
  for (const TestPeer::Track& track : peer.Tracks()) {
    if (!track.audio) video_ssrc = track.ssrc;
  }
  // The link turns bad once the publish stands, while media flows.
  LinkShimSettings lossy;
  lossy.loss = 0.05;
  lossy.delay_ms = 20;
  lossy.jitter_ms = 20;
  ASSERT_EQ(kLinkShimOk, shim.Set(LinkShim::Direction::kToPeer, lossy));

  Push(&session.engine(), id, &peer, pictures, aac);
  // Settled: no new picture for a second.
  size_t pulled = 0;
  auto since = std::chrono::steady_clock::now();
  TestPeer::WaitUntil(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (peer.AccessUnits().size() != pulled) {
          pulled = peer.AccessUnits().size();
          since = now;
        }
        return now - since > std::chrono::seconds(1);
      },
      kWaitMs);
  shim.Stop();

  std::set<int> completed;  // counted pictures pushed once (all but the first) handed on
  for (const TestPeer::AccessUnit& au : peer.AccessUnits()) {
    const int found = PictureOf(pictures, au);
    EXPECT_GE(found, 0) << "an access unit that was never pushed";
    EXPECT_TRUE(au.decoded) << "picture " << found;
    if (found > 0 && found < kLossFrames) completed.insert(found);
  }
  const int pushed_once = kLossFrames - 1;
  const RtpStreamCounter::Counts video = peer.Counts(video_ssrc);
  const uint64_t lost = shim.Stats(LinkShim::Direction::kToPeer).lost;
  std::printf(
      "5%% loss, 20 ms jitter: %llu datagrams lost on the way, video: %u NACKed, %u "
      "retransmitted, %u gaps filled, %u lost for good; %zu of %d pictures completed\n",
      static_cast<unsigned long long>(lost), video.nacked, video.retransmitted, video.rtx_recovered,
      video.lost, completed.size(), pushed_once);
  EXPECT_GT(lost, 0u);
  EXPECT_GT(video.nacked, 0u);
  EXPECT_GT(video.rtx_recovered, 0u);
#if defined(__SANITIZE_THREAD__)
  // Every thread runs far slower under ThreadSanitizer, and repairs past the retransmission
  // window are given up: there the media only has to flow and decode.
  EXPECT_FALSE(completed.empty());
#else
  EXPECT_GE(completed.size() * 100, static_cast<size_t>(pushed_once) * 99);
#endif
  EXPECT_EQ(0, peer.video_decode_errors());
}

// A scripted failure answer reaches the host as OnPublish with its code.
TEST(NetsdkEndToEndTest, FailureAnswersReachTheHostWithTheirCodes) {
  struct Case {
    Answer answer;
    int code;
  };
  for (const Case& c :
       {Case{Answer::kNotFound, kPublishNotFound}, Case{Answer::kOverloaded, kPublishOverloaded}}) {
    SCOPED_TRACE(c.code);
    NetsdkLogCaptureForTest log(kNetsdkLogError);
    TestPeer peer;
    peer.signaling().SetAnswer(Path::kUdp, c.answer);
    Session session(Timeouts(),
                    /*communication=*/true);
    ASSERT_GE(session.engine().Publish(MakeStream(peer.port(), {}), "inv"), 0);
    int code = 0;
    ASSERT_TRUE(session.host().WaitForPublish(1, &code, kWaitMs));
    EXPECT_EQ(c.code, code);
  }
}

// A silent server: without the websocket switch the first response times out and the host
// hears so; with it the engine degrades to the websocket and the publish succeeds there.
TEST(NetsdkEndToEndTest, SilenceTimesOutOrDegradesToTheWebsocket) {
  for (bool websocket : {false, true}) {
    SCOPED_TRACE(websocket);
    NetsdkLogCaptureForTest log(kNetsdkLogInfo);
    TestPeer peer(/*websocket=*/true);
    peer.signaling().SetAnswer(Path::kUdp, Answer::kSilent);
    OptionMap options = {{"sfu_connect_timeout", "6000"}, {"signal_response_timeout", "2000"}};
    if (websocket) {
      options["netsdk_switch_ws_support"] = "1";
      options["netsdk_switch_ws_tcp_timeout"] = "3000";
      options["ws_default_port"] = std::to_string(peer.signaling().websocket_port());
    }
    Session session(options, /*communication=*/true);
    ASSERT_GE(session.engine().Publish(MakeStream(peer.port(), {}), "inv"), 0);
    int code = -100;
    ASSERT_TRUE(session.host().WaitForPublish(1, &code, 20000));
    const std::vector<SignalingResponder::Request> pubs = peer.signaling().Requests(nubo::kNuboPub);
    ASSERT_FALSE(pubs.empty());
    EXPECT_EQ(Path::kUdp, pubs.front().path);
    if (!websocket) {
      EXPECT_EQ(kPublishTimedOut, code);
      EXPECT_FALSE(log.Contains("first pub timeout and degrade"));
      continue;
    }
    EXPECT_EQ(0, code);
    EXPECT_TRUE(log.Contains("first pub timeout and degrade"));
    EXPECT_EQ(Path::kWebsocket, pubs.back().path);
    EXPECT_EQ(1u, session.host().PublishCodes().size());
  }
}

// The server's requests reach the publishing host: a STOP as the stop event, an upstream
// quality notification as the QoS plugin's notification processing.
TEST(NetsdkEndToEndTest, ServerStopAndUpstreamNotificationReachThePublisher) {
  NetsdkLogCaptureForTest log(kNetsdkLogDebug);
  TestPeer peer;
  Session session(Timeouts(),
                  /*communication=*/true);
  ASSERT_GE(session.engine().Publish(MakeStream(peer.port(), {}), "inv"), 0);
  int code = -100;
  ASSERT_TRUE(session.host().WaitForPublish(1, &code, kWaitMs));
  ASSERT_EQ(0, code);
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return peer.Tracks().size() == 2; }, kWaitMs));

  TestPeer::NotifyReport report;
  report.rtt_ms = 41;
  report.loss_rate = 13;
  report.bandwidth_kbps = 321;
  for (const TestPeer::Track& track : peer.Tracks()) report.ssrcs.push_back(track.ssrc);
  peer.SendUpstreamNotify(report);
  EXPECT_TRUE(TestPeer::WaitUntil(
      [&] {
        return log.Contains("notify upstream : rtt_ms[41], loss_rate[13], audio_bw_kbps[321]");
      },
      kWaitMs));

  const std::vector<SignalingResponder::Request> pubs = peer.signaling().Requests(nubo::kNuboPub);
  ASSERT_FALSE(pubs.empty());
  peer.signaling().SendStop(pubs[0].url, 0);
  EXPECT_TRUE(session.host().WaitForEvent(kNetEventServerNotifyStop, 1, kWaitMs));
  EXPECT_TRUE(peer.signaling().WaitForTranscript("<- STOP final"));
}

}  // namespace
}  // namespace qivnet
