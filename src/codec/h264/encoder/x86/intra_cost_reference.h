// Scalar forms of the combined intra-cost kernels for their tests and benchmarks: each builds
// the three predictions with the portable predictors, costs them with the portable SATD or SAD
// and chooses as its kernel does. Test and benchmark code only (the kernels have no portable
// version in the encoder's tables).
#ifndef CODEC_H264_ENCODER_X86_INTRA_COST_REFERENCE_H_
#define CODEC_H264_ENCODER_X86_INTRA_COST_REFERENCE_H_

#include <cstdint>
#include <cstring>

#include "codec/h264/common/block_difference.h"
#include "codec/h264/common/intra_pred.h"
#include "codec/h264/encoder/intra_prediction.h"
#include "codec/h264/encoder/sample_cost.h"

namespace PikeCommon {
namespace intra_cost_reference {

// The 16x16 and chroma rule: DC only when strictly cheapest, then horizontal (index 1) when not
// dearer than DC and cheaper than vertical, else vertical (index 0). `costs` by index V, H, DC.
inline int32_t ChooseVerticalFirst(const uint32_t costs[3], int32_t* choice) {
  const int64_t v = costs[0], h = costs[1], dc = costs[2];
  *choice = dc < h && dc < v ? 2 : (h <= dc && h < v ? 1 : 0);
  return static_cast<int32_t>(costs[*choice]);
}

inline int32_t Best4x4Satd(const uint8_t* rec, int32_t rec_stride, const uint8_t* src,
                           int32_t src_stride, uint8_t* prediction, int32_t* best_mode,
                           int32_t dc_cost, int32_t horizontal_cost, int32_t vertical_cost) {
  uint8_t pred[3][16];
  PikeEnc::IntraPred4x4V_c(pred[0], rec, rec_stride);
  PikeEnc::IntraPred4x4H_c(pred[1], rec, rec_stride);
  PikeEnc::IntraPred4x4Dc_c(pred[2], rec, rec_stride);
  int64_t cost[3];
  const int32_t extra[3] = {vertical_cost, horizontal_cost, dc_cost};
  for (int m = 0; m < 3; ++m)
    cost[m] = int64_t{PikeEnc::SatdBlock4x4(src, src_stride, pred[m], 4)} + extra[m];
  // Ties go to DC, then horizontal.
  const int mode = cost[2] <= cost[1] && cost[2] <= cost[0] ? 2 : (cost[1] <= cost[0] ? 1 : 0);
  std::memcpy(prediction, pred[mode], 16);
  *best_mode = mode;
  return static_cast<int32_t>(cost[mode]);
}

inline void SadDcHv4x4(const uint8_t* rec, int32_t rec_stride, const uint8_t* src,
                       int32_t src_stride, int32_t* costs, uint8_t* predictions) {
  PikeEnc::IntraPred4x4Dc_c(predictions, rec, rec_stride);
  PikeEnc::IntraPred4x4H_c(predictions + 16, rec, rec_stride);
  PikeEnc::IntraPred4x4V_c(predictions + 32, rec, rec_stride);
  for (int m = 0; m < 3; ++m) {
    costs[m] = static_cast<int32_t>(PikeBlockSad4x4_c(src, src_stride, predictions + 16 * m, 4));
  }
}

inline int32_t Best16x16Satd(const uint8_t* rec, int32_t rec_stride, const uint8_t* src,
                             int32_t src_stride, int32_t* best_mode, int32_t lambda, int16_t*) {
  uint8_t pred[3][256];
  PikeIntraPredV16x16_c(pred[0], rec, rec_stride);
  PikeIntraPredH16x16_c(pred[1], rec, rec_stride);
  PikeEnc::IntraPred16x16Dc_c(pred[2], rec, rec_stride);
  const uint32_t costs[3] = {PikeEnc::SatdBlock16x16(src, src_stride, pred[0], 16),
                             PikeEnc::SatdBlock16x16(src, src_stride, pred[1], 16) + 2 * lambda,
                             PikeEnc::SatdBlock16x16(src, src_stride, pred[2], 16) + 2 * lambda};
  return ChooseVerticalFirst(costs, best_mode);
}

inline int32_t Best16x16Sad(const uint8_t* rec, int32_t rec_stride, const uint8_t* src,
                            int32_t src_stride, int32_t* best_mode, int32_t lambda,
                            uint8_t* prediction) {
  uint8_t pred[3][256];
  PikeIntraPredV16x16_c(pred[0], rec, rec_stride);
  PikeIntraPredH16x16_c(pred[1], rec, rec_stride);
  PikeEnc::IntraPred16x16Dc_c(pred[2], rec, rec_stride);
  const uint32_t costs[3] = {PikeBlockSad16x16_c(src, src_stride, pred[0], 16),
                             PikeBlockSad16x16_c(src, src_stride, pred[1], 16) + 2 * lambda,
                             PikeBlockSad16x16_c(src, src_stride, pred[2], 16) + 2 * lambda};
  const int32_t best = ChooseVerticalFirst(costs, best_mode);
  std::memcpy(prediction, pred[*best_mode], 256);
  return best;
}

// The three-mode choice, then plane at its SAD plus four lambda when strictly cheaper.
inline int32_t Best16x16SadPlane(const uint8_t* rec, int32_t rec_stride, const uint8_t* src,
                                 int32_t src_stride, int32_t* best_mode, int32_t lambda,
                                 uint8_t* prediction) {
  const int32_t best =
      Best16x16Sad(rec, rec_stride, src, src_stride, best_mode, lambda, prediction);
  uint8_t plane[256];
  PikeIntraPredPlane16x16_c(plane, rec, rec_stride);
  const int32_t plane_cost =
      static_cast<int32_t>(PikeBlockSad16x16_c(src, src_stride, plane, 16)) + 4 * lambda;
  if (plane_cost >= best) return best;
  *best_mode = 3;
  std::memcpy(prediction, plane, 256);
  return plane_cost;
}

// Both chroma planes' vertical, horizontal and DC predictions costed by `cost`, chosen as the
// chroma kernels choose.
template <typename Cost>
int32_t BestChroma(Cost cost, const uint8_t* cb_rec, int32_t rec_stride, const uint8_t* cb_src,
                   int32_t src_stride, int32_t* best_mode, int32_t lambda, const uint8_t* cr_rec,
                   const uint8_t* cr_src) {
  uint32_t costs[3] = {2 * static_cast<uint32_t>(lambda), 2 * static_cast<uint32_t>(lambda), 0};
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* rec = plane == 0 ? cb_rec : cr_rec;
    const uint8_t* src = plane == 0 ? cb_src : cr_src;
    uint8_t pred[3][64];
    PikeIntraPredV8x8_c(pred[0], rec, rec_stride);
    PikeEnc::IntraPredChromaH_c(pred[1], rec, rec_stride);
    PikeEnc::IntraPredChromaDc_c(pred[2], rec, rec_stride);
    for (int m = 0; m < 3; ++m) costs[m] += cost(src, src_stride, pred[m], 8);
  }
  int32_t choice;
  const int32_t best = ChooseVerticalFirst(costs, &choice);
  *best_mode = 2 - choice;  // chroma numbers: 0 DC, 1 horizontal, 2 vertical
  return best;
}

inline int32_t BestChromaSatd(const uint8_t* cb_rec, int32_t rec_stride, const uint8_t* cb_src,
                              int32_t src_stride, int32_t* best_mode, int32_t lambda, int16_t*,
                              const uint8_t* cr_rec, const uint8_t* cr_src) {
  return BestChroma(PikeEnc::SatdBlock8x8, cb_rec, rec_stride, cb_src, src_stride, best_mode,
                    lambda, cr_rec, cr_src);
}

inline int32_t BestChromaSad(const uint8_t* cb_rec, int32_t rec_stride, const uint8_t* cb_src,
                             int32_t src_stride, int32_t* best_mode, int32_t lambda, int16_t*,
                             const uint8_t* cr_rec, const uint8_t* cr_src) {
  return BestChroma(PikeBlockSad8x8_c, cb_rec, rec_stride, cb_src, src_stride, best_mode, lambda,
                    cr_rec, cr_src);
}

// The chroma SAD choice, then plane at its SAD plus four lambda when strictly cheaper; the
// chosen predictions go to `prediction` (Cb at 0, Cr at 64).
inline int32_t BestChromaSadPlane(const uint8_t* cb_rec, int32_t rec_stride, const uint8_t* cb_src,
                                  int32_t src_stride, int32_t* best_mode, int32_t lambda,
                                  uint8_t* prediction, const uint8_t* cr_rec,
                                  const uint8_t* cr_src) {
  int32_t best = BestChromaSad(cb_rec, rec_stride, cb_src, src_stride, best_mode, lambda, nullptr,
                               cr_rec, cr_src);
  uint8_t plane[128];
  PikeIntraPredPlane8x8_c(plane, cb_rec, rec_stride);
  PikeIntraPredPlane8x8_c(plane + 64, cr_rec, rec_stride);
  const int32_t plane_cost =
      static_cast<int32_t>(PikeBlockSad8x8_c(cb_src, src_stride, plane, 8) +
                           PikeBlockSad8x8_c(cr_src, src_stride, plane + 64, 8)) +
      4 * lambda;
  if (plane_cost < best) {
    best = plane_cost;
    *best_mode = 3;
    std::memcpy(prediction, plane, 128);
    return best;
  }
  using Pred = void (*)(uint8_t*, const uint8_t*, int32_t);
  const Pred preds[3] = {PikeEnc::IntraPredChromaDc_c, PikeEnc::IntraPredChromaH_c,
                         PikeIntraPredV8x8_c};
  preds[*best_mode](prediction, cb_rec, rec_stride);
  preds[*best_mode](prediction + 64, cr_rec, rec_stride);
  return best;
}

}  // namespace intra_cost_reference
}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_INTRA_COST_REFERENCE_H_
