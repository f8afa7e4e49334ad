#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_jb_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_jb_test_decoder.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/test_signals.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"

namespace rtcore_qos {
namespace {

constexpr uint8_t kPayloadType = 96;
constexpr uint32_t kSsrc = 0x1234;

class AudioJbTest : public ::testing::Test {
 protected:
  void Create(int sample_rate_hz, int channels, int decoder_rate_hz = 0) {
    config_.sample_rate_hz = sample_rate_hz;
    config_.channel_count = channels;
    decoder_ = std::make_unique<test::PcmTestDecoder>(
        decoder_rate_hz ? decoder_rate_hz : sample_rate_hz, static_cast<size_t>(channels));
    jb_.reset(AudioJb::Create(config_, nullptr));
    ASSERT_EQ(0, jb_->RegisterExternalDecoder(decoder_.get(), 99, "pcm", kPayloadType));
  }

  // One packet of `samples` per channel whose sample i carries `first_value + i`.
  int Insert(uint16_t seq, uint32_t timestamp, size_t samples, int first_value = 0,
             uint32_t ssrc = kSsrc) {
    const size_t channels = decoder_->Channels();
    std::vector<int16_t> pcm(samples * channels);
    for (size_t i = 0; i < samples; ++i) {
      for (size_t ch = 0; ch < channels; ++ch) {
        pcm[i * channels + ch] = static_cast<int16_t>(first_value + static_cast<int>(i));
      }
    }
    return InsertPcm(seq, timestamp, pcm, ssrc);
  }

  int InsertPcm(uint16_t seq, uint32_t timestamp, const std::vector<int16_t>& pcm,
                uint32_t ssrc = kSsrc) {
    RTPHeader header;
    header.payloadType = kPayloadType;
    header.sequenceNumber = seq;
    header.timestamp = timestamp;
    header.ssrc = ssrc;
    header.payload_type_frequency = decoder_->SampleRateHz();
    return jb_->InsertPacket(header, reinterpret_cast<const uint8_t*>(pcm.data()),
                             pcm.size() * sizeof(int16_t), timestamp);
  }

  int Pull() {
    bool muted = false;
    return jb_->GetAudio(&frame_, &muted);
  }

  rtcore::SimulatedClock clock_{100000000};
  AudioJb::Config config_;
  std::unique_ptr<test::PcmTestDecoder> decoder_;
  std::unique_ptr<AudioJb> jb_;
  AudioFrame frame_;
};

TEST_F(AudioJbTest, UnsupportedRateBecomes8000WithItsErrorLine) {
  rtc::LogCaptureForTest log;
  Create(44100, 1, 8000);
  EXPECT_TRUE(log.Contains("Sample rate 44100 Hz not supported. Changing to 8000 Hz."));
  EXPECT_TRUE(log.Contains(
      "AudioJb config: sample_rate_hz=44100, channel_count=1, enable_post_decode_vad=true, "
      "max_packets_in_buffer=50, background_noise_mode=2, playout_mode=0, "
      "enable_fast_accelerate=false, enable_muted_state= true"));
  ASSERT_EQ(0, Pull());
  EXPECT_EQ(8000, frame_.sample_rate_hz_);
  EXPECT_EQ(80u, frame_.samples_per_channel_);
}

TEST_F(AudioJbTest, SmallOperationsKeepTheirContract) {
  Create(16000, 1);
  EXPECT_FALSE(jb_->SetMinimumDelay(10000));
  EXPECT_FALSE(jb_->SetMaximumDelay(-1));
  EXPECT_TRUE(jb_->SetMinimumDelay(0));
  EXPECT_TRUE(jb_->SetDelayHint(12345));
  EXPECT_EQ(-2, jb_->ReservedOperation1());
  EXPECT_EQ(-2, jb_->ReservedOperation2());
  EXPECT_EQ(-2, jb_->ReservedOperation3());
  EXPECT_FALSE(jb_->GetPlayoutTimestamp().has_value());
  EXPECT_FALSE(jb_->GetDecoderCodecInst(97).has_value());
  const std::optional<CodecInst> inst = jb_->GetDecoderCodecInst(kPayloadType);
  ASSERT_TRUE(inst.has_value());
  EXPECT_STREQ("pcm", inst->plname);
  EXPECT_EQ(16000, inst->plfreq);
  EXPECT_EQ(1u, inst->channels);
  EXPECT_EQ(0, jb_->RemovePayloadType(97));  // not found counts as removed
  EXPECT_TRUE(jb_->GetNackList(100).empty());
}

TEST_F(AudioJbTest, OutputBeforeAnyPacketIsConcealmentWithTimestampZero) {
  Create(16000, 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, Pull());
    EXPECT_EQ(160u, frame_.samples_per_channel_);
    EXPECT_EQ(AudioFrame::kPLC, frame_.speech_type_);
    EXPECT_EQ(0u, frame_.timestamp_);
  }
}

TEST_F(AudioJbTest, ChannelCountAgainstTheFrameRoom) {
  Create(48000, 2);
  ASSERT_EQ(0, Pull());
  EXPECT_EQ(480u, frame_.samples_per_channel_);
  EXPECT_EQ(2u, frame_.num_channels_);

  rtc::LogCaptureForTest log;
  Create(48000, 8);  // 480 x 8 = 3840 samples still fit
  ASSERT_EQ(0, Pull());
  EXPECT_EQ(480u, frame_.samples_per_channel_);
  Create(48000, 9);
  EXPECT_EQ(-1, Pull());
  EXPECT_TRUE(frame_.muted_);
  EXPECT_TRUE(log.Contains("Output array is too short. 3840 < 480 * 9"));
  EXPECT_TRUE(
      log.Contains("audio_frame->samples_per_channel_ (426) != output_size_samples_ (480)"));
}

TEST_F(AudioJbTest, PlaysThePacketsInOrderAndReportsTheirTimestamp) {
  Create(16000, 1);
  for (uint16_t seq = 0; seq < 5; ++seq)
    ASSERT_EQ(0, Insert(seq, 1000 + seq * 320u, 320, seq * 320));
  std::vector<int16_t> played;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(0, Pull());
    ASSERT_EQ(160u, frame_.samples_per_channel_);
    played.insert(played.end(), frame_.data_, frame_.data_ + 160);
  }
  // After the zero look-ahead the first three packets play unchanged and in order (the buffer
  // then lengthens the fourth towards its target level).
  const auto first = std::find(played.begin(), played.end(), 1);
  ASSERT_NE(first, played.end());
  ASSERT_EQ(*(first - 1), 0);
  for (auto it = first; it != first + 958; ++it) ASSERT_EQ(*it + 1, *(it + 1));
  EXPECT_EQ(kSsrc, frame_.ssrc_);
  ASSERT_TRUE(jb_->GetPlayoutTimestamp().has_value());
  EXPECT_EQ(frame_.timestamp_ + 160, *jb_->GetPlayoutTimestamp());
  EXPECT_EQ(5, decoder_->incoming_packets);
}

TEST_F(AudioJbTest, RtcpStatisticsCountLossOverTheInterval) {
  Create(16000, 1);
  for (uint16_t seq = 0; seq < 10; ++seq) ASSERT_EQ(0, Insert(seq, seq * 320u, 320));
  ASSERT_EQ(0, Insert(20, 20 * 320u, 320));
  RtcpStatistics stats;
  jb_->ReadRtcpStatistics(&stats);
  EXPECT_EQ(10u, stats.cumulative_lost);
  EXPECT_EQ(121, stats.fraction_lost);
  EXPECT_EQ(20u, stats.extended_highest_sequence_number);
  jb_->ReadRtcpStatistics(&stats);
  EXPECT_EQ(0, stats.fraction_lost);  // nothing lost since the reset

  // A second SSRC flushes the buffer and restarts the statistics at its sequence number.
  ASSERT_EQ(0, Insert(500, 90000, 320, 0, kSsrc + 1));
  int packets = 0, limit = 0;
  jb_->GetPacketBufferCounts(&packets, &limit);
  EXPECT_EQ(1, packets);
  jb_->ReadRtcpStatistics(&stats);
  EXPECT_EQ(500u, stats.extended_highest_sequence_number);
  EXPECT_EQ(0u, stats.cumulative_lost);
}

TEST_F(AudioJbTest, PacketLimitDropsWhileNobodyPulls) {
  Create(16000, 1);
  rtc::LogCaptureForTest log;
  ASSERT_EQ(0, Insert(0, 0, 320));
  ASSERT_EQ(0, Pull());
  clock_.AdvanceTimeMilliseconds(2001);
  ASSERT_EQ(0, Insert(1, 320, 320));
  ASSERT_EQ(0, Insert(2, 640, 320));
  int packets = 0, limit = 0;
  jb_->GetPacketBufferCounts(&packets, &limit);
  EXPECT_EQ(50, limit);
  EXPECT_EQ(1, log.Count("last GetAudio timeout. ssrc:4660"));
  ASSERT_EQ(0, Pull());
  ASSERT_EQ(0, Insert(3, 960, 320));
  jb_->GetPacketBufferCounts(&packets, &limit);
  EXPECT_EQ(50, limit);
  EXPECT_EQ(1, log.Count("last GetAudio reovered. ssrc:4660"));

  config_.max_packets_in_buffer = 200;
  Create(16000, 1);
  ASSERT_EQ(0, Insert(0, 0, 320));
  ASSERT_EQ(0, Pull());
  clock_.AdvanceTimeMilliseconds(2001);
  ASSERT_EQ(0, Insert(1, 320, 320));
  jb_->GetPacketBufferCounts(&packets, &limit);
  EXPECT_EQ(50, limit);
  ASSERT_EQ(0, Pull());
  ASSERT_EQ(0, Insert(2, 640, 320));
  jb_->GetPacketBufferCounts(&packets, &limit);
  EXPECT_EQ(200, limit);
}

TEST_F(AudioJbTest, RefusedInputLeavesTheBufferIntact) {
  Create(16000, 1);
  ASSERT_EQ(0, Insert(0, 0, 320));
  RTPHeader header;
  header.payloadType = kPayloadType;
  header.ssrc = kSsrc;
  const uint8_t byte = 0;
  EXPECT_EQ(-1, jb_->InsertPacket(header, &byte, 0, 0));  // empty payload
  header.payloadType = 55;
  header.sequenceNumber = 1;
  EXPECT_EQ(-1, jb_->InsertPacket(header, &byte, 1, 0));  // unknown payload type
  int packets = 0, limit = 0;
  jb_->GetPacketBufferCounts(&packets, &limit);
  EXPECT_EQ(1, packets);
  bool muted = false;
  EXPECT_EQ(-1, jb_->GetAudio(nullptr, &muted));
}

// A redundant-audio packet whose only block is empty hands the decoder (or the telephone-event
// parser) an empty payload: the packet is refused or decodes to nothing, and the buffer plays on.
TEST_F(AudioJbTest, EmptyRedundantBlockDecodesToNothing) {
  Create(16000, 1);
  ASSERT_TRUE(jb_->RegisterPayloadType(127, SdpAudioFormat("red", 16000, 1)));
  ASSERT_TRUE(jb_->RegisterPayloadType(101, SdpAudioFormat("telephone-event", 16000, 1)));
  RTPHeader header;
  header.payloadType = 127;
  header.sequenceNumber = 0xffff;
  header.timestamp = 0xfcffff;
  header.ssrc = kSsrc;
  header.payload_type_frequency = 16000;
  const uint8_t empty_event = 101;  // F bit clear: the last (primary) block, of no bytes
  EXPECT_EQ(-1, jb_->InsertPacket(header, &empty_event, 1, header.timestamp));
  const uint8_t primary_only = kPayloadType;
  ++header.sequenceNumber;
  jb_->InsertPacket(header, &primary_only, 1, header.timestamp);
  for (int i = 0; i < 4; ++i) {
    Pull();
    clock_.AdvanceTimeMilliseconds(10);
  }
  EXPECT_EQ(160u, frame_.samples_per_channel_);
}

// After a lost stretch the next packet is merged into the concealment; a redundant packet whose
// only block is empty decodes to nothing, and the buffer conceals on instead of merging it.
TEST_F(AudioJbTest, EmptyRedundantBlockAfterConcealmentMergesNothing) {
  Create(16000, 1);
  ASSERT_TRUE(jb_->RegisterPayloadType(127, SdpAudioFormat("red", 16000, 1)));
  jb_->EnableNack(50);
  InsertPcm(1, 0x2200, {-3, 255});
  RTPHeader header;
  header.payloadType = 127;
  header.sequenceNumber = 0xff;
  header.timestamp = 0xffffdf;
  header.ssrc = kSsrc;
  header.payload_type_frequency = 16000;
  const uint8_t primary_only = kPayloadType;  // F bit clear: the primary block, of no bytes
  jb_->InsertPacket(header, &primary_only, 1, header.timestamp);
  Pull();  // the two samples of the first packet make a short first block
  for (int i = 1; i < 7; ++i) {
    clock_.AdvanceTimeMilliseconds(10);
    EXPECT_EQ(0, Pull()) << i;
    EXPECT_EQ(160u, frame_.samples_per_channel_) << i;
  }
}

TEST_F(AudioJbTest, NewestPairMovesOnlyForward) {
  Create(16000, 1);
  rtc::LogCaptureForTest log;
  struct Step {
    uint16_t seq;
    uint32_t timestamp;
    bool taken;
  };
  const Step steps[] = {
      {10, 1000, true},                // the first pair is always taken
      {11, 1000, false},               // same timestamp
      {9, 900, false},                 // older
      {12, 1000 + 0x80000000u, true},  // exactly half the range ahead and numerically larger
      {13, 1000, false},               // half the range behind and numerically smaller
  };
  int changes = 0;
  for (const Step& step : steps) {
    jb_->SetNewSeqNumAndTimestamp(step.seq, step.timestamp);
    changes += step.taken;
    EXPECT_EQ(changes, log.Count("audiojb change new[")) << step.seq;
  }
}

TEST_F(AudioJbTest, DecodeErrorConcealsTheBlockWithCode9) {
  Create(16000, 1);
  ASSERT_EQ(0, Insert(0, 0, 320));
  ASSERT_EQ(0, Pull());
  ASSERT_EQ(0, Pull());
  rtc::LogCaptureForTest log;
  std::vector<int16_t> pcm(320, 100);
  RTPHeader header;
  header.payloadType = kPayloadType;
  header.sequenceNumber = 1;
  header.timestamp = 320;
  header.ssrc = kSsrc;
  // An odd payload length cannot be decoded.
  ASSERT_EQ(0, jb_->InsertPacket(header, reinterpret_cast<const uint8_t*>(pcm.data()), 639, 320));
  int result = 0;
  for (int i = 0; i < 4 && !log.Contains("Decoder error (no error code)"); ++i) result = Pull();
  EXPECT_TRUE(log.Contains("Decoder error (no error code)"));
  EXPECT_EQ(-1, result);
  ASSERT_EQ(0, Pull());
  EXPECT_EQ(AudioFrame::kPLC, frame_.speech_type_);
}

TEST_F(AudioJbTest, CodecComfortNoiseIsFadedThenZeroedWhenSwitchedOn) {
  auto& switches = QivGlobalConfig::qos_config;
  const bool saved = switches.set_codec_internal_cng_zero.load();
  switches.set_codec_internal_cng_zero.store(true);
  Create(16000, 1);
  decoder_->speech_type = AudioDecoder::kComfortNoise;
  ASSERT_EQ(0, Insert(0, 0, 320, 2000));
  std::vector<int16_t> played;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(0, Pull());
    EXPECT_EQ(AudioFrame::kCNG, frame_.speech_type_);
    EXPECT_FALSE(jb_->GetPlayoutTimestamp().has_value());
    played.insert(played.end(), frame_.data_, frame_.data_ + 160);
  }
  // 1000 x (16384 - i x 1024) / 16384 for i = 1..16, then silence.
  std::vector<int16_t> ramp;
  for (int i = 1; i <= 16; ++i)
    ramp.push_back(static_cast<int16_t>((1000 * (16384 - i * 1024) + 8192) >> 14));
  const auto at = std::search(played.begin(), played.end(), ramp.begin(), ramp.end());
  ASSERT_NE(at, played.end());
  EXPECT_TRUE(std::all_of(at + 16, played.end(), [](int16_t s) { return s == 0; }));
  switches.set_codec_internal_cng_zero.store(saved);
}

}  // namespace
}  // namespace rtcore_qos

namespace rtcore_qos {
namespace {

// 20 ms packets on a simulated timeline: 0 to 60 ms of jitter for the first 10 s (which also
// reorders packets), then none for 40 s; 3 % of the packets are lost throughout. The target
// level comes down once the 30 s window of the largest inter-arrival time has passed.
TEST_F(AudioJbTest, SimulatedStreamWithJitterLossAndReordering) {
  Create(16000, 1);
  jb_->EnableNack(100);
  constexpr int kPacketMs = 20;
  constexpr size_t kPacketSamples = 320;
  constexpr int kJitterMs = 10000;
  constexpr int kTotalMs = 50000;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> jitter(0, 60);
  std::uniform_int_distribution<int> percent(0, 99);
  struct Arrival {
    int at_ms;
    uint16_t seq;
  };
  std::vector<Arrival> arrivals;
  std::vector<uint16_t> lost;
  for (int k = 0; k * kPacketMs < kTotalMs; ++k) {
    const uint16_t seq = static_cast<uint16_t>(k);
    if (k > 5 && percent(rng) < 3) {
      lost.push_back(seq);
      continue;
    }
    arrivals.push_back({k * kPacketMs + (k * kPacketMs < kJitterMs ? jitter(rng) : 0), seq});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });

  size_t next = 0;
  std::vector<uint32_t> decoded;
  std::vector<uint16_t> nacked;
  int concealed_blocks = 0;
  int expand_rate_sum = 0;
  int target_after_jitter = 0;
  NetworkStatistics stats;
  for (int now = 0; now < kTotalMs + 200; ++now) {
    while (next < arrivals.size() && arrivals[next].at_ms <= now) {
      const uint16_t seq = arrivals[next].seq;
      ASSERT_EQ(0, Insert(seq, seq * kPacketSamples, kPacketSamples, seq % 1000));
      ++next;
    }
    if (now % 10 == 0) {
      ASSERT_EQ(0, Pull());
      ASSERT_EQ(160u, frame_.samples_per_channel_);
      if (frame_.speech_type_ == AudioFrame::kPLC || frame_.speech_type_ == AudioFrame::kPLCCNG) {
        ++concealed_blocks;
      }
      for (uint32_t ts : jb_->GetLastDecodedTimestamps()) decoded.push_back(ts);
      for (uint16_t seq : jb_->GetNackList(20)) nacked.push_back(seq);
    }
    if (now % 1000 == 999) {
      jb_->GetNetworkStatistics(&stats);
      expand_rate_sum += stats.expand_rate;
    }
    if (now == kJitterMs + 500) target_after_jitter = jb_->TargetDelayMs();
    clock_.AdvanceTimeMilliseconds(1);
  }
  // Decoded in order, never twice.
  for (size_t i = 1; i < decoded.size(); ++i) {
    ASSERT_LT(decoded[i - 1], decoded[i]) << "at " << i;
  }
  EXPECT_GT(decoded.size(), arrivals.size() * 9 / 10);
  // Concealment happened, and only as far as the statistics counted it.
  EXPECT_GT(concealed_blocks, 0);
  EXPECT_GT(expand_rate_sum, 0);
  // The target comes down once the jitter stops.
  EXPECT_LT(jb_->TargetDelayMs(), target_after_jitter);
  // The NACK list named the lost packets while they could still be played.
  size_t named = 0;
  for (uint16_t seq : lost) {
    if (std::find(nacked.begin(), nacked.end(), seq) != nacked.end()) ++named;
  }
  ASSERT_FALSE(lost.empty());
  // Some are found missing only after their playout time has passed.
  EXPECT_GE(named * 10, lost.size() * 7);
}

}  // namespace
}  // namespace rtcore_qos

namespace rtcore_qos {
namespace {

// Fast accelerate is allowed for a while after the stream leaves stream mode; an accelerate
// decision then becomes a fast one only above 600 ms of buffered audio.
TEST_F(AudioJbTest, AccelerateBecomesFastAbove600msBuffered) {
  auto& switches = QivGlobalConfig::qos_config;
  const bool saved_fast = switches.enable_audio_play_fast_accelerate.load();
  const int saved_adjust = switches.enable_audio_delay_auto_adjust_opt.load();
  switches.enable_audio_play_fast_accelerate.store(true);
  switches.enable_audio_delay_auto_adjust_opt.store(1);
  struct Case {
    int buffered_packets;
    bool fast;
  };
  for (const Case& c : {Case{35, true}, Case{24, false}}) {
    AudioJbStreamSettings settings;
    settings.stream_mode = true;
    config_.stream_settings = &settings;
    config_.enable_fast_accelerate = true;
    Create(16000, 1);
    const std::vector<int16_t> voiced = test::Vowel(16000, 320 * 50, 8000);
    ASSERT_EQ(0, InsertPcm(0, 0, std::vector<int16_t>(voiced.begin(), voiced.begin() + 320)));
    ASSERT_EQ(0, Pull());  // the new stream resets the delay manager
    ASSERT_EQ(0, Pull());
    settings.stream_mode = false;  // leaving stream mode opens the fast-accelerate window
    rtc::LogCaptureForTest log;
    uint16_t seq = 1;
    // Keep the packet buffer at its level until the first accelerate decision.
    for (int i = 0; i < 200 && !log.Contains("operate=3") && !log.Contains("operate=4"); ++i) {
      int packets = 0, limit = 0;
      jb_->GetPacketBufferCounts(&packets, &limit);
      for (; packets < c.buffered_packets; ++packets, ++seq) {
        const auto from = voiced.begin() + (seq % 50) * 320;
        ASSERT_EQ(0, InsertPcm(seq, seq * 320u, std::vector<int16_t>(from, from + 320)));
      }
      ASSERT_EQ(0, Pull());
    }
    EXPECT_EQ(c.fast, log.Contains("zamo_status current_buffer_size_ms =")) << c.buffered_packets;
    EXPECT_EQ(c.fast, log.Contains("operate=4")) << c.buffered_packets;
    EXPECT_TRUE(log.Contains("operate=3") || c.fast) << c.buffered_packets;
  }
  switches.enable_audio_play_fast_accelerate.store(saved_fast);
  switches.enable_audio_delay_auto_adjust_opt.store(saved_adjust);
}

}  // namespace
}  // namespace rtcore_qos
