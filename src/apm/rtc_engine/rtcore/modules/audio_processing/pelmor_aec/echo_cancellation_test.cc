/*
 * Runs canceller instances, and in two cases the bare core, on tones, square waves and a simulated
 * room. It checks result codes, framing, start-up, saturation, drift handling and echo removal.
 * MakeInstance gives an initialised and configured instance; the tests then set core flags on it
 * and, for each 10 ms step, buffer the far end before processing the near end. The drift test
 * collects log lines through a global pointer, so the sink must be removed before its local vector
 * goes away.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/echo_cancellation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/aec_core.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/echo_test_scene.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf.h"

namespace pelmor_apm {
namespace {

using testing_scene::Energy;

// The overloads let one deleter serve both pointer types, and each object is freed by its own
// module's function.
struct Deleter {
  void operator()(AecInstance* inst) const { AecInst_Free(inst); }
  void operator()(AecCore* core) const { AecCore_Free(core); }
};
using InstancePtr = std::unique_ptr<AecInstance, Deleter>;
using CorePtr = std::unique_ptr<AecCore, Deleter>;

// The checks use EXPECT because ASSERT needs a function that returns void. Configuration follows
// Init, which would otherwise overwrite it.
InstancePtr MakeInstance(int rate, int nlpmode) {
  InstancePtr inst(AecInst_Create());
  EXPECT_EQ(AecInst_Init(inst.get(), rate, 48000), kAecInstOk);
  EXPECT_EQ(AecInst_SetConfig(inst.get(), {static_cast<int16_t>(nlpmode), 0, 1}, 1), kAecInstOk);
  return inst;
}

TEST(EchoCancellationTest, ResultCodes) {
  InstancePtr inst(AecInst_Create());
  std::vector<float> frame(160, 0.f);
  const float* nb[1] = {frame.data()};
  // Input and output share one buffer, so the processing call here runs in place.
  float* ob[1] = {frame.data()};
  // Before a successful Init these three calls refuse to work.
  EXPECT_EQ(AecInst_BufferFarend(inst.get(), frame.data(), 160), kAecInstNotInitialised);
  EXPECT_EQ(AecInst_Process(inst.get(), nb, 1, ob, 160, 0, 0), kAecInstNotInitialised);
  EXPECT_EQ(AecInst_SetConfig(inst.get(), {1, 0, 0}, 0), kAecInstNotInitialised);
  // 22050 is not a supported rate, and the device rate of 0 on the next line lies below the
  // minimum of 1. Neither attempt may leave the instance initialised.
  EXPECT_EQ(AecInst_Init(inst.get(), 22050, 48000), kAecInstBadParameter);
  EXPECT_EQ(AecInst_Init(inst.get(), 16000, 0), kAecInstBadParameter);
  ASSERT_EQ(AecInst_Init(inst.get(), 16000, 48000), kAecInstOk);
  EXPECT_EQ(AecInst_BufferFarend(inst.get(), nullptr, 160), kAecInstNullPointer);
  EXPECT_EQ(AecInst_BufferFarend(inst.get(), frame.data(), 100), kAecInstBadParameter);
  EXPECT_EQ(AecInst_Process(inst.get(), nb, 1, nullptr, 160, 0, 0), kAecInstNullPointer);
  // 80-sample frames are accepted only at 8 kHz, where two of them form one core frame.
  EXPECT_EQ(AecInst_Process(inst.get(), nb, 1, ob, 80, 0, 0), kAecInstBadParameter);
  // Each of these three configurations goes one past a limit: suppression mode 6, skew mode 1 and
  // delay logging 1.
  EXPECT_EQ(AecInst_SetConfig(inst.get(), {7, 0, 0}, 0), kAecInstBadParameter);
  EXPECT_EQ(AecInst_SetConfig(inst.get(), {1, 2, 0}, 0), kAecInstBadParameter);
  EXPECT_EQ(AecInst_SetConfig(inst.get(), {1, 0, 0}, 2), kAecInstBadParameter);
  // A 600 ms delay is a warning; processing still happens.
  EXPECT_EQ(AecInst_Process(inst.get(), nb, 1, ob, 160, 600, 0), kAecInstBadParameterWarning);
  EXPECT_EQ(AecInst_Process(nullptr, nb, 1, ob, 160, 0, 0), -1);
}

TEST(EchoCancellationTest, NearPassesBeforeFarAndEightKilohertzStartsOneFrameLate) {
  InstancePtr inst = MakeInstance(16000, 1);
  std::vector<float> near(160), out(160);
  for (int i = 0; i < 160; ++i) near[i] = 1000.f * std::sin(0.1f * i);
  const float* nb[1] = {near.data()};
  float* ob[1] = {out.data()};
  ASSERT_EQ(AecInst_Process(inst.get(), nb, 1, ob, 160, 50, 0), kAecInstOk);
  // Exact equality is right here: with no far end yet, the samples are copied without any
  // arithmetic.
  EXPECT_EQ(out, near);

  InstancePtr narrow = MakeInstance(8000, 1);
  std::vector<float> far(80, 500.f);
  AecInst_BufferFarend(narrow.get(), far.data(), 80);
  // The output starts at 1, so the zeros show that it was written. One 80-sample frame is only
  // half a core frame, so no output exists yet.
  std::vector<float> near8(80, 700.f), out8(80, 1.f);
  const float* nb8[1] = {near8.data()};
  float* ob8[1] = {out8.data()};
  AecInst_Process(narrow.get(), nb8, 1, ob8, 80, 50, 0);
  for (float v : out8) EXPECT_EQ(v, 0.f);
}

// The core's framing: four 160-sample steps run five blocks, after 96 samples of zeros.
TEST(EchoCancellationTest, CoreRunsFiveBlocksPerFourFramesWithA96SampleDelay) {
  CorePtr core(AecCore_Create());
  AecCore_Init(core.get(), 16000);
  AecCore_SetSpeex(core.get(), 1);
  // 640 samples are exactly five blocks of 128. The output starts at -1, so the zeros checked
  // below must have been written.
  std::vector<float> near(160 * 4), out(160 * 4, -1.f);
  for (size_t i = 0; i < near.size(); ++i) near[i] = 3000.f * std::sin(0.05f * i);
  for (int step = 0; step < 4; ++step) {
    const float* nb[1] = {near.data() + 160 * step};
    float* ob[1] = {out.data() + 160 * step};
    AecCore_ProcessFrames(core.get(), nb, 1, 160, 0, ob);
  }
  EXPECT_EQ(core->mdf->cancel_count, 5);
  // After one, two and three steps, 160, 320 and 480 samples are in, but only 128, 256 and 384 are
  // processed. The output is then short by 32, 64 and 96 samples, so 96 leading zeros cover the
  // worst case.
  for (int i = 0; i < 96; ++i) ASSERT_EQ(out[i], 0.f) << i;
  EXPECT_NE(out[200], 0.f);
}

// Normal mode (extended filter off) at 16 kHz leaves its start-up once the reported delay is
// steady, instead of passing the near end through for good.
TEST(EchoCancellationTest, NormalModeLeavesStartUp) {
  InstancePtr inst = MakeInstance(16000, 1);
  // Init has already chosen the start-up phase, so switching the filter off here selects the
  // normal path without skipping start-up.
  AecInst_SetExtendedFilter(inst.get(), 0);
  std::vector<float> far(160, 0.f), near(160), out(160);
  for (int i = 0; i < 160; ++i) far[i] = 2000.f * std::sin(0.3f * i);
  const float* nb[1] = {near.data()};
  float* ob[1] = {out.data()};
  // The reported 40 ms becomes 50 and stays steady, so the start-up target is fixed on the sixth
  // frame. Twenty frames leave ample room.
  for (int k = 0; k < 20 && inst->startupPhase; ++k) {
    AecInst_BufferFarend(inst.get(), far.data(), 160);
    AecInst_Process(inst.get(), nb, 1, ob, 160, 40, 0);
  }
  EXPECT_EQ(inst->startupPhase, 0);
}

// A full-scale low square wave at the near end drives the residual levels past the int16
// range: they saturate instead of wrapping to negative levels.
TEST(EchoCancellationTest, ResidualLevelsOfFullScaleInputSaturate) {
  for (const int nlpmode : {1, 2}) {
    InstancePtr inst = MakeInstance(16000, nlpmode);
    std::vector<float> far(160, 0.f), near(160), out(160);
    const float* nb[1] = {near.data()};
    float* ob[1] = {out.data()};
    int16_t highest = 0;
    for (int frame = 0; frame < 300; ++frame) {
      // The sign flips every 60 samples, about 133 Hz at 16 kHz. Counting from the start of the
      // run keeps the wave continuous across frames.
      for (int i = 0; i < 160; ++i) near[i] = (frame * 160 + i) / 60 % 2 ? 32767.f : -32768.f;
      AecInst_BufferFarend(inst.get(), far.data(), 160);
      AecInst_Process(inst.get(), nb, 1, ob, 160, 40, 0);
      ASSERT_GE(inst->core->residualLevel, 0) << nlpmode << " " << frame;
      ASSERT_GE(inst->core->residualLevel2, 0) << nlpmode << " " << frame;
      highest = std::max(highest, inst->core->residualLevel);
    }
    // Reaching exactly 32767 proves that the input drives the level into the limit; otherwise the
    // checks for negative values would prove little.
    EXPECT_EQ(highest, 32767) << nlpmode;
  }
}

// The sink is a plain function and cannot carry state, so the target vector is reached through
// this global.
std::vector<std::string>* g_lines = nullptr;
void Capture(const char* line, int length) { g_lines->emplace_back(line, length); }

// A far end running two frames per near frame drifts ahead by far more than 21 frames in
// 500: far buffering restarts once, with its log line.
TEST(EchoCancellationTest, FarEndDriftResetsFarBuffering) {
  InstancePtr inst = MakeInstance(16000, 1);
  AecInst_SetExtendedFilter(inst.get(), 1);
  std::vector<float> far(160), near(160, 0.f), out(160);
  for (int i = 0; i < 160; ++i) far[i] = 2000.f * std::sin(0.3f * i);
  const float* nb[1] = {near.data()};
  float* ob[1] = {out.data()};
  std::vector<std::string> lines;
  g_lines = &lines;
  ApmLogSetSink(Capture);
  // 500 processing calls make exactly one watch window. By then 1000 far-end frames stand against
  // 500 processed, a lead of 500 where 21 is enough. The reset falls in the last call, so the
  // cleared flag and counter are still visible below.
  for (int k = 0; k < 500; ++k) {
    AecInst_BufferFarend(inst.get(), far.data(), 160);
    AecInst_BufferFarend(inst.get(), far.data(), 160);
    AecInst_Process(inst.get(), nb, 1, ob, 160, 20, 0);
  }
  // The sink is removed before the pointer is cleared, so no log line can reach a null vector.
  ApmLogSetSink(nullptr);
  g_lines = nullptr;
  int resets = 0;
  for (const auto& line : lines)
    resets += line.find("there is bigger diff far buffer reset") != std::string::npos;
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(inst->farStarted, 0);
  EXPECT_EQ(inst->farFrames, 0);
}

TEST(EchoCancellationTest, FullFarBufferIsEmptiedOnTheNextInsertion) {
  CorePtr core(AecCore_Create());
  AecCore_Init(core.get(), 16000);
  std::vector<float> block(128, 1.f);
  for (int i = 0; i < kAecFarBufferBlocks; ++i) AecCore_BufferFarendBlock(core.get(), block.data());
  EXPECT_EQ(AecCore_FarBufferBlocks(core.get()), kAecFarBufferBlocks);
  // Inserting into a full buffer first drops everything in it, so one block remains and not the
  // full capacity.
  AecCore_BufferFarendBlock(core.get(), block.data());
  EXPECT_EQ(AecCore_FarBufferBlocks(core.get()), 1);
  EXPECT_EQ(core->enableSpeex, 0);
}

// The instance on a synthetic room (40 ms delay, 150 ms tail) with the delay reported: each
// suppression method removes most of the echo once the filter has converged. One test per
// method, so the long runs spread over the test shards.
struct RoomCase {
  int nlpmode;
  int mdf;
  // Required echo reduction in dB; 25 dB means about 1/316 of the echo energy is left.
  double min_erle;
};

class SyntheticRoomTest : public ::testing::TestWithParam<RoomCase> {};

TEST_P(SyntheticRoomTest, CancelsEchoAndKeepsANearEndTalker) {
  constexpr int kRate = 16000;
  constexpr int kSeconds = 6;
  // The last argument, 640 samples, is 40 ms at 16 kHz.
  const auto& scene = testing_scene::SharedEchoScene(kRate * kSeconds, false, 3.f, 640);
  const auto& talker = testing_scene::SharedEchoScene(kRate * 2, true, 0.f, 0);
  const RoomCase& c = GetParam();
  InstancePtr inst = MakeInstance(kRate, c.nlpmode);
  AecInst_SetExtendedFilter(inst.get(), 1);
  AecInst_SetSpeex(inst.get(), c.mdf);
  std::vector<float> far(160), near(160), out(160);
  std::vector<float> all_out(scene.mic.size());
  for (size_t pos = 0; pos + 160 <= scene.mic.size(); pos += 160) {
    for (int i = 0; i < 160; ++i) {
      far[i] = scene.far[pos + i];
      near[i] = scene.mic[pos + i];
    }
    ASSERT_EQ(AecInst_BufferFarend(inst.get(), far.data(), 160), kAecInstOk);
    const float* nb[1] = {near.data()};
    float* ob[1] = {out.data()};
    ASSERT_EQ(AecInst_Process(inst.get(), nb, 1, ob, 160, 20, 0), kAecInstOk);
    std::copy(out.begin(), out.end(), all_out.begin() + pos);
  }
  // Only the last second is measured, after five seconds of adaptation. The 160 samples left off
  // the end keep the output window, shifted by 96, inside the vector.
  const int from = kRate * 5;
  const int n = kRate - 160;
  // The output lags the input by the core's 96 samples.
  const double erle = 10.0 * std::log10(Energy(scene.mic.data() + from, n) /
                                        (Energy(all_out.data() + from + 96, n) + 1.0));
  std::printf("instance nlpmode %d mdf %d: ERLE %.1f dB\n", c.nlpmode, c.mdf, erle);
  EXPECT_GE(erle, c.min_erle) << "nlpmode " << c.nlpmode;

  // With a silent far end the same instance keeps a near-end talker.
  std::fill(far.begin(), far.end(), 0.f);
  // The adapted instance is used again on purpose: a filter trained on echo must not damage speech
  // once the far end falls silent.
  double in_energy = 0.0, out_energy = 0.0;
  for (size_t pos = 0; pos + 160 <= talker.far.size(); pos += 160) {
    for (int i = 0; i < 160; ++i) near[i] = talker.far[pos + i];
    AecInst_BufferFarend(inst.get(), far.data(), 160);
    const float* nb[1] = {near.data()};
    float* ob[1] = {out.data()};
    AecInst_Process(inst.get(), nb, 1, ob, 160, 20, 0);
    // The first second is left out so that the echo's after-effects do not count, and the second
    // one is measured.
    if (pos >= static_cast<size_t>(kRate)) {
      in_energy += Energy(near.data(), 160);
      out_energy += Energy(out.data(), 160);
    }
  }
  const double loss = 10.0 * std::log10(in_energy / (out_energy + 1.0));
  std::printf("instance nlpmode %d: near-end loss %.1f dB\n", c.nlpmode, loss);
  // The absolute value also catches amplification. 3 dB is a factor of two in energy.
  EXPECT_LT(std::fabs(loss), 3.0) << "nlpmode " << c.nlpmode;
}

INSTANTIATE_TEST_SUITE_P(EchoCancellationTest, SyntheticRoomTest,
                         ::testing::Values(RoomCase{1, 0, 25.0}, RoomCase{2, 0, 25.0},
                                           RoomCase{4, 1, 25.0}, RoomCase{0, 1, 25.0}),
                         [](const ::testing::TestParamInfo<RoomCase>& info) {
                           // Test names must be unique and may contain only letters, digits and
                           // underscores, so both parameters go in, as in Nlpmode1Mdf0.
                           return "Nlpmode" + std::to_string(info.param.nlpmode) + "Mdf" +
                                  std::to_string(info.param.mdf);
                         });

}  // namespace
}  // namespace pelmor_apm
