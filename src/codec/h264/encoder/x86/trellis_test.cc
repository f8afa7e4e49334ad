/*
 * Checks the trellis tables against their formulas and known values, then the SSE2 and SSSE3
 * kernels against the portable trellis. For the kernels, MakeBlock draws a random block that keeps
 * the calling contract, RunTrellis casts a type-erased member back to the signature of the block's
 * kind, and the parameterised test runs kernel and portable member on separate copies of the same
 * block. Results and output arrays must match exactly. A further check on the chosen levels
 * catches errors that both sides might share.
 */
#include "codec/h264/encoder/x86/trellis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/trellis_quant.h"
#include "codec/h264/encoder/x86/kernel_check.h"
#include "codec/h264/encoder/x86/scan8x8.h"
#include "codec/h264/encoder/x86/trellis_tables.h"

namespace PikeCommon {
namespace {

// Bit costs follow round(256 x -log2(p)) of the state's probabilities; one entry is off by one.
TEST(TrellisTables, BitCostsFollowTheStateProbabilities) {
  // The ratio between neighbouring states, chosen so that pStateIdx 0 has an LPS probability of
  // 0.5 and pStateIdx 63 has 0.01875.
  const double a = std::pow(0.01875 / 0.5, 1.0 / 63);
  for (int i = 0; i < kCabacStateCount; ++i) {
    const double p_lps = 0.5 * std::pow(a, 63 - (i >> 1));
    const double bits = (i & 1) ? -std::log2(p_lps) : -std::log2(1 - p_lps);
    // Entry 123 is pStateIdx 2, where the formula gives just under 294.5 and so rounds to 294,
    // while the table holds 295.
    const int expected = i == 123 ? 295 : static_cast<int>(std::floor(256 * bits + 0.5));
    EXPECT_EQ(CabacStateBitCost[i], expected) << "entry " << i;
  }
  for (int bin = 0; bin < 2; ++bin) {
    EXPECT_EQ(CabacBinCost(bin, 126), 256u);
    EXPECT_EQ(CabacBinCost(bin, 127), 256u);
  }
  // State 0 is the most skewed one with valMPS 0: its likely bin 0 is almost free and its unlikely
  // bin 1 costs nearly six bits.
  EXPECT_EQ(CabacBinCost(0, 0), 7u);
  EXPECT_EQ(CabacBinCost(1, 0), 1469u);
  EXPECT_EQ(CabacStateBitCost[64], 39);
  EXPECT_EQ(CabacStateBitCost[65], 853);
}

TEST(TrellisTables, StateTransitions) {
  // States 0 and 1 are terminating and map to themselves. States 2 and 3 are at the top of the
  // normal range: the likely bin keeps them there, the unlikely one drops them to pStateIdx 38,
  // packed as 50 and 51.
  const uint8_t first_rows[4][2] = {{0, 0}, {1, 1}, {2, 50}, {51, 3}};
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(CabacNextState[s][0], first_rows[s][0]) << s;
    EXPECT_EQ(CabacNextState[s][1], first_rows[s][1]) << s;
  }
  // The equiprobable states: a likely bin moves to pStateIdx 1, an unlikely one flips valMPS.
  EXPECT_EQ(CabacNextState[126][0], 124);
  EXPECT_EQ(CabacNextState[126][1], 127);
  EXPECT_EQ(CabacNextState[127][0], 126);
  EXPECT_EQ(CabacNextState[127][1], 125);
}

// Covers the three shapes of a row: no bins at all (1), the closing bin alone (2), and ones
// without a closing bin (15).
TEST(TrellisTables, UnaryPrefixRows) {
  for (int s = 0; s < kCabacStateCount; ++s) {
    EXPECT_EQ(CabacUnaryPrefixCost[1][s], 256) << s;
    EXPECT_EQ(CabacUnaryPrefixNextState[1][s], s) << s;
    EXPECT_EQ(CabacUnaryPrefixCost[2][s], CabacBinCost(0, s) + 256) << s;
    EXPECT_EQ(CabacUnaryPrefixNextState[2][s], CabacNextState[s][0]) << s;
    // Row 15: thirteen 1-bins and no terminating bin.
    uint32_t cost = 256;
    int state = s;
    // Repeats the walk through the public tables, so the row must agree with the costs and
    // transitions that the kernels read.
    for (int k = 0; k < 13; ++k) {
      cost += CabacBinCost(1, state);
      state = CabacNextState[state][1];
    }
    EXPECT_EQ(CabacUnaryPrefixCost[15][s], cost) << s;
    EXPECT_EQ(CabacUnaryPrefixNextState[15][s], state) << s;
  }
}

TEST(TrellisTables, WeightsAndContextIncrements) {
  const int32_t ssd_row0[8] = {256, 227, 410, 227, 256, 227, 410, 227};
  const int32_t ssd_row2[8] = {410, 363, 656, 363, 410, 363, 656, 363};
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(TrellisSsdWeight8x8[x], ssd_row0[x]);
    EXPECT_EQ(TrellisSsdWeight8x8[16 + x], ssd_row2[x]);
  }
  for (int k = 0; k < 64; ++k) {
    // Compares each weight with the one at the transposed position; the kernels may be given
    // transposed blocks, and an asymmetric table would then weight the wrong coefficients.
    EXPECT_EQ(TrellisSsdWeight8x8[k], TrellisSsdWeight8x8[(k & 7) * 8 + (k >> 3)]) << k;
    EXPECT_EQ(TrellisPsyWeight8x8[k], TrellisPsyWeight8x8[(k & 7) * 8 + (k >> 3)]) << k;
  }
  // Position 9 is row 1, column 1 (both odd) and position 18 is row 2, column 2, so the two probe
  // different classes.
  EXPECT_EQ(TrellisPsyWeight8x8[9], 227);
  EXPECT_EQ(TrellisPsyWeight8x8[18], 410);
  const int32_t ssd4x4_rows01[8] = {800, 320, 800, 320, 320, 128, 320, 128};
  const int32_t psy4x4_rows01[8] = {453, 286, 453, 286, 286, 181, 286, 181};
  for (int k = 0; k < 16; ++k) {
    // The weights depend only on parity, so the first two rows repeat and `k & 7` is enough to
    // index them.
    EXPECT_EQ(TrellisSsdWeight4x4[k], ssd4x4_rows01[k & 7]) << k;
    EXPECT_EQ(TrellisPsyWeight4x4[k], psy4x4_rows01[k & 7]) << k;
  }
  // Probes both sides of the step from increment 1 to 2, then index 62, the last one at which a
  // flag is coded.
  EXPECT_EQ(LastCtxOffset8x8[15], 1);
  EXPECT_EQ(LastCtxOffset8x8[16], 2);
  EXPECT_EQ(LastCtxOffset8x8[62], 8);
  EXPECT_EQ(SigCtxOffset8x8[0][62], 12);
  EXPECT_EQ(SigCtxOffset8x8[1][62], 14);
  EXPECT_EQ(SigLastCtxOffsetChroma422Dc[6], 2);
}

// A block that keeps the kernels' contract, in arrays of exactly the sizes the kind declares
// (AddressSanitizer reports a read past or before any of them).
struct TrellisBlock {
  ETrellisKind kind;
  int32_t param = 0;
  // Lowest scan index the kernel searches; it is 1 only for 4x4 blocks without their DC.
  int32_t first = 0;
  int32_t last = 0;
  int32_t lambda = 0;
  int32_t strength = 0;
  uint64_t level_states = 0;
  uint16_t level_states_hi = 0;
  // One multiplier per position for the 4x4 and 8x8 kinds, a single element for the DC kinds.
  std::vector<int32_t> dequant;
  std::vector<uint8_t> scan;
  // `levels` is in scan order; `coefs`, `out` and `source` are in block order.
  std::vector<int16_t> coefs, levels, out, source;
  std::vector<uint8_t> sig, last_sig;
};

// Draws a block in dependency order: sizes by kind, scan, multipliers, coefficients with levels
// rounded from them, `last`, then states and lambda. `round` steers the coefficient range, the
// sparsity and the choice of lambda, so a long run mixes these cases.
TrellisBlock MakeBlock(ETrellisKind kind, int round, std::mt19937& random) {
  TrellisBlock b;
  b.kind = kind;
  const bool is4x4 = kind == kTrellis4x4 || kind == kTrellisPsy4x4;
  const bool is8x8 = kind == kTrellis8x8 || kind == kTrellisPsy8x8;
  const int qp = static_cast<int>(random() % PikeEnc::kQpCount);
  int32_t count = 8;
  // The increments of 4:2:2 chroma DC blocks reach 2, so three states of each sort are enough.
  int32_t sig_count = 3, last_count = 3;
  if (is4x4) {
    count = 16;
    sig_count = last_count = 15;
    // With first = 1, index 0 still receives a coefficient and perhaps a level, which the kernel
    // has to leave alone.
    b.param = b.first = static_cast<int32_t>(random() % 2);
  } else if (is8x8) {
    count = 64;
    sig_count = 15;
    last_count = 9;
    b.param = static_cast<int32_t>(random() % 2);
  } else if (kind == kTrellisDc) {
    // The encoder's two DC blocks (2x2 chroma: last position 3; 4x4 luma, in zigzag order: 15)
    // half of the time, any size between otherwise.
    const int32_t pick = static_cast<int32_t>(random() % 4);
    b.param = pick == 0 ? 3 : (pick == 1 ? 15 : 3 + static_cast<int32_t>(random() % 13));
    count = b.param + 1;
    // In a DC block the flags run over the scan indexes below the last position, so `param` states
    // cover them; a block of 4 values needs 3.
    sig_count = last_count = b.param;
  }
  b.scan.resize(count);
  const bool zigzag16 = is4x4 || (kind == kTrellisDc && count == 16 && round % 2 == 0);
  for (int32_t i = 0; i < count; ++i) {
    b.scan[i] = zigzag16 ? PikeEnc::g_kuiZigzag4x4[i]
                         : (is8x8 ? PikeCommon::kZigzag8x8Frame[i] : static_cast<uint8_t>(i));
  }
  if (is4x4 || is8x8) {
    b.dequant.resize(count);
    for (int32_t k = 0; k < count; ++k) {
      b.dequant[k] = PikeEnc::TrellisDequantMultiplier(is4x4 ? PikeEnc::g_kiQuantMf4x4[qp][k & 7]
                                                             : PikeEnc::g_kiQuantMf8x8[qp][k]);
    }
  } else {
    // Halved here and doubled again where the levels are computed, so the DC levels are quantised
    // at about the full multiplier.
    b.dequant.assign(1, PikeEnc::TrellisDequantMultiplier(PikeEnc::g_kiQuantMf4x4[qp][0]) / 2);
  }
  // The widest range stops at 32767, so that both signs fit a 16-bit coefficient.
  const int32_t range = round % 3 == 0 ? 300 : (round % 3 == 1 ? 4000 : 32767);
  b.coefs.resize(count);
  b.levels.assign(count, 0);
  b.out.assign(count, 0);
  b.source.resize(count);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t k = b.scan[i];
    // In odd rounds about two thirds of the coefficients are zero, which puts runs of zero levels
    // between the others.
    const bool sparse = round % 2 == 1 && random() % 3 != 0;
    int32_t c = sparse ? 0 : static_cast<int32_t>(random() % (2 * range + 1)) - range;
    if (i == count - 1 && round % 4 == 0)
      c = c < 0 ? -range : range;  // a level at the last position
    b.coefs[k] = static_cast<int16_t>(c);
    b.source[k] = static_cast<int16_t>(static_cast<int32_t>(random() % 4001) - 2000);
    // A level stands for level x m / 256, so dividing |c| x 256 by m gives the unrounded level.
    const uint32_t m = (is4x4 || is8x8) ? b.dequant[k] : 2u * b.dequant[0];
    // Rounded a little up or down from the nearest level, with the coefficient's sign.
    const double bias = 0.2 + 0.1 * (random() % 5);
    // The bias runs from 0.2 to 0.6 and the cast truncates. With |c| = 104 and m = 4096 the exact
    // level is 6.5: a bias of 0.2 gives 6 and one of 0.6 gives 7.
    const int32_t magnitude = static_cast<int32_t>(std::abs(c) * 256.0 / m + bias);
    b.levels[i] = static_cast<int16_t>(c < 0 ? -magnitude : magnitude);
    // Writes the same level at its block position, because the kernel takes the signs of its
    // result from `out`.
    b.out[k] = b.levels[i];
  }
  b.last = -1;
  // Stops at `first`, not 0: a lone DC level outside the searched range must not become `last`.
  for (int32_t i = count - 1; i >= b.first; --i) {
    if (b.levels[i] != 0) {
      b.last = i;
      break;
    }
  }
  if (b.last < 0) {  // at least one level
    // No level was found from `first` on, so one is planted at a random searched index. Its
    // coefficient is positive like the level, and the maximum with 1 keeps the level non-zero when
    // m exceeds 179200.
    b.last = b.first + static_cast<int32_t>(random() % (count - b.first));
    const int32_t k = b.scan[b.last];
    b.coefs[k] = 700;
    const uint32_t m = (is4x4 || is8x8) ? b.dequant[k] : 2u * b.dequant[0];
    b.levels[b.last] = b.out[k] = static_cast<int16_t>(std::max<uint32_t>(1, 700 * 256 / m));
  }
  b.sig.resize(sig_count);
  b.last_sig.resize(last_count);
  for (auto& s : b.sig) s = static_cast<uint8_t>(random() % kCabacStateCount);
  for (auto& s : b.last_sig) s = static_cast<uint8_t>(random() % kCabacStateCount);
  for (int k = 0; k < 8; ++k) {
    // Widened to 64 bits before the shift, which reaches 56 for context 7.
    b.level_states |= uint64_t{random() % kCabacStateCount} << (8 * k);
  }
  b.level_states_hi =
      static_cast<uint16_t>((random() % kCabacStateCount) | ((random() % kCabacStateCount) << 8));
  // Every fifth round takes an arbitrary lambda below 2^26, to reach trade-offs that the encoder's
  // own table would not give at this QP.
  b.lambda =
      round % 5 == 0 ? static_cast<int32_t>(random() % (1 << 26)) : PikeEnc::g_kiTrellisLambda[qp];
  b.strength = static_cast<int32_t>(random() % 300);
  return b;
}

// Common type for storing members of three different signatures. It is never called as such: a
// function pointer may be cast to another type and back, but must be called through its own.
typedef void (*PGenericFunc)();

// Trusts `kind` to name the true signature of `member`, so a row that pairs them wrongly would
// make an undefined call. `out` of the block is overwritten.
int32_t RunTrellis(PGenericFunc member, TrellisBlock* b) {
  switch (b->kind) {
    case kTrellisPsy4x4:
    case kTrellisPsy8x8:
      return reinterpret_cast<PTrellisPsyFunc>(member)(
          b->dequant.data(), b->scan.data(), b->lambda, b->last, b->coefs.data(), b->levels.data(),
          b->out.data(), b->sig.data(), b->last_sig.data(), b->level_states, b->level_states_hi,
          b->param, b->source.data(), b->strength);
    case kTrellisChroma422Dc:
      return reinterpret_cast<PTrellisChroma422DcFunc>(member)(
          b->dequant.data(), b->scan.data(), b->lambda, b->last, b->coefs.data(), b->levels.data(),
          b->out.data(), b->sig.data(), b->last_sig.data(), b->level_states, b->level_states_hi);
    default:
      return reinterpret_cast<PTrellisFunc>(member)(
          b->dequant.data(), b->scan.data(), b->lambda, b->last, b->coefs.data(), b->levels.data(),
          b->out.data(), b->sig.data(), b->last_sig.data(), b->level_states, b->level_states_hi,
          b->param);
  }
}

template <typename F>
PGenericFunc Generic(F member) {
  return reinterpret_cast<PGenericFunc>(member);
}

// One kernel with its portable counterpart; `kind` decides both the block that is drawn and the
// signature used for the two calls.
struct TrellisCase {
  const char* name;
  uint32_t flags;
  ETrellisKind kind;
  PGenericFunc kernel;
  PGenericFunc oracle;
};

// Expands to six rows for one instruction set. `#isa` turns the suffix into part of the case name,
// so a failing case shows which member ran.
#define MORVO_TRELLIS_CASES(isa, flag)                                                          \
  {"rdoq4x4_" #isa, flag, kTrellis4x4, Generic(TrellisRdoq4x4_##isa),                           \
   Generic(PikeEnc::TrellisRdoq4x4_c)},                                                         \
      {"rdoq8x8_" #isa, flag, kTrellis8x8, Generic(TrellisRdoq8x8_##isa),                       \
       Generic(PikeEnc::TrellisRdoq8x8_c)},                                                     \
      {"rdoq_psy4x4_" #isa, flag, kTrellisPsy4x4, Generic(TrellisRdoqPsy4x4_##isa),             \
       Generic(PikeEnc::TrellisRdoqPsy4x4_c)},                                                  \
      {"rdoq_psy8x8_" #isa, flag, kTrellisPsy8x8, Generic(TrellisRdoqPsy8x8_##isa),             \
       Generic(PikeEnc::TrellisRdoqPsy8x8_c)},                                                  \
      {"rdoq_dc_" #isa, flag, kTrellisDc, Generic(TrellisRdoqDc_##isa),                         \
       Generic(PikeEnc::TrellisRdoqDc_c)},                                                      \
  {                                                                                             \
    "rdoq_chroma422dc_" #isa, flag, kTrellisChroma422Dc, Generic(TrellisRdoqChroma422Dc_##isa), \
        Generic(PikeEnc::TrellisRdoqChroma422Dc_c)                                              \
  }

const TrellisCase kTrellisCases[] = {MORVO_TRELLIS_CASES(sse2, kCpuSse2),
                                     MORVO_TRELLIS_CASES(ssse3, kCpuSse2 | kCpuSsse3)};

class TrellisKernel : public ::testing::TestWithParam<TrellisCase> {};

TEST_P(TrellisKernel, EqualsPortable) {
  const TrellisCase& c = GetParam();
  // Comes before any kernel call, since executing an instruction that the CPU lacks would end the
  // whole test program.
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  int kept = 0;
  int emptied = 0;
  for (int round = 0; round < 3000; ++round) {
    // `entry` stays untouched because both runs write into their own copy; the checks below need
    // the levels as they were on entry.
    const TrellisBlock entry = MakeBlock(c.kind, round, random);
    TrellisBlock got = entry;
    TrellisBlock want = entry;
    const int32_t got_result = RunTrellis(c.kernel, &got);
    const int32_t want_result = RunTrellis(c.oracle, &want);
    ASSERT_EQ(got_result, want_result) << "round " << round;
    // Compares the whole array, also when no level remains, so clearing `out` or leaving it must
    // match the portable member too.
    ASSERT_EQ(got.out, want.out) << "round " << round;
    (want_result ? kept : emptied)++;
    if (want_result == 0) continue;
    // Each searched level is |q| or |q| - 1 (never 0 for |q| >= 2) with its sign; positions
    // outside the searched range stay as they came.
    for (size_t i = 0; i < want.scan.size(); ++i) {
      const int32_t k = want.scan[i];
      const int32_t q = entry.levels[i];
      const int32_t chosen = want.out[k];
      // Outside first..last the entry value must survive, for instance the DC of a block searched
      // from index 1.
      if (static_cast<int32_t>(i) < want.first || static_cast<int32_t>(i) > want.last) {
        ASSERT_EQ(chosen, entry.out[k]) << "round " << round << " index " << i;
        continue;
      }
      // The step goes towards zero: 5 may become 4 and -3 may become -2, but never 6 or -4.
      ASSERT_TRUE(chosen == q || chosen == q - (q > 0 ? 1 : -1)) << "round " << round;
      // Only a level of 1 or -1 may be dropped altogether; a larger one keeps at least magnitude 1
      // as long as the block keeps any level.
      if (std::abs(q) >= 2) {
        ASSERT_NE(chosen, 0) << "round " << round;
      }
    }
  }
  // The rounds reach both outcomes.
  EXPECT_GT(kept, 100);
  EXPECT_GT(emptied, 10);
}

INSTANTIATE_TEST_SUITE_P(X86, TrellisKernel, ::testing::ValuesIn(kTrellisCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
