// The engine's stream requests and answers. Unit tests publish towards a loopback port where
// nothing answers and play the signaling plugin's answers into the engine as messages; the end
// tests publish against the signaling responder over UDP, over the websocket after the fallback,
// and after a DNS lookup on the fixed media-server port.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/thread/dispatcher.h"
#include "netsdk/engine/netsdk/netsdk_engine.h"
#include "netsdk/signaling/nubo/nubo_command.h"
#include "netsdk/testing/signaling_responder.h"

namespace qivnet {
namespace {

using Answer = SignalingResponder::Answer;
using Path = SignalingResponder::Path;

// Loopback port where nothing answers: requests sent there stay open for the whole test.
constexpr int kQuietPort = 9;
constexpr char kSecret[] = "secretkey";

bool PollUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Records the publish results and media events the engine reports.
class Host : public QivNetCallBack {
 public:
  struct Result {
    int code;
    PublishResult result;
  };

  void OnPublish(const PublishResult& result, int code) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      publishes_.push_back({code, result});
    }
    cv_.notify_all();
  }
  void OnMediaEvents(NetEventBase* event) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event->evt);
    }
    cv_.notify_all();
  }

  // Waits up to `timeout_ms` for the `count`-th publish result and returns it.
  bool WaitForPublish(size_t count, Result* out, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return publishes_.size() >= count; })) {
      return false;
    }
    *out = publishes_[count - 1];
    return true;
  }
  size_t PublishCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return publishes_.size();
  }
  int EventCount(int32_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (int32_t evt : events_) n += evt == type;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Result> publishes_;
  std::vector<int32_t> events_;
};

// One Opus track and one H.264 track.
StreamParam MakeStream(const std::string& url) {
  StreamParam param;
  param.url = url;
  AudioTrackParam& audio = param.audio_tracks[param.audio_track_count++];
  audio.track_label = "mic";
  audio.codec = kCodecOpus;
  audio.sample_rate = 48000;
  audio.channels = 2;
  VideoTrackParam& video = param.video_tracks[param.video_track_count++];
  video.track_label = "cam";
  video.codec = kCodecH264;
  return param;
}

std::string HintedUrl(const std::string& key, int port) {
  return "lumo://127.0.0.1:" + std::to_string(port) + "/live/" + key +
         "?token=abc@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(port);
}

avbase::ReferCountedObject<AudioPacket>* NewOpusFrame(int index) {
  uint8_t payload[60] = {0xFC};  // 20 ms CELT full band, stereo, one frame
  for (size_t k = 1; k < sizeof(payload); ++k) payload[k] = static_cast<uint8_t>(k * 7 + index);
  auto* packet = new avbase::ReferCountedObject<AudioPacket>(payload, sizeof(payload));
  packet->codec = kCodecOpus;
  packet->encoded_timestamp = static_cast<uint32_t>(index * 960);
  packet->times[0] = index * 20;
  return packet;
}

// Writes one frame and returns WriteFrame's result; the test's reference goes with the call.
int WriteOpus(NetsdkEngine* engine, int stream_id, int index, int32_t codec = kCodecOpus) {
  rtc::scoped_refptr<avbase::ReferCountedObject<AudioPacket>> packet(NewOpusFrame(index));
  packet->codec = codec;
  return engine->WriteFrame(stream_id, "mic", packet.get());
}

class EngineFixture {
 public:
  explicit EngineFixture(const OptionMap& options = OptionMap(), bool communication = true)
      : engine_(MakeJoin(options), communication) {
    EXPECT_EQ(0, engine_.Start(nullptr, &host_, nullptr, nullptr));
  }
  ~EngineFixture() { engine_.Stop(); }

  NetsdkEngine& engine() { return engine_; }
  Host& host() { return host_; }

  StreamInfoRef Stream(int id) { return engine_.streams()->GetStreamInfo(id); }
  int32_t Status(int id) {
    StreamInfoRef stream = Stream(id);
    return stream ? stream->GetStatus() : -1;
  }
  // Hands the engine a message as a plugin would.
  void Post(Msg* msg) { Dispatcher::Instance().PostMsg(msg, PluginAddr(), engine_.GetAddr()); }
  // A publish answer for stream `id` with the given signaling result, echoing the request.
  void AnswerPublish(int id, int32_t result, bool with_extensions = true) {
    StreamInfoRef stream = Stream(id);
    ASSERT_TRUE(stream);
    auto* answer = new SignalingPubResult();
    answer->tag = stream->inv;
    answer->param = stream->param;
    answer->result = result;
    answer->status.stc = 1;
    if (with_extensions) {
      for (const auto& request : stream->audio_extensions) {
        answer->audio_exts.push_back({static_cast<uint8_t>(request.second), "uri"});
      }
      for (const auto& request : stream->video_extensions) {
        answer->video_exts.push_back({static_cast<uint8_t>(request.second), "uri"});
      }
    }
    Post(answer);
  }

 private:
  static JoinInfo MakeJoin(const OptionMap& options) {
    JoinInfo join;
    join.options = options;
    return join;
  }

  Host host_;
  NetsdkEngine engine_;
};

TEST(NetsdkEngineStreamsTest, RefusesInvalidPublishesWithoutMakingAStream) {
  NetsdkLogCaptureForTest log;
  {
    NetsdkEngine stopped(JoinInfo(), true);
    EXPECT_EQ(-1, stopped.Publish(MakeStream(HintedUrl("s", kQuietPort)), "inv"));
    EXPECT_EQ(0u, stopped.streams()->StreamCount());
  }
  struct Case {
    const char* name;
    std::function<void(StreamParam*)> change;
  };
  const Case cases[] = {
      {"nine video tracks", [](StreamParam* p) { p->video_track_count = 9; }},
      {"negative audio count", [](StreamParam* p) { p->audio_track_count = -1; }},
      {"no tracks", [](StreamParam* p) { p->audio_track_count = p->video_track_count = 0; }},
      {"empty url", [](StreamParam* p) { p->url.clear(); }},
      {"11025 Hz", [](StreamParam* p) { p->audio_tracks[0].sample_rate = 11025; }},
      {"AAC profile 2",
       [](StreamParam* p) {
         p->audio_tracks[0].codec = kCodecAac;
         p->audio_tracks[0].value = 2;
       }},
      {"three channels", [](StreamParam* p) { p->audio_tracks[0].channels = 3; }},
      {"video codec 5", [](StreamParam* p) { p->video_tracks[0].codec = 5; }},
      {"video bitrate 0", [](StreamParam* p) { p->video_tracks[0].bitrate = 0; }},
  };
  EngineFixture fixture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamParam param = MakeStream(HintedUrl("s", kQuietPort));
    c.change(&param);
    EXPECT_EQ(-1, fixture.engine().Publish(param, "inv"));
    EXPECT_EQ(0u, fixture.engine().streams()->StreamCount());
    EXPECT_EQ(kEngineStarted, fixture.engine().state());
  }
  EXPECT_EQ(static_cast<int>(std::size(cases)), log.Count("pub fail due to pub config"));
  // The accepted AAC profiles pass.
  StreamParam aac = MakeStream(HintedUrl("aac", kQuietPort));
  aac.audio_tracks[0].codec = kCodecAac;
  aac.audio_tracks[0].value = 28;
  EXPECT_EQ(0, fixture.engine().Publish(aac, "inv"));
}

// Hints connect at once; a second publish reuses the connection. No engine line shows the
// stream key or the token.
TEST(NetsdkEngineStreamsTest, HintsConnectAtOnceAndASecondPublishReusesTheServer) {
  NetsdkLogCaptureForTest log;
  EngineFixture fixture;
  NetsdkEngine& engine = fixture.engine();
  const std::string url = HintedUrl(kSecret, kQuietPort);
  EXPECT_EQ(0, engine.Publish(MakeStream(url), "inv-1"));
  EXPECT_EQ(kEngineConnected, engine.state());
  EXPECT_EQ(kStreamRequestSent, fixture.Status(0));
  EXPECT_FALSE(log.Contains("pub use previous dns results"));

  EXPECT_EQ(1, engine.Publish(MakeStream(HintedUrl("second", kQuietPort)), "inv-2"));
  EXPECT_EQ(1, log.Count("pub use previous dns results"));
  EXPECT_EQ(kStreamRequestSent, fixture.Status(1));
  EXPECT_EQ(1, log.Count("TransPortConnectRequest ip 127.0.0.1 port 9"));
  // Keys that differ only after "?" or "@" are the same stream.
  EXPECT_EQ(-1, engine.Publish(MakeStream(HintedUrl(kSecret, kQuietPort) + "&x=1"), "inv-3"));

  for (const std::string& line : log.lines()) {
    if (line.find("[n_eng]") == std::string::npos &&
        line.find("get param from url") == std::string::npos) {
      continue;
    }
    EXPECT_EQ(std::string::npos, line.find(kSecret)) << line;
    EXPECT_EQ(std::string::npos, line.find("token=abc")) << line;
  }
}

// A port that is not a decimal number makes the hints unusable: the engine asks DNS instead.
// The key here is too short to name a host, so the lookup fails at once: the stream is marked
// unresolved and the host hears of it once.
TEST(NetsdkEngineStreamsTest, NonDecimalPortIgnoresTheHintsAndAFailedLookupIsReported) {
  NetsdkLogCaptureForTest log;
  EngineFixture fixture;
  EXPECT_EQ(0,
            fixture.engine().Publish(MakeStream("lumo:/x@sfu_ip=127.0.0.1&sfu_port=80x"), "inv"));
  EXPECT_FALSE(log.Contains("TransPortConnectRequest"));
  EXPECT_TRUE(log.Contains("[n_eng]DnsRequest url"));
  ASSERT_TRUE(PollUntil([&] { return fixture.host().EventCount(kNetEventDnsFailed) == 1; }));
  EXPECT_EQ(kStreamNameNotResolved, fixture.Status(0));
  EXPECT_EQ(kEngineStarted, fixture.engine().state());
  EXPECT_EQ(1, log.Count("DnsFail, code="));
  // A DNS answer while no lookup runs changes nothing.
  auto* late = new DnsResultMsg();
  late->ip = "127.0.0.1";
  fixture.Post(late);
  ASSERT_TRUE(PollUntil([&] { return log.Contains("ignore dnsResult msg"); }));
  EXPECT_EQ(kEngineStarted, fixture.engine().state());
}

TEST(NetsdkEngineStreamsTest, FramesNeedAWorkingPublishStreamAndAKnownCodec) {
  NetsdkLogCaptureForTest log;
  EngineFixture fixture;
  NetsdkEngine& engine = fixture.engine();
  ASSERT_EQ(0, engine.Publish(MakeStream(HintedUrl("s", kQuietPort)), "inv"));
  EXPECT_EQ(-3, WriteOpus(&engine, 0, 0));
  EXPECT_EQ(-1, WriteOpus(&engine, 7, 0));
  EXPECT_EQ(-1, engine.WriteFrame(0, "mic", nullptr));

  fixture.AnswerPublish(0, 0);
  Host::Result result;
  ASSERT_TRUE(fixture.host().WaitForPublish(1, &result));
  ASSERT_EQ(kStreamWorking, fixture.Status(0));
  EXPECT_EQ(-1, WriteOpus(&engine, 0, 1, /*codec=*/5));
  EXPECT_EQ(0, WriteOpus(&engine, 0, 1));

  EXPECT_EQ(-1, engine.UnPublish(7, "inv-u"));
  EXPECT_EQ(0, engine.UnPublish(0, "inv-u"));
  // Stopped, or already gone when the signaling plugin answered the unpublish at once.
  const int32_t status = fixture.Status(0);
  EXPECT_TRUE(status == kStreamStopped || status == -1) << status;
  const int written = WriteOpus(&engine, 0, 2);
  EXPECT_TRUE(written == -3 || written == -1) << written;
  engine.Stop();
  EXPECT_EQ(-3, WriteOpus(&engine, 0, 3));
  EXPECT_EQ(-1, engine.UnPublish(0, "inv-u"));
}

TEST(NetsdkEngineStreamsTest, UserConfigMapsTheClientRole) {
  NetsdkLogCaptureForTest log;
  {
    NetsdkEngine stopped(JoinInfo(), true);
    EXPECT_EQ(-1, stopped.SetUserConfig(UserConfig()));
  }
  EngineFixture fixture;
  for (const auto& [role, sent] : {std::pair<int, int>{0, 1}, {1, 2}, {7, 0}}) {
    UserConfig config;
    config.client_role = role;
    EXPECT_EQ(0, fixture.engine().SetUserConfig(config));
    EXPECT_EQ(sent, fixture.engine().client_role()) << role;
  }
}

// Answers are reported with their host codes; a failed one leaves the stream failed.
TEST(NetsdkEngineAnswersTest, ResultsReachTheHostWithTheirCodes) {
  struct Case {
    int32_t result;
    int code;
    int32_t status;
    bool with_extensions;
  };
  const Case cases[] = {
      {0, 0, kStreamWorking, true},
      {1, -5, kStreamFailed, true},
      {3, -8, kStreamFailed, true},
      {6, -4, kStreamFailed, true},
      {12, -1, kStreamFailed, true},
      // Header extensions the server did not echo are tolerated.
      {0, 0, kStreamWorking, false},
  };
  NetsdkLogCaptureForTest log;
  EngineFixture fixture;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.result);
    const int id =
        fixture.engine().Publish(MakeStream(HintedUrl("s" + std::to_string(i), kQuietPort)), "inv");
    ASSERT_GE(id, 0);
    fixture.AnswerPublish(id, c.result, c.with_extensions);
    Host::Result reported;
    ASSERT_TRUE(fixture.host().WaitForPublish(i + 1, &reported));
    EXPECT_EQ(c.code, reported.code);
    EXPECT_EQ(id, reported.result.param.stream_id);
    EXPECT_EQ(1u, reported.result.status.stc);
    EXPECT_EQ(c.status, fixture.Status(id));
  }
  EXPECT_EQ(1, log.Count("on pub, audio rtp ext fail"));
  EXPECT_EQ(1, log.Count("on pub, video rtp ext fail"));

  // A second answer for a working stream, and an answer for no stream, are not reported.
  fixture.AnswerPublish(0, 0);
  auto* stray = new SignalingPubResult();
  stray->param.url = "lumo://127.0.0.1/live/none";
  fixture.Post(stray);
  ASSERT_TRUE(PollUntil([&] {
    return log.Contains("[first_frame] invalid status=6") && log.Contains("]invalid stream, url=");
  }));
  EXPECT_EQ(std::size(cases), fixture.host().PublishCount());
}

// With the websocket switch on, the first time-out switches to TCP instead of being reported;
// a later one is reported.
TEST(NetsdkEngineAnswersTest, FirstResponseTimeOutDegradesOnceThenIsReported) {
  NetsdkLogCaptureForTest log;
  EngineFixture fixture({{"netsdk_switch_ws_support", "1"}, {"ws_default_port", "7"}});
  NetsdkEngine& engine = fixture.engine();
  ASSERT_EQ(0, engine.Publish(MakeStream(HintedUrl("s", kQuietPort)), "inv"));
  fixture.AnswerPublish(0, 8);
  ASSERT_TRUE(PollUntil([&] { return log.Contains("first pub timeout and degrade"); }));
  EXPECT_TRUE(log.Contains("netsdk engine degrade done."));
  EXPECT_EQ(0u, fixture.host().PublishCount());
  // The request went out again, over TCP to the websocket port.
  EXPECT_EQ(kEngineConnected, engine.state());
  EXPECT_EQ(kStreamRequestSent, fixture.Status(0));
  EXPECT_EQ(2, log.Count("TransPortConnectRequest ip 127.0.0.1 port 9"));
  EXPECT_EQ(1, log.Count("TransPortConnectRequest ip 127.0.0.1 port 7"));

  fixture.AnswerPublish(0, 8);
  Host::Result reported;
  ASSERT_TRUE(fixture.host().WaitForPublish(1, &reported));
  EXPECT_EQ(-4, reported.code);
  EXPECT_EQ(kStreamFailed, fixture.Status(0));
  EXPECT_EQ(1, log.Count("netsdk engine degrade done."));
}

// The fallback sends every open stream again, also past the gap an unpublished stream left.
TEST(NetsdkEngineAnswersTest, DegradeSendsStreamsBehindAGapAgain) {
  NetsdkLogCaptureForTest log;
  EngineFixture fixture({{"netsdk_switch_ws_support", "1"}, {"ws_default_port", "7"}});
  NetsdkEngine& engine = fixture.engine();
  ASSERT_EQ(0, engine.Publish(MakeStream(HintedUrl("s0", kQuietPort)), "inv-0"));
  ASSERT_EQ(1, engine.Publish(MakeStream(HintedUrl("s1", kQuietPort)), "inv-1"));
  const std::string key = fixture.Stream(0)->param.url;
  ASSERT_EQ(0, engine.UnPublish(0, "inv-u"));
  auto* unpublished = new SignalingUnpubResult();
  unpublished->url = key;
  fixture.Post(unpublished);
  ASSERT_TRUE(PollUntil([&] { return engine.streams()->StreamCount() == 1; }));

  fixture.AnswerPublish(1, 8);
  ASSERT_TRUE(PollUntil([&] { return log.Contains("netsdk engine degrade done."); }));
  EXPECT_EQ(1, log.Count("TransPortConnectRequest ip 127.0.0.1 port 7"));
  EXPECT_EQ(kEngineConnected, engine.state());
  EXPECT_EQ(kStreamRequestSent, fixture.Status(1));
}

// After a fallback on a server found by DNS, the lookup runs again and the stream that was
// waiting for its answer goes out once the new connection stands.
TEST(NetsdkEngineAnswersTest, DegradeAfterALookupResolvesAgainAndSendsTheStream) {
  NetsdkLogCaptureForTest log;
  EngineFixture fixture({{"netsdk_switch_ws_support", "1"}, {"ws_default_port", "7"}});
  NetsdkEngine& engine = fixture.engine();
  ASSERT_EQ(0, engine.Publish(MakeStream("lumo://localhost/live/s"), "inv"));
  // The stream's status changes after the log line and the engine state: wait for all.
  const auto sent = [&](int lookups) {
    return log.Count("On dns success, PublishStream id=0") == lookups &&
           fixture.Status(0) == kStreamRequestSent;
  };
  ASSERT_TRUE(PollUntil([&] { return sent(1); }));
  EXPECT_EQ(1, log.Count("TransPortConnectRequest ip 127.0.0.1 port 1106"));

  fixture.AnswerPublish(0, 8);
  ASSERT_TRUE(PollUntil([&] { return sent(2); }));
  EXPECT_EQ(1, log.Count("TransPortConnectRequest ip 127.0.0.1 port 7"));
  EXPECT_EQ(kEngineConnected, engine.state());
}

TEST(NetsdkEngineAnswersTest, UnpublishAnswerTakesTheStoppedStreamOnly) {
  NetsdkLogCaptureForTest log;
  EngineFixture fixture;
  ASSERT_EQ(0, fixture.engine().Publish(MakeStream(HintedUrl("s", kQuietPort)), "inv"));
  const std::string key = fixture.Stream(0)->param.url;
  auto* early = new SignalingUnpubResult();
  early->url = key;
  fixture.Post(early);
  ASSERT_TRUE(PollUntil([&] { return log.Contains("on unpub, invalid url="); }));
  EXPECT_EQ(1u, fixture.engine().streams()->StreamCount());

  ASSERT_EQ(0, fixture.engine().UnPublish(0, "inv-u"));
  auto* answer = new SignalingUnpubResult();
  answer->url = key;
  answer->result = 0;
  fixture.Post(answer);
  ASSERT_TRUE(PollUntil([&] { return fixture.engine().streams()->StreamCount() == 0; }));
}

// End to end against the responder on loopback UDP: the answer makes the stream work and its
// frames arrive as RTP with the stream's SSRC.
TEST(NetsdkEngineResponderTest, PublishesOverUdpAndFramesArriveAsRtp) {
  NetsdkLogCaptureForTest log(kNetsdkLogWarn);
  SignalingResponder responder;
  ASSERT_NE(0, responder.udp_port());
  EngineFixture fixture({{"sfu_connect_timeout", "3000"}, {"signal_response_timeout", "3000"}});
  ASSERT_EQ(0, fixture.engine().Publish(MakeStream(HintedUrl("s1", responder.udp_port())), "inv"));
  Host::Result reported;
  ASSERT_TRUE(fixture.host().WaitForPublish(1, &reported, 10000));
  ASSERT_EQ(0, reported.code);
  EXPECT_EQ(kStreamWorking, fixture.Status(0));
  const std::vector<SignalingResponder::Request> pubs = responder.Requests(nubo::kNuboPub);
  ASSERT_EQ(1u, pubs.size());
  EXPECT_EQ("lumo://127.0.0.1:" + std::to_string(responder.udp_port()) + "/live/s1?token=abc",
            pubs[0].url);

  const uint32_t ssrc = fixture.Stream(0)->param.audio_tracks[0].ssrcs.at(0).ssrc;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, WriteOpus(&fixture.engine(), 0, i));
  ASSERT_TRUE(responder.WaitForRtp(5, 10000));
  for (const SignalingResponder::RtpRecord& rtp : responder.Rtp()) {
    EXPECT_EQ(Path::kUdp, rtp.path);
    EXPECT_EQ(ssrc, rtp.ssrc);
  }
}

// The UDP server stays silent: after the first response times out the engine switches to the
// websocket and publishes there.
TEST(NetsdkEngineResponderTest, SilentUdpServerDegradesToTheWebsocket) {
  NetsdkLogCaptureForTest log(kNetsdkLogWarn);
  SignalingResponder responder(/*websocket=*/true);
  ASSERT_NE(0, responder.udp_port());
  responder.SetAnswer(Path::kUdp, Answer::kSilent);
  EngineFixture fixture({{"sfu_connect_timeout", "6000"},
                         {"signal_response_timeout", "3000"},
                         {"netsdk_switch_ws_support", "1"},
                         {"netsdk_switch_ws_tcp_timeout", "3000"},
                         {"ws_default_port", std::to_string(responder.websocket_port())}});
  ASSERT_EQ(0, fixture.engine().Publish(MakeStream(HintedUrl("s1", responder.udp_port())), "inv"));
  Host::Result reported;
  ASSERT_TRUE(fixture.host().WaitForPublish(1, &reported, 20000));
  EXPECT_EQ(0, reported.code);
  EXPECT_EQ(kStreamWorking, fixture.Status(0));
  const std::vector<SignalingResponder::Request> pubs = responder.Requests(nubo::kNuboPub);
  ASSERT_FALSE(pubs.empty());
  EXPECT_EQ(Path::kUdp, pubs.front().path);
  EXPECT_EQ(Path::kWebsocket, pubs.back().path);

  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, WriteOpus(&fixture.engine(), 0, i));
  ASSERT_TRUE(responder.WaitForRtp(1, 10000));
  EXPECT_EQ(Path::kWebsocket, responder.Rtp()[0].path);
}

// Without hints the engine looks the host up and connects to the media server's fixed port.
TEST(NetsdkEngineResponderTest, LookupConnectsToTheFixedPortOfTheResolvedHost) {
  NetsdkLogCaptureForTest log(kNetsdkLogWarn);
  SignalingResponder responder(false, static_cast<int>(kDefaultServerPort));
  if (responder.udp_port() == 0) {
    GTEST_SKIP() << "127.0.0.1:" << kDefaultServerPort << " is taken";
  }
  EngineFixture fixture({{"sfu_connect_timeout", "3000"}, {"signal_response_timeout", "3000"}});
  ASSERT_EQ(0, fixture.engine().Publish(MakeStream("lumo://localhost/live/s1"), "inv"));
  Host::Result reported;
  ASSERT_TRUE(fixture.host().WaitForPublish(1, &reported, 10000));
  EXPECT_EQ(0, reported.code);
  EXPECT_EQ(kStreamWorking, fixture.Status(0));
  EXPECT_EQ(1u, responder.Requests(nubo::kNuboPub).size());
}

}  // namespace
}  // namespace qivnet
