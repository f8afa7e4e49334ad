/*
 * Produces output from a decoded block that needs no time stretching, smoothing the join to
 * whatever was played before it. Process splits the interleaved input into channels and then
 * chooses by the previous mode: a short fade from comfort noise, a gain ramp plus crossfade after
 * concealment, or the rest of a ramp that an earlier block left unfinished. The Q14 mute factors
 * belong to the caller and carry that ramp from one call to the next. Samples are addressed from
 * index 0 of the output, so it is expected to be empty on entry.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/normal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/audio/signal_processing_library.h"
#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/background_noise.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/comfort_noise_decoder.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dsp_helper.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/expand.h"

namespace rtcore_qos {

namespace {

// One millisecond at 48 kHz, and the upper limit of the comfort-noise fade at higher rates.
constexpr size_t kCngLength = 48;

size_t SamplesPerMs(int fs_hz) {
  const int a = fs_hz;
  const int b = 1000;
  RTC_CHECK(a % b == 0);
  return static_cast<size_t>(a / b);
}

// Q14 fade from `from` into `signal` over `length` samples, `slope` per sample.
void FadeIn(const int16_t* from, size_t length, int slope, AudioVector* signal) {
  // The weight rises before its first use, so at 8 kHz with slope 2048 the eighth sample is
  // already pure signal. length * slope must stay within 16384, or `from` would get a negative
  // weight. Adding 8192 rounds to nearest.
  int32_t w = 0;
  for (size_t i = 0; i < length; ++i) {
    w += slope;
    (*signal)[i] = static_cast<int16_t>((w * (*signal)[i] + (16384 - w) * from[i] + 8192) >> 14);
  }
}

}  // namespace

// The default slope spreads a full fade over 1 ms: 2048 per sample at 8 kHz, 341 at 48 kHz. The
// rate must be a multiple of 1000.
Normal::Normal(int fs_hz, DecoderDatabase* decoder_database,
               const BackgroundNoise& background_noise, Expand* expand)
    : fs_hz_(fs_hz),
      decoder_database_(decoder_database),
      background_noise_(background_noise),
      expand_(expand),
      samples_per_ms_(SamplesPerMs(fs_hz)),
      default_win_slope_Q14_(static_cast<int16_t>(16384 / samples_per_ms_)) {}

Normal::~Normal() = default;

int Normal::Process(const int16_t* input, size_t length, AudioJbMode last_mode,
                    int16_t* external_mute_factor_array, AudioMultiVector* output) {
  if (length == 0 || length % output->Channels() != 0) {
    output->Clear();
    return 0;
  }
  output->PushBackInterleaved(input, length);

  const int fs_mult = fs_hz_ / 8000;
  // Approximates the bits that summing 64 * fs_mult squares can add: 6 at 8 kHz, 8 at 48 kHz.
  const int energy_shift_base = 6 + (30 - SigProc_NormW32(fs_mult));
  // Going from silence to 1.0 takes 256 samples at 8 kHz, which is 32 ms. At 48 kHz the step
  // truncates to 10.
  const int mute_increment = 64 / fs_mult;

  if (last_mode == ModeComfortNoise) {
    external_mute_factor_array[0] = 16384;
    int16_t noise[kCngLength] = {0};
    ComfortNoiseDecoder* cng = decoder_database_->GetActiveCngDecoder();
    if (cng == nullptr) {
      (*output)[0].CopyTo(std::min<size_t>(8 * fs_mult, kCngLength), 0, noise);
    } else if (!cng->Generate(noise, kCngLength, false)) {
      std::fill(std::begin(noise), std::end(noise), 0);
    }
    if (samples_per_ms_ != 0) {
      const int slope = samples_per_ms_ > kCngLength ? 341 : default_win_slope_Q14_;
      // The output size is part of the minimum because a block may be shorter than 1 ms.
      FadeIn(noise, std::min({samples_per_ms_, kCngLength, output->Size()}), slope, &(*output)[0]);
    }
  } else if (last_mode == ModeExpand) {
    expand_->SetParametersForNormalAfterExpand();
    AudioMultiVector expanded(output->Channels());
    // This extra stretch of concealment is what the new audio is crossfaded from below, so it is
    // generated before the reset.
    expand_->Process(&expanded);
    expand_->Reset();

    const size_t length_per_channel = length / output->Channels();
    std::vector<int16_t> signal(length_per_channel);
    std::vector<int16_t> expanded_channel(expanded.Size());
    for (size_t ch = 0; ch < output->Channels(); ++ch) {
      int16_t& external = external_mute_factor_array[ch];
      external = static_cast<int16_t>((external * expand_->MuteFactor(ch)) >> 14);

      (*output)[ch].CopyTo(length_per_channel, 0, signal.data());
      const int32_t peak = SigProc_MaxAbsInt16C(signal.data(), length_per_channel);
      const size_t energy_length = std::min(static_cast<size_t>(64 * fs_mult), length_per_channel);
      // For a peak of 16384 at 8 kHz the square has 2 spare bits, so scaling is 4 and 64 such
      // squares sum to 2^30, which fits. Dividing by 64 >> 4 = 4 gives back the mean square, 2^28.
      const int scaling = std::max(0, energy_shift_base - SigProc_NormW32(peak * peak));
      int32_t energy =
          SigProc_DotProductWithScale(signal.data(), signal.data(), energy_length, scaling);
      const int32_t count = static_cast<int32_t>(energy_length >> scaling);
      energy = count >= 1 ? energy / count : 0;

      // Raise the gain at once only as far as the frame stands above the background noise.
      int16_t local_mute_factor = 16384;
      if (energy != 0 && energy > background_noise_.Energy(ch)) {
        // Computes sqrt(noise / frame) in Q14. For a frame energy of 40000 and noise of 2500, k is
        // 16, the shifted values are 20480000 and 20000, their quotient is 1024, and the root of
        // 1024 << 14 is 4096, or 0.25.
        const int k = SigProc_NormW32(energy) + 1;
        const int32_t noise_energy = DspHelper::ShiftLeft(background_noise_.Energy(ch), k - 3);
        const int16_t frame_energy = static_cast<int16_t>(DspHelper::ShiftLeft(energy, k - 17));
        local_mute_factor = static_cast<int16_t>(
            SigProc_SqrtFloor(SigProc_DivInt32ByInt16(noise_energy, frame_energy) << 14));
      }
      if (external < local_mute_factor) external = std::min<int16_t>(local_mute_factor, 16384);

      AudioVector& channel = (*output)[ch];
      // The factor is applied before it is raised, and its end value stays in the caller's array
      // for the next block.
      for (size_t i = 0; i < channel.Size(); ++i) {
        channel[i] = static_cast<int16_t>((channel[i] * external + 8192) >> 14);
        external = static_cast<int16_t>(std::min(external + mute_increment, 16384));
      }

      size_t fade_length = samples_per_ms_;
      int slope = default_win_slope_Q14_;
      if (channel.Size() < fade_length) {
        fade_length = channel.Size();
        // A block under 1 ms gets a steeper slope so that the fade still ends near full weight; 5
        // samples give 3276.
        slope = 16384 / static_cast<int>(fade_length);
      }
      expanded_channel.resize(expanded.Size());
      expanded[ch].CopyTo(expanded.Size(), 0, expanded_channel.data());
      FadeIn(expanded_channel.data(), std::min(fade_length, expanded.Size()), slope, &channel);
    }
  } else if (external_mute_factor_array[0] < 16384) {
    for (size_t i = 0; i < output->Size(); ++i) {
      for (size_t ch = 0; ch < output->Channels(); ++ch) {
        int16_t& external = external_mute_factor_array[ch];
        (*output)[ch][i] = static_cast<int16_t>(((*output)[ch][i] * external + 8192) >> 14);
        external = static_cast<int16_t>(std::min(external + mute_increment, 16384));
      }
    }
  }
  // Counts samples over all channels, not per channel.
  return static_cast<int>(length);
}

}  // namespace rtcore_qos
