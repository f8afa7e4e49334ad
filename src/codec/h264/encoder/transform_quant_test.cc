/*
 * Checks the portable kernels and tables against references computed another way: a direct matrix
 * product, the standard's inverse equations, hand-worked numbers, or a second kernel that must
 * agree. Each test builds its own inputs, and the random generators have fixed seeds, so a failure
 * repeats with the same data. Many kernels work in place, so a test copies its input first or
 * refills it before the next call. Source, prediction and reconstruction often get different
 * strides, which makes a mix-up of strides show as wrong pixels.
 */
#include "codec/h264/encoder/transform_quant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace PikeEnc {
namespace {

// Widens a table row to int32_t so that int16_t and uint16_t rows compare with one vector type and
// a mismatch prints its values. The array reference fixes N at compile time; a plain pointer would
// not be accepted.
template <typename T, size_t N>
std::vector<int32_t> Row(const T (&row)[N]) {
  return std::vector<int32_t>(row, row + N);
}

// A 4x4 row has eight entries because raster positions 8..15 repeat the classes of 0..7; position
// k uses entry k & 7.
TEST(QuantTablesTest, TellingRows) {
  // The step is 65536 / multiplier. For 26214 it is 2.5, a sixth of which rounds to 0; for 16132
  // it is about 4.06, and a sixth rounds to 1.
  EXPECT_EQ(Row(g_kiQuantRound4x4[0]), (std::vector<int32_t>{0, 1, 0, 1, 1, 1, 1, 1}));
  // A third of the same steps: 2.5 gives 0.83, so 1; 6.25 (multiplier 10486) gives 2.08, so 2.
  EXPECT_EQ(Row(g_kiQuantRound4x4[6]), (std::vector<int32_t>{1, 1, 1, 1, 1, 2, 1, 2}));
  // The last row, 51 + 6: a third of a step at the highest QP. For the first entry, 65536 / 73 / 3
  // is about 299.
  EXPECT_EQ(Row(g_kiQuantRound4x4[57]),
            (std::vector<int32_t>{299, 480, 299, 480, 480, 767, 480, 767}));
  EXPECT_EQ(Row(g_kiQuantMf4x4[0]),
            (std::vector<int32_t>{26214, 16132, 26214, 16132, 16132, 10486, 16132, 10486}));
  EXPECT_EQ(Row(g_kiQuantMf4x4[51]), (std::vector<int32_t>{73, 46, 73, 46, 46, 28, 46, 28}));
  // The H.264 dequantisation scales: 10/13/16 at QP 0, doubled every 6 steps.
  EXPECT_EQ(Row(g_kiDequant4x4[0]), (std::vector<int32_t>{10, 13, 10, 13, 13, 16, 13, 16}));
  // QP 17 is 2 x 6 + 5: the scales 18, 23 and 29 of remainder 5, shifted left by 2.
  EXPECT_EQ(Row(g_kiDequant4x4[17]), (std::vector<int32_t>{72, 92, 72, 92, 92, 116, 92, 116}));
  EXPECT_EQ(g_kiDequant8x8[0][0], 16 * 20);
  EXPECT_EQ(g_kiDequant8x8[0][9], 16 * 18);   // (1, 1)
  EXPECT_EQ(g_kiDequant8x8[0][18], 16 * 32);  // (2, 2)
  EXPECT_EQ(g_kiQuantMf8x8[0][0], 13107);
  // Twelve QP steps make the quantisation step four times as large, so the multiplier is a quarter
  // of its QP 0 value, rounded.
  EXPECT_EQ(g_kiQuantMf8x8[12][18], (20972 + 2) / 4);
  EXPECT_EQ(g_kiQuantBias8x8[0][0], 1);  // round(11264 / 13107)
}

// The forward 4x4 core transform is C X C^T with the H.264 matrix.
TEST(TransformTest, Forward4x4IsTheCoreTransform) {
  static const int32_t kC[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    // Strides 9 and 5 differ from each other and from the block width, so reading either buffer
    // with the wrong one changes the result.
    uint8_t src[4 * 9], pred[4 * 5];
    for (uint8_t& v : src) v = static_cast<uint8_t>(random());
    for (uint8_t& v : pred) v = static_cast<uint8_t>(random());
    int16_t coefs[16];
    Dct4x4_c(coefs, src, 9, pred, 5);
    for (int v = 0; v < 4; ++v)
      for (int h = 0; h < 4; ++h) {
        // The plain four-fold sum, with no butterflies to share a mistake with the kernel. Its
        // magnitude is at most 255 x 6 x 6 = 9180, which fits the kernel's 16-bit output.
        int32_t expected = 0;
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j)
            expected += kC[v][i] * (src[i * 9 + j] - pred[i * 5 + j]) * kC[h][j];
        ASSERT_EQ(coefs[4 * v + h], expected) << v << "," << h;
      }
  }
}

// The inverse transforms as ITU-T H.264 writes them, one equation per line.
void StandardInverse4x4(const int16_t* c, int32_t r[16]) {
  // Rows must come before columns: the halving shifts drop a bit, and a shift of a sum is not the
  // sum of the shifts. For example (1 + 1) >> 1 is 1, but (1 >> 1) + (1 >> 1) is 0.
  int32_t f[4][4];
  for (int i = 0; i < 4; ++i) {  // rows
    const int32_t* d = nullptr;
    int32_t row[4] = {c[4 * i], c[4 * i + 1], c[4 * i + 2], c[4 * i + 3]};
    d = row;
    const int32_t e0 = d[0] + d[2], e1 = d[0] - d[2];
    const int32_t e2 = (d[1] >> 1) - d[3], e3 = d[1] + (d[3] >> 1);
    f[i][0] = e0 + e3;
    f[i][1] = e1 + e2;
    f[i][2] = e1 - e2;
    f[i][3] = e0 - e3;
  }
  for (int j = 0; j < 4; ++j) {  // columns
    const int32_t g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
    const int32_t g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
    // Division by 64 with halves rounded up: 31 gives 0, 32 gives 1, -32 gives 0 and -33 gives -1.
    r[j] = (g0 + g3 + 32) >> 6;
    r[4 + j] = (g1 + g2 + 32) >> 6;
    r[8 + j] = (g1 - g2 + 32) >> 6;
    r[12 + j] = (g0 - g3 + 32) >> 6;
  }
}

// One eight-point pass, used for rows and then for columns. It does no final rounding; the caller
// adds 32 and shifts by 6 after the second pass. A lone DC of 64 stays 64 through both passes and
// so adds 1 to every pixel.
void StandardInverseLine8(const int32_t d[8], int32_t out[8]) {
  const int32_t e0 = d[0] + d[4];
  const int32_t e1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  const int32_t e2 = d[0] - d[4];
  const int32_t e3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const int32_t e4 = (d[2] >> 1) - d[6];
  const int32_t e5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  const int32_t e6 = d[2] + (d[6] >> 1);
  const int32_t e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const int32_t f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
  const int32_t f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
  out[0] = f0 + f7;
  out[1] = f2 + f5;
  out[2] = f4 + f3;
  out[3] = f6 + f1;
  out[4] = f6 - f1;
  out[5] = f4 - f3;
  out[6] = f2 - f5;
  out[7] = f0 - f7;
}

// The clamp has to precede the narrowing: 260 must become 255, while the cast alone would wrap it
// to 4.
uint8_t Clip(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

TEST(TransformTest, Inverse4x4AgreesWithTheStandard) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    int16_t coefs[16];
    // The remainder is made signed before the subtraction, since the generator returns unsigned
    // values; the range is -2048..2048.
    for (int16_t& c : coefs) c = static_cast<int16_t>(static_cast<int32_t>(random() % 4097) - 2048);
    uint8_t pred[4 * 7], rec[4 * 6];
    for (uint8_t& v : pred) v = static_cast<uint8_t>(random());
    IdctResAddPred_c(rec, 6, pred, 7, coefs);
    int32_t r[16];
    StandardInverse4x4(coefs, r);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        ASSERT_EQ(rec[y * 6 + x], Clip(pred[y * 7 + x] + r[4 * y + x])) << round;
  }
}

TEST(TransformTest, Inverse8x8AgreesWithTheStandard) {
  std::mt19937 random(13);
  for (int round = 0; round < 100; ++round) {
    int16_t coefs[64];  // 8 x horizontal + vertical frequency
    for (int16_t& c : coefs) c = static_cast<int16_t>(static_cast<int32_t>(random() % 2049) - 1024);
    uint8_t rec[8 * kMbCacheStride];
    for (uint8_t& v : rec) v = static_cast<uint8_t>(random());
    // The 8x8 inverse reads its prediction from the buffer it writes, so the prediction has to be
    // saved before the call.
    std::vector<uint8_t> pred(rec, rec + sizeof(rec));
    Idct8x8ResAddPred_c(rec, coefs);

    int32_t m[8][8];
    for (int v = 0; v < 8; ++v) {
      int32_t row[8];
      // Row v of the standard's matrix is gathered 8 values apart because the block is stored
      // transposed. Reading 8 * v + h would test the transposed picture.
      for (int h = 0; h < 8; ++h) row[h] = coefs[8 * h + v];
      StandardInverseLine8(row, m[v]);
    }
    for (int h = 0; h < 8; ++h) {
      int32_t column[8], out[8];
      for (int v = 0; v < 8; ++v) column[v] = m[v][h];
      StandardInverseLine8(column, out);
      for (int y = 0; y < 8; ++y)
        ASSERT_EQ(rec[y * kMbCacheStride + h],
                  Clip(pred[y * kMbCacheStride + h] + ((out[y] + 32) >> 6)))
            << round;
    }
  }
}

// At QP 0 the chain transform, quantise, dequantise, inverse returns the residual within 1:
// this ties the tables, the class layout and the 8x8 transposition together.
TEST(TransformTest, RoundTripAtQp0ReturnsTheResidual) {
  std::mt19937 random(17);
  // The 8x8 forward kernel takes no strides, so these buffers must use the fixed source and cache
  // strides of the header.
  alignas(16) uint8_t src[16 * kMbSourceStride];
  alignas(16) uint8_t pred[16 * kMbCacheStride];
  for (uint8_t& v : src) v = static_cast<uint8_t>(random());
  for (uint8_t& v : pred) v = static_cast<uint8_t>(random());

  int16_t coefs4[16];
  Dct4x4_c(coefs4, src, kMbSourceStride, pred, kMbCacheStride);
  Quant4x4_c(coefs4, g_kiQuantRound4x4[0], g_kiQuantMf4x4[0]);
  Dequant4x4_c(coefs4, g_kiDequant4x4[0]);
  // The 4x4 result goes to its own buffer, which leaves `pred` intact for the 8x8 half below.
  uint8_t rec4[16];
  IdctResAddPred_c(rec4, 4, pred, kMbCacheStride, coefs4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_NEAR(rec4[4 * y + x], src[y * kMbSourceStride + x], 1) << x << "," << y;

  int16_t coefs8[4 * 64];
  Dct8x8Four_c(coefs8, src, pred);
  for (int k = 0; k < 4; ++k) {
    Quant8x8_c(coefs8 + 64 * k, g_kiQuantMf8x8[0], g_kiQuantBias8x8[0]);
    // The whole table is passed with the QP, unlike the 4x4 call, which gets the row already
    // chosen.
    Dequant8x8_c(coefs8 + 64 * k, g_kiDequant8x8, 0);
  }
  // Overwrites `pred` with the reconstruction, so nothing after this line can use it as a
  // prediction.
  IdctFour8x8ResAddPred_c(pred, coefs8);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      EXPECT_NEAR(pred[y * kMbCacheStride + x], src[y * kMbSourceStride + x], 1) << x << "," << y;
}

TEST(TransformTest, TransformSkipRoundTripsAtQp0) {
  uint8_t src[16], pred[16], rec[16];
  for (int i = 0; i < 16; ++i) {
    // The two ramps run in opposite directions, so the residual goes from 0 - 255 = -255 at pixel
    // 0 to 255 - 60 = 195 at pixel 15 and both signs are covered.
    src[i] = static_cast<uint8_t>(17 * i);
    pred[i] = static_cast<uint8_t>(255 - 13 * i);
  }
  int16_t coefs[16], levels[16];
  ResidualSkip4x4_c(coefs, src, 4, pred, 4);
  // Pixel 0 lands at the last position, scaled by 4: -255 x 4 = -1020.
  EXPECT_EQ(coefs[15], (src[0] - pred[0]) * 4);
  QuantUniform4x4_c(coefs, g_kiQuantRound4x4[6], g_kiQuantMf4x4[0]);
  ScanTransformSkip4x4_c(levels, coefs);
  // Scan index 5 takes raster position 2, as in the 4x4 zigzag; a transposed scan would take
  // position 8.
  EXPECT_EQ(levels[5], coefs[2]);
  DequantUniform4x4_c(coefs, g_kiDequant4x4[0]);
  ResidualSkipAddPred4x4_c(rec, 4, pred, 4, coefs);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(rec[i], src[i], 1) << i;
}

TEST(QuantTest, SignAndRounding) {
  const int16_t zero[8] = {};
  const int16_t mf[8] = {26214, 26214, 26214, 26214, 26214, 26214, 26214, 26214};
  // Signed pairs show that the magnitude is quantised and the sign put back. The last value,
  // -32768, has a magnitude that does not fit int16_t, so it must be handled as unsigned: 32768 x
  // 26214 >> 16 = 13107.
  int16_t coefs[16] = {-1, 1, -5, 5, -100, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, -32768};
  Quant4x4_c(coefs, zero, mf);
  EXPECT_EQ(coefs[0], 0);
  EXPECT_EQ(coefs[1], 0);
  EXPECT_EQ(coefs[2], -1);  // (5 x 26214) >> 16
  EXPECT_EQ(coefs[3], 1);
  // 100 x 26214 / 65536 is just under 40 and truncates to 39 for both signs; shifting the negative
  // product instead would give -40.
  EXPECT_EQ(coefs[4], -39);
  EXPECT_EQ(coefs[5], 39);
  EXPECT_EQ(coefs[15], -13107);

  int16_t four[64] = {};
  four[5] = -9;
  four[16 + 3] = 30;
  // A non-zero coefficient in block 3 whose level is 0, which shows that the maxima are taken over
  // levels, not over coefficients.
  four[48] = 1;
  int16_t max[4];
  QuantFour4x4Max_c(four, g_kiQuantRound4x4[6], g_kiQuantMf4x4[0], max);
  EXPECT_EQ(four[5], -1);      // class b: (9 + 2) x 10486 >> 16
  EXPECT_EQ(four[16 + 3], 7);  // class c: (30 + 1) x 16132 >> 16
  EXPECT_EQ(max[0], 1);
  EXPECT_EQ(max[1], 7);
  EXPECT_EQ(max[2], 0);
  EXPECT_EQ(max[3], 0);  // (1 + 1) x 26214 >> 16
}

TEST(QuantTest, Quant8x8ReportsAnyLevel) {
  int16_t coefs[64] = {};
  EXPECT_EQ(Quant8x8_c(coefs, g_kiQuantMf8x8[30], g_kiQuantBias8x8[30]), 0);
  // The last position is the only one set, so a kernel that left out the end of the block would
  // report nothing.
  coefs[63] = -2000;
  // Only zero or non-zero is checked; callers should not rely on a particular non-zero value.
  EXPECT_NE(Quant8x8_c(coefs, g_kiQuantMf8x8[30], g_kiQuantBias8x8[30]), 0);
  EXPECT_LT(coefs[63], 0);
}

TEST(DcTransformTest, LumaDcHadamardSaturates) {
  int16_t coefs[256] = {};
  int16_t dc[16];
  // 65535 in total, spread so that no input overflows.
  for (int k = 0; k < 16; ++k) coefs[16 * k] = 4096;
  coefs[0] = static_cast<int16_t>(4096 - 1);  // sum 65535
  LumaDcHadamard_c(dc, coefs);
  // Half of 65535 rounded up is 32768, one more than int16_t holds; without the cap it would wrap
  // to -32768.
  EXPECT_EQ(dc[0], 32767);
  // The first row of the matrix is blocks 0, 1, 4, 5: a value in block 4 is horizontal.
  int16_t one[256] = {};
  // Block 4 opens the top-right 8x8 quadrant, so it is column 2 of the top row of the 4x4 DC
  // matrix.
  one[16 * 4] = 2;
  LumaDcHadamard_c(dc, one);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(std::abs(dc[i]), 1) << i;
  EXPECT_EQ(dc[1], -1);  // 2 x H[2][1] halved
}

TEST(DcTransformTest, ChromaDcClearsItsInputsAndCountsLevels) {
  int16_t coefs[64] = {};
  coefs[0] = 1;
  coefs[16] = 1;
  coefs[32] = 1;
  coefs[48] = 1;
  coefs[1] = 7;
  // Both outputs start at 9, so a kernel that skipped its writes when every level is zero would
  // fail. The DC sum 4 x 100 >> 16 is 0.
  int16_t levels[4] = {9, 9, 9, 9};
  int16_t copy[4] = {9, 9, 9, 9};
  EXPECT_EQ(ChromaDcHadamardQuant_c(coefs, 0, 100, levels, copy), 0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(coefs[16 * k], 0);
    EXPECT_EQ(levels[k], 0);
    EXPECT_EQ(copy[k], 0);
  }
  EXPECT_EQ(coefs[1], 7);

  const int16_t dc[4] = {400, 0, 0, -400};  // h = 0, 800, 800, 0
  // The previous call cleared the DC inputs, so they are filled again.
  for (int k = 0; k < 4; ++k) coefs[16 * k] = dc[k];
  // The check must come before the quantisation, which clears the DCs, and must itself leave them
  // usable for it. With rounding 0, a magnitude of 4 is the first to give a level: 4 x 16384 =
  // 65536.
  EXPECT_EQ(ChromaDcCheck_c(coefs, 0, 16384), 1);  // threshold 65535 / 16384 = 3
  EXPECT_EQ(ChromaDcHadamardQuant_c(coefs, 0, 16384, levels, copy), 2);
  EXPECT_EQ(levels[0], 0);
  // 800 x 16384 >> 16 = 200.
  EXPECT_EQ(levels[1], 200);
  EXPECT_EQ(levels[2], 200);
  EXPECT_EQ(levels[3], 0);
  EXPECT_EQ(copy[2], 200);
}

TEST(ScoreTest, LastNonZeroByCategory) {
  const struct {
    int32_t (*fn)(const int16_t*);
    int32_t count;
  } kCases[] = {
      {LastNonZero16_c, 16}, {LastNonZero15_c, 15}, {LastNonZero4_c, 4}, {LastNonZero64_c, 64}};
  for (const auto& c : kCases) {
    // One entry more than the largest category, so that the write at index `count` stays inside
    // the array for 64.
    int16_t levels[65] = {};
    EXPECT_EQ(c.fn(levels), -1) << c.count;
    levels[0] = -3;
    EXPECT_EQ(c.fn(levels), 0) << c.count;
    levels[c.count - 1] = 1;
    EXPECT_EQ(c.fn(levels), c.count - 1) << c.count;
    levels[c.count - 1] = 0;
    levels[c.count] = 1;  // past the category: not looked at
    EXPECT_EQ(c.fn(levels), 0) << c.count;
  }
}

TEST(ScoreTest, ZeroRunAndDecimationScores) {
  int16_t block[64] = {};
  EXPECT_EQ(ZeroRunScore4x4_c(block), 0);
  EXPECT_EQ(DecimateScore64_c(block), 0);
  block[0] = 1;
  EXPECT_EQ(ZeroRunScore4x4_c(block), 3);
  block[0] = -1000;  // magnitudes do not matter
  EXPECT_EQ(ZeroRunScore4x4_c(block), 3);
  block[0] = 0;
  block[15] = 1;
  EXPECT_EQ(ZeroRunScore4x4_c(block), 0);
  // Each non-zero value scores by the number of zeros between it and the next lower non-zero one,
  // and the scores add up.
  block[3] = 1;  // 15 over 11 zeros (0), 3 over 3 zeros (1)
  EXPECT_EQ(ZeroRunScore4x4_c(block), 1);

  int16_t big[64] = {};
  big[40] = 1;
  big[41] = 1;
  EXPECT_EQ(DecimateScore64_c(big), 0 + 3);  // 41 over 0 zeros: 3; 40 over 40 zeros: 0
  big[63] = -2;
  // A magnitude above 1 makes the result 9 outright: the 3 from the two ones is not added. The 4x4
  // score, in contrast, ignores magnitudes.
  EXPECT_EQ(DecimateScore64_c(big), 9);
  int16_t second[64] = {};
  second[0] = 2;
  EXPECT_EQ(DecimateScore64_c(second), 9);
  const int16_t counted[64] = {1, 0, -3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 5};
  EXPECT_EQ(CountNonZero_c(counted), 3);  // 16 values only
}

TEST(ScanTest, ScansFollowTheirOrders) {
  int16_t coefs[64], levels[64];
  // Each value is 100 plus its position, so a scanned level tells where it was read from.
  for (int i = 0; i < 64; ++i) coefs[i] = static_cast<int16_t>(100 + i);
  ScanZigzag4x4_c(levels, coefs);
  const int16_t kZigzag[16] = {100, 101, 104, 108, 105, 102, 103, 106,
                               109, 112, 113, 110, 107, 111, 114, 115};
  EXPECT_TRUE(std::equal(levels, levels + 16, kZigzag));
  // A stale value that the AC scan has to replace: it writes 15 levels and a zero in the last
  // place.
  levels[15] = 77;
  ScanZigzag4x4Ac_c(levels, coefs);
  EXPECT_TRUE(std::equal(levels, levels + 15, kZigzag + 1));
  EXPECT_EQ(levels[15], 0);
  ScanZigzag8x8_c(levels, coefs);
  // Index 1 is position 8, not 1, because 8x8 blocks are stored transposed: both scans step to
  // horizontal frequency 1 first.
  EXPECT_EQ(levels[1], 108);
  EXPECT_EQ(levels[2], 101);
  EXPECT_EQ(levels[63], 163);
  std::vector<int16_t> sorted(levels, levels + 64);
  std::sort(sorted.begin(), sorted.end());
  // The input is ascending, so equality after sorting proves that the scan visits each of the 64
  // positions exactly once.
  EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), coefs));
}

TEST(DequantTest, Dequant8x8RoundsBelowQp36) {
  int16_t coefs[64] = {};
  coefs[0] = 3;
  coefs[9] = -3;
  Dequant8x8_c(coefs, g_kiDequant8x8, 35);  // q6 = 5: (c x dq + 1) >> 1
  EXPECT_EQ(coefs[0], (3 * 16 * 36 * 1 + 1) >> 1);
  // Position 9 is (1, 1), with scale 32 at remainder 5: -1535 >> 1 = -768, as the shift rounds
  // towards minus infinity.
  EXPECT_EQ(coefs[9], (-3 * 16 * 32 + 1) >> 1);
  int16_t at36[64] = {};
  at36[0] = 3;
  Dequant8x8_c(at36, g_kiDequant8x8, 36);  // q6 = 6, m = 0: plain product
  EXPECT_EQ(at36[0], 3 * 16 * 20);
}

TEST(DequantTest, FourByFourAndDcHelpers) {
  int16_t coefs[64];
  for (int16_t& c : coefs) c = 2;
  Dequant4x4_c(coefs, g_kiDequant4x4[0]);
  EXPECT_EQ(coefs[0], 20);
  EXPECT_EQ(coefs[5], 32);
  // Position 13 uses entry 13 & 7 = 5 of the row: 2 x 16.
  EXPECT_EQ(coefs[13], 32);
  int16_t four[64];
  for (int16_t& c : four) c = 2;
  DequantFour4x4_c(four, g_kiDequant4x4[6]);
  EXPECT_EQ(four[0], 40);
  EXPECT_EQ(four[63], 64);

  // With only the DC set, the inverse Hadamard spreads 4 to all sixteen outputs without scaling.
  int16_t dc[16] = {4};
  InverseHadamardLumaDc(dc);
  for (int16_t v : dc) EXPECT_EQ(v, 4);
  DequantLumaDcLowQp(dc, 0);  // (4 x 10 + 2) >> 2
  for (int16_t v : dc) EXPECT_EQ(v, 10);
  int16_t dc12[16] = {4};
  // Transform and scaling in one call, for QP 12 and up: the scale is 40 >> 2 = 10, so each output
  // is 4 x 10.
  DequantLumaDcHadamard_c(dc12, g_kiDequant4x4[12][0] >> 2);
  for (int16_t v : dc12) EXPECT_EQ(v, 40);

  int16_t chroma[4] = {3, 1, 0, 0};
  DequantChromaDc2x2(chroma, 10);
  EXPECT_EQ(chroma[0], 20);  // (10 x 4) >> 1
  EXPECT_EQ(chroma[1], 10);
  EXPECT_EQ(chroma[2], 20);
  EXPECT_EQ(chroma[3], 10);
}

TEST(ReconstructionTest, DcOnlyAndStridedHelpers) {
  uint8_t pred[16 * 16], rec[16 * 20];
  for (int i = 0; i < 256; ++i) pred[i] = 250;
  int16_t dc[16] = {};
  // The DCs are in raster order of blocks, not quadrant order, and still carry the factor 64: (640
  // + 32) >> 6 = 10.
  dc[1] = 64 * 10;   // block (1, 0): +10, clipped
  dc[4] = -64 * 10;  // block (0, 1): -10
  IdctI16x16DcAddPred_c(rec, 20, pred, 16, dc);
  EXPECT_EQ(rec[0], 250);
  EXPECT_EQ(rec[5], 255);
  EXPECT_EQ(rec[4 * 20], 240);

  std::mt19937 random(19);
  int16_t coefs[64];
  for (int16_t& c : coefs) c = static_cast<int16_t>(static_cast<int32_t>(random() % 513) - 256);
  uint8_t cache[8 * kMbCacheStride];
  // The in-place 8x8 inverse needs the prediction in a buffer of stride 32, so it is copied there
  // first; the strided helper below must give the same pixels from buffers of other strides.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) cache[y * kMbCacheStride + x] = pred[y * 16 + x];
  Idct8x8ResAddPred_c(cache, coefs);
  uint8_t strided[8 * 20];
  ReconBlock8x8Strided(strided, 20, pred, 16, coefs, Idct8x8ResAddPred_c,
                       [](uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {
                         for (int y = 0; y < 8; ++y)
                           for (int x = 0; x < 8; ++x) d[y * ds + x] = s[y * ss + x];
                       });
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(strided[y * 20 + x], cache[y * kMbCacheStride + x]);
}

// The DC-only inverse of a chroma plane is the full inverse of blocks whose AC is zero, through
// the rounding and both clips; it reads no AC position.
TEST(ReconstructionTest, DcOnlyChromaPlaneEqualsTheFullInverse) {
  std::mt19937 random(23);
  // 31 and 32, and -32 and -33, lie on either side of a rounding boundary. The 16-bit limits drive
  // both clips and need a sum wider than 16 bits: 32767 + 32 no longer fits.
  const int16_t extremes[] = {31, 32, -32, -33, 32767, -32768};
  for (int round = 0; round < 200; ++round) {
    uint8_t pred[8 * 8];
    // Rounds 0 and 1 use flat predictions of 0 and 255, where the clips act at once; later rounds
    // are random.
    for (uint8_t& p : pred) p = static_cast<uint8_t>(round < 2 ? 255 * round : random() % 256);
    int16_t dc_only[64] = {};
    int16_t with_ac[64];
    for (int16_t& c : with_ac) c = static_cast<int16_t>(random());
    for (int k = 0; k < 4; ++k) {
      // In the first six rounds the index shifts by one per block and per round, so every extreme
      // value reaches each of the four blocks.
      const int16_t dc = round < 6 ? extremes[(round + k) % 6]
                                   : static_cast<int16_t>(static_cast<int32_t>(random() % 4097) - 2048);
      dc_only[16 * k] = dc;
      with_ac[16 * k] = dc;
    }
    uint8_t want[8 * 12], got[8 * 12];
    IdctFourResAddPred_c(want, 12, pred, 8, dc_only);
    // This kernel gets random AC values while the full inverse gets zeros, so reading any AC
    // position would break the match.
    IdctDcFourAddPred_c(got, 12, pred, 8, with_ac);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(got[12 * y + x], want[12 * y + x]) << round;
  }
}

TEST(BlockOffsetTest, LumaInQuadrantOrderAndChromaOrigins) {
  int32_t table[24];
  InitBlockOffsetTable(table, 100, 50);
  // Block 2 is one block row down (4 x 100), and block 4 starts the next quadrant at x = 8. The
  // last, 1212, is 12 rows and 12 pixels.
  const int32_t kLuma[16] = {0,   4,   400,  404,  8,   12,  408,  412,
                             800, 804, 1200, 1204, 808, 812, 1208, 1212};
  EXPECT_TRUE(std::equal(table, table + 16, kLuma));
  // Entries 16 and 20 are the first of each chroma plane and are 0 because they count from that
  // plane's own origin.
  EXPECT_EQ(table[16], 0);
  EXPECT_EQ(table[20], 0);
}

}  // namespace
}  // namespace PikeEnc
