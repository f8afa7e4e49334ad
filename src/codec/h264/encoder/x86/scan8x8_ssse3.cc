// SSSE3 8x8 scan: each output row is the OR of byte shuffles of the input rows it draws from.
#include <tmmintrin.h>

#include <utility>

#include "codec/h264/encoder/x86/scan8x8.h"
#include "codec/h264/encoder/x86/scan8x8_body.inc"

namespace PikeCommon {
namespace {

// One shuffle: output row `out`, input row `in`, the byte selectors (0x80 clears the byte).
struct Gather {
  int8_t out, in;
  int8_t select[16];
};

// The shuffles the scan needs, one per (output row, input row) pair that shares a value.
struct GatherList {
  Gather item[64];
  int count;
};

constexpr GatherList MakeGathers() {
  GatherList list{};
  for (int o = 0; o < 8; ++o) {
    for (int in = 0; in < 8; ++in) {
      Gather g{};
      g.out = static_cast<int8_t>(o);
      g.in = static_cast<int8_t>(in);
      bool used = false;
      for (int k = 0; k < 8; ++k) {
        const int source = kZigzag8x8Frame[8 * o + k];
        const bool here = source / 8 == in;
        used = used || here;
        g.select[2 * k] = static_cast<int8_t>(here ? 2 * (source % 8) : 0x80);
        g.select[2 * k + 1] = static_cast<int8_t>(here ? 2 * (source % 8) + 1 : 0x80);
      }
      if (used) list.item[list.count++] = g;
    }
  }
  return list;
}

constexpr GatherList kGathers = MakeGathers();

// The shuffles unrolled, so that every row stays in a register.
template <size_t... I>
inline void ApplyGathers(const __m128i* in, __m128i* out, std::index_sequence<I...>) {
  ((out[kGathers.item[I].out] = _mm_or_si128(
        out[kGathers.item[I].out],
        _mm_shuffle_epi8(in[kGathers.item[I].in], _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                      kGathers.item[I].select))))),
   ...);
}

}  // namespace

void ZigzagScan8x8Frame_ssse3(int16_t* levels, const int16_t* coefs) {
  __m128i in[8], out[8];
  for (int r = 0; r < 8; ++r) {
    in[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs + 8 * r));
    out[r] = _mm_setzero_si128();
  }
  ApplyGathers(in, out, std::make_index_sequence<kGathers.count>());
  for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + 8 * r), out[r]);
}

}  // namespace PikeCommon
