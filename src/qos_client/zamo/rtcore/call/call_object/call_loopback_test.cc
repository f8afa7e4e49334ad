// Two calls over a lossy loopback path in real time, with their own threads: the first
// publishes Opus (libavcodec's libopus encoder, 20 ms frames) and libx264 video (no B-frames),
// the second subscribes both. Every 33rd RTP datagram of each medium is lost (about 3 %), and so
// is the first video packet sent under a number that padding already carried. The audio must play
// through AudioJb with next to no concealment, every pulled video frame must decode, the
// publisher's network observer must receive the congestion controller's targets and the
// transport-feedback round-trip time must reach the publisher's call statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/call/audio_receive_stream.h"
#include "qos_client/zamo/rtcore/call/audio_send_stream.h"
#include "qos_client/zamo/rtcore/call/call_object/call.h"
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/libav_test_codec.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp/packet_feedback.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"
#include "qos_client/zamo/rtcore/video/receive_test_support.h"
#include "qos_client/zamo/rtcore/video/video_receive_stream.h"
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"

namespace rtcore_qos {
namespace {

using receive_test::Bytes;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kAudioSsrc = 0x0A0D10;
constexpr int kOpusType = 111;
// Near what the audio control settles on: at much higher rates three frames no longer fit one
// packet of the 60 ms packing and the sender leaves frames out.
constexpr int64_t kOpusBitrate = 32000;
constexpr int kTwccId = 3;
constexpr int64_t kOneWayDelayMs = 20;
constexpr int kLossEvery = 33;
constexpr int kVideoFrames = 30;
constexpr int64_t kAudioFrameMs = 20;
constexpr int64_t kVideoFrameMs = 33;
constexpr int64_t kRunMs = 3000;
constexpr int64_t kWarmUpMs = 500;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// Datagrams on their way, from any sending thread; delivered by the test's thread.
class Path {
 public:
  struct Datagram {
    bool to_subscriber;
    int media_type;
    bool rtp;
    Bytes bytes;
  };
  void Send(const Datagram& datagram) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (datagram.rtp && (LosesMediaAfterPadding(datagram) ||
                         ++rtp_counts_[datagram.media_type] % kLossEvery == 0)) {
      ++lost_;
      return;
    }
    in_flight_.emplace(NowMs() + kOneWayDelayMs, datagram);
  }
  std::vector<Datagram> TakeDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Datagram> due;
    const int64_t now = NowMs();
    while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
      due.push_back(std::move(in_flight_.begin()->second));
      in_flight_.erase(in_flight_.begin());
    }
    return due;
  }
  int lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
  }

 private:
  // Padding on the video SSRC carries the number of the next media packet without using it up;
  // losing that media packet once shows that the subscriber still asks for it.
  bool LosesMediaAfterPadding(const Datagram& datagram) {
    if (lost_after_padding_ || !datagram.to_subscriber || datagram.media_type != Call::kVideo) {
      return false;
    }
    const std::unique_ptr<RtpPacketReceived> packet = receive_test::Parse(datagram.bytes, 0);
    if (!packet) return false;
    if (packet->payload_size() == 0) {
      padding_seq_ = packet->SequenceNumber();
      return false;
    }
    lost_after_padding_ = padding_seq_ == packet->SequenceNumber();
    return lost_after_padding_;
  }

  std::mutex mutex_;
  std::multimap<int64_t, Datagram> in_flight_;
  std::map<int, int> rtp_counts_;  // by medium, so the losses do not depend on thread timing
  int lost_ = 0;
  std::optional<uint16_t> padding_seq_;
  bool lost_after_padding_ = false;
};

class PathTransport : public Transport {
 public:
  PathTransport(Path* path, bool to_subscriber, int media_type)
      : path_(path), to_subscriber_(to_subscriber), media_type_(media_type) {}
  // The engine's transport callback: each RTP packet handed on is reported to the call.
  void set_call(Call* call) { call_ = call; }
  bool SendRtp(const uint8_t* data, size_t length, const PacketOptions& options) override {
    path_->Send({to_subscriber_, media_type_, true, Bytes(data, data + length)});
    if (call_) {
      SentPacketInfo sent;
      sent.rtp_sequence_number = options.sequence_number;
      sent.ssrc = options.ssrc;
      sent.packet_id = options.packet_id;
      sent.send_time_ms = rtcore::Clock::SystemClock()->NowMillis();
      call_->OnSentPacket(sent);
    }
    return true;
  }
  bool SendRtcp(const uint8_t* data, size_t length) override {
    path_->Send({to_subscriber_, media_type_, false, Bytes(data, data + length)});
    return true;
  }

 private:
  Call* call_ = nullptr;
  Path* const path_;
  const bool to_subscriber_;
  const int media_type_;
};

class TargetCounter : public SendSideCongestionControllerObserver {
 public:
  void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t, uint8_t, bool, int64_t,
                        int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (target_bitrate_bps > 0) ++targets_;
  }
  int targets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }

 private:
  std::mutex mutex_;
  int targets_ = 0;
};

struct Side {
  explicit Side(std::shared_ptr<SendSideCongestionControllerObserver> observer) {
    Call::Config config;
    config.engine_config = &settings;
    controller = std::make_shared<RtpTransportControllerSend>(
        rtcore::Clock::SystemClock(), nullptr, config.start_bitrate_bps, config.min_bitrate_bps,
        config.max_bitrate_bps, &settings, config.protocol_version);
    call.reset(Call::Create(config, controller, std::move(observer)));
  }
  EngineConfig settings;
  std::shared_ptr<RtpTransportControllerSend> controller;
  std::unique_ptr<Call> call;
};

TEST(CallLoopbackTest, PublishedAudioAndVideoReachTheSubscriberThroughALossyPath) {
  std::vector<uint8_t> extradata;
  const std::vector<std::vector<uint8_t>> opus =
      test::EncodeTone("libopus", &extradata, kOpusBitrate);
  ASSERT_GE(opus.size(), 40u) << "libopus encoder missing";
  test::Codec codec;
  ASSERT_TRUE(test::OpenDecoder("opus", extradata, &codec));
  zamo_audio_decode_slot slot;
  slot.Set(&test::LibavDecode, &codec);
  // A small, coarse picture keeps the video well under what the estimate allows.
  h264_test::EncodeOptions options;
  options.frames = kVideoFrames;
  options.qp = 40;
  options.b_frames = 0;
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(pictures.size(), static_cast<size_t>(kVideoFrames));

  Path path;
  PathTransport audio_out(&path, true, Call::kAudio);
  PathTransport video_out(&path, true, Call::kVideo);
  PathTransport audio_back(&path, false, Call::kAudio);
  PathTransport video_back(&path, false, Call::kVideo);
  auto targets = std::make_shared<TargetCounter>();
  Side publisher(targets);
  Side subscriber(nullptr);
  audio_out.set_call(publisher.call.get());
  video_out.set_call(publisher.call.get());
  ASSERT_TRUE(publisher.call->Start());
  ASSERT_TRUE(subscriber.call->Start());

  AudioSendStreamConfig audio_send;
  audio_send.ssrc = kAudioSsrc;
  audio_send.c_name = "publisher";
  audio_send.engine_config = &publisher.settings;
  audio_send.extensions = {{kUriTransportSequenceNumber, kTwccId}};
  audio_send.transport_controller = publisher.controller.get();
  audio_send.transport = &audio_out;
  audio_send.payload_type = kOpusType;
  audio_send.payload_name = "opus";
  audio_send.sample_rate_hz = test::kRate;
  audio_send.channels = test::kChannels;
  AudioSendStream* audio_sender = publisher.call->CreateAudioSendStream(audio_send);
  audio_sender->rtp_rtcp()->SetStorePacketsStatus(true, 600);
  audio_sender->Start();
  VideoSendStream* video_sender = publisher.call->CreateVideoSendStream(
      receive_test::SendConfig(&publisher.settings, &video_out, nullptr, nullptr, false));
  video_sender->Start();

  AudioReceiveStreamConfig audio_receive;
  audio_receive.remote_ssrc = kAudioSsrc;
  audio_receive.engine_config = &subscriber.settings;
  audio_receive.sync_group = "publisher";
  audio_receive.decoder_map = {
      {kOpusType, SdpAudioFormat("opus", test::kRate, test::kChannels, {{"stereo", "1"}})}};
  audio_receive.nack_history_ms = 1000;
  audio_receive.extensions = {{kUriTransportSequenceNumber, kTwccId}};
  audio_receive.rtcp_send_transport = &audio_back;
  audio_receive.channel_count = test::kChannels;
  audio_receive.decode_handle = &slot;
  AudioReceiveStream* audio_receiver = subscriber.call->CreateAudioReceiveStream(audio_receive);
  VideoReceiveStreamConfig video_receive;
  video_receive.remote_ssrc = receive_test::kSsrc;
  video_receive.track_label = "varesh_video_camera";
  video_receive.sync_group = "publisher";
  video_receive.decoders = {{receive_test::kH264Pt,
                             "H264",
                             {{"level-asymmetry-allowed", "1"},
                              {"packetization-mode", "1"},
                              {"profile-level-id", "42e01f"}}}};
  video_receive.outgoing_transport = &video_back;
  video_receive.nack_history_ms = 1000;
  video_receive.extensions = receive_test::Extensions();
  VideoReceiveStream* video_receiver =
      subscriber.call->CreateVideoReceiveStream(std::move(video_receive));
  video_receiver->Start();
  subscriber.call->SignalChannelNetworkState(Call::kAudio, 0);
  subscriber.call->SignalChannelNetworkState(Call::kVideo, 0);

  std::vector<Bytes> pulled;
  AudioFrame frame;
  int played = 0;
  int concealed = 0;
  int audio_sent = 0;
  int video_sent = 0;
  int64_t pulls = 0;
  const int64_t start_ms = NowMs();
  for (int64_t elapsed = 0; elapsed < kRunMs; elapsed = NowMs() - start_ms) {
    for (const Path::Datagram& datagram : path.TakeDue()) {
      Call* to = datagram.to_subscriber ? subscriber.call.get() : publisher.call.get();
      if (datagram.rtp) {
        EXPECT_EQ(to->DeliverRtp(datagram.media_type, datagram.bytes.data(), datagram.bytes.size(),
                                 -1, false, false),
                  Call::kDeliveryOk);
      } else {
        // Transport-wide feedback names whichever SSRC arrived last, whatever channel carried
        // it, so RTCP reaching the publisher is handed on untyped, as a host does when its
        // transport does not tell the media apart.
        const int media_type = datagram.to_subscriber ? datagram.media_type : Call::kAny;
        to->DeliverRtcp(media_type, datagram.bytes.data(), datagram.bytes.size());
      }
    }
    while (audio_sent * kAudioFrameMs <= elapsed) {
      const std::vector<uint8_t>& payload = opus[audio_sent % opus.size()];
      EncodedAudioFrame encoded;
      encoded.rtp_timestamp = static_cast<uint32_t>(audio_sent * test::kRate / 50);
      encoded.capture_time_us = NowMs() * 1000;
      encoded.payload_type = kOpusType;
      encoded.payload = payload.data();
      encoded.payload_size = static_cast<uint32_t>(payload.size());
      if (audio_sent == 0) audio_sender->OnFirstFrameSent(NowMs());
      ASSERT_TRUE(audio_sender->SendAudioData(encoded));
      ++audio_sent;
    }
    while (video_sent < kVideoFrames && video_sent * kVideoFrameMs <= elapsed) {
      const CodecSpecificInfo info = receive_test::CodecInfo(static_cast<uint16_t>(video_sent));
      EXPECT_TRUE(video_sender->OnEncodedFrame(
          receive_test::Image(pictures[video_sent], 90000 + 3000 * video_sent), &info, nullptr,
          VideoFrameInfo()));
      ++video_sent;
    }
    // The engine drives the streams' RTP/RTCP modules.
    for (Module* module : {static_cast<Module*>(audio_sender->rtp_rtcp()),
                           static_cast<Module*>(video_sender->rtp_rtcp()),
                           static_cast<Module*>(audio_receiver->rtp_rtcp())}) {
      if (module->TimeUntilNextProcess() <= 0) module->Process();
    }
    while (pulls * 10 <= elapsed) {
      ++pulls;
      bool muted = false;
      ASSERT_EQ(audio_receiver->GetAudioFrame(&frame, &muted), 0);
      if (elapsed < kWarmUpMs) continue;
      ++played;
      if (frame.speech_type_ != AudioFrame::kNormalSpeech || muted) ++concealed;
    }
    PulledVideoFrame video_frame;
    while (video_receiver->PullFrame(&video_frame)) {
      const EncodedImage& image = video_frame.encoded_image;
      pulled.emplace_back(image._buffer.get(), image._buffer.get() + image._length);
      DecodedVideoResult result;
      result.picture_id = video_frame.picture_id;
      result.render_time_ms = video_frame.render_time_ms;
      result.decode_time_ms = 2;
      result.complete = 1;
      video_receiver->OnDecodedResult(result);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Call::Stats publisher_stats = publisher.call->GetStats();

  video_receiver->Stop();
  subscriber.call->DestroyVideoReceiveStream(video_receiver);
  subscriber.call->DestroyAudioReceiveStream(audio_receiver);
  publisher.call->DestroyVideoSendStream(video_sender);
  publisher.call->DestroyAudioSendStream(audio_sender);
  ASSERT_TRUE(publisher.call->Stop());
  ASSERT_TRUE(subscriber.call->Stop());

  EXPECT_GT(path.lost(), 0);
  // Real time on a shared machine: allow a few late pulls, never a lasting gap.
  EXPECT_GT(played, 0);
  ASSERT_FALSE(pulled.empty());
#if defined(MORVO_WITH_ASAN)
  // (AddressSanitizer on a loaded machine can fall well behind real time: late audio is
  // concealed, late pictures given up.)
  EXPECT_GE(pulled.size(), static_cast<size_t>(kVideoFrames / 4));
#elif !defined(MORVO_WITH_TSAN)
  // (ThreadSanitizer slows every thread past real time: there the media must flow and the calls
  // stop cleanly, whatever arrives late.)
  EXPECT_LE(concealed * 10, played) << concealed << " of " << played << " blocks concealed";
  EXPECT_GE(pulled.size(), static_cast<size_t>(kVideoFrames * 9 / 10));
#endif
  EXPECT_EQ(static_cast<int>(pulled.size()), h264_test::DecodeH264(pulled).frames);
  EXPECT_GT(targets->targets(), 0);
  EXPECT_GT(publisher_stats.max_twcc_rtt_ms, 0);
}

}  // namespace
}  // namespace rtcore_qos
