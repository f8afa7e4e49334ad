/*
 * Measures how much two pixel blocks differ, as a sum of absolute differences (SAD) or of squared
 * differences (SSD), for block sizes from 4x4 to 16x16. Two small loops do the arithmetic, and
 * larger sizes are mostly put together from 4x4 or 8x8 results, which is exact because both sums
 * add up over separate areas. Other entry points return several results at once: per part, for the
 * four positions one pixel away, or for three or four candidates against one source. The functions
 * keep no state and write nothing but their output array, which the caller must size for the
 * results.
 */
#include "codec/h264/common/block_difference.h"

#include <cstdlib>

namespace PikeCommon {
namespace {

// The pixels are promoted to int before the subtraction, so 10 - 20 gives -10 and counts as 10
// instead of wrapping. The largest block used here, 16x16, reaches at most 256 * 255 = 65280, far
// below the limit of the sum.
inline uint32_t SadDirect(int w, int h, const uint8_t* a, intptr_t a_stride, const uint8_t* b,
                          intptr_t b_stride) {
  uint32_t sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) sum += static_cast<uint32_t>(abs(a[x] - b[x]));
    // Each side advances by its own stride, so the block and the reference may lie in buffers of
    // different widths.
    a += a_stride;
    b += b_stride;
  }
  return sum;
}

// A squared difference is at most 255 * 255 = 65025, so the sixteen of them reach at most 1040400
// and fit the sum. Squaring also removes the sign, which makes the cast harmless.
inline uint32_t Ssd4x4(const uint8_t* a, int32_t a_stride, const uint8_t* b, int32_t b_stride) {
  uint32_t sum = 0;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const int32_t d = a[x] - b[x];
      sum += static_cast<uint32_t>(d * d);
    }
    a += a_stride;
    b += b_stride;
  }
  return sum;
}

// Neighbour SADs of a directly summed size.
inline void NeighboursDirect(int w, int h, const uint8_t* block, int32_t block_stride,
                             const uint8_t* ref, int32_t ref_stride, uint32_t out[4]) {
  // The order of the results is fixed: above, below, left, right. The block stays in place and the
  // reference moves by one row or one byte. The unmoved position is not measured.
  out[0] = SadDirect(w, h, block, block_stride, ref - ref_stride, ref_stride);
  out[1] = SadDirect(w, h, block, block_stride, ref + ref_stride, ref_stride);
  out[2] = SadDirect(w, h, block, block_stride, ref - 1, ref_stride);
  out[3] = SadDirect(w, h, block, block_stride, ref + 1, ref_stride);
}

// Adds the neighbour SADs of a second part to those of the first.
inline void AddNeighbours(PikeBlockSadNeighboursFunc part, const uint8_t* block,
                          int32_t block_stride, const uint8_t* ref, int32_t ref_stride,
                          uint32_t out[4]) {
  // The part function overwrites its output, so the second part needs an array of its own before
  // it can be added.
  uint32_t more[4];
  part(block, block_stride, ref, ref_stride, more);
  // Index i means the same shift in both parts, so the total is the SAD of the joined block at
  // that shift. This requires out to hold the first part's results already.
  for (int i = 0; i < 4; ++i) out[i] += more[i];
}

}  // namespace

// Serves as the building block for the 8x4 and 4x8 sizes below.
uint32_t PikeBlockSad4x4_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                           int32_t reference_stride) {
  return SadDirect(4, 4, block, block_stride, reference, reference_stride);
}

// Serves as the building block for the sizes with a side of 16, and for the row, quadrant and pair
// functions.
uint32_t PikeBlockSad8x8_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                           int32_t reference_stride) {
  return SadDirect(8, 8, block, block_stride, reference, reference_stride);
}

// Adds the left and right 4x4 halves; the right one starts 4 bytes further on in both buffers.
uint32_t PikeBlockSad8x4_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                           int32_t reference_stride) {
  return PikeBlockSad4x4_c(block, block_stride, reference, reference_stride) +
         PikeBlockSad4x4_c(block + 4, block_stride, reference + 4, reference_stride);
}

// Adds the upper and lower 4x4 halves. The lower one starts four rows down, so with a stride of 32
// its offset is 128 bytes, worked out separately for each buffer.
uint32_t PikeBlockSad4x8_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                           int32_t reference_stride) {
  return PikeBlockSad4x4_c(block, block_stride, reference, reference_stride) +
         PikeBlockSad4x4_c(block + 4 * block_stride, block_stride, reference + 4 * reference_stride,
                           reference_stride);
}

// Adds two 8x8 blocks side by side. The size in the name gives the width first, so this is the
// wide shape.
uint32_t PikeBlockSad16x8_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                            int32_t reference_stride) {
  return PikeBlockSad8x8_c(block, block_stride, reference, reference_stride) +
         PikeBlockSad8x8_c(block + 8, block_stride, reference + 8, reference_stride);
}

// Adds two 8x8 blocks, one above the other, with the second starting eight rows down.
uint32_t PikeBlockSad8x16_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                            int32_t reference_stride) {
  return PikeBlockSad8x8_c(block, block_stride, reference, reference_stride) +
         PikeBlockSad8x8_c(block + 8 * block_stride, block_stride, reference + 8 * reference_stride,
                           reference_stride);
}

// Goes through the quadrant function, so the total always equals the sum of the four values a
// caller would get from it.
uint32_t PikeBlockSad16x16_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                             int32_t reference_stride) {
  uint32_t quadrants[4];
  PikeBlockSadQuadrants16x16_c(block, block_stride, reference, reference_stride, quadrants);
  return quadrants[0] + quadrants[1] + quadrants[2] + quadrants[3];
}

uint32_t PikeBlockSsd4x4_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                           int32_t reference_stride) {
  return Ssd4x4(block, block_stride, reference, reference_stride);
}

// Writes two separate values, left then right, and does not add them up.
void PikeBlockSsdParts8x4_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                            int32_t reference_stride, uint32_t* out) {
  out[0] = Ssd4x4(block, block_stride, reference, reference_stride);
  out[1] = Ssd4x4(block + 4, block_stride, reference + 4, reference_stride);
}

// Writes the upper value and then the lower one. The 8x4 variant has the same output size but
// splits the block sideways, so the two are not interchangeable.
void PikeBlockSsdParts4x8_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                            int32_t reference_stride, uint32_t* out) {
  out[0] = Ssd4x4(block, block_stride, reference, reference_stride);
  out[1] = Ssd4x4(block + 4 * block_stride, block_stride, reference + 4 * reference_stride,
                  reference_stride);
}

// Fills four values row by row: upper left, upper right, lower left, lower right. The second call
// writes from out + 2, behind the upper pair.
void PikeBlockSsdParts8x8_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                            int32_t reference_stride, uint32_t* out) {
  PikeBlockSsdParts8x4_c(block, block_stride, reference, reference_stride, out);
  PikeBlockSsdParts8x4_c(block + 4 * block_stride, block_stride, reference + 4 * reference_stride,
                         reference_stride, out + 2);
}

// Fills sixteen values grouped by 8x8 quadrant, not row by row across the whole block. The 4x4
// block at x = 8, y = 0 is therefore out[4], while out[2] is the one at x = 0, y = 4.
void PikeBlockSsdParts16x16_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                              int32_t reference_stride, uint32_t* out) {
  for (int q = 0; q < 4; ++q) {
    // The low bit of q selects the column and the next bit the row: q = 2 gives x = 0, y = 8, and
    // q = 3 gives x = 8, y = 8.
    const int32_t x = (q & 1) * 8;
    const int32_t y = (q >> 1) * 8;
    PikeBlockSsdParts8x8_c(block + y * block_stride + x, block_stride,
                           reference + y * reference_stride + x, reference_stride, out + 4 * q);
  }
}

// Compares blocks lying next to each other without a gap, each with the reference block at the
// same offset. A count of 3 covers bytes 0 to 23 of eight rows and writes three values; a count of
// zero or less writes nothing.
void PikeBlockSad8x8Row_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                          int32_t reference_stride, int32_t count, uint32_t* out) {
  for (int32_t i = 0; i < count; ++i) {
    out[i] = PikeBlockSad8x8_c(block + 8 * i, block_stride, reference + 8 * i, reference_stride);
  }
}

// The values come in the order upper left, upper right, lower left, lower right, the same quadrant
// order as in the 16x16 SSD parts.
void PikeBlockSadQuadrants16x16_c(const uint8_t* block, int32_t block_stride,
                                  const uint8_t* reference, int32_t reference_stride,
                                  uint32_t out[4]) {
  for (int q = 0; q < 4; ++q) {
    const int32_t x = (q & 1) * 8;
    const int32_t y = (q >> 1) * 8;
    out[q] = PikeBlockSad8x8_c(block + y * block_stride + x, block_stride,
                               reference + y * reference_stride + x, reference_stride);
  }
}

// The reference needs a border of one pixel on all four sides, because the shifts reach rows and
// columns -1 to 4. At the edge of a picture those pixels must be readable memory.
void PikeBlockSadNeighbours4x4_c(const uint8_t* block, int32_t block_stride,
                                 const uint8_t* reference, int32_t reference_stride,
                                 uint32_t out[4]) {
  NeighboursDirect(4, 4, block, block_stride, reference, reference_stride, out);
}

// As with 4x4, one pixel around the reference block is read, here rows and columns -1 to 8.
void PikeBlockSadNeighbours8x8_c(const uint8_t* block, int32_t block_stride,
                                 const uint8_t* reference, int32_t reference_stride,
                                 uint32_t out[4]) {
  NeighboursDirect(8, 8, block, block_stride, reference, reference_stride, out);
}

// The left half must come first, because it sets out, and the right half is then added to it. In
// the other order the left half would overwrite the sums.
void PikeBlockSadNeighbours8x4_c(const uint8_t* block, int32_t block_stride,
                                 const uint8_t* reference, int32_t reference_stride,
                                 uint32_t out[4]) {
  PikeBlockSadNeighbours4x4_c(block, block_stride, reference, reference_stride, out);
  AddNeighbours(&PikeBlockSadNeighbours4x4_c, block + 4, block_stride, reference + 4,
                reference_stride, out);
}

// Sets out from the upper half, then adds the lower one. Both halves are shifted the same way, so
// the inner edge needs no special handling.
void PikeBlockSadNeighbours4x8_c(const uint8_t* block, int32_t block_stride,
                                 const uint8_t* reference, int32_t reference_stride,
                                 uint32_t out[4]) {
  PikeBlockSadNeighbours4x4_c(block, block_stride, reference, reference_stride, out);
  AddNeighbours(&PikeBlockSadNeighbours4x4_c, block + 4 * block_stride, block_stride,
                reference + 4 * reference_stride, reference_stride, out);
}

// Built like 8x4, but from 8x8 halves that lie 8 bytes apart.
void PikeBlockSadNeighbours16x8_c(const uint8_t* block, int32_t block_stride,
                                  const uint8_t* reference, int32_t reference_stride,
                                  uint32_t out[4]) {
  PikeBlockSadNeighbours8x8_c(block, block_stride, reference, reference_stride, out);
  AddNeighbours(&PikeBlockSadNeighbours8x8_c, block + 8, block_stride, reference + 8,
                reference_stride, out);
}

// Built like 4x8, but from 8x8 halves that lie eight rows apart.
void PikeBlockSadNeighbours8x16_c(const uint8_t* block, int32_t block_stride,
                                  const uint8_t* reference, int32_t reference_stride,
                                  uint32_t out[4]) {
  PikeBlockSadNeighbours8x8_c(block, block_stride, reference, reference_stride, out);
  AddNeighbours(&PikeBlockSadNeighbours8x8_c, block + 8 * block_stride, block_stride,
                reference + 8 * reference_stride, reference_stride, out);
}

// Splits into two 16x8 halves, which split again into 8x8 blocks. That makes four blocks with four
// shifts each, or sixteen 8x8 sums in all.
void PikeBlockSadNeighbours16x16_c(const uint8_t* block, int32_t block_stride,
                                   const uint8_t* reference, int32_t reference_stride,
                                   uint32_t out[4]) {
  PikeBlockSadNeighbours16x8_c(block, block_stride, reference, reference_stride, out);
  AddNeighbours(&PikeBlockSadNeighbours16x8_c, block + 8 * block_stride, block_stride,
                reference + 8 * reference_stride, reference_stride, out);
}

// The source must be stored with a stride of kPikeFixedSourceStride, since no stride is passed for
// it. The one stride argument belongs to the candidate. The rows are summed directly, not by
// quadrant, which gives the same total.
uint32_t PikeBlockSadFixed16x16_c(const uint8_t* source, const uint8_t* candidate,
                                  intptr_t candidate_stride) {
  return SadDirect(16, 16, source, kPikeFixedSourceStride, candidate, candidate_stride);
}

uint32_t PikeBlockSadFixed16x8_c(const uint8_t* source, const uint8_t* candidate,
                                 intptr_t candidate_stride) {
  return SadDirect(16, 8, source, kPikeFixedSourceStride, candidate, candidate_stride);
}

// Eight wide and sixteen high; exchanging the two numbers would read a different area without any
// error.
uint32_t PikeBlockSadFixed8x16_c(const uint8_t* source, const uint8_t* candidate,
                                 intptr_t candidate_stride) {
  return SadDirect(8, 16, source, kPikeFixedSourceStride, candidate, candidate_stride);
}

uint32_t PikeBlockSadFixed8x8_c(const uint8_t* source, const uint8_t* candidate,
                                intptr_t candidate_stride) {
  return SadDirect(8, 8, source, kPikeFixedSourceStride, candidate, candidate_stride);
}

// Even for this small size the source rows are a full kPikeFixedSourceStride apart, so a tightly
// packed 4x4 block cannot be passed unless that is its stride.
uint32_t PikeBlockSadFixed4x4_c(const uint8_t* source, const uint8_t* candidate,
                                intptr_t candidate_stride) {
  return SadDirect(4, 4, source, kPikeFixedSourceStride, candidate, candidate_stride);
}

uint32_t PikeBlockSadFixed8x4_c(const uint8_t* source, const uint8_t* candidate,
                                intptr_t candidate_stride) {
  return SadDirect(8, 4, source, kPikeFixedSourceStride, candidate, candidate_stride);
}

uint32_t PikeBlockSadFixed4x8_c(const uint8_t* source, const uint8_t* candidate,
                                intptr_t candidate_stride) {
  return SadDirect(4, 8, source, kPikeFixedSourceStride, candidate, candidate_stride);
}

// Measures one source against three positions. The candidates share a single stride, so they have
// to come from buffers with the same row spacing. The results keep the candidate order, and
// choosing the smallest is left to the caller.
void PikeBlockSadCandidates3_16x16_c(const uint8_t* source, const uint8_t* candidate0,
                                     const uint8_t* candidate1, const uint8_t* candidate2,
                                     intptr_t candidate_stride, uint32_t out[3]) {
  out[0] = PikeBlockSadFixed16x16_c(source, candidate0, candidate_stride);
  out[1] = PikeBlockSadFixed16x16_c(source, candidate1, candidate_stride);
  out[2] = PikeBlockSadFixed16x16_c(source, candidate2, candidate_stride);
}

void PikeBlockSadCandidates3_16x8_c(const uint8_t* source, const uint8_t* candidate0,
                                    const uint8_t* candidate1, const uint8_t* candidate2,
                                    intptr_t candidate_stride, uint32_t out[3]) {
  out[0] = PikeBlockSadFixed16x8_c(source, candidate0, candidate_stride);
  out[1] = PikeBlockSadFixed16x8_c(source, candidate1, candidate_stride);
  out[2] = PikeBlockSadFixed16x8_c(source, candidate2, candidate_stride);
}

void PikeBlockSadCandidates3_8x16_c(const uint8_t* source, const uint8_t* candidate0,
                                    const uint8_t* candidate1, const uint8_t* candidate2,
                                    intptr_t candidate_stride, uint32_t out[3]) {
  out[0] = PikeBlockSadFixed8x16_c(source, candidate0, candidate_stride);
  out[1] = PikeBlockSadFixed8x16_c(source, candidate1, candidate_stride);
  out[2] = PikeBlockSadFixed8x16_c(source, candidate2, candidate_stride);
}

// The candidates are measured independently, so they may overlap or even be the same position.
void PikeBlockSadCandidates3_8x8_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   intptr_t candidate_stride, uint32_t out[3]) {
  out[0] = PikeBlockSadFixed8x8_c(source, candidate0, candidate_stride);
  out[1] = PikeBlockSadFixed8x8_c(source, candidate1, candidate_stride);
  out[2] = PikeBlockSadFixed8x8_c(source, candidate2, candidate_stride);
}

void PikeBlockSadCandidates3_4x4_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   intptr_t candidate_stride, uint32_t out[3]) {
  out[0] = PikeBlockSadFixed4x4_c(source, candidate0, candidate_stride);
  out[1] = PikeBlockSadFixed4x4_c(source, candidate1, candidate_stride);
  out[2] = PikeBlockSadFixed4x4_c(source, candidate2, candidate_stride);
}

void PikeBlockSadCandidates3_8x4_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   intptr_t candidate_stride, uint32_t out[3]) {
  out[0] = PikeBlockSadFixed8x4_c(source, candidate0, candidate_stride);
  out[1] = PikeBlockSadFixed8x4_c(source, candidate1, candidate_stride);
  out[2] = PikeBlockSadFixed8x4_c(source, candidate2, candidate_stride);
}

void PikeBlockSadCandidates3_4x8_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   intptr_t candidate_stride, uint32_t out[3]) {
  out[0] = PikeBlockSadFixed4x8_c(source, candidate0, candidate_stride);
  out[1] = PikeBlockSadFixed4x8_c(source, candidate1, candidate_stride);
  out[2] = PikeBlockSadFixed4x8_c(source, candidate2, candidate_stride);
}

// The first three results come from the three-candidate function, which writes out[0] to out[2];
// the fourth is added behind them. The output therefore needs room for four values.
void PikeBlockSadCandidates4_16x16_c(const uint8_t* source, const uint8_t* candidate0,
                                     const uint8_t* candidate1, const uint8_t* candidate2,
                                     const uint8_t* candidate3, intptr_t candidate_stride,
                                     uint32_t out[4]) {
  PikeBlockSadCandidates3_16x16_c(source, candidate0, candidate1, candidate2, candidate_stride,
                                  out);
  out[3] = PikeBlockSadFixed16x16_c(source, candidate3, candidate_stride);
}

void PikeBlockSadCandidates4_16x8_c(const uint8_t* source, const uint8_t* candidate0,
                                    const uint8_t* candidate1, const uint8_t* candidate2,
                                    const uint8_t* candidate3, intptr_t candidate_stride,
                                    uint32_t out[4]) {
  PikeBlockSadCandidates3_16x8_c(source, candidate0, candidate1, candidate2, candidate_stride, out);
  out[3] = PikeBlockSadFixed16x8_c(source, candidate3, candidate_stride);
}

void PikeBlockSadCandidates4_8x16_c(const uint8_t* source, const uint8_t* candidate0,
                                    const uint8_t* candidate1, const uint8_t* candidate2,
                                    const uint8_t* candidate3, intptr_t candidate_stride,
                                    uint32_t out[4]) {
  PikeBlockSadCandidates3_8x16_c(source, candidate0, candidate1, candidate2, candidate_stride, out);
  out[3] = PikeBlockSadFixed8x16_c(source, candidate3, candidate_stride);
}

// Uses the 8x8 three-candidate function, so a change there also changes the first three results
// here.
void PikeBlockSadCandidates4_8x8_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   const uint8_t* candidate3, intptr_t candidate_stride,
                                   uint32_t out[4]) {
  PikeBlockSadCandidates3_8x8_c(source, candidate0, candidate1, candidate2, candidate_stride, out);
  out[3] = PikeBlockSadFixed8x8_c(source, candidate3, candidate_stride);
}

void PikeBlockSadCandidates4_4x4_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   const uint8_t* candidate3, intptr_t candidate_stride,
                                   uint32_t out[4]) {
  PikeBlockSadCandidates3_4x4_c(source, candidate0, candidate1, candidate2, candidate_stride, out);
  out[3] = PikeBlockSadFixed4x4_c(source, candidate3, candidate_stride);
}

void PikeBlockSadCandidates4_8x4_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   const uint8_t* candidate3, intptr_t candidate_stride,
                                   uint32_t out[4]) {
  PikeBlockSadCandidates3_8x4_c(source, candidate0, candidate1, candidate2, candidate_stride, out);
  out[3] = PikeBlockSadFixed8x4_c(source, candidate3, candidate_stride);
}

// The helper and the last call must name the same block size; otherwise out[3] would cover a
// different area and could not be compared with the other three.
void PikeBlockSadCandidates4_4x8_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   const uint8_t* candidate3, intptr_t candidate_stride,
                                   uint32_t out[4]) {
  PikeBlockSadCandidates3_4x8_c(source, candidate0, candidate1, candidate2, candidate_stride, out);
  out[3] = PikeBlockSadFixed4x8_c(source, candidate3, candidate_stride);
}

// Measures two planes in one call and keeps their results apart, u in out[0] and v in out[1]. The
// two blocks share one stride and the two references another, so both planes of a side need the
// same row spacing.
void PikeBlockSadPair8x8_c(const uint8_t* block_u, const uint8_t* block_v, int32_t block_stride,
                           const uint8_t* reference_u, const uint8_t* reference_v,
                           int32_t reference_stride, uint32_t out[2]) {
  out[0] = PikeBlockSad8x8_c(block_u, block_stride, reference_u, reference_stride);
  out[1] = PikeBlockSad8x8_c(block_v, block_stride, reference_v, reference_stride);
}

}  // namespace PikeCommon
