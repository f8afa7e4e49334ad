// SSSE3 members of the multi-candidate SAD (compiled with -mssse3); the three-candidate members
// also fill slot 3 with slot 2. The members for 64-byte cache lines compute each candidate from
// its own bytes only (never the aligned 32 bytes around a row) and write three or four slots.
#include <tmmintrin.h>

#include "codec/h264/encoder/x86/sample_sad_multi.h"

// Computes the sums of absolute differences of one 16-wide block, 16 or 8 rows high, against three
// or four candidate blocks in one call. Each function gathers its candidate pointers into an array
// and hands it to the MultiSad template, with width, height and candidate count fixed at compile
// time. The included body takes its 16-byte row load from the macro defined here, so the define
// has to come before the include, and it is dropped straight after.
#define MORVO_MULTI_SAD_LOAD16(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#include "codec/h264/encoder/x86/sample_sad_multi_body.inc"
#undef MORVO_MULTI_SAD_LOAD16

namespace PikeCommon {

// Needs room for four values in out although only three candidates are compared.
void SadThreeRef16x16_ssse3(const uint8_t* current, const uint8_t* candidate0,
                            const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                            uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  MultiSad<16, 16, 3>(current, candidates, stride, out);
  // Has to follow MultiSad because it reads the finished third sum: sums of 10, 20 and 30 leave
  // 10, 20, 30, 30 in out.
  out[3] = out[2];
}

void SadFourRef16x16_ssse3(const uint8_t* current, const uint8_t* candidate0,
                           const uint8_t* candidate1, const uint8_t* candidate2,
                           const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  // Array order is slot order: the sum for candidates[k] ends up in out[k].
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  MultiSad<16, 16, 4>(current, candidates, stride, out);
}

void SadThreeRef16x8_ssse3(const uint8_t* current, const uint8_t* candidate0,
                           const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                           uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  MultiSad<16, 8, 3>(current, candidates, stride, out);
  out[3] = out[2];
}

void SadFourRef16x8_ssse3(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2,
                          const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  MultiSad<16, 8, 4>(current, candidates, stride, out);
}

void SadThreeRef16x16Cache64_ssse3(const uint8_t* current, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  // No copy into slot 3 here, unlike SadThreeRef16x16_ssse3: out[3] keeps what the caller had
  // there, and the test table records this with three_writes_slot3 false.
  MultiSad<16, 16, 3>(current, candidates, stride, out);
}

void SadFourRef16x16Cache64_ssse3(const uint8_t* current, const uint8_t* candidate0,
                                  const uint8_t* candidate1, const uint8_t* candidate2,
                                  const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  // Same template arguments as SadFourRef16x16_ssse3, so equal input gives equal sums.
  MultiSad<16, 16, 4>(current, candidates, stride, out);
}

void SadThreeRef16x8Cache64_ssse3(const uint8_t* current, const uint8_t* candidate0,
                                  const uint8_t* candidate1, const uint8_t* candidate2,
                                  intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  MultiSad<16, 8, 3>(current, candidates, stride, out);
}

void SadFourRef16x8Cache64_ssse3(const uint8_t* current, const uint8_t* candidate0,
                                 const uint8_t* candidate1, const uint8_t* candidate2,
                                 const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  MultiSad<16, 8, 4>(current, candidates, stride, out);
}

}  // namespace PikeCommon
