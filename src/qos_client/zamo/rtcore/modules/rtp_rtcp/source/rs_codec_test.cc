/*
 * Checks the field arithmetic, the parity layout and the rebuilding of lost buffers. The fixture
 * holds one table reference per test, MakeGroup fills the data and parity members, and Encode
 * passes them to the codec. The recovery tests then replace entries of the joined buffer list with
 * null and compare the outputs with saved copies.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace rtcore_qos {
namespace {

class RsCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGf16Tables();
    codec_ = std::make_unique<RsCodec>();  // the codec needs the tables
  }
  void TearDown() override { FreeGf16Tables(); }

  // Makes k data buffers of the given lengths with random bytes and n parity views.
  void MakeGroup(const std::vector<int>& lengths, int n, uint32_t seed) {
    std::mt19937 rng(seed);
    data_.clear();
    // The 0xEE fill would spoil the result if Encode did not clear the parity area before adding
    // to it.
    parity_storage_.assign(n, std::vector<uint8_t>(1600, 0xEE));
    parity_.clear();
    for (int length : lengths) {
      // The capacity of 1500 exceeds the lengths used here, leaving room for the pad byte.
      data_.push_back(std::make_unique<RsSymbolBuffer>(1500));
      data_.back()->SetRange(0, length);
      for (int b = 0; b < length; ++b) data_.back()->Data()[b] = static_cast<uint8_t>(rng());
    }
    for (int i = 0; i < n; ++i) {
      // An empty, unbounded view that starts 10 bytes in, so the tests also cover a nonzero
      // offset.
      parity_.push_back(std::make_unique<RsSymbolBuffer>(parity_storage_[i].data(), 10, 0));
    }
  }
  int Encode() {
    std::vector<RsSymbolBuffer*> d, p;
    for (auto& b : data_) d.push_back(b.get());
    for (auto& b : parity_) p.push_back(b.get());
    return codec_->Encode(d.data(), static_cast<int>(d.size()), p.data(),
                          static_cast<int>(p.size()));
  }

  std::unique_ptr<RsCodec> codec_;
  std::vector<std::unique_ptr<RsSymbolBuffer>> data_;
  std::vector<std::vector<uint8_t>> parity_storage_;
  std::vector<std::unique_ptr<RsSymbolBuffer>> parity_;
};

TEST_F(RsCodecTest, FieldArithmeticIsConsistent) {
  // The powers of 2 run through all 65535 nonzero elements before returning to 1.
  EXPECT_EQ(1, Gf16Power(2, 65535));
  EXPECT_EQ(0x100B, Gf16Power(2, 16));  // x^16 reduced by the polynomial
  for (uint16_t a : {1, 2, 3, 0x1234, 0xFFFF}) {
    EXPECT_EQ(1, Gf16Multiply(a, Gf16Divide(1, a)));
    EXPECT_EQ(a, Gf16Divide(Gf16Multiply(a, 0x5A5A), 0x5A5A));
    EXPECT_EQ(0, Gf16Multiply(a, 0));
  }
}

TEST_F(RsCodecTest, FirstParityRowIsTheExclusiveOrOfTheData) {
  MakeGroup({5, 8, 3}, 1, 1);
  ASSERT_EQ(0, Encode());
  const RsSymbolBuffer& p = *parity_[0];
  EXPECT_EQ(10, p.Offset());
  // Two bytes of length symbol plus the longest data length, which is already even.
  ASSERT_EQ(2 + 8, p.Length());
  EXPECT_EQ(5 ^ 8 ^ 3, p.ReadSymbol(0));
  for (int b = 0; b < 8; ++b) {
    uint8_t x = 0;
    // Shorter buffers count as zeros past their end.
    for (auto& d : data_) x ^= b < d->Length() ? d->Data()[b] : 0;
    EXPECT_EQ(x, p.Data()[2 + b]) << b;
  }
  // Data buffers are unchanged, pad bytes gone.
  EXPECT_EQ(5, data_[0]->Length());
  EXPECT_EQ(3, data_[2]->Length());
}

TEST_F(RsCodecTest, LastParityRowMatchesTheDecodingRow) {
  // With one data symbol of 1 in buffer j, parity row 44 holds (2^44)^j at that symbol.
  std::vector<int> lengths(6, 2);
  MakeGroup(lengths, 45, 2);
  // With all other symbols zero, the parity sum has a single term, the matrix entry for row 44 and
  // column 5.
  for (auto& d : data_) d->WriteSymbol(0, 0);
  data_[5]->WriteSymbol(0, 1);
  ASSERT_EQ(0, Encode());
  // Written as Decode computes its rows, so this ties the encoding matrix to the decoding one.
  // Position 2 skips the length symbol.
  EXPECT_EQ(Gf16Power(Gf16Power(2, 44), 5), parity_[44]->ReadSymbol(2));
}

// Drops `lost` buffers (indices into data + parity) and checks the exact rebuild.
struct LossCase {
  std::vector<int> lengths;
  int n;
  std::vector<int> lost;
};

TEST_F(RsCodecTest, AnyKOfTheBuffersRebuildTheDataExactly) {
  std::vector<int> odd_even(24);
  // The remainder is taken before the sum, so lengths run from 1000 to at most 1200: i = 6 gives
  // 222 % 201 = 21, hence 1021. Both odd and even lengths occur.
  for (int i = 0; i < 24; ++i) odd_even[i] = 1000 + 37 * i % 201;
  // The cases include an empty buffer, and a group of 48 that loses 24, which leaves exactly the k
  // = 24 needed.
  const LossCase cases[] = {
      {{7, 3, 10}, 1, {1}},
      {{7, 3, 10}, 2, {0, 2}},
      {{7, 3, 10}, 2, {3, 4}},  // only parity lost
      {{1}, 1, {0}},
      {{9, 0, 4, 11}, 3, {0, 1, 3}},
      {odd_even, 24, {0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22,
                      23, 25, 27, 29, 31, 33, 35, 37, 39, 41, 43, 47}},
  };
  uint32_t seed = 10;
  for (const LossCase& c : cases) {
    MakeGroup(c.lengths, c.n, seed++);
    ASSERT_EQ(0, Encode());
    const int k = static_cast<int>(c.lengths.size());
    std::vector<std::vector<uint8_t>> originals;
    // Copied before decoding, because the comparison needs the bytes of buffers that are then
    // dropped.
    for (auto& d : data_) originals.emplace_back(d->Data(), d->Data() + d->Length());
    std::vector<RsSymbolBuffer*> all;
    for (auto& d : data_) all.push_back(d.get());
    for (auto& p : parity_) all.push_back(p.get());
    for (int l : c.lost) all[l] = nullptr;
    std::vector<std::unique_ptr<RsSymbolBuffer>> out;
    std::vector<RsSymbolBuffer*> outs;
    // Decode fills only as many outputs as there are missing data buffers; the others stay empty.
    for (int i = 0; i < std::max(k, c.n); ++i) {
      out.push_back(std::make_unique<RsSymbolBuffer>(1500));
      out.back()->Clear();
      outs.push_back(out.back().get());
    }
    ASSERT_EQ(0,
              codec_->Decode(all.data(), k + c.n, c.n, outs.data(), static_cast<int>(outs.size())));
    int o = 0;
    for (int l : c.lost) {
      // Lost parity is not rebuilt, so only data losses advance the output index. This relies on
      // the lost indices being in ascending order.
      if (l >= k) continue;
      std::vector<uint8_t> got(outs[o]->Data(), outs[o]->Data() + outs[o]->Length());
      EXPECT_EQ(originals[l], got) << "buffer " << l;
      ++o;
    }
  }
}

TEST_F(RsCodecTest, TooFewBuffersFailWithoutTouchingTheOutputs) {
  MakeGroup({4, 6, 8}, 2, 3);
  ASSERT_EQ(0, Encode());
  // Three data buffers are needed and only two buffers are present, so Decode stops before it
  // resizes an output.
  RsSymbolBuffer* all[5] = {nullptr, nullptr, data_[2].get(), nullptr, parity_[1].get()};
  RsSymbolBuffer out(1500);
  out.SetRange(0, 3);
  memset(out.Data(), 0xAB, 3);
  // One buffer can stand in for all three outputs because the call is expected to fail before
  // using them.
  RsSymbolBuffer* outs[] = {&out, &out, &out};
  EXPECT_EQ(-1, codec_->Decode(all, 5, 2, outs, 3));
  EXPECT_EQ(3, out.Length());
  EXPECT_EQ(0xAB, out.Data()[2]);
}

TEST_F(RsCodecTest, GroupsBeyondTheWorkspaceAreRefused) {
  std::vector<RsSymbolBuffer*> all(102, nullptr);
  // k = 51 is one above the data limit.
  EXPECT_EQ(-1, codec_->Decode(all.data(), 51 + 1, 1, all.data(), 51));
  // Here k = 50 is allowed, but the total of 101 is one too many.
  EXPECT_EQ(-1, codec_->Decode(all.data(), 101, 51, all.data(), 51));
}

TEST(Gf16TablesTest, TablesLiveUntilTheLastUserFreesThem) {
  InitGf16Tables();
  InitGf16Tables();
  FreeGf16Tables();
  EXPECT_EQ(0x100B, Gf16Power(2, 16));  // still there for the second user
  FreeGf16Tables();
  FreeGf16Tables();  // an extra free does nothing
}

}  // namespace
}  // namespace rtcore_qos
