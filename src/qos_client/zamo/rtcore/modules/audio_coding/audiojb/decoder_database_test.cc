/*
 * Checks how payload types are registered, classified, replaced and activated, when decoders are
 * made and dropped, and how decoding is guarded by the output capacity. The fixture's factory
 * hands out fake decoders and counts its calls, so a test can tell a kept decoder from a new one
 * by pointer or by count. Decoders are made lazily, so a test has to ask for one before either
 * means anything. Comfort noise is checked through the order of its state instead, and the last
 * test drives a fake decoder without a database.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/ref_counted_object.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/comfort_noise_decoder.h"

namespace rtcore_qos {
namespace {

// A decoder whose duration and output are set by the test; counts its DecodeInternal calls.
class FakeDecoder : public AudioDecoder {
 public:
  explicit FakeDecoder(int sample_rate_hz = 16000) : sample_rate_hz_(sample_rate_hz) {}
  std::vector<ParseResult> ParsePayload(rtc::Buffer&&, uint32_t, uint32_t) override { return {}; }
  bool HasDecodePlc() const override { return false; }
  int DecodePlc(size_t, int16_t*, uint16_t, uint32_t) override { return -1; }
  void Reset() override {}
  int IncomingPacket(const uint8_t*, size_t, uint16_t, uint32_t, uint32_t) override { return 0; }
  int ErrorCode() override { return 0; }
  int PacketDuration(const uint8_t*, size_t) const override { return duration_; }
  int PacketDurationRedundant(const uint8_t*, size_t) const override { return duration_; }
  bool PacketQuery() const override { return false; }
  int SampleRateHz() const override { return sample_rate_hz_; }
  size_t Channels() const override { return 2; }

  // Samples per channel; -1 stands for an unknown duration.
  int duration_ = -1;
  int decode_calls_ = 0;

 protected:
  int DecodeInternal(const uint8_t*, size_t, int, uint32_t, int16_t*, uint16_t, int16_t*) override {
    ++decode_calls_;
    // Differs from the 8 of the redundant path, so the result shows which of the two ran.
    return 7;
  }
  int DecodeRedundantInternal(const uint8_t*, size_t, int, uint32_t, int16_t*, uint16_t,
                              int16_t*) override {
    ++decode_calls_;
    return 8;
  }

 private:
  int sample_rate_hz_;
};

// Accepts every format, so a kCodecNotSupported seen in these tests comes from the database and
// not from the factory. A call that returns null is counted too.
class CountingFactory : public AudioDecoderFactory {
 public:
  std::vector<DecoderSpec> GetSupportedDecoders() override { return {}; }
  bool IsSupportedDecoder(const SdpAudioFormat&) override { return true; }
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat& format) override {
    ++made_;
    if (format.name == "none") return nullptr;
    return std::make_unique<FakeDecoder>(format.clockrate_hz);
  }
  int made_ = 0;
};

class DecoderDatabaseTest : public ::testing::Test {
 protected:
  DecoderDatabaseTest() : factory_(new rtc::RefCountedObject<CountingFactory>()), db_(factory_) {}
  // Declared before db_ because db_ is constructed from it.
  rtc::scoped_refptr<rtc::RefCountedObject<CountingFactory>> factory_;
  DecoderDatabase db_;
};

TEST(CodecTypeTableTest, MapsCodecTypesToFormats) {
  // 27 is a hole inside the table, while 31 and -1 lie just outside its range 0..30.
  EXPECT_FALSE(CodecTypeToSdpAudioFormat(27));
  EXPECT_FALSE(CodecTypeToSdpAudioFormat(31));
  EXPECT_FALSE(CodecTypeToSdpAudioFormat(-1));
  EXPECT_EQ(*CodecTypeToSdpAudioFormat(30), SdpAudioFormat("opus", 48000, 2, {{"stereo", "1"}}));
  EXPECT_EQ(*CodecTypeToSdpAudioFormat(28), SdpAudioFormat("opus", 48000, 2));
  EXPECT_EQ(*CodecTypeToSdpAudioFormat(15), SdpAudioFormat("l16", 8000, 5));
  EXPECT_EQ(*CodecTypeToSdpAudioFormat(22), SdpAudioFormat("telephone-event", 48000, 1));
}

TEST_F(DecoderDatabaseTest, RegistrationResultCodes) {
  // 128 is one past 127, the highest payload type accepted; 127 itself is registered in
  // SubtypesAndSampleRates.
  EXPECT_EQ(db_.RegisterPayload(128, SdpAudioFormat("opus", 48000, 2)),
            DecoderDatabase::kInvalidRtpPayloadType);
  EXPECT_EQ(db_.RegisterPayload(128, 0, "pcmu"), DecoderDatabase::kInvalidRtpPayloadType);
  // Having a format in the table is not enough: 28 and 30 map to opus formats and are still
  // refused by this overload. A refusal leaves no entry behind, which the Empty() check confirms.
  for (int refused : {4, 16, 17, 27, 28, 30, 99})
    EXPECT_EQ(db_.RegisterPayload(100, refused, "x"), DecoderDatabase::kCodecNotSupported)
        << refused;
  EXPECT_TRUE(db_.Empty());

  EXPECT_EQ(db_.RegisterPayload(0, 0, "pcmu"), DecoderDatabase::kOK);
  // A taken payload type is refused even for another format, and the first entry stays as it was.
  EXPECT_EQ(db_.RegisterPayload(0, SdpAudioFormat("opus", 48000, 2)),
            DecoderDatabase::kDecoderExists);
  EXPECT_EQ(db_.GetDecoderInfo(0)->get_name(), "pcmu");

  FakeDecoder external;
  // 200 fits the uint8_t parameter, so the limit of 127 has to be checked at run time.
  EXPECT_EQ(db_.InsertExternal(200, 0, "x", &external), DecoderDatabase::kInvalidRtpPayloadType);
  EXPECT_EQ(db_.InsertExternal(5, 0, "x", nullptr), DecoderDatabase::kInvalidPointer);
  // Unlike RegisterPayload, an external decoder may have a codec type the table doesn't know; its
  // entry then gets the placeholder format checked below.
  EXPECT_EQ(db_.InsertExternal(5, 99, "ext", &external), DecoderDatabase::kOK);
  EXPECT_EQ(db_.GetDecoderInfo(5)->GetFormat(), SdpAudioFormat("arbitrary", 0, 0));
  EXPECT_EQ(db_.GetDecoder(5), &external);
  EXPECT_EQ(db_.Size(), 2);

  EXPECT_EQ(db_.Remove(77), DecoderDatabase::kDecoderNotFound);
  EXPECT_EQ(db_.Remove(5), DecoderDatabase::kOK);  // the external decoder is not deleted
  EXPECT_EQ(db_.Size(), 1);
}

TEST_F(DecoderDatabaseTest, SubtypesAndSampleRates) {
  ASSERT_EQ(db_.RegisterPayload(13, SdpAudioFormat("cn", 16000, 1)), 0);
  ASSERT_EQ(db_.RegisterPayload(101, SdpAudioFormat("telephone-event", 8000, 1)), 0);
  // Upper case on purpose: the subtype is found without regard to case.
  ASSERT_EQ(db_.RegisterPayload(127, SdpAudioFormat("RED", 8000, 1)), 0);
  ASSERT_EQ(db_.RegisterPayload(111, SdpAudioFormat("opus", 48000, 2)), 0);
  EXPECT_TRUE(db_.IsComfortNoise(13));
  EXPECT_TRUE(db_.IsDtmf(101));
  EXPECT_TRUE(db_.IsRed(127));
  // An unregistered type answers false rather than failing.
  EXPECT_FALSE(db_.IsRed(55));
  EXPECT_EQ(db_.GetDecoder(127), nullptr);
  EXPECT_EQ(db_.GetDecoder(13), nullptr);
  // Comfort noise has no speech decoder, so its rate comes from the format's clock rate.
  EXPECT_EQ(db_.GetDecoderInfo(13)->SampleRateHz(), 16000);
  EXPECT_EQ(db_.GetDecoderInfo(101)->SampleRateHz(), 8000);
  EXPECT_EQ(db_.GetDecoderInfo(111)->SampleRateHz(), 48000);  // the decoder's rate
  // Registration makes nothing, and the null results for 127 and 13 never reached the factory. The
  // one call came from asking for the opus rate.
  EXPECT_EQ(factory_->made_, 1);
}

TEST_F(DecoderDatabaseTest, SetCodecsKeepsEqualEntriesAndRenewsChangedOnes) {
  const std::map<int, SdpAudioFormat> codecs = {
      {0, SdpAudioFormat("PCMU", 8000, 1)},
      {111, SdpAudioFormat("opus", 48000, 2, {{"stereo", "1"}})}};
  // Newly added types are not reported, just removed or changed ones.
  EXPECT_TRUE(db_.SetCodecs(codecs).empty());
  // Makes both decoders now, so that there are pointers to compare after the next SetCodecs.
  AudioDecoder* pcmu = db_.GetDecoder(0);
  AudioDecoder* opus = db_.GetDecoder(111);
  ASSERT_TRUE(pcmu && opus);

  auto same = codecs;
  same.at(0).name = "pcmu";  // names compare without case
  EXPECT_TRUE(db_.SetCodecs(same).empty());
  EXPECT_EQ(db_.GetDecoder(0), pcmu);
  EXPECT_EQ(db_.GetDecoder(111), opus);

  bool new_decoder = false;
  ASSERT_EQ(db_.SetActiveDecoder(111, &new_decoder), 0);
  auto changed = same;
  changed.at(111).parameters["stereo"] = "0";
  changed.erase(0);
  // 0 was removed and 111 has a changed parameter; both are reported, in ascending order.
  EXPECT_EQ(db_.SetCodecs(changed), (std::vector<int>{0, 111}));
  EXPECT_EQ(db_.GetDecoderInfo(0), nullptr);
  // 111 is registered again with its new format, but replacing the entry also cleared the active
  // type, so the caller must call SetActiveDecoder again.
  EXPECT_EQ(db_.GetActiveDecoder(), nullptr);  // the active entry went
  EXPECT_EQ(db_.GetDecoderInfo(111)->GetFormat().parameters.at("stereo"), "0");
}

TEST_F(DecoderDatabaseTest, SwitchingTheActiveDecoderMakesAFreshOne) {
  ASSERT_EQ(db_.RegisterPayload(0, 0, "pcmu"), 0);
  ASSERT_EQ(db_.RegisterPayload(8, 1, "pcma"), 0);
  bool new_decoder = false;
  EXPECT_EQ(db_.SetActiveDecoder(9, &new_decoder), DecoderDatabase::kDecoderNotFound);
  ASSERT_EQ(db_.SetActiveDecoder(0, &new_decoder), 0);
  EXPECT_TRUE(new_decoder);
  ASSERT_NE(db_.GetActiveDecoder(), nullptr);
  ASSERT_EQ(db_.SetActiveDecoder(0, &new_decoder), 0);
  EXPECT_FALSE(new_decoder);
  // Setting the same type again keeps its decoder, so the count stays at 1.
  EXPECT_EQ(factory_->made_, 1);
  ASSERT_EQ(db_.SetActiveDecoder(8, &new_decoder), 0);
  EXPECT_TRUE(new_decoder);
  // Called for its side effect: it makes the decoder for 8, the second one.
  db_.GetActiveDecoder();
  ASSERT_EQ(db_.SetActiveDecoder(0, &new_decoder), 0);
  db_.GetActiveDecoder();
  // Leaving 0 for 8 dropped the first decoder of 0, so coming back makes a third.
  EXPECT_EQ(factory_->made_, 3);
  EXPECT_EQ(db_.Remove(0), 0);
  EXPECT_EQ(db_.GetActiveDecoder(), nullptr);
}

TEST_F(DecoderDatabaseTest, ComfortNoiseDecoderFollowsTheActiveType) {
  EXPECT_EQ(db_.GetActiveCngDecoder(), nullptr);
  ASSERT_EQ(db_.RegisterPayload(13, 23, "cn"), 0);
  ASSERT_EQ(db_.RegisterPayload(98, 24, "cn"), 0);
  EXPECT_EQ(db_.SetActiveCngDecoder(99), DecoderDatabase::kDecoderNotFound);
  ASSERT_EQ(db_.SetActiveCngDecoder(13), 0);
  ComfortNoiseDecoder* first = db_.GetActiveCngDecoder();
  ASSERT_NE(first, nullptr);
  const uint8_t sid[] = {40, 130};
  // A two-byte SID gives order 1, while a newly made decoder reports 5, so order() tells kept
  // state from fresh state.
  first->UpdateSid(sid, sizeof(sid));
  ASSERT_EQ(db_.SetActiveCngDecoder(13), 0);
  EXPECT_EQ(db_.GetActiveCngDecoder()->order(), 1);  // same type: state kept
  ASSERT_EQ(db_.SetActiveCngDecoder(98), 0);
  EXPECT_EQ(db_.GetActiveCngDecoder()->order(), 5);  // another type: fresh state
  db_.Reset();
  EXPECT_EQ(db_.GetActiveCngDecoder(), nullptr);
  EXPECT_TRUE(db_.Empty());
}

TEST_F(DecoderDatabaseTest, CheckPayloadTypesStopsAtTheFirstUnknownType) {
  ASSERT_EQ(db_.RegisterPayload(0, 0, "pcmu"), 0);
  PacketList packets;
  EXPECT_EQ(db_.CheckPayloadTypes(packets), DecoderDatabase::kOK);
  // The first two packets keep their default payload type, which must be the registered 0, or the
  // log would name that type instead of 96.
  packets.resize(3);
  packets.back().payload_type = 96;
  rtc::LogCaptureForTest log;
  EXPECT_EQ(db_.CheckPayloadTypes(packets), DecoderDatabase::kDecoderNotFound);
  EXPECT_TRUE(log.Contains("<ZAMO> CheckPayloadTypes: unknown RTP payload type 96")) << log.Text();
}

TEST(AudioDecoderTest, DecodeChecksTheKnownDurationAgainstTheCapacity) {
  FakeDecoder decoder;  // two channels
  int16_t out[8];
  int16_t speech_type = 0;
  // 2 samples x 2 channels x 2 bytes = 8 bytes, so a capacity of 8 just fits and 7 is refused with
  // -1.
  decoder.duration_ = 2;
  EXPECT_EQ(decoder.Decode(nullptr, 0, 16000, 8, 0, out, &speech_type), 7);
  EXPECT_EQ(decoder.Decode(nullptr, 0, 16000, 7, 0, out, &speech_type), -1);
  EXPECT_EQ(decoder.DecodeRedundant(nullptr, 0, 16000, 7, 0, out, &speech_type), -1);
  // The two refused calls never reached the decoder's internal methods.
  EXPECT_EQ(decoder.decode_calls_, 1);
  decoder.duration_ = -1;  // unknown: always decoded
  EXPECT_EQ(decoder.DecodeRedundant(nullptr, 0, 16000, 0, 0, out, &speech_type), 8);
  EXPECT_EQ(decoder.decode_calls_, 2);
}

}  // namespace
}  // namespace rtcore_qos
