/*
 * Checks the event buffer with hand-computed timestamps at 8000 Hz and the tone generator against
 * an ideal two-sine formula at three rates. The buffer tests cover decoding, range checks,
 * merging, extrapolation, removal and the order of simultaneous events; the generator tests also
 * cover refused calls. Each test builds its own objects, so none depends on another having run.
 * Where log text is checked, the capture object is constructed before the calls that log.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dtmf_buffer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dtmf_tone_generator.h"

namespace rtcore_qos {
namespace {

// The volume is fixed at a valid 10, so a refused event fails on the number or duration the test
// chose.
DtmfEvent Event(uint32_t timestamp, int event_no, int duration, bool end_bit) {
  DtmfEvent event;
  event.timestamp = timestamp;
  event.event_no = event_no;
  event.volume = 10;
  event.duration = duration;
  event.end_bit = end_bit;
  return event;
}

TEST(DtmfBufferTest, ParsesThePayload) {
  const uint8_t payload[] = {0x05, 0x8A, 0x01, 0x40};
  DtmfEvent event;
  ASSERT_EQ(DtmfBuffer::ParseEvent(1234, payload, 4, &event), DtmfBuffer::kOk);
  EXPECT_EQ(event.event_no, 5);
  EXPECT_TRUE(event.end_bit);
  EXPECT_EQ(event.volume, 10);
  EXPECT_EQ(event.duration, 320);
  EXPECT_EQ(event.timestamp, 1234u);

  const uint8_t reserved_bit[] = {0x0B, 0x4A, 0x00, 0xA0};  // bit 6 is ignored
  ASSERT_EQ(DtmfBuffer::ParseEvent(0, reserved_bit, 4, &event), DtmfBuffer::kOk);
  EXPECT_FALSE(event.end_bit);
  EXPECT_EQ(event.volume, 10);

  rtc::LogCaptureForTest log;
  // The array holds four bytes, but the length argument decides. The null payload takes the same
  // exit.
  EXPECT_EQ(DtmfBuffer::ParseEvent(0, payload, 3, &event), DtmfBuffer::kPayloadTooShort);
  EXPECT_EQ(DtmfBuffer::ParseEvent(0, nullptr, 0, &event), DtmfBuffer::kPayloadTooShort);
  EXPECT_TRUE(log.Contains("<ZAMO> ParseEvent payload too short")) << log.Text();
}

TEST(DtmfBufferTest, RefusesInvalidEventsAndRates) {
  DtmfBuffer buffer(8000);
  rtc::LogCaptureForTest log;
  for (DtmfEvent bad :
       {Event(0, 16, 160, false), Event(0, 1, 0, false), Event(0, 1, 65536, false)}) {
    EXPECT_EQ(buffer.InsertEvent(bad), DtmfBuffer::kInvalidEventParameters);
  }
  DtmfEvent loud = Event(0, 1, 160, false);
  loud.volume = 64;
  EXPECT_EQ(buffer.InsertEvent(loud), DtmfBuffer::kInvalidEventParameters);
  // Three events from the loop plus the loud one, each logged once.
  EXPECT_EQ(log.Matching("<ZAMO> InsertEvent invalid parameters").size(), 4u) << log.Text();
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.SetSampleRate(44100), DtmfBuffer::kInvalidSampleRate);
}

TEST(DtmfBufferTest, MergesThePacketsOfOnePress) {
  DtmfBuffer buffer(8000);
  EXPECT_EQ(buffer.InsertEvent(Event(1000, 3, 160, false)), 0);
  EXPECT_EQ(buffer.InsertEvent(Event(1000, 3, 320, false)), 0);
  EXPECT_EQ(buffer.InsertEvent(Event(1000, 3, 480, true)), 0);
  EXPECT_EQ(buffer.InsertEvent(Event(1000, 3, 100, false)), 0);  // after the end: kept at 480
  ASSERT_EQ(buffer.Length(), 1u);
  DtmfEvent out;
  ASSERT_TRUE(buffer.GetEvent(1000, &out));
  EXPECT_EQ(out.duration, 480);
  EXPECT_TRUE(out.end_bit);
}

TEST(DtmfBufferTest, ExtrapolatesUntilTheNextEvent) {
  DtmfBuffer buffer(8000);
  ASSERT_EQ(buffer.InsertEvent(Event(1000, 1, 160, false)), 0);
  DtmfEvent out;
  EXPECT_FALSE(buffer.GetEvent(999, &out));
  EXPECT_TRUE(buffer.GetEvent(1720, &out));  // 1000 + 160 + 560
  EXPECT_EQ(out.event_no, 1);
  EXPECT_TRUE(buffer.GetEvent(1721, &out));  // past its end, the last event: reported, removed
  EXPECT_TRUE(buffer.Empty());

  ASSERT_EQ(buffer.InsertEvent(Event(1500, 2, 160, false)), 0);
  ASSERT_EQ(buffer.InsertEvent(Event(1000, 1, 160, false)), 0);  // sorted before it
  EXPECT_TRUE(buffer.GetEvent(1500, &out));
  EXPECT_EQ(out.event_no, 1);  // cut at the next event's start
  // 1501 lies past the cut at 1500. The first event has a successor, so it is dropped unreported
  // and the search goes on to the second, which covers 1500 to 1500 + 160 + 560 = 2220.
  EXPECT_TRUE(buffer.GetEvent(1501, &out));
  EXPECT_EQ(out.event_no, 2);
  EXPECT_EQ(buffer.Length(), 1u);
}

TEST(DtmfBufferTest, RemovesAnEndedEventInItsLastFrame) {
  DtmfBuffer buffer(8000);
  ASSERT_EQ(buffer.InsertEvent(Event(1000, 1, 400, true)), 0);
  // 1319 + 80 = 1399 is one sample short of the end, so the event stays.
  EXPECT_TRUE(buffer.GetEvent(1319, nullptr));
  EXPECT_EQ(buffer.Length(), 1u);
  EXPECT_TRUE(buffer.GetEvent(1320, nullptr));  // 1320 + 80 reaches the end 1400
  EXPECT_TRUE(buffer.Empty());
}

TEST(DtmfBufferTest, EventsOfOneTimestampSortByNumber) {
  DtmfBuffer buffer(8000);
  ASSERT_EQ(buffer.InsertEvent(Event(1000, 7, 160, true)), 0);
  ASSERT_EQ(buffer.InsertEvent(Event(1000, 2, 160, true)), 0);
  DtmfEvent out;
  // The query leaves both events listed, since 1000 + 80 is below their end 1160; Flush then has
  // something to clear.
  ASSERT_TRUE(buffer.GetEvent(1000, &out));
  EXPECT_EQ(out.event_no, 2);
  buffer.Flush();
  EXPECT_TRUE(buffer.Empty());
}

TEST(DtmfToneGeneratorTest, RefusesBadParametersAndUninitialisedUse) {
  DtmfToneGenerator generator;
  AudioMultiVector out(1);
  EXPECT_EQ(generator.Generate(80, &out), DtmfToneGenerator::kNotInitialized);
  EXPECT_EQ(generator.Init(8000, 1, 64), DtmfToneGenerator::kParameterError);
  EXPECT_EQ(generator.Init(8000, 16, 0), DtmfToneGenerator::kParameterError);
  EXPECT_FALSE(generator.initialized());
  ASSERT_EQ(generator.Init(8000, 1, 0), 0);
  // The generator checks its state before the pointer, so a null output is reported as a parameter
  // error only after a successful Init.
  EXPECT_EQ(generator.Generate(80, nullptr), DtmfToneGenerator::kParameterError);
  generator.Reset();
  EXPECT_EQ(generator.Generate(80, &out), DtmfToneGenerator::kNotInitialized);
}

TEST(DtmfToneGeneratorTest, PlaysTheTonePairInEveryChannel) {
  constexpr double kPi = 3.14159265358979323846;
  struct Case {
    int fs;
    int event;
    int attenuation;
    double low_hz, high_hz;
    int table_fs;
  };
  const Case cases[] = {{8000, 5, 10, 770, 1336, 8000},
                        {48000, 0, 0, 941, 1336, 48000},
                        {44100, 15, 6, 941, 1633, 16000}};  // other rates use the 16 kHz set
  for (const Case& c : cases) {
    DtmfToneGenerator generator;
    ASSERT_EQ(generator.Init(c.fs, c.event, c.attenuation), 0);
    AudioMultiVector out(2);
    ASSERT_EQ(generator.Generate(160, &out), 160);
    ASSERT_EQ(out.Size(), 160u);
    // Q14 gain, rounded as in Init: 10 dB gives 5104, which makes the tolerance below about 102.
    const double amplitude = std::round(16141 * std::pow(10.0, -c.attenuation / 20.0));
    for (size_t n = 0; n < 160; ++n) {
      // The divisor is the table rate, not fs: the 44100 Hz case is expected to follow the 16 kHz
      // coefficients.
      const double wl = 2 * kPi * c.low_hz / c.table_fs, wh = 2 * kPi * c.high_hz / c.table_fs;
      // The oscillators start from the samples sin(w) and 0, so the phase runs backwards from
      // there: sample 0 is -sin(w) and sample n is -sin((n + 1) w). 0.70711 is the 3 dB reduction
      // of the low tone.
      const double expected =
          -amplitude * (0.70711 * std::sin((n + 1) * wl) + std::sin((n + 1) * wh));
      // Within 2 % of full scale: the Q14 coefficients shift the pitch slightly.
      ASSERT_NEAR(out[0][n], expected, 0.02 * amplitude) << c.fs << " sample " << n;
      ASSERT_EQ(out[1][n], out[0][n]);
    }
  }
}

}  // namespace
}  // namespace rtcore_qos
