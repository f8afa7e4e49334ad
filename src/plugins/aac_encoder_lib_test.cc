/*
 * Drives the AAC encoding library through its public calls and checks which values are refused,
 * what initialisation reports, how input counts are validated and how a drain ends. The fixture
 * tests share one handle opened for two channels, and each test sets its parameters before the
 * first encode. That first encode may be the call without buffers or a real block; from then on
 * the parameters are fixed. The last test opens its own handle for each channel mode, because
 * modes above stereo do not fit the fixture's handle.
 */
#include "plugins/aac_encoder_lib.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugins/plugin_test_util.h"

namespace {

using avcore::testing_util::LogLines;

class AacEncoderLibTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown, which then closes
  // a null handle; aacEncClose accepts that.
  void SetUp() override { ASSERT_EQ(AACENC_OK, aacEncOpen(&h_, 0, 2)); }
  void TearDown() override { aacEncClose(&h_); }

  // Feeds `count` samples (all channels) from `pcm` into `out`.
  AACENC_ERROR Encode(std::vector<int16_t>& pcm, int32_t count, int32_t in_bytes,
                      std::vector<uint8_t>* out, AACENC_OutArgs* out_args) {
    // The descriptors point at these locals, so they are valid just for the duration of the call.
    // The byte size is a separate argument from the sample count so that a test can claim more
    // samples than it declares bytes.
    void* in_ptr = pcm.data();
    void* out_ptr = out->data();
    int32_t in_size = in_bytes;
    int32_t out_size = static_cast<int32_t>(out->size());
    int32_t el_in = 2, el_out = 1, id_in = IN_AUDIO_DATA, id_out = OUT_BITSTREAM_DATA;
    AACENC_BufDesc in{1, &in_ptr, &id_in, &in_size, &el_in};
    AACENC_BufDesc outd{1, &out_ptr, &id_out, &out_size, &el_out};
    AACENC_InArgs args{count, 0};
    return aacEncEncode(h_, &in, &outd, &args, out_args);
  }

  HANDLE_AACENCODER h_ = nullptr;
};

TEST_F(AacEncoderLibTest, RefusesWhatTheCodecCannotDoWithAClearLine) {
  LogLines logs;
  struct Case {
    AACENC_PARAM param;
    uint32_t value;
  };
  // Channel mode 3 is a layout the library knows, but it needs three channels and this handle was
  // opened for two. 44000 is close to 44100 yet is not one of the AAC rates, so nothing is rounded
  // to a neighbour.
  const Case refused[] = {
      {AACENC_AOT, 5},
      {AACENC_AOT, 23},
      {AACENC_AOT, 29},
      {AACENC_AOT, 39},
      {AACENC_TRANSMUX, 10},
      {AACENC_TRANSMUX, 1},
      {AACENC_SAMPLERATE, 44000},
      {AACENC_CHANNELMODE, 0},
      {AACENC_CHANNELMODE, 3},
      {AACENC_SBR_MODE, 1},
      {AACENC_CHANNELORDER, 0},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(AACENC_UNSUPPORTED_PARAMETER, aacEncoder_SetParam(h_, c.param, c.value))
        << c.param << "=" << c.value;
  }
  // Each refusal writes its own line with the offending value, so an entry that occurs once in the
  // table must give a count of exactly one.
  EXPECT_EQ(1, logs.Count("AAC object type 29 is not available in this build, AAC-LC only"));
  EXPECT_EQ(1, logs.Count("AAC parameter transport=10 is not supported"));
  // Accepted: what the AAC encoder sets for AAC-LC.
  for (auto [param, value] :
       std::vector<std::pair<AACENC_PARAM, uint32_t>>{{AACENC_BITRATE, 64000},
                                                      {AACENC_SAMPLERATE, 7350},
                                                      {AACENC_AOT, 2},
                                                      {AACENC_TRANSMUX, 2},
                                                      {AACENC_TRANSMUX, 6},
                                                      {AACENC_SIGNALING_MODE, 2},
                                                      {AACENC_CHANNELMODE, 2},
                                                      {AACENC_CHANNELORDER, 1},
                                                      {AACENC_AFTERBURNER, 1}}) {
    // The refusals above must leave the handle usable. The transport is set twice, to 2 and then
    // 6, which is allowed because nothing has initialised the encoder yet.
    EXPECT_EQ(AACENC_OK, aacEncoder_SetParam(h_, param, value)) << param;
  }
  EXPECT_EQ(AACENC_INVALID_HANDLE, aacEncoder_SetParam(nullptr, AACENC_AOT, 2));
}

TEST_F(AacEncoderLibTest, InitialisationFixesParametersAndReportsTheStream) {
  AACENC_InfoStruct info{};
  EXPECT_EQ(AACENC_INIT_ERROR, aacEncInfo(h_, &info));
  ASSERT_EQ(AACENC_OK, aacEncoder_SetParam(h_, AACENC_SAMPLERATE, 48000));
  ASSERT_EQ(AACENC_OK, aacEncoder_SetParam(h_, AACENC_CHANNELMODE, 2));
  // Without this call aacEncInfo would keep answering AACENC_INIT_ERROR, as it does at the top of
  // the test.
  ASSERT_EQ(AACENC_OK, aacEncEncode(h_, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(AACENC_OK, aacEncInfo(h_, &info));
  EXPECT_EQ(1024u, info.frameLength);
  EXPECT_EQ(1024u, info.encoderDelay);
  EXPECT_EQ(2u, info.inputChannels);
  ASSERT_EQ(2u, info.confSize);
  // AAC-LC, rate index 3, channel configuration 2.
  EXPECT_EQ(0x11, info.confBuf[0]);
  // The fields are packed from the top bit: 00010 for the object type, 0011 for the rate index,
  // 0010 for the channels and three zero bits. Together that is 00010001 10010000, or 0x11 0x90.
  EXPECT_EQ(0x90, info.confBuf[1]);
  // The bit rate itself would be acceptable; it is refused because the encoder is already
  // initialised.
  EXPECT_EQ(AACENC_INVALID_CONFIG, aacEncoder_SetParam(h_, AACENC_BITRATE, 96000));
}

TEST_F(AacEncoderLibTest, ReadsNoMoreThanTheCallerSaysItsBufferHolds) {
  ASSERT_EQ(AACENC_OK, aacEncoder_SetParam(h_, AACENC_CHANNELMODE, 2));
  std::vector<int16_t> pcm(2048);
  std::vector<uint8_t> out(4096);
  AACENC_OutArgs out_args{};
  // 2048 samples claimed in a buffer of 1000 bytes.
  EXPECT_EQ(AACENC_UNSUPPORTED_PARAMETER, Encode(pcm, 2048, 1000, &out, &out_args));
  // An odd count cannot be split into stereo sample frames.
  EXPECT_EQ(AACENC_UNSUPPORTED_PARAMETER, Encode(pcm, 3, 6, &out, &out_args));
  // More than one frame offered: one frame is taken, the rest is left to the caller.
  ASSERT_EQ(AACENC_OK, Encode(pcm, 2048 + 2, 4096 + 4, &out, &out_args));
  // A stereo access unit takes 1024 samples per channel, 2048 in all, out of the 2050 offered. A
  // caller has to advance by numInSamples and not by the count it passed.
  EXPECT_EQ(2048, out_args.numInSamples);
}

TEST_F(AacEncoderLibTest, DrainsToTheEndOfStreamCode) {
  ASSERT_EQ(AACENC_OK, aacEncoder_SetParam(h_, AACENC_CHANNELMODE, 1));
  std::vector<int16_t> pcm(1500, 1000);
  std::vector<uint8_t> out(2048);
  AACENC_OutArgs out_args{};
  int units = 0;
  // The two calls take 1024 and 476 samples, 1500 together. Both read from the start of the
  // vector, which does not matter because its samples are all equal.
  ASSERT_EQ(AACENC_OK, Encode(pcm, 1024, 3000, &out, &out_args));
  // The comparison adds 0 or 1, since a successful call may return no access unit yet.
  units += out_args.numOutBytes > 0;
  ASSERT_EQ(AACENC_OK, Encode(pcm, 476, 3000, &out, &out_args));
  units += out_args.numOutBytes > 0;
  AACENC_InArgs drain{-1, 0};
  void* out_ptr = out.data();
  int32_t out_size = 2048, el = 1, id = OUT_BITSTREAM_DATA;
  AACENC_BufDesc outd{1, &out_ptr, &id, &out_size, &el};
  AACENC_ERROR err = AACENC_OK;
  // The bound turns a drain that fails to finish into a failed expectation instead of an endless
  // loop.
  for (int i = 0; i < 10 && err == AACENC_OK; ++i) {
    err = aacEncEncode(h_, nullptr, &outd, &drain, &out_args);
    if (out_args.numOutBytes > 0) ++units;
  }
  EXPECT_EQ(AACENC_ENCODE_EOF, err);
  // 1500 samples and 1024 of priming make three frames.
  EXPECT_EQ(3, units);
  // Nothing more is taken after the drain.
  EXPECT_EQ(AACENC_ENCODE_ERROR, Encode(pcm, 10, 20, &out, &out_args));
}

}  // namespace

namespace {

// Every channel mode opens, with its channel configuration in the AudioSpecificConfig, and
// takes a frame of interleaved input.
TEST(AacEncoderLibChannelsTest, EveryChannelModeEncodes) {
  for (uint32_t mode = 1; mode <= 6; ++mode) {
    HANDLE_AACENCODER h = nullptr;
    ASSERT_EQ(AACENC_OK, aacEncOpen(&h, 0, mode));
    ASSERT_EQ(AACENC_OK, aacEncoder_SetParam(h, AACENC_SAMPLERATE, 48000));
    ASSERT_EQ(AACENC_OK, aacEncoder_SetParam(h, AACENC_CHANNELMODE, mode));
    ASSERT_EQ(AACENC_OK, aacEncEncode(h, nullptr, nullptr, nullptr, nullptr)) << mode;
    AACENC_InfoStruct info{};
    ASSERT_EQ(AACENC_OK, aacEncInfo(h, &info));
    // The object type and rate index fill nine bits, so the channel configuration sits in bits 6
    // to 3 of the second byte. For mode 6 that byte is 0xB0; shifted right by three it is 0x16,
    // and the mask removes the last rate bit to leave 6.
    EXPECT_EQ(mode, (info.confBuf[1] >> 3) & 0x0F);
    // One full frame for the mode: 6 channels give 6144 samples, or 12288 bytes.
    std::vector<int16_t> pcm(1024 * mode, 100);
    std::vector<uint8_t> out(8192);
    void* in_ptr = pcm.data();
    void* out_ptr = out.data();
    int32_t in_size = static_cast<int32_t>(pcm.size() * 2), out_size = 8192;
    // Identifiers and element sizes may be null, since the library reads the first buffer pointer
    // and its byte size.
    AACENC_BufDesc in{1, &in_ptr, nullptr, &in_size, nullptr};
    AACENC_BufDesc outd{1, &out_ptr, nullptr, &out_size, nullptr};
    AACENC_InArgs args{static_cast<int32_t>(pcm.size()), 0};
    AACENC_OutArgs out_args{};
    EXPECT_EQ(AACENC_OK, aacEncEncode(h, &in, &outd, &args, &out_args)) << mode;
    EXPECT_EQ(static_cast<int32_t>(pcm.size()), out_args.numInSamples);
    aacEncClose(&h);
  }
}

}  // namespace
