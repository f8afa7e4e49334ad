#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/howling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pelmor_apm {
namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;

struct Deleter {
  void operator()(HowlingState* st) const { howling_free(st); }
};
using HowlingPtr = std::unique_ptr<HowlingState, Deleter>;

HowlingPtr Make(int workmode) {
  HowlingPtr st(howling_create());
  howling_reset(st.get());
  st->delaymin = 120;
  st->samplerate = kRate;
  st->channel = 1;
  st->workmode = workmode;
  st->alwaysdetect = 0;
  st->sensitivity = 1;
  st->longbackground = 1;
  howling_cfg(st.get());
  return st;
}

double Rms(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0.0;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
  return std::sqrt(e / (to - from));
}

// A closed loop: the output comes back 150 ms later, 6 dB louder and clipped, on top of a
// -20 dBFS 1 kHz tone. Returns the loop's output; `detected_at` gets the first sample of the
// first frame whose result is non-zero, or -1.
std::vector<float> RunLoop(HowlingState* st, int total, int* detected_at) {
  constexpr int kLoop = kRate * 150 / 1000;
  std::vector<float> out(total, 0.f);
  std::vector<float> frame(kFrame), in(kFrame);
  *detected_at = -1;
  for (int pos = 0; pos < total; pos += kFrame) {
    for (int i = 0; i < kFrame; ++i) {
      const int t = pos + i;
      float v = 3277.f * std::sin(2.f * static_cast<float>(M_PI) * 1000.f * t / kRate);
      if (t >= kLoop) v += 2.f * out[t - kLoop];
      frame[i] = in[i] = std::max(-32768.f, std::min(32767.f, v));
    }
    float* bands[1] = {frame.data()};
    const int r = howling_proc2(st, bands, kFrame, bands);
    if (st->workmode == 1) {
      EXPECT_EQ(frame, in) << pos;
    }
    std::copy(frame.begin(), frame.end(), out.begin() + pos);
    if (r != 0 && *detected_at < 0) *detected_at = pos;
  }
  return out;
}

// Work mode 2 detects the howl within 1.8..3 s, and its canceller takes the loop tone down by
// 10 dB or more within 2 s.
TEST(HowlingTest, DetectsAndCancelsAClosedLoop) {
  HowlingPtr st = Make(2);
  int detected_at = -1;
  const std::vector<float> out = RunLoop(st.get(), kRate * 8, &detected_at);
  ASSERT_GE(detected_at, 0);
  const float seconds = static_cast<float>(detected_at) / kRate;
  EXPECT_GE(seconds, 1.8f);
  EXPECT_LE(seconds, 3.0f);
  const double before = Rms(out, detected_at - kRate / 2, detected_at);
  const double after = Rms(out, detected_at + 2 * kRate - kRate / 2, detected_at + 2 * kRate);
  std::printf("howling detected at %.2f s, loop level %.1f dB -> %.1f dB\n", seconds,
              20 * std::log10(before / 32768), 20 * std::log10(after / 32768));
  EXPECT_GE(20 * std::log10(before / after), 10.0);
}

// Work mode 1 reports the howl but never touches the audio or enters the suppression state.
TEST(HowlingTest, DetectionOnlyModeLeavesTheAudioAlone) {
  HowlingPtr st = Make(1);
  int detected_at = -1;
  RunLoop(st.get(), kRate * 4, &detected_at);
  EXPECT_GE(detected_at, 0);
  EXPECT_EQ(st->memneedhowling, 0);
}

// Ten seconds of synthetic speech, without feedback, are never taken for howling.
TEST(HowlingTest, SpeechIsNotHowling) {
  const std::string dir = std::filesystem::temp_directory_path() / "howling_speech";
  std::filesystem::create_directories(dir);
  const std::string wav = dir + "/speech.wav";
  const std::string raw = dir + "/speech.raw";
  const std::string text =
      "The quick brown fox jumps over the lazy dog. We talk about the weather, the news and "
      "the football results of last week. Could you please call me back tomorrow morning at "
      "nine? Thank you very much, and have a lovely evening.";
  const std::string cmd = "espeak-ng -w " + wav + " \"" + text + "\" >/dev/null 2>&1 && " +
                          "ffmpeg -y -loglevel error -i " + wav + " -ar 16000 -ac 1 -f s16le " +
                          raw + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "espeak-ng and ffmpeg are needed";
  std::vector<int16_t> speech;
  if (FILE* f = std::fopen(raw.c_str(), "rb")) {
    int16_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, sizeof(int16_t), 4096, f)) > 0)
      speech.insert(speech.end(), buf, buf + n);
    std::fclose(f);
  }
  std::filesystem::remove_all(dir);
  ASSERT_GT(speech.size(), static_cast<size_t>(kRate * 5));
  HowlingPtr st = Make(2);
  std::vector<float> frame(kFrame);
  int detections = 0;
  for (int pos = 0; pos + kFrame <= kRate * 10; pos += kFrame) {
    for (int i = 0; i < kFrame; ++i) frame[i] = speech[(pos + i) % speech.size()];
    float* bands[1] = {frame.data()};
    detections += howling_proc2(st.get(), bands, kFrame, bands) != 0;
  }
  EXPECT_EQ(detections, 0);
  EXPECT_EQ(st->memneedhowling, 0);
}

}  // namespace
}  // namespace pelmor_apm
