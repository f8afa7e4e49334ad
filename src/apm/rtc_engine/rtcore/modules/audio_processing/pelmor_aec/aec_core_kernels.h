// Inner loops of the echo canceller core on spectra of 129 bins (blocks of 128, transforms of
// 256), reached through one process-wide table so that an SSE2 set can replace the portable
// set. Spectra are [2][129] arrays (real parts, then imaginary parts); partitioned buffers are
// [2][42 * 129], partition p at bins p * 129 .. p * 129 + 128.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_AEC_CORE_KERNELS_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_AEC_CORE_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace pelmor_apm {

constexpr int PART_LEN = 128;
constexpr int PART_LEN1 = 129;
constexpr int PART_LEN2 = 256;
constexpr int kAecMaxPartitions = 42;

struct AecCoherenceState {
  float sde[PART_LEN1][2];
  float sxd[PART_LEN1][2];
  float sx[PART_LEN1];
  float sd[PART_LEN1];
  float se[PART_LEN1];
};

// The 256-point transform tables of apm_rdft.
struct AecTransform {
  size_t ip[32];
  float w[PART_LEN];
};

typedef void (*AecFilterFarFn)(int partitions, int block_pos,
                               const float xf[2][kAecMaxPartitions * PART_LEN1],
                               const float wf[2][kAecMaxPartitions * PART_LEN1],
                               float yf[2][PART_LEN1]);
typedef void (*AecScaleErrorFn)(const float x_pow[PART_LEN1], float ef[2][PART_LEN1], float mu,
                                float threshold);
typedef void (*AecFilterAdaptationFn)(AecTransform* transform, int partitions, int block_pos,
                                      const float xf[2][kAecMaxPartitions * PART_LEN1],
                                      const float ef[2][PART_LEN1],
                                      float wf[2][kAecMaxPartitions * PART_LEN1]);
typedef void (*AecOverdriveFn)(float h[PART_LEN1], float overdrive, float reference);
typedef void (*AecSuppressFn)(const float h[PART_LEN1], float ef[2][PART_LEN1]);
typedef void (*AecCoherenceFn)(const AecCoherenceState* state, float cohde[PART_LEN1],
                               float cohxd[PART_LEN1]);
typedef void (*AecUpdateCoherenceFn)(int mult, bool extended, const float ef[2][PART_LEN1],
                                     const float df[2][PART_LEN1], const float xf[2][PART_LEN1],
                                     AecCoherenceState* state, int16_t* diverge_state,
                                     int32_t* extreme_divergence);
typedef void (*AecStoreAsComplexFn)(const float data[PART_LEN2], float out[2][PART_LEN1]);
typedef int (*AecPartitionDelayFn)(int partitions,
                                   const float wf[2][kAecMaxPartitions * PART_LEN1]);
typedef void (*AecWindowFn)(const float in[PART_LEN2], float out[PART_LEN2]);

struct AecCoreKernels {
  AecFilterFarFn filter_far;
  AecScaleErrorFn scale_error;
  AecFilterAdaptationFn filter_adaptation;
  AecOverdriveFn overdrive;
  AecSuppressFn suppress;
  AecCoherenceFn coherence;
  AecUpdateCoherenceFn update_coherence;
  AecStoreAsComplexFn store_as_complex;
  AecPartitionDelayFn partition_delay;
  AecWindowFn window;
};

extern const AecCoreKernels kAecPortableKernels;
// Null where the build has no SSE2.
extern const AecCoreKernels* const kAecSse2Kernels;

// The kernels of this process: chosen once (the SSE2 set when the CPU has it, logging
// "[core] sse2"); safe to call from any thread.
const AecCoreKernels* AecCoreInstallKernels();

// Curves of 129 values: square-root Hann h[k] = sin(pi k / 256), the weight curve and the
// overdrive curve (both rounded to four decimals).
const float* AecSqrtHanning();
const float* AecWeightCurve();
const float* AecOverdriveCurve();

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_AEC_CORE_KERNELS_H_
