/*
 * Smooths block edges of a picture in place and derives edge strengths. Four workers hold the
 * sample arithmetic and see an edge only as two steps, across and along, so the HorEdge and
 * VerEdge entries just swap stride and 1. The macroblock functions call the VerEdge entries from
 * left to right. The strength functions touch no samples and write 0, 1 or 2 from coefficient
 * flags, vectors and reference indices.
 */
#include "codec/h264/common/deblocking.h"

#include <cstdlib>

namespace PikeCommon {
namespace {

inline int32_t Clip3(int32_t lo, int32_t hi, int32_t v) { return v < lo ? lo : (v > hi ? hi : v); }
inline uint8_t Clip1(int32_t v) { return static_cast<uint8_t>(Clip3(0, 255, v)); }

// The three edge tests of one line.
inline bool EdgeActive(int32_t p1, int32_t p0, int32_t q0, int32_t q1, int32_t alpha,
                       int32_t beta) {
  // The comparisons are strict, so an alpha or beta of 0 turns the filter off even on a flat line.
  return abs(p0 - q0) < alpha && abs(p1 - p0) < beta && abs(q1 - q0) < beta;
}

// Normal filter of p0 and q0 with clipping value tc (both luma and chroma).
inline void FilterEdge(uint8_t* pix, int32_t across, int32_t p1, int32_t p0, int32_t q0, int32_t q1,
                       int32_t tc) {
  // One delta moves both samples towards each other. With p1 = p0 = 80, q0 = q1 = 84 and tc 5 it
  // is (16 - 4 + 4) >> 3 = 2, so both become 82. A larger step is held to tc.
  const int32_t delta = Clip3(-tc, tc, (4 * (q0 - p0) + (p1 - q1) + 4) >> 3);
  pix[-across] = Clip1(p0 + delta);
  pix[0] = Clip1(q0 - delta);
}

// Chroma filters of one line in one plane.
inline void ChromaLine(uint8_t* pix, int32_t across, int32_t alpha, int32_t beta, int32_t tc,
                       bool strong) {
  // Chroma reads two samples on each side and changes only p0 and q0.
  const int32_t p1 = pix[-2 * across], p0 = pix[-across];
  const int32_t q0 = pix[0], q1 = pix[across];
  if (!EdgeActive(p1, p0, q0, q1, alpha, beta)) return;
  if (strong) {
    pix[-across] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    pix[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
  } else {
    FilterEdge(pix, across, p1, p0, q0, q1, tc);
  }
}

}  // namespace

void DeblockLumaNormal_c(uint8_t* pixel, int32_t across, int32_t along, int32_t alpha, int32_t beta,
                         const int8_t tc[4]) {
  for (int k = 0; k < 16; ++k, pixel += along) {
    const int32_t tc0 = tc[k >> 2];
    // An entry of 0 must not be skipped here: each side condition that holds below raises tc_line
    // by 1, so p0 and q0 can still move.
    if (tc0 < 0) continue;
    const int32_t p2 = pixel[-3 * across], p1 = pixel[-2 * across], p0 = pixel[-across];
    const int32_t q0 = pixel[0], q1 = pixel[across], q2 = pixel[2 * across];
    if (!EdgeActive(p1, p0, q0, q1, alpha, beta)) continue;
    int32_t tc_line = tc0;
    const int32_t avg = (p0 + q0 + 1) >> 1;
    if (abs(p2 - p0) < beta) {
      // p1 moves towards the mean of p2 and avg. With p2 = p1 = p0 = 80 and q0 = 84, avg is 82 and
      // the step (80 + 82 - 160) >> 1 = 1. No Clip1 is needed: the unclipped target is a mean of
      // samples, and the limit only keeps the result nearer to p1.
      pixel[-2 * across] = static_cast<uint8_t>(p1 + Clip3(-tc0, tc0, (p2 + avg - 2 * p1) >> 1));
      ++tc_line;
    }
    if (abs(q2 - q0) < beta) {
      pixel[across] = static_cast<uint8_t>(q1 + Clip3(-tc0, tc0, (q2 + avg - 2 * q1) >> 1));
      ++tc_line;
    }
    // p1 and q1 are the values loaded before filtering, although the picture may already hold new
    // ones. Passing the new ones would change delta.
    FilterEdge(pixel, across, p1, p0, q0, q1, tc_line);
  }
}

void DeblockLumaStrong_c(uint8_t* pixel, int32_t across, int32_t along, int32_t alpha,
                         int32_t beta) {
  for (int k = 0; k < 16; ++k, pixel += along) {
    // All eight samples are loaded before the first write, because the q side averages the
    // unfiltered p0 and p1 after the p side is stored.
    const int32_t p3 = pixel[-4 * across], p2 = pixel[-3 * across];
    const int32_t p1 = pixel[-2 * across], p0 = pixel[-across];
    const int32_t q0 = pixel[0], q1 = pixel[across], q2 = pixel[2 * across];
    const int32_t q3 = pixel[3 * across];
    if (!EdgeActive(p1, p0, q0, q1, alpha, beta)) continue;
    // This tighter limit picks the long filter: alpha 100 gives 25 + 2 = 27, so a step of 26
    // passes and 27 does not. The flatness of each side is then tested separately, so one side can
    // change three samples and the other just one.
    const bool strong = abs(p0 - q0) < (alpha >> 2) + 2;
    if (strong && abs(p2 - p0) < beta) {
      pixel[-across] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
      pixel[-2 * across] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
      pixel[-3 * across] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
      pixel[-across] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (strong && abs(q2 - q0) < beta) {
      pixel[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
      pixel[across] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
      pixel[2 * across] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
      pixel[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
  }
}

void DeblockChromaNormal_c(uint8_t* cb, uint8_t* cr, int32_t across, int32_t along, int32_t alpha,
                           int32_t beta, const int8_t tc[4]) {
  for (int k = 0; k < 8; ++k, cb += along, cr += along) {
    const int32_t tc_line = tc[k >> 1];
    // Unlike luma, 0 can be skipped: nothing is added to a chroma entry, and a limit of 0 would
    // force delta to 0. A negative one would turn the clipping range upside down.
    if (tc_line <= 0) continue;
    ChromaLine(cb, across, alpha, beta, tc_line, false);
    ChromaLine(cr, across, alpha, beta, tc_line, false);
  }
}

void DeblockChromaStrong_c(uint8_t* cb, uint8_t* cr, int32_t across, int32_t along, int32_t alpha,
                           int32_t beta) {
  for (int k = 0; k < 8; ++k, cb += along, cr += along) {
    // The strong branch does not use tc, so the 0 is only a filler.
    ChromaLine(cb, across, alpha, beta, 0, true);
    ChromaLine(cr, across, alpha, beta, 0, true);
  }
}

void DeblockLumaNormalHorEdge_c(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta,
                                const int8_t tc[4]) {
  DeblockLumaNormal_c(pixel, stride, 1, alpha, beta, tc);
}

void DeblockLumaStrongHorEdge_c(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta) {
  DeblockLumaStrong_c(pixel, stride, 1, alpha, beta);
}

void DeblockLumaNormalVerEdge_c(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta,
                                const int8_t tc[4]) {
  DeblockLumaNormal_c(pixel, 1, stride, alpha, beta, tc);
}

void DeblockLumaStrongVerEdge_c(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta) {
  DeblockLumaStrong_c(pixel, 1, stride, alpha, beta);
}

void DeblockChromaNormalHorEdge_c(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha,
                                  int32_t beta, const int8_t tc[4]) {
  DeblockChromaNormal_c(cb, cr, stride, 1, alpha, beta, tc);
}

void DeblockChromaStrongHorEdge_c(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha,
                                  int32_t beta) {
  DeblockChromaStrong_c(cb, cr, stride, 1, alpha, beta);
}

void DeblockChromaNormalVerEdge_c(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha,
                                  int32_t beta, const int8_t tc[4]) {
  DeblockChromaNormal_c(cb, cr, 1, stride, alpha, beta, tc);
}

void DeblockChromaStrongVerEdge_c(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha,
                                  int32_t beta) {
  DeblockChromaStrong_c(cb, cr, 1, stride, alpha, beta);
}

void DeblockChromaMbVerEdges_c(uint8_t* cb, uint8_t* cr, int32_t stride, const uint8_t alpha[2],
                               const uint8_t beta[2], const int8_t tc[8], bool strong_edge0) {
  if (strong_edge0) {
    DeblockChromaStrongVerEdge_c(cb, cr, stride, alpha[0], beta[0]);
  } else {
    DeblockChromaNormalVerEdge_c(cb, cr, stride, alpha[0], beta[0], tc);
  }
  DeblockChromaNormalVerEdge_c(cb + 4, cr + 4, stride, alpha[1], beta[1], tc + 4);
}

void DeblockLumaMbVerEdges_c(uint8_t* pixel, int32_t stride, const uint8_t alpha[2],
                             const uint8_t beta[2], const int8_t tc[16], bool strong_edge0) {
  if (strong_edge0) {
    DeblockLumaStrongVerEdge_c(pixel, stride, alpha[0], beta[0]);
  } else {
    DeblockLumaNormalVerEdge_c(pixel, stride, alpha[0], beta[0], tc);
  }
  // The order matters because neighbouring edges share samples: edge e reads column 4e - 3 as its
  // p2, which edge e - 1 may have just written as its q1.
  for (int32_t e = 1; e < 4; ++e) {
    DeblockLumaNormalVerEdge_c(pixel + 4 * e, stride, alpha[1], beta[1], tc + 4 * e);
  }
}

void DeblockLumaMbInnerVerEdges_c(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta,
                                  const int8_t tc[12]) {
  for (int32_t e = 1; e < 4; ++e) {
    // This tc array has no entries for edge 0, hence e - 1: edge 1 starts at tc[0].
    DeblockLumaNormalVerEdge_c(pixel + 4 * e, stride, alpha, beta, tc + 4 * (e - 1));
  }
}

void NonZeroFlags_c(uint8_t* counts) {
  for (int32_t i = 0; i < kPikeNonZeroCountSize; ++i) counts[i] = counts[i] != 0 ? 1 : 0;
}

void DeblockBsInternal4x4_c(const uint8_t* flags, const int16_t* mvs, bool compare_mvs,
                            uint8_t* bs) {
  auto strength = [flags, mvs, compare_mvs](int32_t a, int32_t b) -> uint8_t {
    // Coefficients outrank motion, so the vectors are not looked at once either flag is set.
    if ((flags[a] | flags[b]) != 0) return 2;
    if (!compare_mvs) return 0;
    // The int16_t components widen to int before the subtraction, so even opposite extremes do not
    // overflow. A difference of 3 still gives 0, and 4 gives 1.
    return std::abs(mvs[2 * a] - mvs[2 * b]) > 3 || std::abs(mvs[2 * a + 1] - mvs[2 * b + 1]) > 3
               ? 1
               : 0;
  };
  for (int32_t e = 1; e < 4; ++e) {
    for (int32_t i = 0; i < 4; ++i) {
      // Vertical edges join blocks side by side: e = 1, i = 2 compares blocks 8 and 9 into bs[6].
      bs[4 * e + i] = strength(4 * i + e - 1, 4 * i + e);
      // Horizontal edges join blocks one above the other: the same e and i compare blocks 2 and 6
      // into bs[22].
      bs[16 + 4 * e + i] = strength(4 * (e - 1) + i, 4 * e + i);
    }
  }
}

void DeblockBsEdge_c(const int8_t* counts, const int8_t* other_counts, const int16_t* mvs,
                     const int16_t* other_mvs, const int8_t* refs, const int8_t* other_refs,
                     int32_t direction, uint8_t* bs) {
  // Maps a raster 4x4 block to its 8x8 quadrant, since references are held per quadrant: block 6
  // (row 1, column 2) lies in quadrant 1.
  static constexpr uint8_t kQuadrant[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
  for (int32_t i = 0; i < 4; ++i) {
    // For i = 2 the left edge pairs own block 8 with the neighbour's 11, and the top edge pairs 2
    // with 14.
    const int32_t own = direction == 0 ? 4 * i : i;
    const int32_t other = direction == 0 ? 4 * i + 3 : 12 + i;
    if (counts[own] != 0 || other_counts[other] != 0) {
      bs[i] = 2;
    } else if (refs[kQuadrant[own]] != other_refs[kQuadrant[other]] ||
               std::abs(mvs[2 * own] - other_mvs[2 * other]) > 3 ||
               std::abs(mvs[2 * own + 1] - other_mvs[2 * other + 1]) > 3) {
      bs[i] = 1;
    } else {
      bs[i] = 0;
    }
  }
}

}  // namespace PikeCommon
