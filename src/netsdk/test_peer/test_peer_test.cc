// The test peer against the kit's own client pieces on loopback: the signaling plugin and the
// QoS plugin behind one transport plugin, as the network engine wires them. The client
// publishes libx264 video and libavcodec audio (AAC in stream mode 1, Opus in stream mode 0);
// the peer answers, receives, reports and decodes.
#include "netsdk/test_peer/test_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_config.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/thread/dispatcher.h"
#include "netsdk/link_shim/link_shim.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/qos/qos_plugin_test_support.h"
#include "netsdk/signaling/nubo/nubo_command.h"
#include "netsdk/signaling/nubo/nubo_signaling.h"
#include "netsdk/signaling/signaling_plugin.h"
#include "netsdk/transport/transport_plugin.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/libav_test_codec.h"

namespace qivnet {
namespace {

using Bytes = std::vector<uint8_t>;
using Sink = RecordingSinkForTest;
using Answer = SignalingResponder::Answer;
using Path = SignalingResponder::Path;

constexpr uint32_t kAudioSsrc = 0x0A0D10;
constexpr uint32_t kVideoSsrc = 0x1234;
constexpr int32_t kStreamId = 1;
constexpr int kTimerMs = 15;
constexpr int kFrames = 45;
constexpr int kFrameMs = 33;
constexpr char kUrl[] = "lumo://127.0.0.1/live/peer";

// Engine stand-in: keeps the publish result and the signaling callbacks.
class Engine : public Sink {
 public:
  Engine() : Sink("PeerEngine") {
    set_forward([this](Msg* msg) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (msg->id == kMsgIdSignalingPubResult) {
        auto* answer = static_cast<SignalingStreamResult*>(msg);
        param_ = answer->param;
        audio_exts_ = answer->audio_exts;
        video_exts_ = answer->video_exts;
      }
      if (msg->id == kMsgIdSignalingUnsubResult || msg->id == kMsgIdSignalingUnpubResult) {
        results_.push_back({msg->id, static_cast<SignalingUrlResult*>(msg)->result});
      } else if (msg->id >= kMsgIdSignalingSubResult && msg->id <= kMsgIdSignalingPubUpdateResult &&
                 msg->id != kMsgIdSignalingCallback) {
        results_.push_back({msg->id, static_cast<SignalingStreamResult*>(msg)->result});
      } else if (msg->id == kMsgIdSignalingCallback) {
        auto* callback = static_cast<SignalingCallbackMsg*>(msg);
        callbacks_.push_back(
            {callback->code, callback->param1, callback->qos != nullptr ? callback->qos->kind : 0});
      }
    });
  }
  struct Callback {
    int32_t code;
    int64_t param1;
    int32_t qos_kind;
  };
  // The results of the stream operation answered with message `id`, in order.
  std::vector<int32_t> results(int32_t id = kMsgIdSignalingPubResult) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int32_t> out;
    for (const auto& [msg_id, result] : results_) {
      if (msg_id == id) out.push_back(result);
    }
    return out;
  }
  std::vector<Callback> callbacks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbacks_;
  }
  // The answered stream as a QoS publish request.
  StreamPubMsg* PubMsg() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* msg = new StreamPubMsg();
    msg->param = param_;
    msg->param.stream_id = kStreamId;
    msg->audio_exts = audio_exts_;
    msg->video_exts = video_exts_;
    return msg;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int32_t, int32_t>> results_;  // (message id, result)
  std::vector<Callback> callbacks_;
  StreamParam param_;
  RtpExtensionList audio_exts_;
  RtpExtensionList video_exts_;
};

struct Media {
  int32_t audio_codec = kCodecOpus;
  Bytes audio_config;
  int channels = 2;
  int sample_rate = 48000;
  uint32_t audio_ssrc = kAudioSsrc;
  uint32_t video_ssrc = kVideoSsrc;
};

// One client: transport, signaling and QoS plugins as the network engine registers them.
class Client {
 public:
  Client(int mode, int port, const SignalingConfig& config = SignalingConfig())
      : signaling_(mode), qos_(OptionMap(), 0), mode_(mode) {
    signaling_.signaling()->RegisterConfig(config);
    signaling_.SetEventAddr(engine_.GetAddr());
    Dispatcher::Instance().RegPlugin(&signaling_, "peer_engine_sig", kPluginTypeThreaded, 20);
    Dispatcher::Instance().RegPlugin(&transport_, "peer_trans_qos", kPluginTypeThreaded, kTimerMs);
    Dispatcher::Instance().RegPlugin(&qos_, "peer_trans_qos", kPluginTypeThreaded, kTimerMs);
    transport_.SetEventAddr(engine_.GetAddr());
    transport_.SetMediaDataProcessor(qos_.GetAddr());
    transport_.SetSignalingProcessor(signaling_.GetAddr());
    signaling_.SetTransportAddr(transport_.GetAddr());
    qos_.SetEventAddr(engine_.GetAddr());
    qos_.SetMediaDataProcessor(engine_.GetAddr());
    qos_.SetBufferDataProcessor(transport_.GetAddr());
    qos_.SetSignalingProcessor(signaling_.GetAddr());
    qos_.PostMsg(new QosHandlerLifeMsg(1, nullptr, 0, 0));
    auto* connect = new TransportConnectMsg();
    connect->ip = "127.0.0.1";
    connect->port = static_cast<uint32_t>(port);
    connect->url = kUrl;
    transport_.PostMsg(connect);
    JoinInfo join;
    join.app_id = "app";
    join.channel_id = "channel";
    join.user_id = "user";
    join.nonce = "n0";
    join.timestamp = 1700000000;
    join.session_id = "session";
    join.url = kUrl;
    join.slb_address = "127.0.0.1";
    join.version = "1";
    Dispatcher::Instance().PostMsg(new JoinInfoMsg(join), PluginAddr(), signaling_.GetAddr());
  }
  ~Client() {
    Dispatcher::Instance().UnregPlugin(&signaling_);
    transport_.PostMsg(new TransportDisConnectMsg());
    transport_.WaitMsgsProcessed();
    qos_.PostMsg(new QosHandlerLifeMsg(0, nullptr, 1, 1));
    qos_.WaitMsgsProcessed();
    Dispatcher::Instance().UnregPlugin(&qos_);
    Dispatcher::Instance().UnregPlugin(&transport_);
  }

  // One audio and one H.264 track, with transport-wide sequence numbers and picture ids.
  void Publish(const Media& media) {
    auto* pub = new StreamPubMsg();
    pub->param.url = kUrl;
    pub->param.stream_mode = mode_;
    pub->param.audio_track_count = 1;
    AudioTrackParam& audio = pub->param.audio_tracks[0];
    audio.track_label = "mic";
    audio.codec = media.audio_codec;
    audio.sample_rate = media.sample_rate;
    audio.channels = media.channels;
    audio.aac_config_length = static_cast<int32_t>(media.audio_config.size());
    std::copy(media.audio_config.begin(), media.audio_config.end(), audio.aac_config);
    audio.ssrcs.emplace_back(media.audio_ssrc);
    audio_ssrc_ = media.audio_ssrc;
    pub->param.video_track_count = 1;
    VideoTrackParam& video = pub->param.video_tracks[0];
    video.track_label = "cam";
    video.codec = kCodecH264;
    video.width = 320;
    video.height = 240;
    video.fps = 30;
    video.ssrcs.emplace_back(media.video_ssrc);
    video_ssrc_ = media.video_ssrc;
    pub->ext_requests = {{1, 3}, {7, 5}};
    pub->tag = "pub-1";
    Dispatcher::Instance().PostMsg(pub, PluginAddr(), signaling_.GetAddr());
  }
  // Posts a stream operation to the signaling plugin.
  void Post(Msg* msg) { Dispatcher::Instance().PostMsg(msg, PluginAddr(), signaling_.GetAddr()); }
  // After the answer: the QoS plugin publishes what was answered.
  void StartMedia() { qos_.PostMsg(engine_.PubMsg()); }

  // Numbered as the kit's encoders number their output: the picture id counts up, and a
  // delta names the picture before it (reference delta 1). Without them every picture would
  // carry id 0, and the receiver would take each as a jump and clear what it had not handed on.
  void SendVideo(const h264_test::EncodedPicture& picture, int64_t ms) {
    auto* video = new avbase::ReferCountedObject<VideoPacket>(
        picture.data.data(), static_cast<int32_t>(picture.data.size()));
    video->codec = kCodecH264;
    video->frame_type = picture.key ? 5 : 0;
    video->picture_id = picture_id_;
    picture_id_ = static_cast<uint16_t>((picture_id_ + 1) & 0x7FFF);
    video->flags[0] = picture.key ? 0 : 1;
    video->width = 320;
    video->height = 240;
    video->timestamp = ms;
    auto* msg = new VideoPacketMsg(video);
    msg->stream_id = kStreamId;
    msg->track_label = "cam";
    qos_.PostMsg(msg);
  }
  void SendAudio(int32_t codec, const Bytes& payload, uint32_t rtp_timestamp, int64_t ms) {
    auto* audio = new avbase::ReferCountedObject<AudioPacket>(payload.data(),
                                                              static_cast<int32_t>(payload.size()));
    audio->codec = codec;
    audio->encoded_timestamp = rtp_timestamp;
    audio->times[0] = ms;
    auto* msg = new AudioPacketMsg(audio);
    msg->value1 = static_cast<int32_t>(audio_ssrc_);
    qos_.PostMsg(msg);
  }

  Engine& engine() { return engine_; }
  uint32_t video_ssrc() const { return video_ssrc_; }

 private:
  Engine engine_;
  SignalingPlugin signaling_;
  TransportPlugin transport_;
  QosPlugin qos_;
  const int mode_;
  uint16_t picture_id_ = 1;
  uint32_t audio_ssrc_ = kAudioSsrc;
  uint32_t video_ssrc_ = kVideoSsrc;
};

std::string Summary(TestPeer* peer) {
  const RtpStreamCounter::Counts v = peer->Counts(kVideoSsrc);
  std::string text = "access units " + std::to_string(peer->AccessUnits().size()) + ", keys";
  for (const TestPeer::AccessUnit& au : peer->AccessUnits()) text += au.key ? " 1" : " 0";
  return text + "; video rtp " + std::to_string(v.received) + " lost " + std::to_string(v.lost) +
         " nacked " + std::to_string(v.nacked) + " frames " + std::to_string(v.frames) +
         " complete " + std::to_string(v.frames_complete) + " decode errors " +
         std::to_string(peer->video_decode_errors());
}

// Pushes the pictures and the audio in real time.
void Push(Client* client, TestPeer* peer, int32_t codec,
          const std::vector<h264_test::EncodedPicture>& pictures, const std::vector<Bytes>& audio) {
  const auto start = std::chrono::steady_clock::now();
  const int samples_per_frame = codec == kCodecAac ? 1024 : 960;
  size_t audio_sent = 0;
  int64_t ms = 0;
  auto send = [&](const h264_test::EncodedPicture& picture) {
    client->SendVideo(picture, ms);
    for (; static_cast<int64_t>(audio_sent) * samples_per_frame * 1000 / 48000 <= ms;
         ++audio_sent) {
      client->SendAudio(codec, audio[audio_sent % audio.size()],
                        static_cast<uint32_t>(audio_sent * samples_per_frame),
                        static_cast<int64_t>(audio_sent) * samples_per_frame * 1000 / 48000);
    }
    ms += kFrameMs;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
  };
  // The first picture until one reached the peer: the client's engine refuses video until its
  // first bandwidth estimate, and the pictures here were encoded beforehand, so no key-frame
  // request could be answered.
  auto pulled = [&] {
    for (const TestPeer::AccessUnit& au : peer->AccessUnits()) {
      if (au.ssrc == client->video_ssrc()) return true;
    }
    return false;
  };
  while (!pulled() && ms < 5000) send(pictures[0]);
  for (size_t i = 1; i < pictures.size(); ++i) send(pictures[i]);
}

struct PushCase {
  const char* name;
  int mode;
  const char* encoder;  // libavcodec audio encoder
  int32_t codec;
};

class TestPeerPushTest : public ::testing::TestWithParam<PushCase> {};

// A push reaches the peer: the PUB is answered, media arrives, decodes and is counted, and the
// peer's reports reach the client.
TEST_P(TestPeerPushTest, MediaArrivesDecodesAndIsCounted) {
  const PushCase& c = GetParam();
  NetsdkLogCaptureForTest log(kNetsdkLogWarn);
  h264_test::EncodeOptions options;
  options.frames = kFrames;
  options.qp = 36;
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(static_cast<size_t>(kFrames), pictures.size()) << "libx264 missing";
  Bytes extradata;
  const std::vector<Bytes> audio = rtcore_qos::test::EncodeTone(c.encoder, &extradata);
  ASSERT_FALSE(audio.empty()) << c.encoder << " missing";
  Media media;
  media.audio_codec = c.codec;
  if (c.codec == kCodecAac) media.audio_config = extradata;

  TestPeer peer;
  Client client(c.mode, peer.port());
  client.Publish(media);
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return !client.engine().results().empty(); }));
  ASSERT_EQ(0, client.engine().results()[0]);
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return peer.Tracks().size() == 2; }));
  EXPECT_TRUE(peer.Problems().empty());
  client.StartMedia();

  Push(&client, &peer, c.codec, pictures, audio);
  // The receive stream hands on every picture that arrived: wait until it handed on the last.
  const std::vector<uint8_t>& last = pictures.back().data;
  EXPECT_TRUE(TestPeer::WaitUntil([&] {
    const std::vector<TestPeer::AccessUnit> units = peer.AccessUnits();
    return !units.empty() && TestPeer::NalUnits(units.back().data) == TestPeer::NalUnits(last) &&
           units.size() == peer.Counts(kVideoSsrc).frames_complete;
  })) << Summary(&peer);

  // One or more copies of the first picture (those sent before the peer pulled one), then
  // every other picture once, in order, unit for unit; all decode.
  const std::vector<TestPeer::AccessUnit> units = peer.AccessUnits();
  size_t next = 0;
  for (const TestPeer::AccessUnit& au : units) {
    EXPECT_EQ(kVideoSsrc, au.ssrc);
    if (next > 0 || TestPeer::NalUnits(pictures[0].data) != TestPeer::NalUnits(au.data)) ++next;
    ASSERT_LT(next, pictures.size()) << Summary(&peer);
    EXPECT_EQ(TestPeer::NalUnits(pictures[next].data), TestPeer::NalUnits(au.data))
        << "picture " << next;
    EXPECT_EQ(pictures[next].key, au.key) << "picture " << next;
    EXPECT_TRUE(au.decoded) << "picture " << next;
    EXPECT_EQ(320, au.width);
  }
  EXPECT_EQ(pictures.size() - 1, next);
  EXPECT_EQ(0, peer.video_decode_errors());
  // libx264 writes its version in an SEI unit of the first picture.
  const std::vector<Bytes> sei = peer.SeiUnits();
  ASSERT_FALSE(sei.empty());
  EXPECT_NE(std::string::npos, std::string(sei[0].begin(), sei[0].end()).find("x264"));

  // Every audio frame that arrived decodes, at 48 kHz.
  EXPECT_TRUE(TestPeer::WaitUntil([&] {
    return peer.AudioFrames().size() >= peer.Counts(kAudioSsrc).frames;
  })) << peer.AudioFrames().size() << " of " << peer.Counts(kAudioSsrc).frames;
  EXPECT_EQ(0, peer.audio_decode_errors());
  for (const TestPeer::AudioFrame& frame : peer.AudioFrames()) {
    EXPECT_EQ(48000u, frame.sample_rate);
    EXPECT_GT(frame.samples_per_channel, 0);
  }

  const RtpStreamCounter::Counts video = peer.Counts(kVideoSsrc);
  const RtpStreamCounter::Counts sound = peer.Counts(kAudioSsrc);
  EXPECT_EQ(video.frames, units.size());
#if !defined(MORVO_WITH_TSAN)
  // Loopback loses nothing, unless ThreadSanitizer slows the peer past its socket buffer.
  EXPECT_EQ(0u, video.lost) << Summary(&peer);
  EXPECT_EQ(0u, video.fec_rebuilt_frames);
#endif
  EXPECT_GT(sound.frames, 0u);
  // Audio RTP timestamps advance by whole frames.
  const std::vector<uint32_t> stamps = peer.FrameTimestamps(kAudioSsrc);
  for (size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_EQ(0u, (stamps[i] - stamps[0]) % (c.codec == kCodecAac ? 1024u : 960u));
  }
  ASSERT_FALSE(video.bitrate_bps.empty());
  EXPECT_GT(video.bitrate_bps[0], 0u);

  // The peer reports back: receiver reports leave it.
  bool receiver_report = false;
  for (const Bytes& rtcp : peer.RtcpSent()) receiver_report |= rtcp.size() > 1 && rtcp[1] == 201;
  EXPECT_TRUE(receiver_report);
  const std::vector<std::string> transcript = peer.signaling().Transcript();
  ASSERT_GE(transcript.size(), 2u);
  EXPECT_EQ(0u, transcript[0].find("<- PUB req"));
  EXPECT_NE(std::string::npos, transcript[1].find("-> PUB final"));
  EXPECT_NE(std::string::npos, transcript[1].find("code=200"));
}

INSTANTIATE_TEST_SUITE_P(Modes, TestPeerPushTest,
                         ::testing::Values(PushCase{"StreamingAac", 1, "aac", kCodecAac},
                                           PushCase{"CommunicationOpus", 0, "libopus", kCodecOpus}),
                         [](const ::testing::TestParamInfo<PushCase>& info) {
                           return info.param.name;
                         });

// With datagrams lost on the way, the peer's NACKs bring retransmissions that fill the gaps,
// and its counts show each step.
TEST(TestPeerLossTest, LostPacketsAreNackedAndRetransmitted) {
  NetsdkLogCaptureForTest log(kNetsdkLogError);
  h264_test::EncodeOptions options;
  options.frames = kFrames;
  options.qp = 30;  // several packets a frame
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(static_cast<size_t>(kFrames), pictures.size()) << "libx264 missing";
  Bytes extradata;
  const std::vector<Bytes> audio = rtcore_qos::test::EncodeTone("libopus", &extradata);
  ASSERT_FALSE(audio.empty()) << "libopus missing";

  TestPeer peer;
  LinkShim shim(7);
  LinkShimSettings lossy;
  lossy.loss = 0.05;
  ASSERT_EQ(kLinkShimOk, shim.Set(LinkShim::Direction::kToPeer, lossy));
  LinkShimConfig config;
  config.peer_port = peer.port();
  config.run_ms = 30000;
  ASSERT_EQ(kLinkShimOk, shim.Start(config));
  Client client(0, shim.port());
  client.Publish(Media());
  ASSERT_TRUE(
      TestPeer::WaitUntil([&] { return client.engine().results() == std::vector<int32_t>{0}; }));
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return peer.Tracks().size() == 2; }));
  client.StartMedia();
  Push(&client, &peer, kCodecOpus, pictures, audio);

  EXPECT_TRUE(TestPeer::WaitUntil([&] {
    const RtpStreamCounter::Counts video = peer.Counts(kVideoSsrc);
    return video.nacked > 0 && video.rtx_recovered > 0;
  })) << Summary(&peer);
  const RtpStreamCounter::Counts video = peer.Counts(kVideoSsrc);
  EXPECT_GE(video.retransmitted, video.rtx_recovered);
  EXPECT_GT(shim.Stats(LinkShim::Direction::kToPeer).lost, 0u);
  bool nack = false;
  for (const Bytes& rtcp : peer.RtcpSent())
    nack |= ParseNacks(rtcp.data(), rtcp.size()).count(kVideoSsrc) != 0;
  EXPECT_TRUE(nack);
  shim.Stop();
}

struct TransportFeedback {
  uint32_t media_ssrc = 0;  // the SSRC of the last packet the peer received before it
  uint16_t base = 0;
  uint16_t count = 0;     // packets covered
  uint16_t received = 0;  // of those, reported as arrived
};

// How many of the first `count` status symbols of the chunks at `p` (up to `end`) report an
// arrival: run-length chunks, and vectors of fourteen 1-bit or seven 2-bit symbols.
uint16_t ReportedArrivals(const uint8_t* p, const uint8_t* end, uint16_t count) {
  uint32_t seen = 0;
  uint32_t arrived = 0;
  for (; seen < count && p + 2 <= end; p += 2) {
    const uint16_t chunk = static_cast<uint16_t>(p[0] << 8 | p[1]);
    if ((chunk & 0x8000) == 0) {
      const uint32_t run = std::min<uint32_t>(chunk & 0x1FFF, count - seen);
      if (((chunk >> 13) & 3) != 0) arrived += run;
      seen += run;
    } else if ((chunk & 0x4000) == 0) {
      for (int bit = 13; bit >= 0 && seen < count; --bit, ++seen) arrived += (chunk >> bit) & 1;
    } else {
      for (int at = 12; at >= 0 && seen < count; at -= 2, ++seen)
        arrived += ((chunk >> at) & 3) != 0 ? 1 : 0;
    }
  }
  return static_cast<uint16_t>(arrived);
}

// Every transport-wide feedback packet in `rtcp`.
std::vector<TransportFeedback> TransportFeedbacks(const Bytes& rtcp) {
  std::vector<TransportFeedback> out;
  for (size_t at = 0; at + 4 <= rtcp.size();) {
    const size_t length = (static_cast<size_t>(rtcp[at + 2]) << 8 | rtcp[at + 3]) * 4 + 4;
    if (rtcp[at + 1] == 205 && (rtcp[at] & 0x1F) == 15 && at + 20 <= rtcp.size()) {
      const uint8_t* p = &rtcp[at];
      const uint16_t count = static_cast<uint16_t>(p[14] << 8 | p[15]);
      out.push_back({static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 |
                         static_cast<uint32_t>(p[10]) << 8 | p[11],
                     static_cast<uint16_t>(p[12] << 8 | p[13]), count,
                     ReportedArrivals(p + 20, p + std::min(length, rtcp.size() - at), count)});
    }
    at += length;
  }
  return out;
}

// A second publication, from a new client whose transport-wide numbering starts again, is
// reported on its own: the peer's feedback covers each of the new packets once and none of the
// first publication's numbers, which would read as losses and sink the new sender's estimate.
TEST(TestPeerRepublishTest, NewPublicationGetsItsOwnTransportFeedback) {
  NetsdkLogCaptureForTest log(kNetsdkLogError);
  h264_test::EncodeOptions options;
  options.frames = kFrames;
  options.qp = 30;
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(static_cast<size_t>(kFrames), pictures.size()) << "libx264 missing";
  Bytes extradata;
  const std::vector<Bytes> audio = rtcore_qos::test::EncodeTone("aac", &extradata);
  ASSERT_FALSE(audio.empty()) << "aac missing";
  Media media;
  media.audio_codec = kCodecAac;
  media.audio_config = extradata;

  TestPeer peer;
  // The peer adds the tracks as it answers, so it can show them before the client has read
  // the answer; media starts from the client's copy of it.
  auto answered = [](Client& client) {
    return TestPeer::WaitUntil([&] { return !client.engine().results().empty(); }) &&
           client.engine().results()[0] == 0;
  };
  {
    Client client(1, peer.port());
    client.Publish(media);
    ASSERT_TRUE(answered(client));
    ASSERT_TRUE(TestPeer::WaitUntil([&] { return peer.Tracks().size() == 2; }));
    client.StartMedia();
    Push(&client, &peer, kCodecAac, pictures, audio);
  }

  media.audio_ssrc = kAudioSsrc + 1;
  media.video_ssrc = kVideoSsrc + 1;
  Client client(1, peer.port());
  client.Publish(media);
  ASSERT_TRUE(answered(client));
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return peer.Tracks().size() == 4; }));
  client.StartMedia();
  Push(&client, &peer, kCodecAac, pictures, audio);
  // The feedback sent once the second client's packets arrived (the first client's last
  // packets may still be reported after it left).
  const std::vector<Bytes> rtcp = peer.RtcpSent();
  // What the second client sent: received or found missing in its sequence. Read after the
  // feedback: a late sender's packets still arrive, and the peer counts each before its
  // handle can report it.
  const RtpStreamCounter::Counts sound = peer.Counts(media.audio_ssrc);
  const RtpStreamCounter::Counts video = peer.Counts(media.video_ssrc);
  const uint32_t second_packets = sound.received + sound.lost + video.received + video.lost;
  ASSERT_GT(second_packets, 0u) << "the second client's media did not arrive";

  uint32_t covered = 0;
  uint32_t reported_arrivals = 0;
  std::string ranges;
  for (const Bytes& packet : rtcp) {
    for (const TransportFeedback& feedback : TransportFeedbacks(packet)) {
      if (feedback.media_ssrc != media.audio_ssrc && feedback.media_ssrc != media.video_ssrc)
        continue;
      covered += feedback.count;
      reported_arrivals += feedback.received;
      ranges += " " + std::to_string(feedback.base) + "+" + std::to_string(feedback.count);
    }
  }
  EXPECT_GT(reported_arrivals, 0u);
  // Each arrival is reported once, and only arrivals of the second client: a packet the peer
  // never received (lost, or a resend or padding packet lost on the way) is covered as missing,
  // so the covered count alone can pass what reached the peer.
  EXPECT_LE(reported_arrivals, sound.received + video.received) << "feedback" << ranges;
  EXPECT_LE(covered - reported_arrivals, second_packets) << "feedback" << ranges;
}

}  // namespace
}  // namespace qivnet

namespace qivnet {
namespace {

constexpr int32_t kConnectionLost = 1;  // the signaling callback code of a lost connection
constexpr int32_t kQosUpstream = 7;     // the callback codes of the two reports
constexpr int32_t kQosDownstream = 10;

bool HasCallback(Engine& engine, int32_t code, int64_t param1, int32_t qos_kind) {
  for (const Engine::Callback& c : engine.callbacks()) {
    if (c.code == code && c.param1 == param1 && c.qos_kind == qos_kind) return true;
  }
  return false;
}

// A client in stream mode 0 whose publish the peer answered.
void Publish(Client* client) {
  client->Publish(Media());
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return !client->engine().results().empty(); }));
  ASSERT_EQ(0, client->engine().results()[0]);
}

// The server's requests reach the connected client: it answers STOP and both reports with
// 200, hands the reports up as QoS messages, and answers the mobility notice with a network
// refresh that the peer answers in turn.
TEST(TestPeerSignalingTest, ServerRequestsReachTheClient) {
  NetsdkLogCaptureForTest log(kNetsdkLogWarn);
  TestPeer peer;
  Client client(0, peer.port());
  Publish(&client);
  SignalingResponder& signaling = peer.signaling();

  signaling.SendStop(kUrl, 0);
  EXPECT_TRUE(signaling.WaitForTranscript("<- STOP final id=1 code=200"));

  TestPeer::NotifyReport report;
  report.rtt_ms = 40;
  report.loss_rate = 12;
  report.bandwidth_kbps = 300;
  report.ssrcs = {kAudioSsrc, kVideoSsrc};
  peer.SendUpstreamNotify(report);
  peer.SendDownstreamNotify(report);
  EXPECT_TRUE(signaling.WaitForTranscript("<- NOTI final id=3 code=200"));
  EXPECT_TRUE(TestPeer::WaitUntil([&] {
    return HasCallback(client.engine(), kQosUpstream, 0, 1) &&
           HasCallback(client.engine(), kQosDownstream, 0, 2);
  }));

  signaling.SendMobilityNotice("n1x9");
  EXPECT_TRUE(signaling.WaitForTranscript("-> NWRF final"));
  EXPECT_TRUE(client.engine().WaitFor(kMsgIdSignalingMobilityResult, 1));
  const std::vector<SignalingResponder::Request> refresh = signaling.Requests(nubo::kNuboNwrf);
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(3, refresh[0].version);
}

// Updates, a subscribe and the unpublish are answered in both modes; the client reports each
// result as 0.
TEST(TestPeerSignalingTest, StreamOperationsAreAnsweredInBothModes) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    NetsdkLogCaptureForTest log(kNetsdkLogWarn);
    TestPeer peer;
    Client client(mode, peer.port());
    client.Publish(Media());
    ASSERT_TRUE(TestPeer::WaitUntil([&] { return !client.engine().results().empty(); }));
    StreamPubMsg* published = client.engine().PubMsg();

    auto* update = new StreamPubUpdateMsg();
    update->param = published->param;
    update->updates = {{0, "cam"}};
    auto* sub = new StreamSubMsg();
    sub->param = published->param;
    delete published;
    auto* unpub = new StreamUnpubMsg();
    unpub->url = kUrl;
    // One at a time: the unpublish drops the records of the url's unanswered commands.
    const std::pair<Msg*, int32_t> steps[] = {{update, kMsgIdSignalingPubUpdateResult},
                                              {sub, kMsgIdSignalingSubResult},
                                              {unpub, kMsgIdSignalingUnpubResult}};
    for (const auto& [msg, result_id] : steps) {
      SCOPED_TRACE(result_id);
      client.Post(msg);
      const int32_t id = result_id;
      ASSERT_TRUE(TestPeer::WaitUntil([&] { return !client.engine().results(id).empty(); }));
      EXPECT_EQ(0, client.engine().results(id)[0]);
    }
    // The unpublish is reported at once; the peer still gets and answers it.
    ASSERT_TRUE(peer.signaling().WaitForTranscript("-> STOP final"));
    for (uint32_t type : {nubo::kNuboPubU, nubo::kNuboSub, nubo::kNuboStop}) {
      const std::vector<SignalingResponder::Request> requests = peer.signaling().Requests(type);
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(mode == 0 ? 3 : 2, requests[0].version);
    }
  }
}

// Audio at another rate than 48 kHz is not received, and the peer says why.
TEST(TestPeerSignalingTest, AudioAtAnotherRateIsNotReceivedAndSaidSo) {
  NetsdkLogCaptureForTest log(kNetsdkLogWarn);
  TestPeer peer;
  Client client(1, peer.port());
  Media media;
  media.sample_rate = 44100;
  client.Publish(media);
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return !peer.Problems().empty(); }));
  EXPECT_NE(std::string::npos, peer.Problems()[0].find("44100 Hz"));
  EXPECT_NE(std::string::npos, peer.Problems()[0].find("48 kHz"));
  ASSERT_EQ(1u, peer.Tracks().size());
  EXPECT_FALSE(peer.Tracks()[0].audio);
}

// A heartbeat answered with 503 drops the client's connection at once.
TEST(TestPeerSignalingTest, HeartbeatAnsweredWith503LosesTheConnection) {
  NetsdkLogCaptureForTest log(kNetsdkLogError);
  TestPeer peer;
  peer.signaling().SetHeartbeatCode(Path::kUdp, 503);
  SignalingConfig config;
  config.heartbeat_retransmission_interval = 100;
  Client client(0, peer.port(), config);
  Publish(&client);
  EXPECT_TRUE(peer.signaling().WaitForTranscript("-> HEBT final"));
  EXPECT_TRUE(
      TestPeer::WaitUntil([&] { return HasCallback(client.engine(), kConnectionLost, -1, 0); }));
}

// A bare UDP socket speaking stream mode 1 (plain version-2 packets).
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  ~RawClient() { close(fd_); }
  void Send(const Bytes& packet) { send(fd_, packet.data(), packet.size(), 0); }
  // The next datagram, empty after 5 s.
  Bytes Receive() {
    pollfd fd = {fd_, POLLIN, 0};
    if (poll(&fd, 1, 5000) <= 0) return {};
    uint8_t buffer[2048];
    const ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
    return got > 0 ? Bytes(buffer, buffer + got) : Bytes();
  }

 private:
  int fd_ = -1;
};

// Answers and requests in the container and TLV layouts, byte for byte: RTCP APP header
// (version 2, sub type = message type, type 204, length in words minus one), the responder's
// SSRC, the four name bytes, the TLV header (version, kind, message id), items (tag, 16-bit
// length, value), 0xFF padding to a word. Every copy of a plain request is answered.
TEST(TestPeerSignalingTest, PlainAnswersFollowTheContainerAndTlvLayouts) {
  TestPeer peer;
  RawClient client(peer.port());
  // HEBT request, message id 100, client role 1.
  const Bytes heartbeat = {0x87, 0xCC, 0x00, 0x04, 0,    0,    0,  7,    'H',  'E',
                           'B',  'T',  0x02, 0x00, 0x00, 0x64, 40, 0x00, 0x01, 0x01};
  const Bytes answer = {0x87, 0xCC, 0x00, 0x05, 0x5E, 0x5E, 0x5E, 0x5E, 'H',  'E',  'B',  'T',
                        0x02, 0x01, 0x00, 0x64, 0x01, 0x00, 0x02, 0x00, 0xC8, 0xFF, 0xFF, 0xFF};
  for (int copy = 0; copy < 2; ++copy) {
    client.Send(heartbeat);
    EXPECT_EQ(answer, client.Receive());
  }
  peer.signaling().SetHeartbeatCode(Path::kUdp, 503);
  client.Send(heartbeat);
  Bytes refused = answer;
  refused[19] = 0x01;
  refused[20] = 0xF7;
  EXPECT_EQ(refused, client.Receive());

  // The server's STOP request: url (tag 3) and code (tag 1), 20 TLV bytes, no padding.
  peer.signaling().SendStop("lumo://x", 0);
  const Bytes stop = {0x85, 0xCC, 0x00, 0x07, 0x5E, 0x5E, 0x5E, 0x5E, 'S',  'T', 'O',
                      'P',  0x02, 0x00, 0x00, 0x01, 0x03, 0x00, 0x08, 'l',  'u', 'm',
                      'o',  ':',  '/',  '/',  'x',  0x01, 0x00, 0x02, 0x00, 0x00};
  EXPECT_EQ(stop, client.Receive());
  const std::vector<std::string> transcript = peer.signaling().Transcript();
  EXPECT_EQ(4, std::count(transcript.begin(), transcript.end(), "<- HEBT req id=100 v2") +
                   std::count(transcript.begin(), transcript.end(), "-> STOP req id=1"));
}

}  // namespace
}  // namespace qivnet
