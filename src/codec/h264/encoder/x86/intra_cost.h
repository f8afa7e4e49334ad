// Combined intra prediction and cost kernels: for one block they build the vertical, horizontal
// and DC predictions from the reconstructed neighbours (the row above and the column to the
// left, both read without availability checks; never the corner or the top-right samples), cost
// all three against the source block in one pass, add each mode's rate term and return the best
// cost, writing the best mode (H.264 numbers: luma 0 vertical, 1 horizontal, 2 DC; chroma 0 DC,
// 1 horizontal, 2 vertical). SATD costs are those of the SATD family, computed in the transform
// domain: the source block is transformed once and each prediction's transform comes from
// one-dimensional transforms of the neighbours. No portable version exists: the encoder's table
// slots stay empty without these kernels and mode decision takes its own path. Strides are signed.
#ifndef CODEC_H264_ENCODER_X86_INTRA_COST_H_
#define CODEC_H264_ENCODER_X86_INTRA_COST_H_

#include <cstdint>

namespace PikeCommon {

// Luma 4x4 by SATD; the three mode costs are added to their modes' SATDs. Ties go to DC, then to
// horizontal. The chosen prediction goes to `prediction` (16 bytes, row after row).
typedef int32_t (*PikeIntraCost4x4Func)(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                        const uint8_t* source, int32_t source_stride,
                                        uint8_t* prediction, int32_t* best_mode, int32_t dc_cost,
                                        int32_t horizontal_cost, int32_t vertical_cost);
// Luma 16x16 by SATD: twice lambda is added to horizontal and DC; ties go to vertical, then to
// horizontal. `scratch` (32 values) receives the neighbours' one-dimensional transforms.
typedef int32_t (*PikeIntraCost16x16SatdFunc)(const uint8_t* reconstructed,
                                              int32_t reconstructed_stride, const uint8_t* source,
                                              int32_t source_stride, int32_t* best_mode,
                                              int32_t lambda, int16_t* scratch);
// Luma 16x16 by SAD, costs and choice as the SATD form; the chosen prediction goes to
// `prediction` (256 bytes, pitch 16).
typedef int32_t (*PikeIntraCost16x16SadFunc)(const uint8_t* reconstructed,
                                             int32_t reconstructed_stride, const uint8_t* source,
                                             int32_t source_stride, int32_t* best_mode,
                                             int32_t lambda, uint8_t* prediction);
// Both 8x8 chroma planes by SATD (the Cr blocks use the Cb strides): twice lambda is added to
// horizontal and vertical; DC wins only when strictly cheapest, then horizontal over vertical.
typedef int32_t (*PikeIntraCostChromaSatdFunc)(const uint8_t* cb_reconstructed,
                                               int32_t reconstructed_stride,
                                               const uint8_t* cb_source, int32_t source_stride,
                                               int32_t* best_mode, int32_t lambda, int16_t* scratch,
                                               const uint8_t* cr_reconstructed,
                                               const uint8_t* cr_source);

int32_t PikeIntraPred4x4BestSatd_sse2(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                      const uint8_t* source, int32_t source_stride,
                                      uint8_t* prediction, int32_t* best_mode, int32_t dc_cost,
                                      int32_t horizontal_cost, int32_t vertical_cost);
// Luma 4x4 by SAD, all three modes kept: the SADs of the DC, horizontal and vertical predictions
// go to costs[0..2], the predictions themselves to `predictions` (48 bytes, the same order).
typedef void (*PikeIntraSad4x4DcHvFunc)(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                        const uint8_t* source, int32_t source_stride,
                                        int32_t* costs, uint8_t* predictions);
void PikeIntraPred4x4SadDcHv_sse2(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                  const uint8_t* source, int32_t source_stride, int32_t* costs,
                                  uint8_t* predictions);
// The 4x4 SAD of the source against a prediction of 16 consecutive bytes (pitch 4): the block SAD
// with a prediction stride of 4, in one register.
typedef uint32_t (*PikeSad4x4PackedFunc)(const uint8_t* source, int32_t source_stride,
                                         const uint8_t* prediction);
uint32_t PikeSampleSad4x4Packed_sse2(const uint8_t* source, int32_t source_stride,
                                     const uint8_t* prediction);
int32_t PikeIntraPred16x16BestSatd_sse41(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                         const uint8_t* source, int32_t source_stride,
                                         int32_t* best_mode, int32_t lambda, int16_t* scratch);
int32_t PikeIntraPred16x16BestSad_ssse3(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                        const uint8_t* source, int32_t source_stride,
                                        int32_t* best_mode, int32_t lambda, uint8_t* prediction);
int32_t PikeIntraPred16x16BestSad_avx2(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                       const uint8_t* source, int32_t source_stride,
                                       int32_t* best_mode, int32_t lambda, uint8_t* prediction);
// Luma 16x16 by SAD with the plane mode (3) as a fourth: vertical, horizontal and DC as the SAD
// kernels cost and choose them, plane at its SAD plus four lambda, chosen only when strictly
// cheaper than their choice; the chosen prediction goes to `prediction` (256 bytes, pitch 16).
int32_t PikeIntraPred16x16BestSadPlane_avx2(const uint8_t* reconstructed,
                                            int32_t reconstructed_stride, const uint8_t* source,
                                            int32_t source_stride, int32_t* best_mode,
                                            int32_t lambda, uint8_t* prediction);
// Both 8x8 chroma planes by SAD, in the form and with the costs and choice of the SATD kernel
// (`scratch` is not used); no prediction is written.
int32_t PikeIntraPredChroma8x8BestSad_ssse3(const uint8_t* cb_reconstructed,
                                            int32_t reconstructed_stride, const uint8_t* cb_source,
                                            int32_t source_stride, int32_t* best_mode,
                                            int32_t lambda, int16_t* scratch,
                                            const uint8_t* cr_reconstructed,
                                            const uint8_t* cr_source);
// Both 8x8 chroma planes by SAD with the plane mode (3) as a fourth: the other three costed and
// chosen as by the chroma SAD kernel, plane at its SAD plus four lambda, chosen only when strictly
// cheaper than their choice. The chosen predictions go to `prediction` (Cb at 0, Cr at 64, pitch
// 8).
typedef int32_t (*PikeIntraCostChromaSadPlaneFunc)(
    const uint8_t* cb_reconstructed, int32_t reconstructed_stride, const uint8_t* cb_source,
    int32_t source_stride, int32_t* best_mode, int32_t lambda, uint8_t* prediction,
    const uint8_t* cr_reconstructed, const uint8_t* cr_source);
int32_t PikeIntraPredChroma8x8BestSadPlane_avx2(
    const uint8_t* cb_reconstructed, int32_t reconstructed_stride, const uint8_t* cb_source,
    int32_t source_stride, int32_t* best_mode, int32_t lambda, uint8_t* prediction,
    const uint8_t* cr_reconstructed, const uint8_t* cr_source);
int32_t PikeIntraPredChroma8x8BestSatd_sse41(const uint8_t* cb_reconstructed,
                                             int32_t reconstructed_stride, const uint8_t* cb_source,
                                             int32_t source_stride, int32_t* best_mode,
                                             int32_t lambda, int16_t* scratch,
                                             const uint8_t* cr_reconstructed,
                                             const uint8_t* cr_source);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_INTRA_COST_H_
