// x86 members of the multi-candidate SAD: the SADs of one current block (rows 16 bytes apart)
// against three or four candidates of one reference plane sharing a signed stride; slot k gets
// candidate k. Each gives exactly the portable result. The caller supplies four result slots: the
// three-candidate SSSE3, AVX and AVX2 members also write slot 3 (a copy of slot 2), the others
// leave it. No member needs any alignment or reads outside the current block and candidate rows.
#ifndef CODEC_H264_ENCODER_X86_SAMPLE_SAD_MULTI_H_
#define CODEC_H264_ENCODER_X86_SAMPLE_SAD_MULTI_H_

#include <cstdint>

namespace PikeCommon {

// MMX members.
void SadThreeRef16x16_mmx(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                          uint32_t* out);
// The fourth pointer goes before stride, which moves stride from fifth to sixth place, so the
// three- and four-candidate forms cannot share one function-pointer type. The largest possible sum
// is 256 * 255 = 65280.
void SadFourRef16x16_mmx(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2,
                         const uint8_t* candidate3, intptr_t stride, uint32_t* out);
// Width comes first in the size: 16 columns by 8 rows. With rows 16 bytes apart, the current block
// is then one unbroken run of 128 bytes.
void SadThreeRef16x8_mmx(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                         uint32_t* out);
// The stride belongs to the candidates alone. Row 7 of candidate k starts 7 * stride bytes after
// its pointer, while row 7 of the current block always starts at current + 112.
void SadFourRef16x8_mmx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2,
                        const uint8_t* candidate3, intptr_t stride, uint32_t* out);
// Bytes 8 to 15 of each 16-byte row of the current block take no part, so a neighbouring 8-wide
// block can lie there. The last current byte used is at current + 247.
void SadThreeRef8x16_mmx(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                         uint32_t* out);
// A negative stride walks the candidates towards lower addresses: at -64, row 15 begins 960 bytes
// before the candidate pointer. Passing the stride through a 32-bit unsigned type on the way would
// turn it into a huge positive step.
void SadFourRef8x16_mmx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2,
                        const uint8_t* candidate3, intptr_t stride, uint32_t* out);
// Each sum is at most 64 * 255 = 16320. The slots follow the order of the arguments and are not
// sorted by cost, so the caller maps the best slot back to its candidate by index.
void SadThreeRef8x8_mmx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                        uint32_t* out);
// The sums are independent of each other, so passing one candidate twice just gives two equal
// slots.
void SadFourRef8x8_mmx(const uint8_t* current, const uint8_t* candidate0, const uint8_t* candidate1,
                       const uint8_t* candidate2, const uint8_t* candidate3, intptr_t stride,
                       uint32_t* out);
// The current block spans 3 * 16 + 8 = 56 bytes from its first byte to its last, and a sum is at
// most 32 * 255 = 8160.
void SadThreeRef8x4_mmx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                        uint32_t* out);
// SAD is additive over rows: a second call with current + 64 and each candidate moved on by 4 *
// stride covers the lower half of an 8x8 block, and adding the two results slot by slot gives the
// 8x8 sums.
void SadFourRef8x4_mmx(const uint8_t* current, const uint8_t* candidate0, const uint8_t* candidate1,
                       const uint8_t* candidate2, const uint8_t* candidate3, intptr_t stride,
                       uint32_t* out);
// The 4-wide sizes are declared with the _mmx suffix only. Code that picks members by processor
// has to keep these even when it replaces the wider sizes with later ones.
void SadThreeRef4x8_mmx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                        uint32_t* out);
// Only the first 4 bytes of each row count, 32 samples in all. The last current byte used is at
// current + 115.
void SadFourRef4x8_mmx(const uint8_t* current, const uint8_t* candidate0, const uint8_t* candidate1,
                       const uint8_t* candidate2, const uint8_t* candidate3, intptr_t stride,
                       uint32_t* out);
// Slot 3 keeps whatever it held before the call, so a search over all four slots needs it set
// beforehand, for example to the largest uint32_t.
void SadThreeRef4x4_mmx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                        uint32_t* out);
// For a current block of all 100 and candidates of all 100, 101, 98 and 110, the slots become 0,
// 16, 32 and 160: differences count by size, whatever their sign.
void SadFourRef4x4_mmx(const uint8_t* current, const uint8_t* candidate0, const uint8_t* candidate1,
                       const uint8_t* candidate2, const uint8_t* candidate3, intptr_t stride,
                       uint32_t* out);

// SSE2 members.
void SadThreeRef16x16_sse2(const uint8_t* current, const uint8_t* candidate0,
                           const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                           uint32_t* out);
// Arguments and results match those of the _mmx member of this size, so exchanging one for the
// other changes no sum.
void SadFourRef16x16_sse2(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2,
                          const uint8_t* candidate3, intptr_t stride, uint32_t* out);
// Slot 3 is left alone here, unlike in the three-candidate members from SSSE3 on. Code that works
// with members of both kinds must not read meaning into it.
void SadThreeRef16x8_sse2(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                          uint32_t* out);
void SadFourRef16x8_sse2(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2,
                         const uint8_t* candidate3, intptr_t stride, uint32_t* out);
void SadThreeRef8x16_sse2(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                          uint32_t* out);
void SadFourRef8x16_sse2(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2,
                         const uint8_t* candidate3, intptr_t stride, uint32_t* out);
// A candidate may start at any byte, odd addresses included, so a search can move its pointers one
// sample at a time without a special case.
void SadThreeRef8x8_sse2(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                         uint32_t* out);
void SadFourRef8x8_sse2(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2,
                        const uint8_t* candidate3, intptr_t stride, uint32_t* out);
// 8x4 is the smallest size with an _sse2 name; 4x8 and 4x4 stay with the _mmx members.
void SadThreeRef8x4_sse2(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                         uint32_t* out);
void SadFourRef8x4_sse2(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2,
                        const uint8_t* candidate3, intptr_t stride, uint32_t* out);

// SSE3 members.
void SadThreeRef16x16_sse3(const uint8_t* current, const uint8_t* candidate0,
                           const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                           uint32_t* out);
// From SSE3 on, only the 16-wide sizes have members, so 8-wide blocks keep using the SSE2 or MMX
// names on newer processors too.
void SadFourRef16x16_sse3(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2,
                          const uint8_t* candidate3, intptr_t stride, uint32_t* out);
void SadThreeRef16x8_sse3(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                          uint32_t* out);
void SadFourRef16x8_sse3(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2,
                         const uint8_t* candidate3, intptr_t stride, uint32_t* out);

// SSSE3 members.
void SadThreeRef16x16_ssse3(const uint8_t* current, const uint8_t* candidate0,
                            const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                            uint32_t* out);
// All four slots hold results of their own here, whereas in the three-candidate form slot 3 merely
// repeats slot 2.
void SadFourRef16x16_ssse3(const uint8_t* current, const uint8_t* candidate0,
                           const uint8_t* candidate1, const uint8_t* candidate2,
                           const uint8_t* candidate3, intptr_t stride, uint32_t* out);
// Sums of 900, 850 and 870 give out = 900, 850, 870, 870. An array of three elements would be
// overrun, and a value the caller kept in slot 3 is lost.
void SadThreeRef16x8_ssse3(const uint8_t* current, const uint8_t* candidate0,
                           const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                           uint32_t* out);
// SSSE3 is not part of the x86-64 baseline, so the processor has to be tested before this is
// called; without support the instructions fault.
void SadFourRef16x8_ssse3(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2,
                          const uint8_t* candidate3, intptr_t stride, uint32_t* out);

// AVX members.
void SadThreeRef16x16_avx(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                          uint32_t* out);
void SadFourRef16x16_avx(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2,
                         const uint8_t* candidate3, intptr_t stride, uint32_t* out);
// Because slot 3 copies slot 2, a minimum taken over all four slots is still right, but an index
// of 3 names no candidate. Keeping the first of equal slots gives 2 instead.
void SadThreeRef16x8_avx(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                         uint32_t* out);
void SadFourRef16x8_avx(const uint8_t* current, const uint8_t* candidate0,
                        const uint8_t* candidate1, const uint8_t* candidate2,
                        const uint8_t* candidate3, intptr_t stride, uint32_t* out);

// AVX2 members.
void SadThreeRef16x16_avx2(const uint8_t* current, const uint8_t* candidate0,
                           const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                           uint32_t* out);
// AVX2 is reported separately from AVX, so a processor that may run the _avx members need not be
// able to run this one.
void SadFourRef16x16_avx2(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2,
                          const uint8_t* candidate3, intptr_t stride, uint32_t* out);
// The copy into slot 3 applies here too: 16 writable bytes are needed at out although only three
// candidates go in.
void SadThreeRef16x8_avx2(const uint8_t* current, const uint8_t* candidate0,
                          const uint8_t* candidate1, const uint8_t* candidate2, intptr_t stride,
                          uint32_t* out);
void SadFourRef16x8_avx2(const uint8_t* current, const uint8_t* candidate0,
                         const uint8_t* candidate1, const uint8_t* candidate2,
                         const uint8_t* candidate3, intptr_t stride, uint32_t* out);

// Members for processors with 64-byte cache lines (installed only with that flag).
void SadThreeRef8x16Cache64_mmx(const uint8_t* current, const uint8_t* candidate0,
                                const uint8_t* candidate1, const uint8_t* candidate2,
                                intptr_t stride, uint32_t* out);
// An 8-byte row crosses a 64-byte line when its address modulo 64 is above 56; at 60, four bytes
// lie on each side. The sums are the same as from the plain 8x16 member.
void SadFourRef8x16Cache64_mmx(const uint8_t* current, const uint8_t* candidate0,
                               const uint8_t* candidate1, const uint8_t* candidate2,
                               const uint8_t* candidate3, intptr_t stride, uint32_t* out);
// Among the 8-wide sizes only 8x16 and 8x8 have a cache-line member; 8x4 has none and keeps its
// ordinary one.
void SadThreeRef8x8Cache64_mmx(const uint8_t* current, const uint8_t* candidate0,
                               const uint8_t* candidate1, const uint8_t* candidate2,
                               intptr_t stride, uint32_t* out);
void SadFourRef8x8Cache64_mmx(const uint8_t* current, const uint8_t* candidate0,
                              const uint8_t* candidate1, const uint8_t* candidate2,
                              const uint8_t* candidate3, intptr_t stride, uint32_t* out);
// A 16-byte row crosses a line when its address modulo 64 is above 48, which is 15 of the 64
// positions, against 7 for an 8-byte row.
void SadThreeRef16x16Cache64_ssse3(const uint8_t* current, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   intptr_t stride, uint32_t* out);
// When the stride is a multiple of 64, all rows of a candidate start at the same place in their
// lines, so either every row crosses or none does.
void SadFourRef16x16Cache64_ssse3(const uint8_t* current, const uint8_t* candidate0,
                                  const uint8_t* candidate1, const uint8_t* candidate2,
                                  const uint8_t* candidate3, intptr_t stride, uint32_t* out);
void SadThreeRef16x8Cache64_ssse3(const uint8_t* current, const uint8_t* candidate0,
                                  const uint8_t* candidate1, const uint8_t* candidate2,
                                  intptr_t stride, uint32_t* out);
// A second call with current + 128 and the candidates moved on by 8 * stride covers the lower half
// of a 16x16 block.
void SadFourRef16x8Cache64_ssse3(const uint8_t* current, const uint8_t* candidate0,
                                 const uint8_t* candidate1, const uint8_t* candidate2,
                                 const uint8_t* candidate3, intptr_t stride, uint32_t* out);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_SAMPLE_SAD_MULTI_H_
