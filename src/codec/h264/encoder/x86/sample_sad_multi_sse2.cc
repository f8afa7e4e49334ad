// MMX and SSE2 members of the multi-candidate SAD, and the MMX members for 64-byte cache lines
// (SSE2 is the x86-64 baseline: no extra flags). The _mmx members keep their names and work on
// 4- and 8-byte rows in SSE2 registers. The cache-line members read each candidate row with
// plain unaligned loads, never the aligned words around it, so they read only the block's bytes.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/sample_sad_multi.h"

// The macro supplies the 16-byte load to the included body, so it has to be defined before the
// include; removing it afterwards keeps the name from leaking into the rest of the file. The load
// takes any address, which candidates need because they can start at any byte. The argument sits
// inside the cast's own parentheses, so a sum such as p + stride is converted as a whole.
#define MORVO_MULTI_SAD_LOAD16(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#include "codec/h264/encoder/x86/sample_sad_multi_body.inc"
#undef MORVO_MULTI_SAD_LOAD16

namespace PikeCommon {

// Like the functions after it, this one gathers its candidate pointers into an array and picks a
// MultiSad instantiation by width, height and candidate count. The _mmx suffix does not select
// different code: SadThreeRef16x16_sse2 uses the same instantiation, so an edit to the template
// reaches both.
void SadThreeRef16x16_mmx(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                          uint32_t* out) {
  // The order here fixes the order of the results: index k becomes slot k of out. The array is
  // local, so its address must not be kept beyond the call.
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  // The last template argument must equal the length of the array. A 4 here would promise a
  // pointer that the array does not hold.
  MultiSad<16, 16, 3>(current, candidates, stride, out);
}

void SadFourRef16x16_mmx(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2,
                         const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  // With a count of 4, slot 3 gets a sum of its own, that of candidate3.
  MultiSad<16, 16, 4>(current, candidates, stride, out);
}

void SadThreeRef16x8_mmx(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                         uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  // Width stands before height. <8, 16, 3> is also a valid instantiation and covers 128 samples as
  // well, but in another shape, so swapping the two numbers would give wrong sums without a build
  // error.
  MultiSad<16, 8, 3>(current, candidates, stride, out);
}

void SadFourRef16x8_mmx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2,
                        const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  MultiSad<16, 8, 4>(current, candidates, stride, out);
}

void SadThreeRef8x16_mmx(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                         uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  // Only the candidates' stride is passed on. The step of the current block stays 16 bytes for
  // 8-wide and 4-wide blocks too, not the block's width.
  MultiSad<8, 16, 3>(current, candidates, stride, out);
}

void SadFourRef8x16_mmx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2,
                        const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  // SadFourRef8x16_sse2 and SadFourRef8x16Cache64_mmx call this same instantiation, so all three
  // give equal sums.
  MultiSad<8, 16, 4>(current, candidates, stride, out);
}

void SadThreeRef8x8_mmx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                        uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  // With a current block of all 10 and candidates of all 10, 12 and 7, the first three slots
  // become 0, 64 * 2 = 128 and 64 * 3 = 192.
  MultiSad<8, 8, 3>(current, candidates, stride, out);
}

void SadFourRef8x8_mmx(const uint8_t* current, const uint8_t* candidate0, const uint8_t* candidate1,
                       const uint8_t* candidate2, const uint8_t* candidate3, intptr_t stride,
                       uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  MultiSad<8, 8, 4>(current, candidates, stride, out);
}

void SadThreeRef8x4_mmx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                        uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  // A count of 3 leaves out[3] as the caller had it, as the header states for this group.
  MultiSad<8, 4, 3>(current, candidates, stride, out);
}

void SadFourRef8x4_mmx(const uint8_t* current, const uint8_t* candidate0, const uint8_t* candidate1,
                       const uint8_t* candidate2, const uint8_t* candidate3, intptr_t stride,
                       uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  // Row 3 is the last one: bytes 48 to 55 of the current block, and bytes 3 * stride to 3 * stride
  // + 7 of each candidate.
  MultiSad<8, 4, 4>(current, candidates, stride, out);
}

void SadThreeRef4x8_mmx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                        uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  // The width governs the reads as well as the sums. No byte outside a row may be touched, so a
  // 4-byte row cannot be fetched with a wider load, even if the extra bytes were masked off
  // afterwards.
  MultiSad<4, 8, 3>(current, candidates, stride, out);
}

void SadFourRef4x8_mmx(const uint8_t* current, const uint8_t* candidate0, const uint8_t* candidate1,
                       const uint8_t* candidate2, const uint8_t* candidate3, intptr_t stride,
                       uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  // The 4-wide instantiations serve the _mmx functions alone; no _sse2 function below repeats
  // them.
  MultiSad<4, 8, 4>(current, candidates, stride, out);
}

void SadThreeRef4x4_mmx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                        uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  MultiSad<4, 4, 3>(current, candidates, stride, out);
}

void SadFourRef4x4_mmx(const uint8_t* current, const uint8_t* candidate0, const uint8_t* candidate1,
                       const uint8_t* candidate2, const uint8_t* candidate3, intptr_t stride,
                       uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  // A candidate equal to the current block except for one sample, 0 against 255, gets 255: the
  // difference is taken between unsigned bytes and does not wrap.
  MultiSad<4, 4, 4>(current, candidates, stride, out);
}

// From here the _sse2 names repeat the 16-wide and 8-wide sizes with the template arguments of
// their _mmx twins. A change to the arguments in one function has to be made in its twin as well,
// or the two stop agreeing.
void SadThreeRef16x16_sse2(const uint8_t* current, const uint8_t* candidate0,
                           const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                           uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  MultiSad<16, 16, 3>(current, candidates, stride, out);
}

void SadFourRef16x16_sse2(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2,
                          const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  // The stride goes through as intptr_t without conversion, so a negative step reaches the
  // template intact.
  MultiSad<16, 16, 4>(current, candidates, stride, out);
}

void SadThreeRef16x8_sse2(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                          uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  MultiSad<16, 8, 3>(current, candidates, stride, out);
}

void SadFourRef16x8_sse2(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2,
                         const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  MultiSad<16, 8, 4>(current, candidates, stride, out);
}

void SadThreeRef8x16_sse2(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                          uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  // This is the transposed shape of the 16x8 call above: as many samples, but twice the rows, so
  // the candidates reach 15 strides from their pointers instead of 7.
  MultiSad<8, 16, 3>(current, candidates, stride, out);
}

void SadFourRef8x16_sse2(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2,
                         const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  MultiSad<8, 16, 4>(current, candidates, stride, out);
}

void SadThreeRef8x8_sse2(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                         uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  MultiSad<8, 8, 3>(current, candidates, stride, out);
}

void SadFourRef8x8_sse2(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2,
                        const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  // Candidates may overlap, as neighbours one sample apart do. They are only read, and each has
  // its own sum.
  MultiSad<8, 8, 4>(current, candidates, stride, out);
}

void SadThreeRef8x4_sse2(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                         uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  MultiSad<8, 4, 3>(current, candidates, stride, out);
}

void SadFourRef8x4_sse2(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2,
                        const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  // This is the smallest block with an _sse2 name, 32 samples per candidate.
  MultiSad<8, 4, 4>(current, candidates, stride, out);
}

// A row that straddles a 64-byte line is loaded like any other: x86 permits this at a cost in
// time, not in the result. Joining two aligned 8-byte words instead would touch foreign bytes; for
// a row starting 4 bytes into a word, 4 before it and 4 after it.
void SadThreeRef8x16Cache64_mmx(const uint8_t* current, const uint8_t* candidate0,
                                const uint8_t* candidate1, const uint8_t* candidate2,
                                intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  // The arguments equal those of SadThreeRef8x16_mmx, so line crossings need no branch here and
  // cannot alter a sum.
  MultiSad<8, 16, 3>(current, candidates, stride, out);
}

void SadFourRef8x16Cache64_mmx(const uint8_t* current, const uint8_t* candidate0,
                               const uint8_t* candidate1, const uint8_t* candidate2,
                               const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  MultiSad<8, 16, 4>(current, candidates, stride, out);
}

// The separate name lets a function table for 64-byte lines hold its own entry, although the work
// is that of SadThreeRef8x8_mmx.
void SadThreeRef8x8Cache64_mmx(const uint8_t* current, const uint8_t* candidate0,
                               const uint8_t* candidate1, const uint8_t* candidate2,
                               intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[3] = {candidate0, candidate1, candidate2};
  MultiSad<8, 8, 3>(current, candidates, stride, out);
}

void SadFourRef8x8Cache64_mmx(const uint8_t* current, const uint8_t* candidate0,
                              const uint8_t* candidate1, const uint8_t* candidate2,
                              const uint8_t* candidate3, intptr_t stride, uint32_t* out) {
  const uint8_t* candidates[4] = {candidate0, candidate1, candidate2, candidate3};
  // Any special handling of line crossings added inside this instantiation would also affect
  // SadFourRef8x8_mmx and SadFourRef8x8_sse2, which share it.
  MultiSad<8, 8, 4>(current, candidates, stride, out);
}

}  // namespace PikeCommon
