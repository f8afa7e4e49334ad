// The published audio stream against a subscribed one over a lossy test path on the simulated
// clock: Opus frames from libavcodec's libopus encoder go out through the transport controller's
// pacer with RED, every 33rd RTP datagram is lost on the way, the receive stream repairs what
// the redundancy carries and the host decode callback (libavcodec's Opus decoder) plays the
// rest through AudioJb, pulled every 10 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/call/audio_receive_stream.h"
#include "qos_client/zamo/rtcore/call/audio_send_stream.h"
#include "qos_client/zamo/rtcore/call/audio_stream_test_support.h"
#include "qos_client/zamo/rtcore/call/rtp_stream_receiver_controller.h"
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/libav_test_codec.h"
#include "qos_client/zamo/rtcore/modules/pacing/paced_sender.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSsrc = 0x0A0D10;
constexpr int kOpusType = 111;
constexpr int64_t kOneWayDelayMs = 20;
constexpr int kLossEvery = 33;
constexpr int64_t kFrameMs = 20;
// The run spans 3000 / 20 = 150 frames and 3000 / 10 = 300 audio pulls; the limits checked at the
// end follow from these figures.
constexpr int64_t kRunMs = 3000;
constexpr int64_t kWarmUpMs = 500;

// Datagrams on their way, in arrival order.
class Path {
 public:
  struct Datagram {
    bool to_receiver;
    bool rtp;
    std::vector<uint8_t> bytes;
  };
  explicit Path(rtcore::Clock* clock) : clock_(clock) {}
  // RTCP is not dropped and does not advance the count, so in each run the losses fall on RTP
  // datagrams 33, 66, 99 and so on.
  void Send(bool to_receiver, bool rtp, const uint8_t* data, size_t length) {
    // Every kLossEvery-th RTP datagram is lost: about 3 %.
    if (rtp && ++rtp_count_ % kLossEvery == 0) {
      ++lost_;
      return;
    }
    // The bytes are copied, so the caller's buffer may go away after the call. Entries with the
    // same arrival time keep their insertion order in a multimap, so the fixed delay does not
    // reorder datagrams.
    in_flight_.emplace(clock_->NowMillis() + kOneWayDelayMs,
                       Datagram{to_receiver, rtp, {data, data + length}});
  }
  template <class Deliver>
  void DeliverDue(Deliver deliver) {
    while (!in_flight_.empty() && in_flight_.begin()->first <= clock_->NowMillis()) {
      // The entry leaves the map before deliver runs, because delivery may make a stream send and
      // so add to in_flight_. Anything added then is due 20 ms later, so the loop still ends.
      Datagram datagram = std::move(in_flight_.begin()->second);
      in_flight_.erase(in_flight_.begin());
      deliver(datagram);
    }
  }
  int lost() const { return lost_; }

 private:
  rtcore::Clock* const clock_;
  std::multimap<int64_t, Datagram> in_flight_;
  int rtp_count_ = 0;
  int lost_ = 0;
};

class PathTransport : public Transport {
 public:
  PathTransport(Path* path, bool to_receiver) : path_(path), to_receiver_(to_receiver) {}
  bool SendRtp(const uint8_t* data, size_t length, const PacketOptions&) override {
    path_->Send(to_receiver_, true, data, length);
    return true;
  }
  bool SendRtcp(const uint8_t* data, size_t length) override {
    path_->Send(to_receiver_, false, data, length);
    return true;
  }

 private:
  Path* const path_;
  const bool to_receiver_;
};

TEST(AudioLoopbackTest, OpusPlaysContinuouslyThroughAudioJbWithALittleLoss) {
  std::vector<uint8_t> extradata;
  const std::vector<std::vector<uint8_t>> opus = test::EncodeTone("libopus", &extradata);
  // The loop below goes round the frames again and again, so fewer than the 150 it sends will do,
  // but an empty list would make its modulo divide by zero.
  ASSERT_GE(opus.size(), 40u) << "libopus encoder missing";
  test::Codec codec;
  ASSERT_TRUE(test::OpenDecoder("opus", extradata, &codec));
  zamo_audio_decode_slot slot;
  // The codec and the slot are handed on by address. Both are declared ahead of the receiver, so
  // they are destroyed after it.
  slot.Set(&test::LibavDecode, &codec);

  rtcore::SimulatedClock clock(3000000000);
  Path path(&clock);
  PathTransport to_receiver(&path, true);
  PathTransport to_sender(&path, false);
  test::RecordingStatEvents events;

  EngineConfig sender_config;
  // What the audio dynamic control settles on: RED level 3 at the encoder's bitrate.
  sender_config.red_count_limit = 3;
  sender_config.encode_bitrate = 128000;
  RtpTransportControllerSend controller(&clock, nullptr, 1000000, 50000, 5000000, &sender_config,
                                        4);
  AudioSendStreamConfig send_config;
  send_config.ssrc = kSsrc;
  send_config.c_name = "loopback";
  send_config.engine_config = &sender_config;
  send_config.transport_controller = &controller;
  send_config.transport = &to_receiver;
  send_config.event_callback = &events;
  send_config.clock = &clock;
  send_config.payload_type = kOpusType;
  send_config.payload_name = "opus";
  send_config.sample_rate_hz = test::kRate;
  send_config.channels = test::kChannels;
  AudioSendStream sender(send_config);
  sender.rtp_rtcp()->SetStorePacketsStatus(true, 600);

  EngineConfig receiver_config;
  RtpStreamReceiverController demuxer;
  AudioReceiveStreamConfig receive_config;
  receive_config.remote_ssrc = kSsrc;
  receive_config.engine_config = &receiver_config;
  // The key must equal the sender's payload type: the receive stream drops packets whose type is
  // not in its registry.
  receive_config.decoder_map = {
      {kOpusType, SdpAudioFormat("opus", test::kRate, test::kChannels, {{"stereo", "1"}})}};
  receive_config.nack_history_ms = 1000;
  receive_config.rtcp_send_transport = &to_sender;
  receive_config.event_callback = &events;
  receive_config.channel_count = test::kChannels;
  receive_config.decode_handle = &slot;
  receive_config.clock = &clock;
  // The stream registers itself with the demuxer here and unregisters in its destructor, so the
  // demuxer has to be declared first.
  AudioReceiveStream receiver(&demuxer, controller.packet_router(), receive_config);

  // Plays the socket on both ends and picks the entry point by direction and kind. A failed ASSERT
  // leaves only this lambda, not the test body, so the loop carries on after it.
  auto deliver = [&](const Path::Datagram& datagram) {
    if (!datagram.to_receiver) {
      sender.rtp_rtcp()->IncomingRtcpPacket(datagram.bytes.data(), datagram.bytes.size());
    } else if (!datagram.rtp) {
      receiver.DeliverRtcp(datagram.bytes.data(), datagram.bytes.size());
    } else {
      RtpPacketReceived packet(4);
      ASSERT_TRUE(packet.Parse(datagram.bytes.data(), datagram.bytes.size()));
      packet.set_arrival_time_ms(clock.NowMillis());
      EXPECT_TRUE(demuxer.OnRtpPacket(packet));
    }
  };

  // The cast is unchecked and holds only while the controller's congestion control is the BBR one.
  PacedSender* pacer =
      static_cast<SendSideCongestionControllerBbr*>(controller.send_side_cc())->GetPacer();
  sender.Start();
  size_t next_frame = 0;
  uint32_t timestamp = 0;
  AudioFrame frame;
  int played = 0;
  int concealed = 0;
  int longest_gap = 0;
  int gap = 0;
  double energy = 0;
  int64_t samples = 0;
  // Each step advances the clock first, then delivers, sends, runs the pacer and the modules, and
  // pulls audio last. A datagram handed to the path at step 0 arrives at step 20, ahead of that
  // step's pull.
  for (int64_t ms = 0; ms < kRunMs; ++ms) {
    clock.AdvanceTimeMilliseconds(1);
    path.DeliverDue(deliver);
    if (ms % kFrameMs == 0) {
      const std::vector<uint8_t>& payload = opus[next_frame++ % opus.size()];
      if (ms == 0) sender.OnFirstFrameSent(clock.NowMillis());
      EncodedAudioFrame encoded;
      encoded.rtp_timestamp = timestamp;
      encoded.capture_time_us = clock.NowMicros();
      encoded.payload_type = kOpusType;
      encoded.payload = payload.data();
      encoded.payload_size = static_cast<uint32_t>(payload.size());
      ASSERT_TRUE(sender.SendAudioData(encoded));
      timestamp += test::kRate * kFrameMs / 1000;
    }
    // The loop does the work of a process thread: it asks the pacer and the modules whether they
    // are due and runs them on simulated time.
    if (pacer->TimeUntilNextProcess() <= 0) pacer->Process();
    for (Module* module :
         {static_cast<Module*>(sender.rtp_rtcp()), static_cast<Module*>(receiver.rtp_rtcp()),
          static_cast<Module*>(&receiver)}) {
      if (module->TimeUntilNextProcess() <= 0) module->Process();
    }
    if (ms % 10 != 0) continue;
    bool muted = false;
    ASSERT_EQ(receiver.GetAudioFrame(&frame, &muted), 0);
    // Pulls run from the start, but the first 50 are not judged, as the buffer is still filling.
    // Steps 500 to 2990 leave 250 counted blocks.
    if (ms < kWarmUpMs) continue;
    ++played;
    if (frame.speech_type_ == AudioFrame::kNormalSpeech && !muted) {
      gap = 0;
      const size_t count = frame.samples_per_channel_ * frame.num_channels_;
      for (size_t i = 0; i < count; ++i)
        energy += static_cast<double>(frame.data_[i]) * frame.data_[i];
      samples += static_cast<int64_t>(count);
    } else {
      ++concealed;
      longest_gap = std::max(longest_gap, ++gap);
    }
  }

  // In integer arithmetic 150 / 33 / 2 is 2, so at least three datagrams must be lost for the
  // repair checks to mean anything.
  EXPECT_GT(path.lost(), (kRunMs / kFrameMs) / kLossEvery / 2);
  // The redundancy carries the lost frames: the audio never stops for more than a block.
  EXPECT_LE(longest_gap, 1) << concealed << " of " << played << " blocks concealed";
  // At most 2 %, or five of 250 blocks. A 20 ms frame spans two blocks, so three lost frames
  // without repair would already exceed that.
  EXPECT_LE(concealed * 50, played);
  ASSERT_GT(samples, 0);
  // A sine that peaks at half of full scale has an RMS of about 0.354. Results from about 0.254 to
  // 0.454 pass, which rules out silence and a badly wrong gain.
  EXPECT_NEAR(std::sqrt(energy / static_cast<double>(samples)) / 32767, 0.5 / std::sqrt(2.0), 0.1);

  const AudioReceiveStream::Stats stats = receiver.GetStats();
  EXPECT_GT(stats.packets_rcvd, static_cast<uint32_t>(kRunMs / kFrameMs / 2));
  // The receiver counts each pull, warm-up included, so this is 300 and not the 250 in played.
  EXPECT_EQ(stats.calls_to_audiojb, static_cast<int32_t>(kRunMs / 10));
  EXPECT_GT(stats.decoded_normal, played * 9 / 10);
  EXPECT_GE(sender.GetStats(false).packets_sent_delta,
            static_cast<uint32_t>(kRunMs / kFrameMs - 2));

  EXPECT_EQ(events.pub_first_frame.size(), 1u);
  EXPECT_EQ(events.pub_first_packet.size(), 1u);
  ASSERT_EQ(events.sub_first_packet.size(), 1u);
  EXPECT_EQ(events.sub_first_packet[0].second, kSsrc);
  ASSERT_EQ(events.sub_first_frame.size(), 1u);
  // The first audible frame is decoded from a received packet, so its time cannot be the earlier
  // one.
  EXPECT_GE(events.sub_first_frame[0].first, events.sub_first_packet[0].first);
}

}  // namespace
}  // namespace rtcore_qos
