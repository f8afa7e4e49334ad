// Fixed-point signal-processing routines on 16-bit and 32-bit vectors, shared by the audio
// code: extremes, energies, scaling, division and square roots, FIR and AR filters,
// cross-correlation, Levinson-Durbin, Gaussian noise and a 48 kHz to 8 kHz resampler.
//
// Nine routines are called through process-wide pointers so that faster versions can replace
// the portable ones (suffix C); SigProc_Init installs the portable ones once per process.
// The pointers already hold them before SigProc_Init runs.
#ifndef COMMON_AUDIO_SIGNAL_PROCESSING_LIBRARY_H_
#define COMMON_AUDIO_SIGNAL_PROCESSING_LIBRARY_H_

#include <cstddef>
#include <cstdint>

// Routine table.
typedef int16_t (*SigProcMaxAbsInt16Fn)(const int16_t* vector, size_t length);
typedef int32_t (*SigProcMaxAbsInt32Fn)(const int32_t* vector, size_t length);
typedef int16_t (*SigProcMaxInt16Fn)(const int16_t* vector, size_t length);
typedef int32_t (*SigProcMaxInt32Fn)(const int32_t* vector, size_t length);
typedef int16_t (*SigProcMinInt16Fn)(const int16_t* vector, size_t length);
typedef int32_t (*SigProcMinInt32Fn)(const int32_t* vector, size_t length);
typedef void (*SigProcCrossCorrelationFn)(int32_t* cross_correlation, const int16_t* seq1,
                                          const int16_t* seq2, size_t dim_seq,
                                          size_t dim_cross_correlation, int right_shifts,
                                          int step_seq2);
typedef int (*SigProcDownsampleFastFn)(const int16_t* data_in, size_t data_in_length,
                                       int16_t* data_out, size_t data_out_length,
                                       const int16_t* coefficients, size_t coefficients_length,
                                       int factor, size_t delay);
typedef int (*SigProcScaleAndAddWithRoundFn)(const int16_t* in1, int16_t gain1, const int16_t* in2,
                                             int16_t gain2, int right_shifts, int16_t* out,
                                             size_t length);

extern SigProcMaxAbsInt16Fn SigProc_MaxAbsInt16;
extern SigProcMaxAbsInt32Fn SigProc_MaxAbsInt32;
extern SigProcMaxInt16Fn SigProc_MaxInt16;
extern SigProcMaxInt32Fn SigProc_MaxInt32;
extern SigProcMinInt16Fn SigProc_MinInt16;
extern SigProcMinInt32Fn SigProc_MinInt32;
extern SigProcCrossCorrelationFn SigProc_CrossCorrelation;
extern SigProcDownsampleFastFn SigProc_DownsampleFast;
extern SigProcScaleAndAddWithRoundFn SigProc_ScaleAndAddWithRound;

// Installs the portable routines, once per process (thread-safe).
void SigProc_Init();
// The audio processing module's name for SigProc_Init.
inline void RtCoreSpl_Init() { SigProc_Init(); }

// Portable implementations.
int16_t SigProc_MaxAbsInt16C(const int16_t* vector, size_t length);
int32_t SigProc_MaxAbsInt32C(const int32_t* vector, size_t length);
int16_t SigProc_MaxInt16C(const int16_t* vector, size_t length);
int32_t SigProc_MaxInt32C(const int32_t* vector, size_t length);
int16_t SigProc_MinInt16C(const int16_t* vector, size_t length);
int32_t SigProc_MinInt32C(const int32_t* vector, size_t length);
void SigProc_CrossCorrelationC(int32_t* cross_correlation, const int16_t* seq1, const int16_t* seq2,
                               size_t dim_seq, size_t dim_cross_correlation, int right_shifts,
                               int step_seq2);
int SigProc_DownsampleFastC(const int16_t* data_in, size_t data_in_length, int16_t* data_out,
                            size_t data_out_length, const int16_t* coefficients,
                            size_t coefficients_length, int factor, size_t delay);
int SigProc_ScaleAndAddWithRoundC(const int16_t* in1, int16_t gain1, const int16_t* in2,
                                  int16_t gain2, int right_shifts, int16_t* out, size_t length);

// Bit helpers: redundant sign bits of a 32-bit value (0 for 0) and bit length.
int SigProc_NormW32(int32_t a);
int SigProc_BitLength(uint32_t n);

size_t SigProc_MaxIndexInt16(const int16_t* vector, size_t length);
size_t SigProc_MaxIndexInt32(const int32_t* vector, size_t length);
void SigProc_FillInt16(int16_t* vector, int16_t value, size_t length);
void SigProc_CopyFromEnd(const int16_t* in, size_t in_length, size_t samples, int16_t* out);

int32_t SigProc_DotProductWithScale(const int16_t* a, const int16_t* b, size_t length, int scaling);
int16_t SigProc_GetScalingSquare(const int16_t* in, size_t length, size_t times);
int32_t SigProc_Energy(const int16_t* vector, size_t length, int* scale_factor);

void SigProc_AffineTransform(int16_t* out, const int16_t* in, int16_t gain, int32_t add,
                             int right_shifts, size_t length);
void SigProc_Scale(int16_t* out, const int16_t* in, int16_t gain, int right_shifts, size_t length);
void SigProc_ShiftInt16(int16_t* out, const int16_t* in, size_t length, int right_shifts);
void SigProc_ShiftInt32ToInt16(int16_t* out, const int32_t* in, size_t length, int right_shifts);

int32_t SigProc_DivInt32ByInt16(int32_t num, int16_t den);
int32_t SigProc_DivQ31HiLow(int32_t num, int16_t den_hi, int16_t den_low);
int32_t SigProc_Sqrt(int32_t value);
int32_t SigProc_SqrtFloor(int32_t value);

// FIR in Q12 over `length` samples; `in` must be preceded by coefficients_length - 1 samples.
void SigProc_FilterMAFastQ12(const int16_t* in, int16_t* out, const int16_t* coefficients,
                             size_t coefficients_length, size_t length);
// AR in Q12; `out` must be preceded by coefficients_length - 1 earlier outputs.
void SigProc_FilterARFastQ12(const int16_t* in, int16_t* out, const int16_t* coefficients,
                             size_t coefficients_length, size_t length);
// AR filter with a high and a low 16-bit part per output; returns x_length.
size_t SigProc_FilterAR(const int16_t* a, size_t a_length, const int16_t* x, size_t x_length,
                        int16_t* state, size_t state_length, int16_t* state_low, int16_t* filtered,
                        int16_t* filtered_low);

// LPC (Q12, order + 1 values) and reflection coefficients (Q15, order values) from
// autocorrelation values R[0..order]. 1 on success, 0 for an unstable filter.
int16_t SigProc_LevinsonDurbin(const int32_t* R, int16_t* A, int16_t* K, size_t order);

// Gaussian noise sample (Q13 standard deviation) from a 256-entry table.
int16_t SigProc_RandN(uint32_t* seed);
extern const int16_t kSigProcRandNTable[256];

// 48 kHz to 8 kHz in 10 ms blocks.
struct SigProcState48To8 {
  int32_t S_48_24[8];
  int32_t S_24_24[16];
  int32_t S_24_16[8];
  int32_t S_16_8[8];
};
constexpr size_t kSigProcResample48To8WorkLength = 496;  // int32 values
// 480 samples in, 80 out; `work` holds kSigProcResample48To8WorkLength values.
void SigProc_Resample48To8(const int16_t* in, int16_t* out, SigProcState48To8* state,
                           int32_t* work);
void SigProc_ResetResample48To8(SigProcState48To8* state);

// Stages of that resampler.
void SigProc_DownBy2ShortToInt(const int16_t* in, size_t length, int32_t* out, int32_t* state);
void SigProc_DownBy2IntToShort(const int32_t* in, size_t length, int16_t* out, int32_t* state);
void SigProc_LowPassBy2IntToInt(const int32_t* in, size_t length, int32_t* out, int32_t* state);
void SigProc_Resample3To2(const int32_t* in, int32_t* out, size_t blocks);

#endif  // COMMON_AUDIO_SIGNAL_PROCESSING_LIBRARY_H_
