#include "plugins/plugin_audio_encoder_opus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "plugins/audio_encoder_test_util.h"
#include "plugins/encoder_extension.h"

namespace avbase {
namespace {

using testing_util::PcmFrame;

// The host's "PluginOpus" extension as the tests play it: records every call and answers with
// scripted packet sizes (bytes 1, 2, 3, ... as payload).
class FakeOpusExtension : public EncoderExtension {
 public:
  // Logs a control as "code=value", or as the bare code when no value is passed, so a test can
  // compare the whole sequence, order included.
  int SetControl(int32_t code, const int32_t* value) override {
    controls.push_back(value ? std::to_string(code) + "=" + std::to_string(*value)
                             : std::to_string(code));
    if (code == kOpusCtlBitrate && value) bitrate = *value;
    return 0;
  }
  int GetControl(int32_t code, int32_t* value) override {
    if (code != kOpusCtlBitrate) return -1;
    *value = bitrate;
    return 0;
  }
  int Encode(const EncoderExtensionInput* in, const EncoderExtensionOutput* out,
             EncoderExtensionInfo* info) override {
    // The input and info are copied before the info is overwritten below, so info_in shows what
    // the encoder sent. The copied input still points at the encoder's own buffers.
    inputs.push_back(*in);
    info_in.push_back(*info);
    // A packet has 40 bytes unless the test queued a size; queued sizes are used up one per call.
    int32_t d = 40;
    if (!sizes.empty()) {
      d = sizes.front();
      sizes.pop_front();
    }
    // Writes stop at the capacity, yet the full size is still reported below. A test can thus
    // claim 1000 bytes for a 640-byte buffer without writing past its end.
    for (int32_t i = 0; i < d && i < out->capacity; ++i) out->data[i] = static_cast<uint8_t>(i + 1);
    const float a = 0.25f, b = -1.5f;
    info->values[2] = d;
    // The floats go into integer slots bit by bit; an assignment would convert 0.25 to 0.
    std::memcpy(&info->values[3], &a, 4);
    std::memcpy(&info->values[4], &b, 4);
    // Samples per channel: 3840 bytes / 2 bytes per sample / 2 channels = 960.
    info->values[5] = static_cast<int32_t>(in->size / 2 / in->channels);
    return result;
  }

  int32_t bitrate = 0;
  int result = 0;
  std::deque<int32_t> sizes;
  std::vector<std::string> controls;
  std::vector<EncoderExtensionInput> inputs;
  std::vector<EncoderExtensionInfo> info_in;
};

class FakeFactory : public EncoderExtensionFactory {
 public:
  // The arguments are recorded before refuse is looked at, so a refused creation leaves its trace
  // too. The factory keeps ownership and the encoder gets a bare pointer.
  EncoderExtension* Create(const char* name, const char* alias, int32_t type, int32_t reserved,
                           const void* params, int32_t flag) override {
    created = std::string(name) + "/" + alias + "/" + std::to_string(type) + "/" +
              std::to_string(reserved) + "/" + std::to_string(flag);
    std::memcpy(&this->params, params, sizeof(this->params));
    if (refuse) return nullptr;
    extension = std::make_unique<FakeOpusExtension>();
    return extension.get();
  }
  void Destroy(EncoderExtension* instance) override {
    // The encoder must hand back the very instance it was given. After the reset a null extension
    // tells a test that nothing is live.
    EXPECT_EQ(extension.get(), instance);
    extension.reset();
    ++destroyed;
  }

  bool refuse = false;
  std::string created;
  EncoderExtensionParams params{};
  std::unique_ptr<FakeOpusExtension> extension;
  int destroyed = 0;
};

// A "PluginOpus" extension over libavcodec's libopus encoder, opened at the first block with
// the bitrate set through control 2000.
class LibopusExtension : public EncoderExtension {
 public:
  LibopusExtension(int32_t rate, int32_t channels) : rate_(rate), channels_(channels) {}
  // These free functions accept pointers that are still null, so an extension that never reached
  // Open can be destroyed as well.
  ~LibopusExtension() override {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  int SetControl(int32_t code, const int32_t* value) override {
    // Only the value present when Open runs reaches the codec; later changes are stored and
    // reported but do not alter the open encoder. Other controls are accepted and ignored.
    if (code == kOpusCtlBitrate && value) bitrate_ = *value;
    return 0;
  }
  int GetControl(int32_t, int32_t* value) override {
    *value = bitrate_;
    return 0;
  }
  int Encode(const EncoderExtensionInput* in, const EncoderExtensionOutput* out,
             EncoderExtensionInfo* info) override {
    // Opening waits for the first block because the encoder sends its bitrate only after Create
    // has returned.
    if (!ctx_ && !Open()) return -1;
    const int samples = static_cast<int>(in->size / 2 / channels_);
    frame_->nb_samples = samples;
    // The codec may still hold a reference to the previous samples, so the buffer must be unshared
    // before it is overwritten.
    if (av_frame_make_writable(frame_) < 0) return -1;
    // Interleaved 16-bit samples live in a single plane, so data[0] takes the whole block for mono
    // and stereo.
    std::memcpy(frame_->data[0], in->data, static_cast<size_t>(in->size));
    frame_->pts = pts_;
    pts_ += samples;
    if (avcodec_send_frame(ctx_, frame_) < 0) return -1;
    // Set beforehand because the codec may accept a frame without having a packet ready; the
    // encoder then sees a size of 0 and hands out an empty frame of kind 0.
    info->values[2] = 0;
    if (avcodec_receive_packet(ctx_, packet_) == 0) {
      if (packet_->size > out->capacity) return -1;
      std::memcpy(out->data, packet_->data, static_cast<size_t>(packet_->size));
      info->values[2] = packet_->size;
      av_packet_unref(packet_);
    }
    info->values[5] = samples;
    return 0;
  }

 private:
  bool Open() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
    if (!codec) return false;
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->sample_rate = rate_;
    ctx_->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx_->bit_rate = bitrate_;
    av_channel_layout_default(&ctx_->ch_layout, channels_);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return false;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    frame_->format = AV_SAMPLE_FMT_S16;
    // Sample count, format and channel layout must be in place before av_frame_get_buffer, which
    // sizes the allocation from them. That buffer has to be large enough for the block Encode
    // copies in.
    frame_->nb_samples = ctx_->frame_size;
    av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    return av_frame_get_buffer(frame_, 0) == 0;
  }

  const int32_t rate_, channels_;
  int32_t bitrate_ = 64000;
  int64_t pts_ = 0;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

class LibopusFactory : public EncoderExtensionFactory {
 public:
  EncoderExtension* Create(const char* name, const char*, int32_t, int32_t, const void* params,
                           int32_t) override {
    // Creation under another name yields null, so the decoding test also depends on the encoder
    // asking for the right one.
    if (std::string(name) != "PluginOpus") return nullptr;
    const auto* p = static_cast<const EncoderExtensionParams*>(params);
    extension_ = std::make_unique<LibopusExtension>(p->sampleRate, p->channels);
    return extension_.get();
  }
  void Destroy(EncoderExtension*) override { extension_.reset(); }

 private:
  std::unique_ptr<LibopusExtension> extension_;
};

AudioEncoderConfig Config(int32_t rate, int32_t channels) {
  AudioEncoderConfig config;
  config.sampleRate = rate;
  config.channels = channels;
  return config;
}

// Feeds one 20 ms block as two 10 ms frames; the frame handed out, if any.
std::unique_ptr<EncodedAudioFrame> EncodeBlock(PluginAudioEncoderOpus* encoder,
                                               const AudioEncoderConfig& config,
                                               const bool* mute = nullptr, int* result = nullptr) {
  std::unique_ptr<EncodedAudioFrame> out;
  // 10 ms of silence: at 48 kHz stereo 480 * 2 = 960 values. The content does not matter to the
  // fake, which never looks at it.
  const std::vector<int16_t> pcm(static_cast<size_t>(config.sampleRate / 100 * config.channels));
  for (int i = 0; i < 2; ++i) {
    // The two frames carry different times, 1000 and 11000 here and 3000 and 13000 below, so a
    // test can tell which one the packet took.
    auto frame = PcmFrame(pcm, config.channels, config.sampleRate, 1000 + i * 10000);
    frame->timestamp3_us_ = 3000 + i * 10000;
    const int r = encoder->Encode(frame.get(), &out, mute);
    // Overwritten by the second call, so the caller gets the result of the call that completed the
    // block.
    if (result) *result = r;
    EXPECT_EQ(i == 1, out != nullptr);
  }
  return out;
}

TEST(PluginAudioEncoderOpusTest, InitCreatesTheExtensionAndAppliesTheRecord) {
  FakeFactory factory;
  auto config = Config(48000, 2);
  config.application = 3;
  config.bitrateProfile = 2;
  config.dtx = true;
  PluginAudioEncoderOpus encoder(&factory, config);
  // 131075 is kOpusExtensionType, 0x20003, in decimal.
  EXPECT_EQ("PluginOpus/PluginOpus/131075/0/1", factory.created);
  EXPECT_EQ(48000, factory.params.sampleRate);
  EXPECT_EQ(2, factory.params.channels);
  // The record says 3; nonzero applications reach the extension as 1.
  EXPECT_EQ(1, factory.params.application);
  EXPECT_EQ(1, factory.params.reserved);
  // Pins the order of the calls in Init. The bitrate comes from the table for 48 kHz stereo with
  // profile 2, and FEC and CBR are sent explicitly as off.
  EXPECT_EQ(
      (std::vector<std::string>{"2006", "2005", "2009", "2010=5", "2000=128000", "2002=48000"}),
      factory.extension->controls);
  int bitrate = 0;
  EXPECT_EQ(0, encoder.GetBitrate(&bitrate));
  EXPECT_EQ(128000, bitrate);
  // An instance exists: a second Init is refused.
  EXPECT_EQ(-1, encoder.Init(&config));
}

// With a real Opus encoder behind the extension, the frames decode back to the tone, and the
// muted packet is one libavcodec accepts.
TEST(PluginAudioEncoderOpusTest, RealExtensionOutputDecodes) {
  LibopusFactory factory;
  auto config = Config(48000, 1);
  config.bitrate = 64000;
  PluginAudioEncoderOpus encoder(&factory, config);
  testing_util::Decoder decoder("opus", 48000, 1, {});
  ASSERT_TRUE(decoder.ok());
  const auto input = testing_util::Sine(48000, 1, 48000, 1000, 0.5);
  std::vector<float> decoded;
  // 100 frames of 480 samples make 50 whole blocks, so nothing is left in the encoder when the
  // muted block is sent after the loop.
  for (int i = 0; i < 100; ++i) {
    std::vector<int16_t> block(input.begin() + i * 480, input.begin() + (i + 1) * 480);
    std::unique_ptr<EncodedAudioFrame> out;
    ASSERT_EQ(0, encoder.Encode(PcmFrame(block, 1, 48000, i * 10000).get(), &out, nullptr));
    // Every other call only half fills a block and leaves out null.
    if (out && out->size_ > 0) {
      ASSERT_TRUE(decoder.Decode(out->Data(), out->size_, &decoded));
    }
  }
  // The input has 48000 samples; this leaves room for codec delay while making sure the comparison
  // below has enough to work on.
  ASSERT_GT(decoded.size(), 40000u);
  // Best alignment within the codec's delay, then the SNR from 100 ms on.
  double best_snr = -100;
  // Tries shifts of up to 999 samples, about 21 ms at 48 kHz, as the decoded tone starts later
  // than the input.
  for (size_t lag = 0; lag < 1000; ++lag) {
    double signal = 0, noise = 0;
    for (size_t i = 4800; i + lag < decoded.size() && i < 40000; ++i) {
      // Brings the 16-bit input to the scale of the decoder's float samples, where full range is
      // about -1 to 1.
      const double x = input[i] / 32768.0;
      signal += x * x;
      noise += (x - decoded[i + lag]) * (x - decoded[i + lag]);
    }
    best_snr = std::max(best_snr, 10 * std::log10(signal / noise));
  }
  // 15 dB means that the signal has roughly 32 times the power of the error.
  EXPECT_GE(best_snr, 15.0);

  const bool mute = true;
  auto muted = EncodeBlock(&encoder, config, &mute);
  ASSERT_NE(nullptr, muted);
  std::vector<float> silence;
  EXPECT_TRUE(decoder.Decode(muted->Data(), muted->size_, &silence));
}

TEST(PluginAudioEncoderOpusTest, DefaultBitrates) {
  struct Case {
    int32_t channels, rate, profile, bitrate;
  };
  // The 8 and 16 kHz mono cases carry differing profiles that must have no effect; the last three
  // end at the common 64000.
  const Case cases[] = {{1, 8000, 2, 12288},  {1, 16000, 1, 24576}, {1, 48000, 1, 48000},
                        {1, 48000, 2, 96000}, {1, 48000, 3, 64000}, {2, 48000, 2, 128000},
                        {2, 48000, 1, 64000}, {2, 16000, 2, 64000}, {1, 44100, 1, 64000}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.bitrate, DefaultOpusBitrate(c.channels, c.rate, c.profile))
        << c.channels << "ch " << c.rate << " profile " << c.profile;
  }
}

TEST(PluginAudioEncoderOpusTest, ControlsStoreAndForward) {
  FakeFactory factory;
  PluginAudioEncoderOpus encoder(&factory, Config(48000, 1));
  auto& ext = *factory.extension;
  // Drops the controls that construction sent, so the later comparison sees only the calls made
  // here.
  ext.controls.clear();
  // Pairs of requested and stored bitrate: below the minimum, exactly on it, above the maximum and
  // in between.
  const std::pair<int, int> bitrates[] = {
      {1000, 6000}, {6000, 6000}, {600000, 510000}, {32000, 32000}};
  for (auto [in, stored] : bitrates) {
    EXPECT_EQ(0, encoder.SetBitrate(in));
    EXPECT_EQ(stored, encoder.GetConfig().bitrate);
    EXPECT_EQ(stored, ext.bitrate);
  }
  ext.controls.clear();
  encoder.SetInbandFec(true);
  encoder.SetFlag2008(true);
  encoder.SetFlag2006(false);
  encoder.SetValue2002(24000);
  encoder.SetComplexity(9);
  // Switches arrive as bare codes, with 2007 for the flag turned off; only 2002 and 2010 carry a
  // value.
  EXPECT_EQ((std::vector<std::string>{"2004", "2008", "2007", "2002=24000", "2010=9"}),
            ext.controls);
  EXPECT_TRUE(encoder.GetConfig().inbandFec);
  EXPECT_EQ(9, encoder.GetConfig().complexity);
}

TEST(PluginAudioEncoderOpusTest, BlocksGoToTheExtensionAndComeBackAsFrames) {
  FakeFactory factory;
  const auto config = Config(48000, 2);
  PluginAudioEncoderOpus encoder(&factory, config);
  auto out = EncodeBlock(&encoder, config);
  ASSERT_NE(nullptr, out);
  auto& ext = *factory.extension;
  ASSERT_EQ(1u, ext.inputs.size());
  // 20 ms at 48 kHz is 960 samples, times 2 channels and 2 bytes each.
  EXPECT_EQ(3840, ext.inputs[0].size);
  EXPECT_EQ(48000, ext.inputs[0].sampleRate);
  // The info slots as the encoder fills them: the block size in slot 1 and 320 in slot 2, where
  // the extension later puts the packet size.
  const int32_t expected_in[6] = {1, 3840, 320, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(expected_in, ext.info_in[0].values, sizeof(expected_in)));
  EXPECT_EQ(40, out->size_);
  EXPECT_EQ(1, out->Data()[0]);
  EXPECT_EQ(40, out->Data()[39]);
  EXPECT_EQ(kAudioCodecOpus, out->codec_id_);
  EXPECT_EQ(1, out->kind_);
  EXPECT_EQ(1, out->flag1_);
  EXPECT_EQ(1, out->flag2_);
  EXPECT_EQ(960, out->samples_per_channel_);
  // The times of the first frame in the block, not the second's 11000 and 13000.
  EXPECT_EQ(1000, out->config_value_);
  EXPECT_EQ(3000, out->pts_us_);
  float a = 0;
  // The field holds the float's bits in an integer, so it is copied back instead of converted.
  std::memcpy(&a, &out->encoder_value1_, 4);
  EXPECT_EQ(0.25f, a);
}

TEST(PluginAudioEncoderOpusTest, MutedBlocksAreOneTableOfContentsByte) {
  struct Case {
    int32_t rate, channels;
    uint8_t toc;
  };
  // 16 kHz stereo expects 0x48, since the channel count only changes the byte at 48 kHz.
  const Case cases[] = {{48000, 2, 0x7C}, {48000, 1, 0x78}, {8000, 1, 0x08}, {16000, 2, 0x48}};
  const bool mute = true;
  for (const Case& c : cases) {
    FakeFactory factory;
    const auto config = Config(c.rate, c.channels);
    PluginAudioEncoderOpus encoder(&factory, config);
    auto out = EncodeBlock(&encoder, config, &mute);
    ASSERT_NE(nullptr, out);
    // The fake produced a regular 40-byte packet here, so the single byte, kind 2 and cleared
    // flag2_ come from muting alone.
    ASSERT_EQ(1, out->size_);
    EXPECT_EQ(c.toc, out->Data()[0]) << c.rate << " " << c.channels;
    EXPECT_EQ(2, out->kind_);
    EXPECT_EQ(0, out->flag2_);
  }
}

TEST(PluginAudioEncoderOpusTest, KindFollowsThePacketSizeAndTheRunOfSmallPackets) {
  FakeFactory factory;
  const auto config = Config(16000, 1);
  PluginAudioEncoderOpus encoder(&factory, config);
  auto& ext = *factory.extension;
  // Both sizes count as small and start the run, though an empty packet has kind 0 and a 2-byte
  // one kind 2.
  ext.sizes = {0, 2};
  EXPECT_EQ(0, EncodeBlock(&encoder, config)->kind_);
  EXPECT_EQ(2, EncodeBlock(&encoder, config)->kind_);
  for (int i = 0; i < 18; ++i) ext.sizes.push_back(1);  // 20 small packets in a row
  ext.sizes.insert(ext.sizes.end(), {30, 30});
  for (int i = 0; i < 18; ++i) EncodeBlock(&encoder, config);
  // The first 30-byte packet meets a run of exactly 20 and is marked 2 despite its size. It also
  // resets the run, so the second one is regular again.
  auto after_run = EncodeBlock(&encoder, config);
  EXPECT_EQ(2, after_run->kind_);
  EXPECT_EQ(0, after_run->flag2_);
  auto next = EncodeBlock(&encoder, config);
  EXPECT_EQ(1, next->kind_);
  EXPECT_EQ(1, next->flag2_);
}

TEST(PluginAudioEncoderOpusTest, ExtensionResults) {
  FakeFactory factory;
  const auto config = Config(16000, 1);
  PluginAudioEncoderOpus encoder(&factory, config);
  auto& ext = *factory.extension;
  int result = -99;
  // The encoder maps an extension result of 1 to success, while 5 below passes through unchanged,
  // with the frame handed out in both cases.
  ext.result = 1;
  ASSERT_NE(nullptr, EncodeBlock(&encoder, config, nullptr, &result));
  EXPECT_EQ(0, result);
  ext.result = 5;
  ASSERT_NE(nullptr, EncodeBlock(&encoder, config, nullptr, &result));
  EXPECT_EQ(5, result);
  // A size beyond the output buffer is not believed.
  ext.result = 0;
  ext.sizes = {1000};
  std::unique_ptr<EncodedAudioFrame> out;
  // Half a block, 320 of 640 bytes. EncodeBlock cannot be used because it expects a frame, and
  // here the second call must yield none.
  const std::vector<int16_t> half(160);
  EXPECT_EQ(0, encoder.Encode(PcmFrame(half, 1, 16000, 0).get(), &out, nullptr));
  EXPECT_EQ(kAudioEncoderErrEncode,
            encoder.Encode(PcmFrame(half, 1, 16000, 0).get(), &out, nullptr));
  EXPECT_EQ(nullptr, out);
}

TEST(PluginAudioEncoderOpusTest, RefusesAFrameThatWouldOverflowTheBlock) {
  FakeFactory factory;
  const auto config = Config(16000, 1);  // 640-byte block
  PluginAudioEncoderOpus encoder(&factory, config);
  std::unique_ptr<EncodedAudioFrame> out;
  // 200 samples are 400 bytes, which leaves 240. The second 400 is refused without touching the
  // first, and 120 samples then fill the block exactly.
  ASSERT_EQ(0,
            encoder.Encode(PcmFrame(std::vector<int16_t>(200), 1, 16000, 0).get(), &out, nullptr));
  EXPECT_EQ(kAudioEncoderBlockOverflow,
            encoder.Encode(PcmFrame(std::vector<int16_t>(200), 1, 16000, 0).get(), &out, nullptr));
  ASSERT_EQ(0,
            encoder.Encode(PcmFrame(std::vector<int16_t>(120), 1, 16000, 0).get(), &out, nullptr));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(640, factory.extension->inputs[0].size);
}

TEST(PluginAudioEncoderOpusTest, WithoutAnInstanceEverythingFails) {
  rtc::LogCaptureForTest logs;
  auto config = Config(48000, 1);
  PluginAudioEncoderOpus no_factory(nullptr, config);
  EXPECT_EQ(1, logs.Count("opus encoder plugin create failed!"));
  std::unique_ptr<EncodedAudioFrame> out;
  EXPECT_EQ(
      -1, no_factory.Encode(PcmFrame(std::vector<int16_t>(480), 1, 48000, 0).get(), &out, nullptr));
  EXPECT_EQ(1, logs.Count("extension not exists, encode failed!"));
  // The control fails, but the value is still stored in the configuration, as the next check
  // shows.
  EXPECT_EQ(-1, no_factory.SetBitrate(32000));
  EXPECT_EQ(32000, no_factory.GetConfig().bitrate);
  int bitrate = 0;
  EXPECT_EQ(-1, no_factory.GetBitrate(&bitrate));
  EXPECT_EQ(-1, no_factory.EncodeBuffer(nullptr));
  EXPECT_EQ(-1, no_factory.Flush());

  FakeFactory refusing;
  refusing.refuse = true;
  PluginAudioEncoderOpus refused(&refusing, config);
  // No instance is live, so this Init does ask the factory again; the -1 comes from the second
  // refusal.
  EXPECT_EQ(-1, refused.Init(&config));
}

TEST(PluginAudioEncoderOpusTest, ReleaseHandsTheInstanceBackAndInitMakesANewOne) {
  FakeFactory factory;
  const auto config = Config(48000, 1);
  {
    PluginAudioEncoderOpus encoder(&factory, config);
    EXPECT_EQ(0, encoder.Release());
    EXPECT_EQ(1, factory.destroyed);
    std::unique_ptr<EncodedAudioFrame> out;
    EXPECT_EQ(
        -1, encoder.Encode(PcmFrame(std::vector<int16_t>(480), 1, 48000, 0).get(), &out, nullptr));
    // Allowed because Release cleared the extension; the encoder then works from an empty block.
    EXPECT_EQ(0, encoder.Init(&config));
    ASSERT_NE(nullptr, factory.extension);
    EXPECT_NE(nullptr, EncodeBlock(&encoder, config));
  }
  // One Destroy came from the explicit Release, the other from the encoder's destructor at the end
  // of the inner scope.
  EXPECT_EQ(2, factory.destroyed);
}

}  // namespace
}  // namespace avbase
