// Two network kits' QoS and transport plugins on loopback, joined through a UDP relay that
// drops a few datagrams, without signaling: the streams are added by messages as the network
// engine would after the server's answers. The first kit publishes encoded audio and libx264
// video, the second subscribes; the received frames come out of the second kit as media
// messages, and RTCP (reports, transport feedback, NACK) crosses the transports both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/thread/dispatcher.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/qos/qos_plugin_test_support.h"
#include "netsdk/transport/transport_plugin.h"
#include "netsdk/transport/udp_relay_for_test.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "testing/ci_skip/ci_skip.h"

namespace qivnet {
namespace {

using Sink = RecordingSinkForTest;

constexpr uint32_t kAudioSsrc = 0x1111;
constexpr uint32_t kVideoSsrc = 0x2222;
constexpr int32_t kStreamId = 1;
constexpr uint8_t kOpusPt = 111;
constexpr uint8_t kH264Pt = 96;
constexpr uint8_t kTwccId = 3;
constexpr int kTimerMs = 15;
constexpr int kFrames = 60;
constexpr int kGop = 10;
constexpr int kFrameMs = 33;
constexpr int kAudioFrameMs = 20;
constexpr int kPcmBytes = 960 * 2 * 2;  // 20 ms of 48 kHz stereo
constexpr uint8_t kRtcpRtpfb = 205;
constexpr uint8_t kFmtNack = 1;
constexpr uint8_t kFmtTransportFeedback = 15;

// Writes 20 ms of silence for every frame: the test checks the path, not the codec.
class SilenceDecoder : public AudioDecoder {
 public:
  int Decode(AudioPacket*, AudioPacket* output, int) override {
    avbase::Buffer* buffer = output->buffer;
    if (buffer == nullptr || buffer->data() == nullptr) return -1;
    const uint32_t size = std::min<uint32_t>(kPcmBytes, buffer->capacity());
    std::memset(buffer->data(), 0, size);
    buffer->set_size(size);
    return 0;
  }
};

class SilenceDecoderFactory : public AudioDecoderFactory {
 public:
  AudioDecoder* CreateDecoder(int32_t, int32_t, int32_t, int32_t) override {
    return new SilenceDecoder();
  }
};

// The packet types, and feedback formats, of one compound RTCP packet.
void ForEachRtcp(const std::vector<uint8_t>& bytes,
                 const std::function<void(uint8_t, uint8_t)>& f) {
  size_t pos = 0;
  while (pos + 4 <= bytes.size()) {
    const size_t length = (static_cast<size_t>(bytes[pos + 2]) << 8 | bytes[pos + 3]) * 4 + 4;
    f(bytes[pos + 1], bytes[pos] & 0x1f);
    pos += length;
  }
}

void FillStream(StreamParam* param) {
  param->url = "lumo://127.0.0.1:1/live/stream?token=t";
  param->stream_id = kStreamId;
  AudioTrackParam& audio = param->audio_tracks[param->audio_track_count++];
  audio.track_label = "mic";
  audio.codec = kCodecOpus;
  audio.sample_rate = 48000;
  audio.channels = 2;
  SsrcParam audio_ssrc(kAudioSsrc);
  audio_ssrc.payloads[0] = {3, kOpusPt};
  audio_ssrc.payload_count = 1;
  audio.ssrcs.push_back(audio_ssrc);
  VideoTrackParam& video = param->video_tracks[param->video_track_count++];
  video.track_label = "cam";
  video.codec = kCodecH264;
  video.width = 320;
  video.height = 240;
  video.fps = 30;
  SsrcParam video_ssrc(kVideoSsrc);
  video_ssrc.payloads[0] = {4, kH264Pt};
  video_ssrc.payload_count = 1;
  video.ssrcs.push_back(video_ssrc);
}

template <class StreamMsg>
StreamMsg* NewStreamMsg() {
  auto* msg = new StreamMsg();
  FillStream(&msg->param);
  RtpExtension twcc;
  twcc.id = kTwccId;
  twcc.uri = rtcore_qos::kUriTransportSequenceNumber;
  msg->audio_exts.push_back(twcc);
  msg->video_exts.push_back(twcc);
  return msg;
}

// One kit: a transport and a QoS plugin on their shared "trans_qos" thread, a tap between them
// that records the RTCP the transport receives, and sinks for the engine and the signaling.
class Kit {
 public:
  explicit Kit(const std::string& name, int relay_port)
      : engine_((name + "Engine").c_str()),
        signaling_((name + "Signal").c_str()),
        tap_((name + "Tap").c_str()),
        qos_(OptionMap(), 0) {
    tap_.set_forward([this](Msg* msg) {
      // Through the dispatcher, which refuses once the QoS plugin is gone.
      if (msg->id == kMsgIdRtcp) {
        Dispatcher::Instance().PostMsg(new RtcpMsg(static_cast<RtcpMsg*>(msg)->buffer),
                                       tap_.GetAddr(), qos_.GetAddr());
      } else if (msg->id == kMsgIdRtp) {
        Dispatcher::Instance().PostMsg(new RtpMsg(static_cast<RtpMsg*>(msg)->packet),
                                       tap_.GetAddr(), qos_.GetAddr());
      }
    });
    const std::string thread = name + "trans_qos";
    Dispatcher::Instance().RegPlugin(&transport_, thread, kPluginTypeThreaded, kTimerMs);
    Dispatcher::Instance().RegPlugin(&qos_, thread, kPluginTypeThreaded, kTimerMs);
    transport_.SetEventAddr(engine_.GetAddr());
    transport_.SetMediaDataProcessor(tap_.GetAddr());
    transport_.SetSignalingProcessor(signaling_.GetAddr());
    qos_.SetEventAddr(engine_.GetAddr());
    qos_.SetMediaDataProcessor(engine_.GetAddr());
    qos_.SetBufferDataProcessor(transport_.GetAddr());
    qos_.SetSignalingProcessor(signaling_.GetAddr());
    qos_.PostMsg(new QosHandlerLifeMsg(1, &factory_, 0, 0));
    auto* connect = new TransportConnectMsg();
    connect->ip = "127.0.0.1";
    connect->port = static_cast<uint32_t>(relay_port);
    connect->url = "lumo://127.0.0.1/live/stream";
    transport_.PostMsg(connect);
  }
  ~Kit() {
    // Transport first (its receive thread feeds the tap), then the handler and its engine.
    transport_.PostMsg(new TransportDisConnectMsg());
    transport_.WaitMsgsProcessed();
    qos_.PostMsg(new QosHandlerLifeMsg(0, nullptr, 1, 1));
    qos_.WaitMsgsProcessed();
    Dispatcher::Instance().UnregPlugin(&qos_);
    Dispatcher::Instance().UnregPlugin(&transport_);
  }

  // RTCP packets of `type` (and feedback format `fmt`, when not 0) the transport received.
  size_t ReceivedRtcp(uint8_t type, uint8_t fmt = 0) {
    size_t n = 0;
    for (const Sink::Received& r : tap_.Of(kMsgIdRtcp)) {
      ForEachRtcp(r.bytes, [&](uint8_t t, uint8_t f) { n += t == type && (fmt == 0 || f == fmt); });
    }
    return n;
  }

  Sink engine_;
  Sink signaling_;
  Sink tap_;
  SilenceDecoderFactory factory_;
  TransportPlugin transport_;
  QosPlugin qos_;
};

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(QosLoopbackTest, PublishedFramesArriveAtTheSubscriberAndFeedbackFlowsBack) {
  // A key frame every kGop frames: the test has no encoder to answer key-frame requests, so a
  // frame lost for good would stall the receiver until the next one.
  h264_test::EncodeOptions options;
  options.frames = kGop;
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  if (pictures.empty()) MORVO_SKIP_OR_FAIL_IN_CI() << "libx264 missing from libavcodec";

  UdpRelayForTest relay(5, 7);
  Kit subscriber("sub", relay.port());
  Kit publisher("pub", relay.port());
  subscriber.qos_.PostMsg(NewStreamMsg<StreamSubMsg>());
  publisher.qos_.PostMsg(NewStreamMsg<StreamPubMsg>());

  // The subscriber speaks first, so the relay knows it before the media comes.
  uint8_t hello[8] = {0x80, 201, 0, 1, 0, 0, 0x33, 0x33};
  auto* buffer = avbase::NewBuffer(static_cast<uint8_t*>(malloc(sizeof(hello))), sizeof(hello));
  std::memcpy(buffer->data(), hello, sizeof(hello));
  subscriber.transport_.PostMsg(new ByteDataMsg(buffer));
  buffer->Release();
  ASSERT_TRUE(relay.WaitSeen(1));

  const auto start = std::chrono::steady_clock::now();
  int audio_sent = 0;
  for (int i = 0; i < kFrames; ++i) {
    const int64_t ms = i * kFrameMs;
    const h264_test::EncodedPicture& picture = pictures[i % kGop];
    auto* video = new avbase::ReferCountedObject<VideoPacket>(
        picture.data.data(), static_cast<int32_t>(picture.data.size()));
    video->codec = kCodecH264;
    video->frame_type = picture.key ? 5 : 0;
    video->width = options.width;
    video->height = options.height;
    video->timestamp = ms;
    auto* video_msg = new VideoPacketMsg(video);
    video_msg->stream_id = kStreamId;
    video_msg->track_label = "cam";
    publisher.qos_.PostMsg(video_msg);
    for (; audio_sent * kAudioFrameMs <= ms; ++audio_sent) {
      uint8_t payload[60] = {0xFC};  // Opus: 20 ms CELT full band, stereo, one frame
      for (size_t k = 1; k < sizeof(payload); ++k) payload[k] = static_cast<uint8_t>(k * 7);
      auto* audio = new avbase::ReferCountedObject<AudioPacket>(payload, sizeof(payload));
      audio->codec = kCodecOpus;
      audio->encoded_timestamp = static_cast<uint32_t>(audio_sent * 960);
      audio->times[0] = audio_sent * kAudioFrameMs;
      auto* audio_msg = new AudioPacketMsg(audio);
      audio_msg->value1 = static_cast<int32_t>(kAudioSsrc);
      publisher.qos_.PostMsg(audio_msg);
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + kFrameMs));
  }

  auto of_ssrc = [](uint32_t ssrc) {
    return [ssrc](const Sink::Received& r) { return static_cast<uint32_t>(r.ssrc) == ssrc; };
  };
  EXPECT_TRUE(subscriber.engine_.WaitFor(kMsgIdVideoPacket, kFrames / 3, of_ssrc(kVideoSsrc)));
  EXPECT_TRUE(subscriber.engine_.WaitFor(kMsgIdAudioPacket, 20, of_ssrc(kAudioSsrc)));
  for (const Sink::Received& r : subscriber.engine_.Of(kMsgIdVideoPacket)) {
    EXPECT_EQ(r.codec, kCodecH264);
    EXPECT_EQ(r.stream_id, kStreamId);
    EXPECT_EQ(r.label, "cam");
  }
  for (const Sink::Received& r : subscriber.engine_.Of(kMsgIdAudioPacket)) {
    EXPECT_EQ(r.codec, kCodecPcm);
    EXPECT_EQ(r.label, "mic");
  }

  // Sender reports reach the subscriber; reports, transport feedback and NACKs for the lost
  // packets reach the publisher.
  EXPECT_TRUE(WaitUntil([&] { return subscriber.ReceivedRtcp(200) > 0; }));
  EXPECT_TRUE(WaitUntil([&] { return publisher.ReceivedRtcp(201) > 0; }));
  EXPECT_TRUE(
      WaitUntil([&] { return publisher.ReceivedRtcp(kRtcpRtpfb, kFmtTransportFeedback) > 0; }));
  EXPECT_TRUE(WaitUntil([&] { return publisher.ReceivedRtcp(kRtcpRtpfb, kFmtNack) > 0; }));
}

}  // namespace
}  // namespace qivnet
