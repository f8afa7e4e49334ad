#include "plugins/audio_encoder_fdk_aac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "logging/scoped_temp_dir.h"
#include "plugins/audio_encoder_test_util.h"
#include "plugins/plugin_test_util.h"

namespace avbase {
namespace {

using avcore::testing_util::LogLines;
using testing_util::Decoder;
using testing_util::PcmFrame;
using testing_util::RecordingHandler;
using testing_util::Sine;

constexpr int64_t kStartUs = 5000000;

class AudioEncoderFdkAACTest : public ::testing::Test {
 protected:
  AudioEncoderConfig Config(int32_t rate, int32_t channels, int32_t bitrate = 64000) {
    AudioEncoderConfig config;
    config.codecType = kAudioCodecAac;
    config.sampleRate = rate;
    config.channels = channels;
    config.bitrate = bitrate;
    return config;
  }
  int Start(const AudioEncoderConfig& config) {
    encoder_.SetEncoderHandler(&handler_);
    return encoder_.Init(&config);
  }
  // Feeds `frames` blocks of 10 ms of a sine, timestamps stepping by 10 ms from kStartUs.
  void FeedSine(const AudioEncoderConfig& config, int frames, double amplitude = 0.5) {
    const int32_t n = config.sampleRate / 100;
    for (int i = 0; i < frames; ++i) {
      auto pcm = Sine(n, config.channels, config.sampleRate, 1000, amplitude, int64_t{i} * n);
      ASSERT_EQ(0,
                encoder_.EncodeBuffer(
                    PcmFrame(pcm, config.channels, config.sampleRate, kStartUs + i * 10000).get()));
    }
  }

  AudioEncoderFdkAAC encoder_;
  RecordingHandler handler_;
};

TEST_F(AudioEncoderFdkAACTest, ConfigurationFirstThenAccessUnitsOnTheSampleClock) {
  const auto config = Config(44100, 1);
  ASSERT_EQ(0, Start(config));
  // Two 441-sample frames are only gathered; the configuration goes out with the first.
  FeedSine(config, 2);
  ASSERT_EQ(1u, handler_.frames.size());
  EXPECT_EQ(EncodedAudioFrame::kPayloadCodecConfig, handler_.frames[0]->payload_kind_);
  EXPECT_EQ(0, handler_.frames[0]->pts_us_);
  EXPECT_EQ(0, handler_.frames[0]->duration_us_);
  EXPECT_EQ((std::vector<uint8_t>{0x12, 0x08}), handler_.Bytes(0));

  // The third brings 1323 samples: fed as 1024 and 299.
  FeedSine(config, 1);
  EXPECT_EQ(299, encoder_.GetFramePos());

  FeedSine(config, 200);
  ASSERT_GT(handler_.frames.size(), 80u);
  for (size_t i = 1; i < handler_.frames.size(); ++i) {
    const auto& f = *handler_.frames[i];
    EXPECT_EQ(EncodedAudioFrame::kPayloadAudio, f.payload_kind_);
    EXPECT_EQ(23219, f.duration_us_);
    const int64_t n = static_cast<int64_t>(i - 1);
    EXPECT_EQ(kStartUs + n * 1024 * 1000000 / 44100, f.pts_us_) << i;
  }
}

TEST_F(AudioEncoderFdkAACTest, CompensatedDelayMovesTheFirstTimestampBack) {
  auto config = Config(48000, 2);
  config.compensateDelay = true;
  config.wholeFrames = false;
  ASSERT_EQ(0, Start(config));
  FeedSine(config, 20);
  ASSERT_GE(handler_.frames.size(), 2u);
  EXPECT_EQ(kStartUs - 1024 * 1000000 / 48000, handler_.frames[1]->pts_us_);
}

TEST_F(AudioEncoderFdkAACTest, InitFailures) {
  LogLines logs;
  AudioEncoderFdkAAC no_handler;
  auto config = Config(44100, 1);
  EXPECT_EQ(kAudioEncoderErrNoHandler, no_handler.Init(&config));
  EXPECT_EQ(1, logs.Count("encoder widthout work"));

  struct Case {
    int32_t bit_stream_type, channels, aot, rate;
    const char* line;
  };
  const Case cases[] = {
      {3, 1, 2, 44100, "unknown AacBitStreamType 3"},
      {0, 7, 2, 44100, "not support channel 7"},
      {0, 1, 5, 44100, "AAC object type 5 is not available in this build, AAC-LC only"},
      // LATM framing does not open the other object types.
      {2, 1, 5, 44100, "AAC object type 5 is not available in this build, AAC-LC only"},
      {2, 2, 29, 44100, "AAC object type 29 is not available in this build, AAC-LC only"},
      {2, 1, 23, 44100, "AAC object type 23 is not available in this build, AAC-LC only"},
      {2, 1, 39, 44100, "AAC object type 39 is not available in this build, AAC-LC only"},
      {4, 1, 2, 44100, "Unable to set the AACENC_TRANSMUX mode"},
      {0, 1, 2, 44000, "Unable to set the AACENC_SAMPLERATE mode"},
  };
  for (const Case& c : cases) {
    LogLines case_logs;
    config = Config(c.rate, c.channels);
    config.aacBitStreamType = c.bit_stream_type;
    config.aacObjectType = c.aot;
    EXPECT_EQ(kAudioEncoderErrParam, Start(config)) << c.line;
    EXPECT_EQ(1, case_logs.Count(c.line)) << c.line;
    // A failed Init leaves nothing to encode with.
    EXPECT_EQ(kAudioEncoderErrNoEncoder, encoder_.EncodeBuffer(nullptr));
  }
  EXPECT_EQ(kAudioEncoderErrNoEncoder, encoder_.Flush());
  EXPECT_EQ(1, logs.Count("AAC Encoder Flush Failed, Encoder Not Exists!"));
}

TEST_F(AudioEncoderFdkAACTest, RefusedConfigurationIsOfferedAgainAndHoldsBackAudio) {
  const auto config = Config(44100, 1);
  ASSERT_EQ(0, Start(config));
  handler_.refuse = 1;
  EXPECT_EQ(kAudioEncoderErrNoEncoder,
            encoder_.EncodeBuffer(PcmFrame(Sine(441, 1, 44100, 1000, 0.5), 1, 44100, 0).get()));
  EXPECT_TRUE(handler_.frames.empty());
  FeedSine(config, 1);
  ASSERT_EQ(1u, handler_.frames.size());
  EXPECT_EQ(EncodedAudioFrame::kPayloadCodecConfig, handler_.frames[0]->payload_kind_);
  // The refused call set no timestamp base: it comes from the first frame that went in.
  FeedSine(config, 300);
  ASSERT_GT(handler_.frames.size(), 2u);
  EXPECT_EQ(kStartUs, handler_.frames[1]->pts_us_);
}

TEST_F(AudioEncoderFdkAACTest, RefusesFramesThatDisagreeWithTheConfiguration) {
  ASSERT_EQ(0, Start(Config(44100, 2)));
  // Mono frame on a stereo encoder: reading it as stereo would run past its payload.
  EXPECT_EQ(kAudioEncoderErrParam,
            encoder_.EncodeBuffer(PcmFrame(std::vector<int16_t>(441), 1, 44100, 0).get()));
  auto lying = PcmFrame(std::vector<int16_t>(882), 2, 44100, 0);
  lying->samples_ = 2000;
  EXPECT_EQ(kAudioEncoderErrParam, encoder_.EncodeBuffer(lying.get()));
  // An empty frame is no error.
  EXPECT_EQ(0, encoder_.EncodeBuffer(PcmFrame({}, 2, 44100, 0).get()));
}

TEST_F(AudioEncoderFdkAACTest, FlushEmitsTheTailAndEndsCleanly) {
  const auto config = Config(44100, 1);
  ASSERT_EQ(0, Start(config));
  FeedSine(config, 50);  // 22050 samples
  const size_t before = handler_.frames.size();
  EXPECT_EQ(0, encoder_.Flush());
  // With the priming, 23074 samples need 23 access units, all out after the flush.
  EXPECT_EQ(1u + 23u, handler_.frames.size());
  EXPECT_GT(handler_.frames.size(), before);
  EXPECT_EQ(0, encoder_.Flush());
}

TEST_F(AudioEncoderFdkAACTest, SecondInitStartsANewStream) {
  const auto mono = Config(44100, 1);
  ASSERT_EQ(0, Start(mono));
  FeedSine(mono, 12);  // 5292 samples: 172 of them wait for the next frame
  // The first handle is closed, not leaked, and what waited is not carried into a stream of
  // another channel count.
  const auto stereo = Config(44100, 2);
  ASSERT_EQ(0, encoder_.Init(&stereo));
  handler_.frames.clear();
  FeedSine(stereo, 10);
  ASSERT_FALSE(handler_.frames.empty());
  EXPECT_EQ(EncodedAudioFrame::kPayloadCodecConfig, handler_.frames[0]->payload_kind_);
  EXPECT_EQ(0x10, handler_.Bytes(0)[1]);  // channel configuration 2
  EXPECT_EQ(9 * 441 % 1024, encoder_.GetFramePos());  // nine frames went in, the tenth waits
}

// -6 dBFS 1 kHz at 64 kbit/s decodes back within 20 dB SNR once the priming is skipped.
TEST_F(AudioEncoderFdkAACTest, DecodesBackToTheInput) {
  const auto config = Config(44100, 1, 64000);
  ASSERT_EQ(0, Start(config));
  FeedSine(config, 200);
  ASSERT_EQ(0, encoder_.Flush());
  Decoder decoder("aac", 44100, 1, handler_.Bytes(0));
  ASSERT_TRUE(decoder.ok());
  std::vector<float> decoded;
  for (size_t i = 1; i < handler_.frames.size(); ++i) {
    const auto bytes = handler_.Bytes(i);
    ASSERT_TRUE(decoder.Decode(bytes.data(), static_cast<int>(bytes.size()), &decoded));
  }
  const auto input = Sine(88200, 1, 44100, 1000, 0.5);
  ASSERT_GT(decoded.size(), 1024u + 80000u);
  double signal = 0, noise = 0;
  for (size_t i = 4410; i < 80000; ++i) {  // from 100 ms on, past the start-up
    const double x = input[i] / 32768.0;
    const double y = decoded[i + 1024];
    signal += x * x;
    noise += (x - y) * (x - y);
  }
  const double snr = 10 * std::log10(signal / noise);
  EXPECT_GE(snr, 20.0);
}

// Writes the access units (every frame after the configuration) to `path`.
void WriteUnits(const RecordingHandler& handler, const std::string& path) {
  std::ofstream file(path, std::ios::binary);
  for (size_t i = 1; i < handler.frames.size(); ++i) {
    const auto bytes = handler.Bytes(i);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
}

std::string Ffprobe(const std::string& path) {
  const std::string cmd =
      "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,"
      "channels -of default=nw=1 '" +
      path + "' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof(buf), pipe)) text += buf;
  pclose(pipe);
  return text;
}

// LATM output: every access unit is a LOAS frame whose length field covers it exactly, and
// libavcodec's LATM decoder, given no configuration but the in-band one, decodes the stream
// back within 20 dB SNR with the configured rate and channels. The high rate makes access
// units longer than 255 and 510 bytes, whose lengths take escape bytes.
TEST_F(AudioEncoderFdkAACTest, LatmStreamDecodesBackWithItsInBandConfiguration) {
  struct Case {
    int32_t rate, channels, bitrate;
  };
  const Case cases[] = {{44100, 1, 64000}, {48000, 2, 256000}, {16000, 1, 32000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    handler_.frames.clear();
    auto config = Config(c.rate, c.channels, c.bitrate);
    config.aacBitStreamType = 2;
    ASSERT_EQ(0, Start(config));
    FeedSine(config, 200);
    ASSERT_EQ(0, encoder_.Flush());
    ASSERT_GT(handler_.frames.size(), 10u);
    EXPECT_EQ(EncodedAudioFrame::kPayloadCodecConfig, handler_.frames[0]->payload_kind_);

    Decoder decoder("aac_latm", 0, 0, {});
    ASSERT_TRUE(decoder.ok());
    std::vector<float> decoded;
    size_t longest = 0;
    for (size_t i = 1; i < handler_.frames.size(); ++i) {
      const auto bytes = handler_.Bytes(i);
      ASSERT_GE(bytes.size(), 3u);
      EXPECT_EQ(0x56, bytes[0]);
      EXPECT_EQ(0xE0, bytes[1] & 0xE0);
      ASSERT_EQ(bytes.size(), 3u + (((bytes[1] & 0x1Fu) << 8) | bytes[2])) << i;
      longest = std::max(longest, bytes.size());
      ASSERT_TRUE(decoder.Decode(bytes.data(), static_cast<int>(bytes.size()), &decoded)) << i;
    }
    EXPECT_EQ(c.rate, decoder.sample_rate());
    EXPECT_EQ(c.channels, decoder.channels());
    if (c.bitrate >= 256000) {
      EXPECT_GT(longest, 510u);
    }

    const int32_t n = c.rate * 2 * 9 / 10;  // 1.8 s of the 2 s fed
    const auto input = Sine(n, c.channels, c.rate, 1000, 0.5);
    const size_t delay = 1024u * static_cast<size_t>(c.channels);
    ASSERT_GT(decoded.size(), delay + input.size());
    double signal = 0, noise = 0;
    for (size_t i = static_cast<size_t>(c.rate / 10 * c.channels); i < input.size(); ++i) {
      const double x = input[i] / 32768.0;
      const double y = decoded[i + delay];
      signal += x * x;
      noise += (x - y) * (x - y);
    }
    const double snr = 10 * std::log10(signal / noise);
    std::printf("LATM %d Hz, %d channels, %d bit/s: longest unit %zu bytes, SNR %.1f dB\n",
                c.rate, c.channels, c.bitrate, longest, snr);
    EXPECT_GE(snr, 20.0);
  }
}

// The LATM stream is one ffprobe reads as AAC with the configured rate and channels.
TEST_F(AudioEncoderFdkAACTest, LatmStreamIsReadByFfprobe) {
  auto config = Config(48000, 2, 96000);
  config.aacBitStreamType = 2;
  ASSERT_EQ(0, Start(config));
  FeedSine(config, 100);
  ASSERT_EQ(0, encoder_.Flush());
  logtest::ScopedTempDir dir;
  const std::string path = dir.path() + "/out.latm";
  WriteUnits(handler_, path);
  EXPECT_EQ("codec_name=aac_latm\nprofile=LC\nsample_rate=48000\nchannels=2\n", Ffprobe(path));
}

// ADTS output is a stream ffprobe reads as AAC-LC with the configured rate and channels.
TEST_F(AudioEncoderFdkAACTest, AdtsStreamIsReadByFfprobe) {
  auto config = Config(48000, 2, 96000);
  config.aacBitStreamType = 1;
  ASSERT_EQ(0, Start(config));
  FeedSine(config, 100);
  ASSERT_EQ(0, encoder_.Flush());
  logtest::ScopedTempDir dir;
  const std::string path = dir.path() + "/out.aac";
  {
    std::ofstream file(path, std::ios::binary);
    for (size_t i = 1; i < handler_.frames.size(); ++i) {
      const auto bytes = handler_.Bytes(i);
      ASSERT_EQ(0xFF, bytes[0]);
      ASSERT_EQ(bytes.size(),
                static_cast<size_t>(((bytes[3] & 3) << 11) | (bytes[4] << 3) | (bytes[5] >> 5)));
      file.write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
    }
  }
  const std::string cmd =
      "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,"
      "channels -of default=nw=1 '" +
      path + "' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof(buf), pipe)) text += buf;
  pclose(pipe);
  EXPECT_EQ("codec_name=aac\nprofile=LC\nsample_rate=48000\nchannels=2\n", text);
}

}  // namespace
}  // namespace avbase
