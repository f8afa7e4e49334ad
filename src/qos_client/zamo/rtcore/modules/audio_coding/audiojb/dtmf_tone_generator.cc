/*
 * Generates a dual tone by recursion instead of calling sin for each sample. Init turns an event
 * number into two coefficients, two pairs of starting samples and a gain; Generate then advances
 * both recursions, mixes and scales them into channel 0 and copies that to the other channels. The
 * sample histories persist between calls, so successive blocks join without a phase jump. Generate
 * needs a successful Init since construction or the last Reset.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dtmf_tone_generator.h"

#include <cmath>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"

namespace rtcore_qos {

namespace {

constexpr int kMaxEvent = 15;
constexpr int kMaxAttenuation = 63;
constexpr double kPi = 3.14159265358979323846;

// Both tables are indexed by event number: 5 gives 770 and 1336 Hz.
const int kLowHz[kMaxEvent + 1] = {941, 697, 697, 697, 770, 770, 770, 852,
                                   852, 852, 941, 941, 697, 770, 852, 941};
const int kHighHz[kMaxEvent + 1] = {1336, 1209, 1336, 1477, 1209, 1336, 1477, 1209,
                                    1336, 1477, 1209, 1477, 1633, 1633, 1633, 1633};

// The oscillator of frequency f at rate fs: its Q14 recursion coefficient 2 cos(w) and its
// first value sin(w).
int Coefficient(int f, int fs) {
  return static_cast<int>(std::lround(32768.0 * std::cos(2 * kPi * f / fs)));
}
int16_t InitialValue(int f, int fs) {
  return static_cast<int16_t>(std::lround(16384.0 * std::sin(2 * kPi * f / fs)));
}

int TableRate(int fs) { return fs == 8000 || fs == 32000 || fs == 48000 ? fs : 16000; }

}  // namespace

DtmfToneGenerator::DtmfToneGenerator() = default;

DtmfToneGenerator::~DtmfToneGenerator() = default;

int DtmfToneGenerator::Init(int fs, int event, int attenuation) {
  // Cleared first, so a refused Init also disables a generator that worked before.
  initialized_ = false;
  if (event < 0 || event > kMaxEvent || attenuation < 0 || attenuation > kMaxAttenuation)
    return kParameterError;
  const int rate = TableRate(fs);
  coeff1_ = Coefficient(kLowHz[event], rate);
  coeff2_ = Coefficient(kHighHz[event], rate);
  // Q14 gain: 16141 at 0 dB, 1614 at 20 dB.
  amplitude_ = static_cast<int>(std::lround(16141.0 * std::pow(10.0, -attenuation / 20.0)));
  sample_history1_[0] = InitialValue(kLowHz[event], rate);
  sample_history1_[1] = 0;
  sample_history2_[0] = InitialValue(kHighHz[event], rate);
  sample_history2_[1] = 0;
  initialized_ = true;
  return 0;
}

void DtmfToneGenerator::Reset() { initialized_ = false; }

int DtmfToneGenerator::Generate(size_t num_samples, AudioMultiVector* output) {
  if (!initialized_) return kNotInitialized;
  if (!output) return kParameterError;
  output->EnsureSize(num_samples);
  for (size_t i = 0; i < num_samples; ++i) {
    // x[n] = 2 cos(w) x[n-1] - x[n-2]. Index 1 holds the newer sample, and 8192 rounds the Q14
    // product.
    const int16_t low =
        static_cast<int16_t>(((coeff1_ * sample_history1_[1] + 8192) >> 14) - sample_history1_[0]);
    const int16_t high =
        static_cast<int16_t>(((coeff2_ * sample_history2_[1] + 8192) >> 14) - sample_history2_[0]);
    sample_history1_[0] = sample_history1_[1];
    sample_history1_[1] = low;
    sample_history2_[0] = sample_history2_[1];
    sample_history2_[1] = high;
    // 23171 / 32768 is 0.707, the 3 dB reduction. With both tones at 16384 the mix is about 27970,
    // which leaves the product with amplitude_ well inside 32 bits.
    const int32_t mixed = (low * 23171 + high * 32768 + 16384) >> 15;
    (*output)[0][i] = static_cast<int16_t>((mixed * amplitude_ + 8192) >> 14);
  }
  for (size_t channel = 1; channel < output->Channels(); ++channel) output->CopyChannel(0, channel);
  return static_cast<int>(num_samples);
}

bool DtmfToneGenerator::initialized() const { return initialized_; }

}  // namespace rtcore_qos
