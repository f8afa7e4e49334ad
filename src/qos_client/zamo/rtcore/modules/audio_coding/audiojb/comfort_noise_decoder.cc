/*
 * Synthesises background noise from a compact description. UpdateSid stores a target energy and
 * target reflection coefficients; Generate moves the used values one step towards them per call,
 * converts them to an all-pole filter and a gain, and runs seeded random samples through the
 * filter. The seed, used values and filter memory persist between calls, so the output depends on
 * the blocks generated since the last Reset.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/comfort_noise_decoder.h"

#include <algorithm>
#include <cstring>

#include "common/audio/signal_processing_library.h"

namespace rtcore_qos {

// 1081109975 x 10^(-i/10), rounded.
const int32_t ComfortNoiseDecoder::kDbov[kMaxLevel + 1] = {
    1081109975, 858756178, 682134279, 541838517, 430397633, 341876992, 271562548, 215709799,
    171344384,  136103682, 108110997, 85875618,  68213428,  54183852,  43039763,  34187699,
    27156255,   21570980,  17134438,  13610368,  10811100,  8587562,   6821343,   5418385,
    4303976,    3418770,   2715625,   2157098,   1713444,   1361037,   1081110,   858756,
    682134,     541839,    430398,    341877,    271563,    215710,    171344,    136104,
    108111,     85876,     68213,     54184,     43040,     34188,     27156,     21571,
    17134,      13610,     10811,     8588,      6821,      5418,      4304,      3419,
    2716,       2157,      1713,      1361,      1081,      859,       682,       542,
    430,        342,       272,       216,       171,       136,       108,       86,
    68,         54,        43,        34,        27,        22,        17,        14,
    11,         9,         7,         5,         4,         3,         3,         2,
    2,          1,         1,         1,         1,         1};

ComfortNoiseDecoder::ComfortNoiseDecoder() {
  SigProc_Init();
  Reset();
}

// The fixed seed makes the noise repeatable: two decoders given the same calls after a reset
// produce the same samples.
void ComfortNoiseDecoder::Reset() {
  seed_ = 7777;
  target_energy_ = 0;
  used_energy_ = 0;
  std::memset(target_reflection_, 0, sizeof(target_reflection_));
  std::memset(used_reflection_, 0, sizeof(used_reflection_));
  std::memset(filter_state_, 0, sizeof(filter_state_));
  std::memset(filter_state_low_, 0, sizeof(filter_state_low_));
  order_ = 5;
  target_scale_factor_ = 0;
  used_scale_factor_ = 0;
}

void ComfortNoiseDecoder::UpdateSid(const uint8_t* payload, size_t length) {
  if (length == 0) return;
  const size_t k = std::min(length, kMaxOrder + 1);
  order_ = static_cast<int16_t>(k - 1);
  const int32_t energy = kDbov[std::min(payload[0], kMaxLevel)];
  // The shifts take 5/8 of the table energy, so level 30 gives 540555 + 135138 = 675693.
  target_energy_ = (energy >> 1) + (energy >> 3);
  // All 12 targets are rewritten, with zero for those not sent, because Generate filters at full
  // order and an earlier descriptor's shape would otherwise linger. A full payload holds signed
  // bytes; a shorter one holds bytes offset by 127, so 127 means zero there.
  for (size_t j = 0; j < kMaxOrder; ++j) {
    int16_t coefficient = 0;
    if (k == kMaxOrder + 1) {
      coefficient = static_cast<int16_t>(payload[j + 1] << 8);  // signed Q7 byte to Q15
    } else if (j < static_cast<size_t>(order_)) {
      coefficient = static_cast<int16_t>((payload[j + 1] - 127) * 256);
    }
    target_reflection_[j] = coefficient;
  }
}

bool ComfortNoiseDecoder::Generate(int16_t* output, size_t length, bool new_period) {
  // Checked before any state moves, since excitation and low below are fixed stack arrays of this
  // size.
  if (length > kMaxGenerateSamples) return false;
  const int32_t beta = new_period ? 19661 : 26214;
  const int32_t beta_complement = new_period ? 13107 : 6553;

  // Energy goes halfway to its target on each call whatever the block length: from 0 towards 1000
  // it takes 500, 750, 875. Coefficients keep about 0.6 of the old value at a new period and 0.8
  // otherwise.
  used_energy_ = (used_energy_ >> 1) + (target_energy_ >> 1);
  for (size_t j = 0; j < kMaxOrder; ++j) {
    used_reflection_[j] =
        static_cast<int16_t>(static_cast<int16_t>((used_reflection_[j] * beta) >> 15) +
                             static_cast<int16_t>((target_reflection_[j] * beta_complement) >> 15));
  }

  // LPC polynomial (Q12) from the reflection coefficients by the step-up recursion.
  int16_t lpc[kMaxOrder + 1] = {4096};
  lpc[1] = static_cast<int16_t>((used_reflection_[0] + 4) >> 3);
  for (size_t m = 1; m < kMaxOrder; ++m) {
    const int32_t k_m = used_reflection_[m];
    int16_t previous[kMaxOrder + 1];
    // The update pairs entry i with entry m + 1 - i, so it must read the values from before this
    // round.
    std::memcpy(previous, lpc, sizeof(lpc));
    lpc[m + 1] = static_cast<int16_t>((k_m + 4) >> 3);
    for (size_t i = 1; i <= m; ++i)
      lpc[i] = static_cast<int16_t>(previous[i] + ((previous[m + 1 - i] * k_m + 16384) >> 15));
  }

  // Energy factor of the filter (Q13).
  int16_t filter_energy =
      static_cast<int16_t>((32767 - ((used_reflection_[0] * used_reflection_[0]) >> 15)) >> 2);
  // Multiplying by 1 - k squared for each coefficient gives a more resonant filter a smaller gain,
  // which offsets the energy the filter adds.
  for (size_t m = 1; m < kMaxOrder; ++m) {
    const int32_t k_m = used_reflection_[m];
    filter_energy = static_cast<int16_t>((filter_energy * (32767 - ((k_m * k_m) >> 15))) >> 15);
  }

  const int32_t sqrt_energy = SigProc_Sqrt(used_energy_);
  const int32_t gain = (static_cast<int16_t>(SigProc_Sqrt(filter_energy)) << 6) * 3 / 2;
  used_scale_factor_ = static_cast<int16_t>((gain * sqrt_energy) >> 12);

  int16_t excitation[kMaxGenerateSamples];
  int16_t low[kMaxGenerateSamples];
  for (size_t i = 0; i < length; ++i)
    excitation[i] = static_cast<int16_t>(SigProc_RandN(&seed_) >> 1);
  SigProc_Scale(excitation, excitation, used_scale_factor_, 13, length);
  // The filter memory lives in members so that consecutive blocks join without a break; low is not
  // used afterwards.
  SigProc_FilterAR(lpc, kMaxOrder + 1, excitation, length, filter_state_, kMaxOrder,
                   filter_state_low_, output, low);
  return true;
}

}  // namespace rtcore_qos
