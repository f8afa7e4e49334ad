// SSSE3 diagonal 4x4 intra predictors: the tables of intra_pred_diag_body.inc turned at compile
// time into one byte shuffle per source (edge, three-tap and two-tap values), so that a block is
// at most three shuffles and one store.
#include <tmmintrin.h>

#include "codec/h264/encoder/x86/intra_pred.h"
#include "codec/h264/encoder/x86/intra_pred_diag_body.inc"

namespace PikeCommon {
namespace {

// A shuffle writes zero wherever the control byte has its top bit set, so 0x80 keeps a source out
// of a position and the shuffled sources can be merged by OR.
struct Shuffles {
  alignas(16) uint8_t mask[3][16];  // by source: the index into it, or 0x80 for zero
  // Whether the source supplies any byte of the block; Predict drops the shuffle of an unused one
  // at compile time.
  bool uses[3];
};

constexpr Shuffles MakeShuffles(const Table& table) {
  Shuffles s{};
  for (int source = 0; source < 3; ++source) {
    for (int i = 0; i < 16; ++i) {
      const int index = table.index[i];
      // An index counts through the sources 16 bytes at a time: 18 is byte 2 of source 1, so
      // mask[1][i] becomes 2 while masks 0 and 2 get 0x80.
      const bool here = index / 16 == source;
      s.mask[source][i] = static_cast<uint8_t>(here ? index % 16 : 0x80);
      s.uses[source] = s.uses[source] || here;
    }
  }
  return s;
}

constexpr Shuffles kDdlShuffles = MakeShuffles(kDdl);
constexpr Shuffles kDdrShuffles = MakeShuffles(kDdr);
constexpr Shuffles kVrShuffles = MakeShuffles(kVr);
constexpr Shuffles kHdShuffles = MakeShuffles(kHd);
constexpr Shuffles kVlShuffles = MakeShuffles(kVl);
constexpr Shuffles kHuShuffles = MakeShuffles(kHu);

// The shuffles are a template argument because if constexpr needs `uses` as a constant expression.
template <const Shuffles& kShuffles>
void Predict(Neighbours neighbours, uint8_t* prediction, const uint8_t* block, int32_t stride) {
  const __m128i e = LoadEdge(neighbours, block, stride);
  // Byte i of next is e[i + 1], so a filtered value at i starts at edge sample i. Zeros enter at
  // the top, so the average at 15 has no second sample.
  const __m128i next = _mm_srli_si128(e, 1);
  // The aligned load relies on the alignas(16) of `mask`, whose rows are 16 bytes each.
  auto mask = [](int source) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles.mask[source]));
  };
  __m128i out = _mm_setzero_si128();
  if constexpr (kShuffles.uses[0]) out = _mm_shuffle_epi8(e, mask(0));
  if constexpr (kShuffles.uses[1]) {
    const __m128i tap3 = Tap3(e, next, _mm_srli_si128(e, 2));
    out = _mm_or_si128(out, _mm_shuffle_epi8(tap3, mask(1)));
  }
  if constexpr (kShuffles.uses[2]) {
    out = _mm_or_si128(out, _mm_shuffle_epi8(_mm_avg_epu8(e, next), mask(2)));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(prediction), out);
}

}  // namespace

// In all six members the neighbours must suit the table, whose indexes are positions in the edge
// that LoadEdge returns.
void IntraPred4x4Ddl_ssse3(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict<kDdlShuffles>(Neighbours::kTop, prediction, block, stride);
}
void IntraPred4x4Ddr_ssse3(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict<kDdrShuffles>(Neighbours::kTopLeft, prediction, block, stride);
}
void IntraPred4x4Vr_ssse3(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict<kVrShuffles>(Neighbours::kTopLeft, prediction, block, stride);
}
void IntraPred4x4Hd_ssse3(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict<kHdShuffles>(Neighbours::kTopLeft, prediction, block, stride);
}
void IntraPred4x4Vl_ssse3(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict<kVlShuffles>(Neighbours::kTop, prediction, block, stride);
}
void IntraPred4x4Hu_ssse3(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict<kHuShuffles>(Neighbours::kLeft, prediction, block, stride);
}

}  // namespace PikeCommon
