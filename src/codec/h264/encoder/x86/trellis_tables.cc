/*
 * Builds the trellis tables at compile time and publishes them through the references declared in
 * the header. The bin costs are the base: the transition table is derived from the LPS
 * transitions, and the unary prefix tables walk costs and transitions together, so a change to
 * either one carries through to the prefix rows. The distortion and psychovisual weights are
 * spread over block positions from a few values per class of row and column. The context
 * increments stand as plain literals.
 */
#include "codec/h264/encoder/x86/trellis_tables.h"

namespace PikeCommon {
namespace {

// round(256 x -log2(1 - pLPS)) (even entries) and round(256 x -log2(pLPS)) (odd entries) for
// pLPS = 0.5 x a^p, a = (0.01875 / 0.5)^(1/63), p = 63 - (i >> 1); entry 123 is 295.
constexpr uint16_t kBitCost[kCabacStateCount] = {
    7,   1469, 7,   1449, 8,   1430, 8,   1411, 9,   1392, 9,   1372, 10,  1353, 10,  1334,
    11,  1315, 11,  1295, 12,  1276, 12,  1257, 13,  1238, 14,  1218, 15,  1199, 15,  1180,
    16,  1161, 17,  1141, 18,  1122, 19,  1103, 20,  1084, 21,  1064, 22,  1045, 24,  1026,
    25,  1007, 26,  987,  28,  968,  29,  949,  31,  930,  33,  910,  35,  891,  37,  872,
    39,  853,  41,  833,  43,  814,  46,  795,  48,  776,  51,  756,  54,  737,  57,  718,
    60,  699,  64,  679,  68,  660,  72,  641,  76,  622,  80,  602,  85,  583,  90,  564,
    96,  545,  102, 525,  108, 506,  115, 487,  122, 468,  130, 448,  139, 429,  148, 410,
    157, 391,  168, 371,  180, 352,  192, 333,  206, 314,  221, 295,  238, 275,  256, 256};

// Wraps the array because a constexpr function cannot return a bare one; the weight and unary
// structs below do the same.
struct NextStateTable {
  uint8_t v[kCabacStateCount][2];
};

// Unpacks each state byte into pStateIdx and valMPS, applies the bin and packs the result again.
// State 2 is pStateIdx 62 with valMPS 0: bin 0 keeps it at 2, while bin 1 goes to pStateIdx 38,
// which packs to 2 x (63 - 38) + 0 = 50.
constexpr NextStateTable MakeNextState() {
  NextStateTable t{};
  for (int32_t s = 0; s < kCabacStateCount; ++s) {
    const int32_t p = 63 - (s >> 1);
    const int32_t mps = s & 1;
    for (int32_t bin = 0; bin < 2; ++bin) {
      int32_t np = p;
      int32_t nmps = mps;
      if (p == 63) {
        // The terminating state never moves.
      } else if (bin == mps) {
        // Stops at 62, because 63 is reserved for the terminating state and could not be left
        // again.
        np = p < 62 ? p + 1 : 62;
      } else {
        np = kCabacTransIdxLps[p];
        // At pStateIdx 0 both bins are equally likely, so an unlikely bin swaps the likely value
        // instead of lowering the index: state 126 with bin 1 becomes 127.
        if (p == 0) nmps = 1 - mps;
      }
      t.v[s][bin] = static_cast<uint8_t>(2 * (63 - np) + nmps);
    }
  }
  return t;
}

constexpr NextStateTable kNextState = MakeNextState();

struct UnaryTables {
  uint16_t cost[kUnaryPrefixRows][kCabacStateCount];
  uint8_t next[kUnaryPrefixRows][kCabacStateCount];
};

// Fills row r by coding r - 2 one-bins and then a closing zero-bin, the first bin being charged
// elsewhere. A level of 4 has the bins 1, 1, 1, 0, so row 4 costs two ones and a zero. Row 15
// stands for levels of 15 and up; its prefix is cut at the maximum length, so it has thirteen ones
// and no closing zero.
constexpr UnaryTables MakeUnaryTables() {
  UnaryTables t{};
  for (int32_t r = 1; r < kUnaryPrefixRows; ++r) {
    for (int32_t s = 0; s < kCabacStateCount; ++s) {
      int32_t cost = 0;
      int32_t state = s;
      for (int32_t k = 0; k < r - 2; ++k) {
        // The cost is read before the state moves, since a bin is priced in the state it is coded
        // in.
        cost += kBitCost[state ^ 1];
        state = kNextState.v[state][1];
      }
      if (r >= 2 && r <= 14) {  // row 1 (a level of 1) has no bins here
        cost += kBitCost[state];
        state = kNextState.v[state][0];
      }
      // The added 256 is the sign, one whole bit. At most thirteen bins of at most 1469 each give
      // 19353, so the sum fits 16 bits.
      t.cost[r][s] = static_cast<uint16_t>(cost + 256);
      t.next[r][s] = static_cast<uint8_t>(state);
    }
  }
  return t;
}

constexpr UnaryTables kUnary = MakeUnaryTables();

struct Weights16 {
  int32_t v[16];
};
struct Weights64 {
  int32_t v[64];
};

// 4x4: by whether row and column are even; `values` = (even, even), mixed, (odd, odd).
constexpr Weights16 MakeWeights4x4(int32_t even, int32_t mixed, int32_t odd) {
  Weights16 t{};
  for (int32_t k = 0; k < 16; ++k) {
    // Adds the parities of row and column: position 6 is row 1, column 2, so the count is 1 and
    // the weight is the mixed one.
    const int32_t odd_count = ((k >> 2) & 1) + (k & 1);
    t.v[k] = odd_count == 0 ? even : (odd_count == 1 ? mixed : odd);
  }
  return t;
}

// 8x8: by the classes of row and column (0 for 0 and 4, 1 for odd, 2 for 2 and 6); `values` in
// the order (0,0), (0,1), (0,2), (1,1), (1,2), (2,2).
constexpr Weights64 MakeWeights8x8(const int32_t (&values)[6]) {
  Weights64 t{};
  // The matrix is symmetric, so swapping row and column picks the same weight, which is what lets
  // the tables serve transposed blocks. Position 18 is row 2, column 2, class 2 both ways, and
  // takes the sixth value.
  constexpr int32_t kIndex[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
  for (int32_t k = 0; k < 64; ++k) {
    const int32_t y = k >> 3;
    const int32_t x = k & 7;
    const int32_t cy = (y & 1) ? 1 : (y % 4 == 0 ? 0 : 2);
    const int32_t cx = (x & 1) ? 1 : (x % 4 == 0 ? 0 : 2);
    t.v[k] = values[kIndex[cy][cx]];
  }
  return t;
}

constexpr int32_t kSsd8x8Values[6] = {256, 227, 410, 201, 363, 656};
constexpr int32_t kPsy8x8Values[6] = {256, 241, 324, 227, 305, 410};
constexpr Weights16 kSsd4x4 = MakeWeights4x4(800, 320, 128);
constexpr Weights16 kPsy4x4 = MakeWeights4x4(453, 286, 181);
constexpr Weights64 kSsd8x8 = MakeWeights8x8(kSsd8x8Values);
constexpr Weights64 kPsy8x8 = MakeWeights8x8(kPsy8x8Values);

}  // namespace

// These references bind to constants with static storage and are themselves constant-initialised,
// so they are usable even from another file's dynamic initialisers.
const uint16_t (&CabacStateBitCost)[kCabacStateCount] = kBitCost;
const uint8_t (&CabacNextState)[kCabacStateCount][2] = kNextState.v;
const uint16_t (&CabacUnaryPrefixCost)[kUnaryPrefixRows][kCabacStateCount] = kUnary.cost;
const uint8_t (&CabacUnaryPrefixNextState)[kUnaryPrefixRows][kCabacStateCount] = kUnary.next;
const int32_t (&TrellisSsdWeight4x4)[16] = kSsd4x4.v;
const int32_t (&TrellisPsyWeight4x4)[16] = kPsy4x4.v;
const int32_t (&TrellisSsdWeight8x8)[64] = kSsd8x8.v;
const int32_t (&TrellisPsyWeight8x8)[64] = kPsy8x8.v;

// The largest increment is 14, so a caller supplies 15 significance states. The 0 at index 63 is
// filler, as no flag is coded for the last scan position.
const uint8_t SigCtxOffset8x8[2][64] = {
    {0, 1, 2, 3,  4,  5,  5,  4, 4, 3,  3,  4, 4,  4,  5,  5,  4,  4,  4,  4, 3,  3,
     6, 7, 7, 7,  8,  9,  10, 9, 8, 7,  7,  6, 11, 12, 13, 11, 6,  7,  8,  9, 14, 10,
     9, 8, 6, 11, 12, 13, 11, 6, 9, 14, 10, 9, 11, 12, 13, 11, 14, 10, 12, 0},
    {0,  1,  1,  2, 2,  3,  3,  4,  5,  6,  7, 7, 7,  8,  4,  5,  6,  9,  10, 10, 8,  11,
     12, 11, 9,  9, 10, 10, 8,  11, 12, 11, 9, 9, 10, 10, 8,  11, 12, 11, 9,  9,  10, 10,
     8,  13, 13, 9, 9,  10, 10, 8,  13, 13, 9, 9, 10, 10, 14, 14, 14, 14, 14, 0}};

const uint8_t LastCtxOffset8x8[64] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8, 0};

// Half the scan index, capped at 2: index 5 gives 2, and index 6 would give 3 but stays at 2.
// Index 7 codes no flag.
const uint8_t SigLastCtxOffsetChroma422Dc[8] = {0, 0, 1, 1, 2, 2, 2, 0};

}  // namespace PikeCommon
