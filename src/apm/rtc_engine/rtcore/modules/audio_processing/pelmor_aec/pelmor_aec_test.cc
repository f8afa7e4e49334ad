#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/pelmor_aec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/echo_test_scene.h"

namespace pelmor_apm {
namespace {

using testing_scene::Energy;

constexpr int kRate = 16000;
constexpr int kFrame = 160;

struct Deleter {
  void operator()(AecHandle* h) const { Aec_Destory(h); }
};
using HandlePtr = std::unique_ptr<AecHandle, Deleter>;

HandlePtr MakeHandle(int nlpmode, int delay_agnostic) {
  HandlePtr h(Aec_Create());
  EXPECT_EQ(Aec_Init(h.get(), kRate, nlpmode, 1), 0);
  Aec_SetEnableSpeex(h.get(), 1);
  Aec_SetExtendedFilter(h.get(), 1);
  Aec_SetDelayAgnostic(h.get(), delay_agnostic);
  return h;
}

// One 10 ms step: far frame in, near frame processed into `out`.
void Step(AecHandle* h, const int16_t* far, const int16_t* mic, float* out, bool with_far = true) {
  float f[kFrame], n[kFrame];
  for (int i = 0; i < kFrame; ++i) {
    f[i] = far[i];
    n[i] = mic[i];
  }
  if (with_far) Aec_ProcessFarend(h, f, kFrame);
  const float* nb[1] = {n};
  float* ob[1] = {out};
  Aec_ProcessNearend(h, nb, 1, ob, kFrame, 0, 0);
}

TEST(PelmorAecTest, RefusesNullHandlesAndBadLengths) {
  EXPECT_EQ(Aec_Init(nullptr, kRate, 1, 1), -1);
  EXPECT_EQ(Aec_ProcessFarend(nullptr, nullptr, kFrame), -1);
  AecStatus status;
  EXPECT_EQ(Aec_GetStatus(nullptr, &status), -1);
  HandlePtr h = MakeHandle(1, 0);
  std::vector<float> frame(kFrame, 0.f);
  EXPECT_EQ(Aec_BufferFarend(h.get(), frame.data(), 100), -2);
  EXPECT_EQ(Aec_GetStatus(h.get(), nullptr), -1);
  EXPECT_EQ(Aec_GetStatus(h.get(), &status), 0);
  EXPECT_EQ(status.alignedDelay, -1);
}

// A trusted hardware canceller: the audio passes until the leak monitor has heard more than
// 200 ms of echo, then the software canceller runs for good.
TEST(PelmorAecTest, HardwareCancellerPassesUntilItLeaks) {
  HandlePtr h = MakeHandle(1, 0);
  IsHardAecUsed(h.get(), 1);
  // Noise bursts of changing level and colour, heard 20 ms later at half amplitude.
  testing_scene::EchoScene scene;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.f, 1.f);
  std::uniform_real_distribution<float> uni(0.f, 1.f);
  float gain = 0.f, colour = 0.f, prev = 0.f;
  for (int i = 0; i < kRate * 4; ++i) {
    if (i % 800 == 0) {
      gain = 2000.f + 6000.f * uni(rng);
      colour = 1.8f * uni(rng) - 0.9f;
    }
    prev = colour * prev + normal(rng);
    scene.far.push_back(
        static_cast<int16_t>(std::max(-32000.f, std::min(32000.f, gain * prev * 0.5f))));
    scene.mic.push_back(i >= 320 ? static_cast<int16_t>(scene.far[i - 320] / 2) : 0);
  }
  std::vector<float> out(kFrame);
  bool leaked = false;
  int passed_after_leak = 0;
  for (size_t pos = 0; pos + kFrame <= scene.mic.size(); pos += kFrame) {
    const bool before = h->hardAecLeak != 0;
    Step(h.get(), scene.far.data() + pos, scene.mic.data() + pos, out.data());
    bool same = true;
    for (int i = 0; i < kFrame; ++i) same = same && out[i] == scene.mic[pos + i];
    if (!before) {
      ASSERT_TRUE(same) << pos;
      if (h->hardAecLeak) {
        EXPECT_GT(h->echoLeakMs, 200);
        leaked = true;
      }
    } else if (same) {
      ++passed_after_leak;
    }
  }
  EXPECT_TRUE(leaked);
  EXPECT_EQ(passed_after_leak, 0);
}

// The whole path at 16 kHz behind a 200 ms acoustic delay: near-end audio before the far end
// starts passes unchanged, the aligner finds the delay within a hop, and the echo is removed.
TEST(PelmorAecTest, AlignsAndCancelsAnEchoBehind200Ms) {
  constexpr int kDelay = 3200;
  const int far_start = kRate;  // one second of near end alone first
  const auto scene = testing_scene::MakeEchoScene(kRate * 9, false, 3.f, kDelay);
  HandlePtr h = MakeHandle(5, 3);
  Aec_SetAlignPreset(h.get(), 1);
  std::vector<int16_t> silent(kFrame, 0), near_only(kFrame);
  std::vector<float> out(kFrame);
  for (int pos = 0; pos < far_start; pos += kFrame) {
    for (int i = 0; i < kFrame; ++i) near_only[i] = static_cast<int16_t>(scene.far[pos + i] / 4);
    Step(h.get(), silent.data(), near_only.data(), out.data(), false);
    for (int i = 0; i < kFrame; ++i) ASSERT_EQ(out[i], near_only[i]) << pos + i;
  }
  std::vector<float> all_out(scene.mic.size(), 0.f);
  float delay_at_5s = -1.f;
  for (size_t pos = 0; pos + kFrame <= scene.mic.size() - far_start; pos += kFrame) {
    Step(h.get(), scene.far.data() + pos, scene.mic.data() + pos, all_out.data() + pos);
    if (pos == static_cast<size_t>(5 * kRate)) delay_at_5s = h->alignedDelayMs;
  }
  std::printf("wrapper: delay %.1f ms\n", delay_at_5s);
  EXPECT_NEAR(delay_at_5s, 200.f, 11.56f);
  const int from = kRate * 6;
  const int n = kRate * 2 - kFrame;
  const double erle = 10.0 * std::log10(Energy(scene.mic.data() + from, n) /
                                        (Energy(all_out.data() + from + 96, n) + 1.0));
  std::printf("wrapper: ERLE %.1f dB\n", erle);
  EXPECT_GE(erle, 25.0);
}

// Dumps go to the caches directory, owner-only, one set per switch-on; a re-init request is
// served once, at the next frame, and tagged 3 in the info file.
TEST(PelmorAecTest, DumpsAreOwnerOnlyAndReinitIsServedOnce) {
  char dir_template[] = "/tmp/aec_dump_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  setenv("MORVO_CACHE_DIR", dir.c_str(), 1);
  {
    HandlePtr h = MakeHandle(1, 0);
    ASSERT_EQ(Aec_EnableAudioDump(h.get(), 1), 0);
    FILE* first = h->nearDump;
    ASSERT_NE(first, nullptr);
    Aec_EnableAudioDump(h.get(), 1);
    EXPECT_EQ(h->nearDump, first);
    std::vector<int16_t> x(kFrame, 1000);
    std::vector<float> out(kFrame);
    Step(h.get(), x.data(), x.data(), out.data());
    Aec_SetReinit(h.get(), 1);
    Step(h.get(), x.data(), x.data(), out.data());
    Step(h.get(), x.data(), x.data(), out.data());
    EXPECT_EQ(h->enable_reinit, 0);
  }
  unsetenv("MORVO_CACHE_DIR");
  for (const char* name : {"near_outer_0.pcm", "far_outer_0.pcm", "out_outer_0.pcm",
                           "aec_info_0.log", "near_inner_0.pcm"}) {
    struct stat st;
    ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_NE(access((dir + "/near_outer_1.pcm").c_str(), F_OK), 0);
  // Info tags: far 1 and near 2 per step, and one re-init 3 in the second step.
  FILE* info = std::fopen((dir + "/aec_info_0.log").c_str(), "rb");
  ASSERT_NE(info, nullptr);
  std::vector<int16_t> tags(64);
  tags.resize(std::fread(tags.data(), sizeof(int16_t), tags.size(), info));
  std::fclose(info);
  const std::vector<int16_t> want = {1, 2, 1, 3, 1, 2, 1, 2};
  EXPECT_EQ(tags, want);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelmor_apm
