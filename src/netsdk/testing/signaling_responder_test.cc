/*
 * Runs the signaling and transport plugins against SignalingResponder on loopback and checks what
 * both ends saw of a publish. Client wires the two plugins to Engine and posts the connect and
 * join messages, Publish posts the request, and the result comes back to Engine, where the test
 * thread waits for it. The echo check compares that result with the request the responder
 * recorded, then sends one RTP packet; it runs once over UDP and once over the websocket. The
 * failure test scripts an answer before publishing and expects the matching result code.
 */
#include "netsdk/testing/signaling_responder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/thread/dispatcher.h"
#include "netsdk/signaling/nubo/nubo_command.h"
#include "netsdk/signaling/nubo/nubo_signaling.h"
#include "netsdk/signaling/nubo/signaling_helper.h"
#include "netsdk/signaling/signaling_plugin.h"
#include "netsdk/transport/socket/transport.h"
#include "netsdk/transport/transport_plugin.h"

namespace qivnet {
namespace {

using Answer = SignalingResponder::Answer;
using Path = SignalingResponder::Path;

constexpr uint32_t kAudioSsrc = 0x11223344;
constexpr uint32_t kVideoSsrc = 0x55667788;

// Holds copies of the message's fields, so the test can compare them after OnProcessMsg has
// returned.
struct PubResult {
  int32_t result = 0;
  StreamParam param;
  RtpExtensionList audio_exts;
  RtpExtensionList video_exts;
};

// Stands in for the engine: records the publish results the signaling plugin reports.
class Engine : public Plugin {
 public:
  Engine() {
    SetPluginName(mutable_addr(), "Engine");
    Dispatcher::Instance().RegPlugin(this, "", kPluginTypeSync, 0);
  }
  ~Engine() override { Dispatcher::Instance().UnregPlugin(this); }

  void OnProcessMsg(Msg* msg) override {
    // The transport plugin is also given this plugin as its event and media target, so the cast
    // below is valid only once the id has been checked.
    if (msg->id != kMsgIdSignalingPubResult) return;
    auto* answer = static_cast<SignalingStreamResult*>(msg);
    {
      // The signaling plugin runs on its own thread while the test thread reads results_, so both
      // sides take the mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back({answer->result, answer->param, answer->audio_exts, answer->video_exts});
    }
    cv_.notify_all();
  }
  // The first publish result, waited for up to `seconds`.
  bool WaitForResult(PubResult* out, int seconds = 5) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a result that arrived before this call is found
    // at once. The result stays in the list, and a second call returns the same one.
    if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return !results_.empty(); })) {
      return false;
    }
    *out = results_.front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<PubResult> results_;
};

// The client: the signaling plugin in mode 0 on its own thread, behind a real transport plugin.
class Client {
 public:
  Client(int transport_type, int port) : signaling_(0) {
    SignalingConfig config;
    config.sfu_connect_timeout = 3000;
    config.signal_response_timeout = 3000;
    signaling_.signaling()->RegisterConfig(config);
    signaling_.SetEventAddr(engine_.GetAddr());
    // The event address is set before the plugin is registered, and the transport address further
    // down before the connect and join messages are posted, so neither message meets a half-wired
    // client.
    Dispatcher::Instance().RegPlugin(&signaling_, "resp_engine_sig", kPluginTypeThreaded, 20);
    Dispatcher::Instance().RegPlugin(&transport_, "", kPluginTypeSync, 0);
    transport_.SetEventAddr(engine_.GetAddr());
    transport_.SetMediaDataProcessor(engine_.GetAddr());
    transport_.SetSignalingProcessor(signaling_.GetAddr());
    signaling_.SetTransportAddr(transport_.GetAddr());
    auto* connect = new TransportConnectMsg();
    connect->ip = "127.0.0.1";
    connect->port = static_cast<uint32_t>(port);
    connect->url = "lumo://127.0.0.1/live/s1";
    connect->transport_type = transport_type;
    transport_.PostMsg(connect);
    Dispatcher::Instance().PostMsg(new JoinInfoMsg(JoinInfo()), PluginAddr(), signaling_.GetAddr());
  }
  ~Client() {
    // Signaling is unregistered first, while the transport it sends through still exists. The
    // transport gets its disconnect message before it is unregistered too.
    Dispatcher::Instance().UnregPlugin(&signaling_);
    transport_.PostMsg(new TransportDisConnectMsg());
    Dispatcher::Instance().UnregPlugin(&transport_);
  }

  // One Opus track and one H.264 track, with two header extensions asked for.
  void Publish() {
    auto* pub = new StreamPubMsg();
    pub->param.url = "lumo://127.0.0.1/live/s1";
    pub->param.audio_track_count = 1;
    pub->param.audio_tracks[0].track_label = "audio";
    pub->param.audio_tracks[0].codec = kCodecOpus;
    pub->param.audio_tracks[0].sample_rate = 48000;
    pub->param.audio_tracks[0].ssrcs.emplace_back(kAudioSsrc);
    pub->param.video_track_count = 1;
    pub->param.video_tracks[0].track_label = "video";
    pub->param.video_tracks[0].codec = kCodecH264;
    pub->param.video_tracks[0].ssrcs.emplace_back(kVideoSsrc);
    pub->ext_requests = {{1, 3}, {10, 7}};
    pub->tag = "pub-1";
    Dispatcher::Instance().PostMsg(pub, PluginAddr(), signaling_.GetAddr());
  }
  // An RTP packet with marker, payload type 96, sequence 1234 and `ssrc`.
  void SendRtp(uint32_t ssrc) {
    // Byte 0 is RTP version 2 without padding, extension or CSRCs. Byte 1 is the marker bit 0x80
    // plus payload type 0x60, which is 96. 0x04D2 is sequence 1234, the timestamp is 1, and the
    // SSRC goes out high byte first.
    const uint8_t header[12] = {0x80,
                                0xE0,
                                0x04,
                                0xD2,
                                0,
                                0,
                                0,
                                1,
                                static_cast<uint8_t>(ssrc >> 24),
                                static_cast<uint8_t>(ssrc >> 16),
                                static_cast<uint8_t>(ssrc >> 8),
                                static_cast<uint8_t>(ssrc)};
    auto* block = static_cast<uint8_t*>(malloc(sizeof(header) + 20));
    memcpy(block, header, sizeof(header));
    memset(block + sizeof(header), 0xAB, 20);
    auto* buffer = avbase::NewBuffer(block, sizeof(header) + 20);
    transport_.PostMsg(new ByteDataMsg(buffer));
    // Drops the reference this function got from NewBuffer; buffer must not be used after this
    // line.
    buffer->Release();
  }
  Engine& engine() { return engine_; }

 private:
  // Members are destroyed in reverse order, so Engine, whose address the other two hold, goes last
  // and unregisters itself only then.
  Engine engine_;
  SignalingPlugin signaling_;
  TransportPlugin transport_;
};

// Keeps the order of the list, so comparing two results also checks that the extensions come in
// the same order.
std::vector<uint8_t> Ids(const RtpExtensionList& list) {
  std::vector<uint8_t> ids;
  for (const RtpExtension& e : list) ids.push_back(e.id);
  return ids;
}

// The answer echoes what was asked: the client reads back its own tracks, SSRCs, payload types
// and header-extension ids; the RTP it then sends is recorded.
void ExpectEchoedPublishAndRecordedRtp(int transport_type, Path path) {
  NetsdkLogCaptureForTest log(kNetsdkLogWarn);
  // Declared before the client and therefore destroyed after it: the server is still there while
  // the client disconnects.
  SignalingResponder responder(/*websocket=*/path == Path::kWebsocket);
  Client client(transport_type,
                path == Path::kUdp ? responder.udp_port() : responder.websocket_port());
  client.Publish();
  PubResult answer;
  ASSERT_TRUE(client.engine().WaitForResult(&answer));
  EXPECT_EQ(0, answer.result);

  const std::vector<SignalingResponder::Request> pubs = responder.Requests(nubo::kNuboPub);
  // Besides proving that the request arrived, the exact count shows that no second PUB was
  // recorded by this point.
  ASSERT_EQ(1u, pubs.size());
  EXPECT_EQ(path, pubs[0].path);
  EXPECT_EQ("lumo://127.0.0.1/live/s1", pubs[0].url);
  ASSERT_EQ(1u, pubs[0].sdp.audio_tracks.size());
  ASSERT_EQ(1u, pubs[0].sdp.video_tracks.size());
  ASSERT_EQ(1, answer.param.audio_track_count);
  ASSERT_EQ(1, answer.param.video_track_count);
  ASSERT_FALSE(answer.param.audio_tracks[0].ssrcs.empty());
  ASSERT_FALSE(answer.param.video_tracks[0].ssrcs.empty());
  EXPECT_EQ(kAudioSsrc, answer.param.audio_tracks[0].ssrcs[0].ssrc);
  EXPECT_EQ(kVideoSsrc, answer.param.video_tracks[0].ssrcs[0].ssrc);
  // The expected payload type is read from the recorded request instead of being fixed here, so
  // the check is about the echo and not about which number the client picks.
  EXPECT_EQ(pubs[0].sdp.audio_tracks[0].payload_type,
            answer.param.audio_tracks[0].ssrcs[0].payloads[0].payload_type);
  EXPECT_EQ(pubs[0].sdp.video_tracks[0].payload_type,
            answer.param.video_tracks[0].ssrcs[0].payloads[0].payload_type);
  // The pairs asked for come back as the client reads them from its own request.
  RtpExtensionList audio_exts;
  RtpExtensionList video_exts;
  // The recorded request goes through the client's own parser, which splits the pairs into audio
  // and video lists in the form the answer has.
  nubo::BuildRtpHeaderExtentionParam(pubs[0].session.rtp_extensions, &audio_exts, &video_exts);
  ASSERT_FALSE(audio_exts.empty());
  ASSERT_FALSE(video_exts.empty());
  EXPECT_EQ(Ids(audio_exts), Ids(answer.audio_exts));
  EXPECT_EQ(Ids(video_exts), Ids(answer.video_exts));

  client.SendRtp(kVideoSsrc);
  // Sending is asynchronous, so Rtp() may be indexed only after this wait has succeeded.
  ASSERT_TRUE(responder.WaitForRtp(1));
  const SignalingResponder::RtpRecord rtp = responder.Rtp()[0];
  EXPECT_EQ(path, rtp.path);
  EXPECT_EQ(kVideoSsrc, rtp.ssrc);
  EXPECT_EQ(96, rtp.payload_type);
  EXPECT_EQ(1234, rtp.sequence);
  EXPECT_TRUE(rtp.marker);
  // The 12 header bytes plus 20 payload bytes.
  EXPECT_EQ(32u, rtp.size);
}

TEST(SignalingResponderTest, EchoesThePublishAndRecordsRtpOverUdp) {
  ExpectEchoedPublishAndRecordedRtp(kTransportTypeSocket, Path::kUdp);
}

TEST(SignalingResponderTest, EchoesThePublishAndRecordsRtpOverTheWebsocket) {
  ExpectEchoedPublishAndRecordedRtp(kTransportTypeWebsocket, Path::kWebsocket);
}

// Scripted failures reach the client as its signaling results: 404 as 1, 403 as 2, 611 as 3,
// 501 as 7, and silence as the first command's missing first response (8).
TEST(SignalingResponderTest, ScriptedFailuresReachTheClient) {
  struct Case {
    Answer answer;
    int32_t result;
  };
  // Each pass builds a new responder and a new client, so no result or recorded request carries
  // over from the case before.
  for (const Case& c :
       {Case{Answer::kNotFound, 1}, Case{Answer::kForbidden, 2}, Case{Answer::kOverloaded, 3},
        Case{Answer::kNotImplemented, 7}, Case{Answer::kSilent, 8}}) {
    SCOPED_TRACE(c.result);
    NetsdkLogCaptureForTest log(kNetsdkLogWarn);
    SignalingResponder responder;
    // Set before the client exists, so the first PUB already meets the scripted answer.
    responder.SetAnswer(Path::kUdp, c.answer);
    Client client(kTransportTypeSocket, responder.udp_port());
    client.Publish();
    PubResult answer;
    // The silent case ends only when the client gives up by itself, with its timeouts set to 3000
    // in Client, so the wait is longer than the default five seconds.
    ASSERT_TRUE(client.engine().WaitForResult(&answer, 10));
    EXPECT_EQ(c.result, answer.result);
    // Shows that the failure came from a request that reached the responder; without it, result 8
    // could also mean that nothing was ever sent.
    EXPECT_TRUE(responder.WaitForPublishes(1));
  }
}

}  // namespace
}  // namespace qivnet
