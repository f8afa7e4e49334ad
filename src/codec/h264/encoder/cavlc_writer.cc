/*
 * Turns macroblocks into the variable-length codes of a CAVLC slice. A skipped MB only lengthens
 * the slice's skip run. Any other MB writes that run in a P slice, then its type, prediction data,
 * coded block pattern and QP difference, and last its residual, block by block. The slice holds
 * the state shared between MBs: the bit writer, the skip run and the last coded QP. The slice
 * coder saves this position before an MB and restores it to code the MB again, so MBs must be
 * written in coding order and the save must come before the write.
 */
#include "codec/h264/encoder/cavlc_writer.h"

#include <algorithm>
#include <cstdlib>

#include "codec/h264/encoder/cabac_writer.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/intra_prediction.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/mb_encode.h"

namespace PikeEnc {
namespace {

// One code word, right-aligned in its length: {16, 15} is twelve zeros followed by 1111, which is
// why eight bits hold the value of a 16-bit code. A length of 0 fills table places that no valid
// block reaches.
struct SVlc {
  uint8_t len;
  uint8_t code;
};

// coeff_token by nC class (0-1, 2-3, 4-7), [TotalCoeff][TrailingOnes].
constexpr SVlc kCoeffToken[3][17][4] = {
    {{{1, 1}, {0, 0}, {0, 0}, {0, 0}},
     {{6, 5}, {2, 1}, {0, 0}, {0, 0}},
     {{8, 7}, {6, 4}, {3, 1}, {0, 0}},
     {{9, 7}, {8, 6}, {7, 5}, {5, 3}},
     {{10, 7}, {9, 6}, {8, 5}, {6, 3}},
     {{11, 7}, {10, 6}, {9, 5}, {7, 4}},
     {{13, 15}, {11, 6}, {10, 5}, {8, 4}},
     {{13, 11}, {13, 14}, {11, 5}, {9, 4}},
     {{13, 8}, {13, 10}, {13, 13}, {10, 4}},
     {{14, 15}, {14, 14}, {13, 9}, {11, 4}},
     {{14, 11}, {14, 10}, {14, 13}, {13, 12}},
     {{15, 15}, {15, 14}, {14, 9}, {14, 12}},
     {{15, 11}, {15, 10}, {15, 13}, {14, 8}},
     {{16, 15}, {15, 1}, {15, 9}, {15, 12}},
     {{16, 11}, {16, 14}, {16, 13}, {15, 8}},
     {{16, 7}, {16, 10}, {16, 9}, {16, 12}},
     {{16, 4}, {16, 6}, {16, 5}, {16, 8}}},
    {{{2, 3}, {0, 0}, {0, 0}, {0, 0}},
     {{6, 11}, {2, 2}, {0, 0}, {0, 0}},
     {{6, 7}, {5, 7}, {3, 3}, {0, 0}},
     {{7, 7}, {6, 10}, {6, 9}, {4, 5}},
     {{8, 7}, {6, 6}, {6, 5}, {4, 4}},
     {{8, 4}, {7, 6}, {7, 5}, {5, 6}},
     {{9, 7}, {8, 6}, {8, 5}, {6, 8}},
     {{11, 15}, {9, 6}, {9, 5}, {6, 4}},
     {{11, 11}, {11, 14}, {11, 13}, {7, 4}},
     {{12, 15}, {11, 10}, {11, 9}, {9, 4}},
     {{12, 11}, {12, 14}, {12, 13}, {11, 12}},
     {{12, 8}, {12, 10}, {12, 9}, {11, 8}},
     {{13, 15}, {13, 14}, {13, 13}, {12, 12}},
     {{13, 11}, {13, 10}, {13, 9}, {13, 12}},
     {{13, 7}, {14, 11}, {13, 6}, {13, 8}},
     {{14, 9}, {14, 8}, {14, 10}, {13, 1}},
     {{14, 7}, {14, 6}, {14, 5}, {14, 4}}},
    {{{4, 15}, {0, 0}, {0, 0}, {0, 0}},
     {{6, 15}, {4, 14}, {0, 0}, {0, 0}},
     {{6, 11}, {5, 15}, {4, 13}, {0, 0}},
     {{6, 8}, {5, 12}, {5, 14}, {4, 12}},
     {{7, 15}, {5, 10}, {5, 11}, {4, 11}},
     {{7, 11}, {5, 8}, {5, 9}, {4, 10}},
     {{7, 9}, {6, 14}, {6, 13}, {4, 9}},
     {{7, 8}, {6, 10}, {6, 9}, {4, 8}},
     {{8, 15}, {7, 14}, {7, 13}, {5, 13}},
     {{8, 11}, {8, 14}, {7, 10}, {6, 12}},
     {{9, 15}, {8, 10}, {8, 13}, {7, 12}},
     {{9, 11}, {9, 14}, {8, 9}, {8, 12}},
     {{9, 8}, {9, 10}, {9, 13}, {8, 8}},
     {{10, 13}, {9, 7}, {9, 9}, {9, 12}},
     {{10, 9}, {10, 12}, {10, 11}, {10, 10}},
     {{10, 5}, {10, 8}, {10, 7}, {10, 6}},
     {{10, 1}, {10, 4}, {10, 3}, {10, 2}}},
};

// coeff_token of chroma DC, [TotalCoeff][TrailingOnes].
constexpr SVlc kCoeffTokenChromaDc[5][4] = {
    {{2, 1}, {0, 0}, {0, 0}, {0, 0}}, {{6, 7}, {1, 1}, {0, 0}, {0, 0}},
    {{6, 4}, {6, 6}, {3, 1}, {0, 0}}, {{6, 3}, {7, 3}, {7, 2}, {6, 5}},
    {{6, 2}, {8, 3}, {8, 2}, {7, 0}},
};

// total_zeros of 4x4 blocks, [TotalCoeff - 1][total_zeros].
constexpr SVlc kTotalZeros[15][16] = {
    {{1, 1},
     {3, 3},
     {3, 2},
     {4, 3},
     {4, 2},
     {5, 3},
     {5, 2},
     {6, 3},
     {6, 2},
     {7, 3},
     {7, 2},
     {8, 3},
     {8, 2},
     {9, 3},
     {9, 2},
     {9, 1}},
    {{3, 7},
     {3, 6},
     {3, 5},
     {3, 4},
     {3, 3},
     {4, 5},
     {4, 4},
     {4, 3},
     {4, 2},
     {5, 3},
     {5, 2},
     {6, 3},
     {6, 2},
     {6, 1},
     {6, 0}},
    {{4, 5},
     {3, 7},
     {3, 6},
     {3, 5},
     {4, 4},
     {4, 3},
     {3, 4},
     {3, 3},
     {4, 2},
     {5, 3},
     {5, 2},
     {6, 1},
     {5, 1},
     {6, 0}},
    {{5, 3},
     {3, 7},
     {4, 5},
     {4, 4},
     {3, 6},
     {3, 5},
     {3, 4},
     {4, 3},
     {3, 3},
     {4, 2},
     {5, 2},
     {5, 1},
     {5, 0}},
    {{4, 5},
     {4, 4},
     {4, 3},
     {3, 7},
     {3, 6},
     {3, 5},
     {3, 4},
     {3, 3},
     {4, 2},
     {5, 1},
     {4, 1},
     {5, 0}},
    {{6, 1}, {5, 1}, {3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {3, 2}, {4, 1}, {3, 1}, {6, 0}},
    {{6, 1}, {5, 1}, {3, 5}, {3, 4}, {3, 3}, {2, 3}, {3, 2}, {4, 1}, {3, 1}, {6, 0}},
    {{6, 1}, {4, 1}, {5, 1}, {3, 3}, {2, 3}, {2, 2}, {3, 2}, {3, 1}, {6, 0}},
    {{6, 1}, {6, 0}, {4, 1}, {2, 3}, {2, 2}, {3, 1}, {2, 1}, {5, 1}},
    {{5, 1}, {5, 0}, {3, 1}, {2, 3}, {2, 2}, {2, 1}, {4, 1}},
    {{4, 0}, {4, 1}, {3, 1}, {3, 2}, {1, 1}, {3, 3}},
    {{4, 0}, {4, 1}, {2, 1}, {1, 1}, {3, 1}},
    {{3, 0}, {3, 1}, {1, 1}, {2, 1}},
    {{2, 0}, {2, 1}, {1, 1}},
    {{1, 0}, {1, 1}},
};

// total_zeros of chroma DC, [TotalCoeff - 1][total_zeros].
constexpr SVlc kTotalZerosChromaDc[3][4] = {
    {{1, 1}, {2, 1}, {3, 1}, {3, 0}},
    {{1, 1}, {2, 1}, {2, 0}},
    {{1, 1}, {1, 0}},
};

// run_before, [min(zeros left, 7) - 1][run].
constexpr SVlc kRunBefore[7][15] = {
    {{1, 1}, {1, 0}},
    {{1, 1}, {2, 1}, {2, 0}},
    {{2, 3}, {2, 2}, {2, 1}, {2, 0}},
    {{2, 3}, {2, 2}, {2, 1}, {3, 1}, {3, 0}},
    {{2, 3}, {2, 2}, {3, 3}, {3, 2}, {3, 1}, {3, 0}},
    {{2, 3}, {3, 0}, {3, 1}, {3, 3}, {3, 2}, {3, 5}, {3, 4}},
    {{3, 7},
     {3, 6},
     {3, 5},
     {3, 4},
     {3, 3},
     {3, 2},
     {3, 1},
     {4, 1},
     {5, 1},
     {6, 1},
     {7, 1},
     {8, 1},
     {9, 1},
     {10, 1},
     {11, 1}},
};

// run_before by (min(zeros left, 7) << 4) | run: one index from a shift and an or.
struct SRunBeforeTable {
  SVlc code[8 * 16];
};

// Row 0 and run 15 stay empty. Neither is looked up: the run loop stops once no zeros are left,
// and a run that is written has another level below it, so it is at most 14. Nine zeros left and a
// run of 2 index (7 << 4) | 2, the code {3, 5}.
constexpr SRunBeforeTable MakeRunBeforeTable() {
  SRunBeforeTable t{};
  for (int32_t left = 1; left <= 7; ++left) {
    for (int32_t run = 0; run < 15; ++run) t.code[(left << 4) | run] = kRunBefore[left - 1][run];
  }
  return t;
}

constexpr SRunBeforeTable kRunBeforeByLeft = MakeRunBeforeTable();

// coded_block_pattern to codeNum (Table 9-4), intra 4x4 and inter columns, by pattern value.
constexpr uint8_t kCbpIntra[48] = {3,  29, 30, 17, 31, 18, 37, 8,  32, 38, 19, 9,  20, 10, 11, 2,
                                   16, 33, 34, 21, 35, 22, 39, 4,  36, 40, 23, 5,  24, 6,  7,  1,
                                   41, 42, 43, 25, 44, 26, 46, 12, 45, 47, 27, 13, 28, 14, 15, 0};
constexpr uint8_t kCbpInter[48] = {0, 2,  3,  7,  4,  8,  17, 13, 5,  18, 9,  14, 10, 15, 16, 11,
                                   1, 32, 33, 36, 34, 37, 44, 40, 35, 45, 38, 41, 39, 42, 43, 19,
                                   6, 24, 25, 20, 26, 21, 46, 28, 27, 47, 22, 29, 23, 30, 31, 12};

// Exp-Golomb codes of the MB layer as one write (codeNum + 1 in 2 x its bit length - 1 bits)
// while that fits a word, as the bit writer's codes otherwise.
void WriteUe(SBitWriter* bs, uint32_t value) {
  // Value 0xFFFE is the last for one write: its code 0xFFFF has 16 bits and takes 31. The next
  // value needs a 17-bit code and 33 bits, more than a word.
  if (value >= 0xFFFF) {
    BsWriteUE(bs, value);
    return;
  }
  const uint32_t code = value + 1;
  const int32_t len = 32 - __builtin_clz(code);
  // The leading zeros come from the write length alone: value 3 gives code 4 with len 3, written
  // in five bits as 00100.
  BsWriteBits(bs, 2 * len - 1, code);
}

// Maps signed values to codeNum in the order 0, 1, -1, 2, -2, so 2 becomes 3 and -2 becomes 4. The
// 64-bit copy keeps the doubling and the negation clear of signed overflow.
void WriteSe(SBitWriter* bs, int32_t value) {
  const int64_t v = value;
  WriteUe(bs, static_cast<uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

// Predicts a block's nC from the level counts to its left (pos - 1) and above (pos - 8, one row of
// the cache). A negative count marks a neighbour that cannot be used. Two usable ones give their
// mean rounded up, so 3 and 4 give 4; one gives its own count and none gives 0.
int32_t PredictNc(const int8_t* nz, int32_t pos) {
  const int32_t a = nz[pos - 1];
  const int32_t b = nz[pos - 8];
  if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
  if (a >= 0) return a;
  if (b >= 0) return b;
  return 0;
}

// coeff_token by nC + 1 (chroma DC at 0, then nC 0..16), [TotalCoeff][TrailingOnes]: one
// lookup for every block kind.
struct SCoeffTokenTable {
  SVlc token[18][17][4];
};

constexpr SCoeffTokenTable MakeCoeffTokenTable() {
  SCoeffTokenTable t{};
  // Row 0 is filled up to four levels, all that a chroma DC block can hold.
  for (int32_t total = 0; total <= 4; ++total) {
    for (int32_t trailing = 0; trailing < 4; ++trailing) {
      t.token[0][total][trailing] = kCoeffTokenChromaDc[total][trailing];
    }
  }
  for (int32_t nc = 0; nc <= 16; ++nc) {
    for (int32_t total = 0; total <= 16; ++total) {
      for (int32_t trailing = 0; trailing < 4; ++trailing) {
        SVlc v{};
        if (nc >= 8) {
          // Six fixed bits: TotalCoeff - 1 and TrailingOnes, 000011 for no coefficient.
          v = {6, static_cast<uint8_t>(total == 0 ? 3 : ((total - 1) << 2) | trailing)};
        } else {
          // The code class changes at nC 2 and 4, so nC 3 reads the second table and nC 7 the
          // third. From 8 on the branch above packs the code: 5 levels with 2 trailing ones give
          // (4 << 2) | 2 = 18, sent as 010010.
          v = kCoeffToken[nc < 2 ? 0 : (nc < 4 ? 1 : 2)][total][trailing];
        }
        t.token[nc + 1][total][trailing] = v;
      }
    }
  }
  return t;
}

constexpr SCoeffTokenTable kCoeffTokenByNc = MakeCoeffTokenTable();

// An nc of -1 lands on row 0, the chroma DC codes. Larger values than 16 are clamped to the last
// row, whose codes are the same for every nC from 8 up.
SVlc CoeffToken(int32_t nc, int32_t total, int32_t trailing) {
  return kCoeffTokenByNc.token[std::min(nc, 16) + 1][total][trailing];
}

// Gathers the codes of one block in a word, so the writer takes them a word at a time.
class BitGather {
 public:
  explicit BitGather(SBitWriter* bs) : bs_(bs) {}
  // n at most 28; value below 2^n.
  void Put(int32_t n, uint32_t value) {
    // A code is not split between words: with 20 bits gathered, a 16-bit code first sends those 20
    // and then starts a new word.
    if (bits_ + n > 32) Flush();
    bits_ += n;
    word_ = (word_ << n) | value;
  }
  // Must be called after the last code of a block, because nothing else sends a partly filled
  // word. With nothing gathered it writes nothing.
  void Flush() {
    if (bits_ > 0) BsWriteBits(bs_, bits_, static_cast<uint32_t>(word_));
    bits_ = 0;
    word_ = 0;
  }

 private:
  SBitWriter* bs_;
  uint64_t word_ = 0;  // 64 bits: a shift by up to 28 of a full word stays defined
  int32_t bits_ = 0;
};

// level_prefix and level_suffix of one level; false when the escape cannot hold it.
bool PutLevel(BitGather* out, int32_t level_code, int32_t suffix_length) {
  // The three values chosen below fully describe the code: prefix zeros, a 1 and suffix_bits of
  // suffix. The longest is 15 + 1 + 12 = 28 bits, which is the limit of Put.
  int32_t prefix;
  int32_t suffix_bits;
  uint32_t suffix;
  if (suffix_length == 0) {
    if (level_code < 14) {
      // With no suffix the code is the prefix alone, so level code 5 is written as 000001.
      prefix = level_code;
      suffix_bits = 0;
      suffix = 0;
    } else if (level_code < 30) {
      // Level codes 14 to 29 share prefix 14 and differ in four suffix bits: 20 has suffix 6.
      prefix = 14;
      suffix_bits = 4;
      suffix = static_cast<uint32_t>(level_code - 14);
    } else {
      // The escape starts at 30 here, so its twelve suffix bits reach level code 30 + 4095 = 4125.
      // Anything larger is refused below.
      prefix = 15;
      suffix_bits = 12;
      suffix = static_cast<uint32_t>(level_code - 30);
    }
  } else if (level_code < (15 << suffix_length)) {
    // The low suffix_length bits become the suffix and the rest the prefix: level code 9 at length
    // 2 has prefix 2 and suffix 1, written 00101.
    prefix = level_code >> suffix_length;
    suffix_bits = suffix_length;
    suffix = static_cast<uint32_t>(level_code & ((1 << suffix_length) - 1));
  } else {
    prefix = 15;
    suffix_bits = 12;
    // Counts from the first level code the normal form cannot hold. At length 6 that is 960, so
    // the escape reaches 960 + 4095 = 5055.
    suffix = static_cast<uint32_t>(level_code - (15 << suffix_length));
  }
  // Level prefixes above 15 need a High profile decoder feature this encoder never uses.
  if (suffix >= (1u << suffix_bits) && suffix_bits == 12) return false;
  // prefix zeros, a 1, then the suffix.
  out->Put(prefix + 1 + suffix_bits, (1u << suffix_bits) | suffix);
  return true;
}

// pfCavlcParamCal of the four chroma DC levels: values from the last non-zero one down, the zeros
// below each, and their sum.
int32_t ChromaDcParams(const int16_t* levels, uint8_t* runs, int16_t* values, int32_t* total) {
  // Levels 3, 0, -1, 0 give the values -1, 3, a first run of 1 and a return value of 1. The zero
  // at position 3 lies above the highest level and is not counted.
  int32_t count = 0;
  int32_t zeros = 0;
  for (int32_t i = 3; i >= 0; --i) {
    if (levels[i] == 0) {
      if (count > 0) {
        ++runs[count - 1];
        ++zeros;
      }
      continue;
    }
    values[count] = levels[i];
    // Runs are cleared only for levels found, so entries past the count are not set and must not
    // be read.
    runs[count] = 0;
    ++count;
  }
  *total = count;
  return zeros;
}

}  // namespace

// Modes 4 to 6 have no code of their own in the stream and are signalled as DC, which is mode 2
// for 16x16 prediction and mode 0 for chroma in the table below.
const uint8_t g_kuiI16StandardMode[7] = {0, 1, 2, 3, 2, 2, 2};
const uint8_t g_kuiChromaStandardMode[7] = {0, 1, 2, 3, 0, 0, 0};

// Writes one block in the order the syntax demands: coeff_token with the trailing signs, the
// remaining levels from the highest position down, total_zeros, then the runs. On
// ENC_RETURN_VLCOVERFLOWFOUND part of the block has already gone to the writer, so the caller has
// to discard the MB.
int32_t CavlcWriteResidualBlock(const SPikeFuncPtrList* funcs, const int16_t* levels,
                                int32_t highest_index, bool has_levels, int32_t nc,
                                SBitWriter* bs) {
  uint8_t runs[16];
  int16_t values[16];
  int32_t count = 0;
  const int32_t total_zeros =
      !has_levels           ? 0
      : highest_index == 3 ? ChromaDcParams(levels, runs, values, &count)
                           : funcs->pfCavlcParamCal(levels, runs, values, &count, highest_index);
  // A copy the loops below keep in a register (the count's own address escaped to the kernel).
  const int32_t total = count;
  // Has to leave here, since the zero tables below are indexed by total - 1.
  if (total == 0) {
    const SVlc token = CoeffToken(nc, 0, 0);
    BsWriteBits(bs, token.len, token.code);
    return ENC_RETURN_SUCCESS;
  }
  // coeff_token and the trailing ones' signs, first one first. The values are non-zero, so
  // v + 1 at most 2 (unsigned) means a magnitude of 1.
  const int32_t trailing_limit = std::min(total, 3);
  // Counts at most three leading values of magnitude 1 and collects their signs, 1 for negative.
  // Values 1, -1, -1, 5 give trailing 3 and signs 011.
  int32_t trailing = 0;
  uint32_t signs = 0;
  while (trailing < trailing_limit && static_cast<uint32_t>(values[trailing] + 1) <= 2u) {
    signs = (signs << 1) | (static_cast<uint32_t>(values[trailing]) >> 31);
    ++trailing;
  }
  BitGather out(bs);
  const SVlc token = CoeffToken(nc, total, trailing);
  // Joins token and signs in one code of at most 19 bits. At nC 0 with five levels and three
  // trailing ones, {7, 4} and signs 011 become (4 << 3) | 3 = 35 in ten bits.
  out.Put(token.len + trailing, (static_cast<uint32_t>(token.code) << trailing) | signs);

  // A block with many levels and few trailing ones is expected to hold larger levels, so it starts
  // with one suffix bit. The decoder derives the same start from the token.
  int32_t suffix_length = (total > 10 && trailing < 3) ? 1 : 0;
  // The first level after fewer than three trailing ones cannot be +-1: its code drops by 2.
  int32_t first_reduction = trailing < 3 ? 2 : 0;
  for (int32_t i = trailing; i < total; ++i) {
    const int32_t level = values[i];
    // Without the reduction, 1, -1, 2, -2 map to 0, 1, 2, 3. After fewer than three trailing ones
    // the first level is at least 2 in magnitude, so 2 maps to 0 and -2 to 1.
    const int32_t level_code = (level > 0 ? 2 * level - 2 : -2 * level - 1) - first_reduction;
    first_reduction = 0;
    if (!PutLevel(&out, level_code, suffix_length)) {
      out.Flush();
      return ENC_RETURN_VLCOVERFLOWFOUND;
    }
    // The two steps must stay in this order. A first level of 4 at length 0 raises the length to 1
    // and then, being above 3, to 2.
    if (suffix_length == 0) suffix_length = 1;
    // The length grows by one when a magnitude passes 3, 6, 12, 24 or 48 at lengths 1 to 5, and
    // stops at 6. The decoder follows the same rule, so a change here would make it misread the
    // next level.
    if (std::abs(level) > (3 << (suffix_length - 1)) && suffix_length < 6) ++suffix_length;
  }

  // A block with a level at every position has no zeros to report, and the syntax leaves
  // total_zeros out. For AC blocks that limit is 15 levels, not 16.
  const int32_t max_coefficients = highest_index + 1;
  if (total < max_coefficients) {
    const SVlc zeros = nc == kChromaDcNc ? kTotalZerosChromaDc[total - 1][total_zeros]
                                         : kTotalZeros[total - 1][total_zeros];
    out.Put(zeros.len, zeros.code);
  }
  int32_t zeros_left = total_zeros;
  const int32_t last = total - 1;
  // The lowest level's run is not written because it equals the zeros still left. Runs 2, 0, 1
  // with three zeros write 2 at three left and 0 at one left, and the final 1 is implied.
  for (int32_t i = 0; i < last && zeros_left > 0; ++i) {
    const uint32_t run_length = runs[i];
    const SVlc run = kRunBeforeByLeft.code[(std::min(zeros_left, 7) << 4) | run_length];
    out.Put(run.len, run.code);
    zeros_left -= static_cast<int32_t>(run_length);
  }
  out.Flush();
  return ENC_RETURN_SUCCESS;
}

namespace {

// A block without levels is its coeff_token alone, written here without the block writer.
inline __attribute__((always_inline)) int32_t WriteBlock(const SPikeFuncPtrList* funcs, const int16_t* levels, int32_t highest_index,
                   bool has_levels, int32_t nc, SBitWriter* bs) {
  if (!has_levels) {
    const SVlc token = CoeffToken(nc, 0, 0);
    BsWriteBits(bs, token.len, token.code);
    return ENC_RETURN_SUCCESS;
  }
  return CavlcWriteResidualBlock(funcs, levels, highest_index, true, nc, bs);
}

// Writes the luma blocks and then the chroma blocks that the coded block pattern announces. A
// block that cannot be coded ends the MB at once with the overflow code.
int32_t WriteResidual(SPikeEncoderContext* ctx, SSlice* slice, SMB* mb) {
  const SPikeFuncPtrList* funcs = ctx->pFuncList;
  SMbCache* cache = &slice->sMbCacheInfo;
  SBitWriter* bs = slice->pSliceWriter;
  const int16_t* dct = cache->pDct;
  const int8_t* nz = cache->iNonZeroCoeffCount;
  const uint8_t cbp = mb->uiCbp;

  if (mb->uiMbType == MB_TYPE_INTRA16x16) {
    const int16_t* dc = dct + kDctLumaDcOffset;
    const bool has_dc = funcs->pfCountNonZero(dc) > 0;
    // The DC block goes out even when the pattern is 0, and takes its nC from the neighbours of
    // luma block 0.
    if (WriteBlock(funcs, dc, 15, has_dc, PredictNc(nz, g_kuiNzCacheLuma[0]), bs) != 0) {
      return ENC_RETURN_VLCOVERFLOWFOUND;
    }
    if (cbp & 0x0F) {
      for (int32_t k = 0; k < 16; ++k) {
        const int32_t pos = g_kuiNzCacheLuma[k];
        // Highest index 14 limits each block to its 15 AC levels, as the DC levels went out above.
        if (WriteBlock(funcs, dct + 16 * k, 14, nz[pos] > 0, PredictNc(nz, pos), bs) != 0) {
          return ENC_RETURN_VLCOVERFLOWFOUND;
        }
      }
    }
  } else {
    // The 8x8 quadrants with their pattern bit, four blocks each.
    for (uint32_t quadrants = cbp & 0x0F; quadrants != 0; quadrants &= quadrants - 1) {
      // The loop clears the lowest set bit each time, so pattern 1010 visits quadrants 1 and 3,
      // whose first blocks are 4 and 12.
      const int32_t first = 4 * __builtin_ctz(quadrants);
      for (int32_t k = first; k < first + 4; ++k) {
        const int32_t pos = g_kuiNzCacheLuma[k];
        if (WriteBlock(funcs, dct + 16 * k, 15, nz[pos] > 0, PredictNc(nz, pos), bs) != 0) {
          return ENC_RETURN_VLCOVERFLOWFOUND;
        }
      }
    }
  }

  // The upper pattern bits are 0 for no chroma residual, 1 for DC only and 2 for DC and AC.
  const int32_t chroma = cbp >> 4;
  if (chroma == 0) return ENC_RETURN_SUCCESS;
  // The DC blocks of both planes come before any chroma AC block, as the syntax requires.
  for (int32_t plane = 0; plane < 2; ++plane) {
    const int16_t* dc = dct + kDctChromaDcOffset + 4 * plane;
    const bool has_dc = (dc[0] | dc[1] | dc[2] | dc[3]) != 0;
    if (WriteBlock(funcs, dc, 3, has_dc, kChromaDcNc, bs) != 0) {
      return ENC_RETURN_VLCOVERFLOWFOUND;
    }
  }
  if (chroma != 2) return ENC_RETURN_SUCCESS;
  // Blocks 0 to 3 belong to the first plane and 4 to 7 to the second.
  for (int32_t b = 0; b < 8; ++b) {
    const int32_t pos = g_kuiNzCacheChroma[b];
    if (WriteBlock(funcs, dct + kDctChromaAcOffset + 16 * b, 14, nz[pos] > 0, PredictNc(nz, pos),
                   bs) != 0) {
      return ENC_RETURN_VLCOVERFLOWFOUND;
    }
  }
  return ENC_RETURN_SUCCESS;
}

// mb_type (and sub_mb_type) and the MV differences of a P MB with one reference; the MV
// predictors are the MB cache's, one per partition.
void WriteInterPrediction(SSlice* slice, const SMB* mb) {
  SBitWriter* bs = slice->pSliceWriter;
  const SMbCache* cache = &slice->sMbCacheInfo;
  // The raster argument picks the partition's top-left 4x4 block, four to a row, and the slot
  // picks its predictor. The horizontal difference goes first.
  auto write_mvd = [&](int32_t raster, int32_t slot) {
    WriteSe(bs, mb->sMv[raster].iMvX - cache->sMbMvp[slot].iMvX);
    WriteSe(bs, mb->sMv[raster].iMvY - cache->sMbMvp[slot].iMvY);
  };
  switch (mb->uiMbType) {
    case MB_TYPE_16x16:
      WriteUe(bs, 0);
      write_mvd(0, 0);
      return;
    case MB_TYPE_16x8:
      WriteUe(bs, 1);
      write_mvd(0, 0);
      // Raster 8 is the first block of the third row, where the lower 16x8 half starts; the 8x16
      // case uses raster 2, the third column.
      write_mvd(8, 1);
      return;
    case MB_TYPE_8x16:
      WriteUe(bs, 2);
      write_mvd(0, 0);
      write_mvd(2, 1);
      return;
    default:
      break;
  }
  WriteUe(bs, 3);
  // All four sub-types come before the first MV difference, so the two loops cannot be merged.
  for (int32_t q = 0; q < 4; ++q) {
    const uint8_t t = mb->uiSubMbType[q];
    // A type not named here is sent as 0, one 8x8 partition, which agrees with the single
    // difference the default case below writes.
    WriteUe(bs,
            t == SUB_MB_TYPE_8x4 ? 1 : (t == SUB_MB_TYPE_4x8 ? 2 : (t == SUB_MB_TYPE_4x4 ? 3 : 0)));
  }
  for (int32_t q = 0; q < 4; ++q) {
    // Quadrants 0 to 3 start at raster blocks 0, 2, 8 and 10. From there the lower 8x4 half is 4
    // further on and the right 4x8 half 1. Below 8x8 the predictor slots use the same numbers.
    const int32_t origin = (q & 1) * 2 + (q >> 1) * 8;
    switch (mb->uiSubMbType[q]) {
      case SUB_MB_TYPE_8x4:
        write_mvd(origin, origin);
        write_mvd(origin + 4, origin + 4);
        break;
      case SUB_MB_TYPE_4x8:
        write_mvd(origin, origin);
        write_mvd(origin + 1, origin + 1);
        break;
      case SUB_MB_TYPE_4x4:
        for (const int32_t r : {0, 1, 4, 5}) write_mvd(origin + r, origin + r);
        break;
      default:
        write_mvd(origin, origin);
        break;
    }
  }
}

// Runs after an MB's last code, so the return value also says whether enough room remains behind
// it.
int32_t CheckReserve(const SBitWriter* bs) {
  return BsNearlyFull(bs) ? ENC_RETURN_VLCOVERFLOWFOUND : ENC_RETURN_SUCCESS;
}

}  // namespace

// Tells whether no partition is smaller than 8x8, the condition for an inter MB to carry the
// transform size flag. MB types without sub-partitions pass at once.
bool AllSubMbs8x8(const SMB* mb) {
  if ((mb->uiMbType & (MB_TYPE_8x8 | MB_TYPE_8x8_REF0)) == 0) return true;
  for (uint8_t t : mb->uiSubMbType) {
    if (t != SUB_MB_TYPE_8x8) return false;
  }
  return true;
}

bool BsNearlyFull(const SBitWriter* bs) {
  // Only the reserve is compared, not the size of an MB, so the reserve has to cover whatever is
  // written before the next check.
  const int64_t free_bytes = bs->pBufEnd - bs->pBufStart - BsGetBytePos(bs);
  return free_bytes < kMbReserveBytes || bs->bOverflow;
}

namespace {

// The MB layer of an MB that is not skipped. Out of line, so that skipped MBs (most of them at
// low rates) pay for no more than their check.
__attribute__((noinline)) int32_t WriteCodedMb(SPikeEncoderContext* ctx, SSlice* slice, SMB* mb) {
  SBitWriter* bs = slice->pSliceWriter;
  SMbCache* cache = &slice->sMbCacheInfo;
  const int32_t chroma_offset = ctx->pSvcParam->iChromaQpOffset;
  const bool i_slice = slice->sSliceHeader.eSliceType == I_SLICE;
  if (!i_slice) {
    WriteUe(bs, static_cast<uint32_t>(slice->iMbSkipRun));
    slice->iMbSkipRun = 0;
  }
  const uint32_t type_offset = i_slice ? 0 : 5;
  const uint8_t cbp = mb->uiCbp;
  if (mb->uiMbType == MB_TYPE_INTRA4x4) {
    WriteUe(bs, type_offset);
    if (ctx->pSvcParam->bEnableTransform8x8) BsWriteOneBit(bs, mb->bTransform8x8Flag ? 1 : 0);
    // Per block the predicted-mode flag, or a 0 and the three bits of the remaining mode.
    for (int32_t k = 0; k < 16; ++k) {
      if (cache->pPrevIntra4x4PredModeFlag[k]) {
        BsWriteBits(bs, 1, 1);
      } else {
        // The mask leaves the top bit of the four at 0, which serves as the flag: remaining mode 5
        // is written 0101.
        BsWriteBits(bs, 4, static_cast<uint32_t>(cache->pRemIntra4x4PredModeFlag[k]) & 7);
      }
    }
    WriteUe(bs, g_kuiChromaStandardMode[mb->uiChromaPredMode]);
  } else if (mb->uiMbType == MB_TYPE_INTRA16x16) {
    // This type number carries the prediction mode and the pattern together. Mode 2 with pattern
    // 0x2F gives 1 + 2 + 8 + 12 = 23, or 28 in a P slice, so no separate pattern follows.
    const uint32_t value =
        1 + g_kuiI16StandardMode[mb->uiI16PredMode] + 4 * (cbp >> 4) + ((cbp & 0x0F) != 0 ? 12 : 0);
    WriteUe(bs, type_offset + value);
    WriteUe(bs, g_kuiChromaStandardMode[mb->uiChromaPredMode]);
  } else if ((mb->uiMbType & kMbTypeInterMask) != 0 && !i_slice) {
    WriteInterPrediction(slice, mb);
  } else {
    return ENC_RETURN_UNEXPECTED;
  }
  if (mb->uiMbType != MB_TYPE_INTRA16x16) {
    const bool intra = mb->uiMbType == MB_TYPE_INTRA4x4;
    WriteUe(bs, intra ? kCbpIntra[cbp & 0x3F] : kCbpInter[cbp & 0x3F]);
    // Inter MBs send the flag after the pattern and only with luma residual, while intra 4x4 MBs
    // sent theirs right after the type. The decoder tests the same conditions, so they have to
    // agree bit for bit.
    if (!intra && (cbp & 0x0F) != 0 && ctx->pSvcParam->bEnableTransform8x8 && AllSubMbs8x8(mb)) {
      BsWriteOneBit(bs, mb->bTransform8x8Flag ? 1 : 0);
    }
    // Intra 16x16 MBs do not come through here: their DC block is written at any pattern, so they
    // send a QP difference even when it is 0.
    if (cbp == 0) {
      // Without residual there is no mb_qp_delta: the MB keeps the predictor's QP.
      mb->uiLumaQp = slice->uiLastMbQp;
      mb->uiChromaQp = ChromaQpOf(mb->uiLumaQp, chroma_offset);
      return CheckReserve(bs);
    }
  }
  WriteSe(bs, mb->uiLumaQp - slice->uiLastMbQp);
  // The next difference is taken from this QP. With 30 stored, an MB at 28 sends -2 and leaves 28
  // as the new reference.
  slice->uiLastMbQp = mb->uiLumaQp;
  if (WriteResidual(ctx, slice, mb) != 0) return ENC_RETURN_VLCOVERFLOWFOUND;
  return CheckReserve(bs);
}

}  // namespace

int32_t PikeWriteMbCavlc(SPikeEncoderContext* ctx, SSlice* slice, SMB* mb) {
  if (mb->uiMbType == MB_TYPE_SKIP) {
    // A skipped MB sends no QP, so it takes over the last coded one, and the chroma QP is derived
    // again to match.
    mb->uiLumaQp = slice->uiLastMbQp;
    mb->uiChromaQp = ChromaQpOf(mb->uiLumaQp, ctx->pSvcParam->iChromaQpOffset);
    // No bits are written yet; the run goes out ahead of the next coded MB.
    ++slice->iMbSkipRun;
    return ENC_RETURN_SUCCESS;
  }
  return WriteCodedMb(ctx, slice, mb);
}

// Keeps the writer's position and unfinished bits along with the QP reference, but no copy of the
// bytes. The value is stored untouched for the restore to hand back.
void CavlcSaveMbCodingState(SDynamicSlicingStack* stack, SSlice* slice, int32_t value) {
  const SBitWriter* bs = slice->pSliceWriter;
  stack->pBufCur = bs->pBufCur;
  stack->uiPendingBits = bs->uiPendingBits;
  stack->iFreeBits = bs->iFreeBits;
  stack->uiLastMbQp = slice->uiLastMbQp;
  stack->iValue = value;
}

int32_t CavlcRestoreMbCodingState(SDynamicSlicingStack* stack, SSlice* slice) {
  SBitWriter* bs = slice->pSliceWriter;
  bs->pBufCur = stack->pBufCur;
  bs->uiPendingBits = stack->uiPendingBits;
  bs->iFreeBits = stack->iFreeBits;
  // The discarded MB may have run out of room, and a flag left set would make BsNearlyFull reject
  // the next attempt too.
  bs->bOverflow = false;
  slice->uiLastMbQp = stack->uiLastMbQp;
  return stack->iValue;
}

int32_t CavlcSliceBitPosition(SSlice* slice) { return BsGetBitPos(slice->pSliceWriter); }

int32_t WriteSliceDataEnd(SSlice* slice) {
  SBitWriter* bs = slice->pSliceWriter;
  // The trailing bits end the slice data on a byte boundary, so they have to come before the
  // flush.
  BsRbspTrailingBits(bs);
  return BsFlush(bs);
}

void SetupEntropyFuncs(SPikeFuncPtrList* funcs, uint32_t /*cpu_flags*/,
                       int32_t entropy_coding_mode) {
  // The four entries are chosen as a set, because the save and restore functions must match the
  // state of the MB writer they surround.
  if (entropy_coding_mode != 0) {
    SetupCabacFuncs(funcs);
    return;
  }
  funcs->pfWriteMbSyntax = PikeWriteMbCavlc;
  funcs->pfSliceBitPosition = CavlcSliceBitPosition;
  funcs->pfSaveMbCodingState = CavlcSaveMbCodingState;
  funcs->pfRestoreMbCodingState = CavlcRestoreMbCodingState;
}

}  // namespace PikeEnc
