// MMX-level intra predictors (SSE2 instructions on the baseline): the six diagonal 4x4 modes and
// the chroma DC and horizontal modes. The diagonal modes gather their samples from the values of
// intra_pred_diag_body.inc; a row of four consecutive values is copied as one word.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/intra_pred.h"
#include "codec/h264/encoder/x86/intra_pred_diag_body.inc"

namespace PikeCommon {
namespace {

void Predict(const Table& table, Neighbours neighbours, uint8_t* prediction, const uint8_t* block,
             int32_t stride) {
  const __m128i e = LoadEdge(neighbours, block, stride);
  alignas(16) uint8_t values[48];
  _mm_store_si128(reinterpret_cast<__m128i*>(values), e);
  _mm_store_si128(reinterpret_cast<__m128i*>(values + kTap3),
                  Tap3(e, _mm_srli_si128(e, 1), _mm_srli_si128(e, 2)));
  _mm_store_si128(reinterpret_cast<__m128i*>(values + kTap2),
                  _mm_avg_epu8(e, _mm_srli_si128(e, 1)));
  for (int y = 0; y < 4; ++y) {
    const uint8_t* index = table.index + 4 * y;
    uint32_t row;
    if (table.contiguous[y]) {
      std::memcpy(&row, values + index[0], sizeof(row));
    } else {
      row = values[index[0]] | values[index[1]] << 8 | values[index[2]] << 16 |
            static_cast<uint32_t>(values[index[3]]) << 24;
    }
    std::memcpy(prediction + 4 * y, &row, sizeof(row));
  }
}

}  // namespace

void IntraPred4x4Ddl_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict(kDdl, Neighbours::kTop, prediction, block, stride);
}
void IntraPred4x4Ddr_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict(kDdr, Neighbours::kTopLeft, prediction, block, stride);
}
void IntraPred4x4Vr_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict(kVr, Neighbours::kTopLeft, prediction, block, stride);
}
void IntraPred4x4Hd_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict(kHd, Neighbours::kTopLeft, prediction, block, stride);
}
void IntraPred4x4Vl_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict(kVl, Neighbours::kTop, prediction, block, stride);
}
void IntraPred4x4Hu_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict(kHu, Neighbours::kLeft, prediction, block, stride);
}

// Per 4x4 quarter: top-left and bottom-right from their four samples above and four left,
// top-right from its four above, bottom-left from its four left.
void IntraPredChroma8x8Dc_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  const intptr_t s = stride;
  const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block - s));
  // Sums of T0..T3 and T4..T7 in the two low words of a SAD against zero over each half.
  const __m128i halves =
      _mm_sad_epu8(_mm_unpacklo_epi32(top, _mm_setzero_si128()), _mm_setzero_si128());
  const int32_t t0 = _mm_cvtsi128_si32(halves);
  const int32_t t1 = _mm_cvtsi128_si32(_mm_srli_si128(halves, 8));
  int32_t l0 = 0, l1 = 0;
  for (int y = 0; y < 4; ++y) {
    l0 += block[y * s - 1];
    l1 += block[(y + 4) * s - 1];
  }
  const uint32_t top_left = static_cast<uint32_t>((t0 + l0 + 4) >> 3);
  const uint32_t top_right = static_cast<uint32_t>((t1 + 2) >> 2);
  const uint32_t bottom_left = static_cast<uint32_t>((l1 + 2) >> 2);
  const uint32_t bottom_right = static_cast<uint32_t>((t1 + l1 + 4) >> 3);
  const __m128i upper = _mm_set_epi32(0, 0, static_cast<int32_t>(top_right * 0x01010101u),
                                      static_cast<int32_t>(top_left * 0x01010101u));
  const __m128i lower = _mm_set_epi32(0, 0, static_cast<int32_t>(bottom_right * 0x01010101u),
                                      static_cast<int32_t>(bottom_left * 0x01010101u));
  const __m128i upper2 = _mm_unpacklo_epi64(upper, upper);
  const __m128i lower2 = _mm_unpacklo_epi64(lower, lower);
  for (int y = 0; y < 4; y += 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(prediction + 8 * y), upper2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(prediction + 8 * (y + 4)), lower2);
  }
}

void IntraPredChroma8x8H_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  const intptr_t s = stride;
  for (int y = 0; y < 8; ++y) {
    const __m128i row = _mm_set1_epi8(static_cast<char>(block[y * s - 1]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(prediction + 8 * y), row);
  }
}

}  // namespace PikeCommon
