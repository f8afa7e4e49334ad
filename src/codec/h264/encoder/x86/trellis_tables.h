// Tables of the CABAC trellis: the bit cost of a bin in a context state, the state transitions,
// the cost and end state of the unary part of a coefficient level, the distortion and
// psychovisual weights of each coefficient position, and the context increments of 8x8 and
// 4:2:2 chroma DC blocks. All are constants (built at compile time), so encoders on any thread
// read them without set-up and without a race.
//
// A state byte is s = 2 x (63 - pStateIdx) + valMPS: 0 and 1 are the most skewed states, 126 and
// 127 the equiprobable ones. The CABAC engine keeps 2 x pStateIdx + valMPS; XOR with 0x7E
// converts. Costs are in 1/256 bit.
#ifndef CODEC_H264_ENCODER_X86_TRELLIS_TABLES_H_
#define CODEC_H264_ENCODER_X86_TRELLIS_TABLES_H_

#include <cstdint>

namespace PikeCommon {

constexpr int32_t kCabacStateCount = 128;
constexpr int32_t kUnaryPrefixRows = 16;  // rows 1..15 are used; row 0 stays 0

// transIdxLPS of the CABAC state machine by pStateIdx (the arithmetic coder's table too).
inline constexpr uint8_t kCabacTransIdxLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

// Entry s XOR b is the cost of bin b in state s.
extern const uint16_t (&CabacStateBitCost)[kCabacStateCount];
// [s][b]: the state after coding bin b in state s.
extern const uint8_t (&CabacNextState)[kCabacStateCount][2];
// [r][s] for r = min(level, 15): the cost (sign bit included) and end state of the bins after
// the first bin of coeff_abs_level_minus1, all coded in one context starting in state s.
extern const uint16_t (&CabacUnaryPrefixCost)[kUnaryPrefixRows][kCabacStateCount];
extern const uint8_t (&CabacUnaryPrefixNextState)[kUnaryPrefixRows][kCabacStateCount];

// Distortion and psychovisual weights by position in the block (symmetric, so the 8x8 tables
// also serve transposed blocks).
extern const int32_t (&TrellisSsdWeight4x4)[16];
extern const int32_t (&TrellisPsyWeight4x4)[16];
extern const int32_t (&TrellisSsdWeight8x8)[64];
extern const int32_t (&TrellisPsyWeight8x8)[64];

// Context increments by scan index: significance of 8x8 blocks ([0] frame, [1] field), last
// significance of 8x8 blocks, and both flags of 4:2:2 chroma DC blocks.
extern const uint8_t SigCtxOffset8x8[2][64];
extern const uint8_t LastCtxOffset8x8[64];
extern const uint8_t SigLastCtxOffsetChroma422Dc[8];

inline uint32_t CabacBinCost(int32_t bin, int32_t state) { return CabacStateBitCost[state ^ bin]; }

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_TRELLIS_TABLES_H_
