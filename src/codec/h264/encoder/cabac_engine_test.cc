#include "codec/h264/encoder/cabac_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_writer.h"
#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {
namespace {

// The bit-serial encoder of H.264 9.3.4.2 (outstanding bits, first bit dropped): the reference
// the engine's output must equal.
class SerialCabac {
 public:
  void Decision(uint8_t* state, uint32_t bin) {
    const uint32_t idx = *state >> 1;
    const uint32_t mps = *state & 1;
    const uint32_t lps = g_kuiCabacRangeLps[idx][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != mps) {
      low_ += range_;
      range_ = lps;
      if (idx == 0) *state ^= 1;
      *state = static_cast<uint8_t>((g_kuiCabacTransIdxLps[idx] << 1) | (*state & 1));
    } else if (idx < 62) {
      *state = static_cast<uint8_t>(*state + 2);
    }
    Renorm();
  }
  void Bypass(uint32_t bin) {
    low_ <<= 1;
    if (bin) low_ += range_;
    if (low_ >= 1024) {
      Put(1);
      low_ -= 1024;
    } else if (low_ < 512) {
      Put(0);
    } else {
      low_ -= 512;
      ++outstanding_;
    }
  }
  void Terminate(uint32_t bin) {
    range_ -= 2;
    if (bin) {
      low_ += range_;
      range_ = 2;
      Renorm();
      Put((low_ >> 9) & 1);
      bits_.push_back((low_ >> 8) & 1);
      bits_.push_back(1);
    } else {
      Renorm();
    }
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out((bits_.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits_.size(); ++i) out[i / 8] |= bits_[i] << (7 - i % 8);
    return out;
  }

 private:
  void Renorm() {
    while (range_ < 256) {
      if (low_ < 256) {
        Put(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        Put(1);
      } else {
        low_ -= 256;
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void Put(uint32_t bit) {
    if (first_) {
      first_ = false;
    } else {
      bits_.push_back(static_cast<uint8_t>(bit));
    }
    for (; outstanding_ > 0; --outstanding_) bits_.push_back(static_cast<uint8_t>(1 - bit));
  }
  uint32_t low_ = 0;
  uint32_t range_ = 510;
  uint32_t outstanding_ = 0;
  bool first_ = true;
  std::vector<uint8_t> bits_;
};

TEST(CabacEngineTest, MatchesTheSerialEngineOnRandomBins) {
  std::mt19937 rng(7);
  for (int32_t round = 0; round < 40; ++round) {
    std::vector<uint8_t> buffer(1 << 16);
    SBitWriter bs;
    BsInit(&bs, buffer.data(), static_cast<int32_t>(buffer.size()));
    SCabacEncoder engine;
    CabacEncoderInit(&engine, &bs);
    SerialCabac serial;
    uint8_t serial_states[16];
    for (int32_t i = 0; i < 16; ++i) {
      engine.uiStates[i] = serial_states[i] = static_cast<uint8_t>(rng() % 126);
    }
    // Skewed bins keep long most-probable runs; round 3 writes many 1s in bypass mode, whose
    // output holds runs of 0xFF.
    const uint32_t skew = round % 4 == 3 ? 1 : 2 + rng() % 30;
    for (int32_t n = 0; n < 20000; ++n) {
      const uint32_t kind = rng() % 16;
      const uint32_t bin = rng() % skew == 0 ? 1 : 0;
      if (kind < 12) {
        CabacEncodeDecision(&engine, static_cast<int32_t>(kind), bin);
        serial.Decision(&serial_states[kind], bin);
      } else if (kind < 15) {
        const uint32_t b = round % 4 == 3 ? 1 : bin;
        CabacEncodeBypass(&engine, b);
        serial.Bypass(b);
      } else {
        CabacEncodeTerminate(&engine, 0);
        serial.Terminate(0);
      }
    }
    CabacFinish(&engine);
    serial.Terminate(1);
    const std::vector<uint8_t> expected = serial.Bytes();
    ASSERT_EQ(expected.size(), static_cast<size_t>(bs.pBufCur - buffer.data())) << round;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.data())) << round;
  }
}

TEST(CabacEngineTest, InitialStatesFollowTheClippedLinearFormula) {
  struct Case {
    int32_t m, n, qp;
    uint8_t state;
  };
  const Case cases[] = {
      {20, -15, 26, (63 - 17) << 1},   // pre 17
      {-28, 127, 51, (63 - 37) << 1},  // (-1428 >> 4) = -90: pre 37
      {0, 64, 10, 1},                  // pre 64: state 0, MPS 1
      {0, 0, 30, 62 << 1},             // clipped up to 1
      {10, 127, 51, (62 << 1) | 1},    // clipped down to 126
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.state, CabacInitState(c.m, c.n, c.qp)) << c.m << " " << c.n << " " << c.qp;
  }
}

// Bytes written, then low-register contents whose carry bit is set: the flush adds the carry to
// the bytes before, turning the trailing 0xFF run into 0x00 and incrementing the byte before it;
// a run reaching the buffer start stops there.
TEST(CabacEngineTest, ACarryRunsBackThroughTrailingFfBytes) {
  struct Case {
    std::vector<uint8_t> written, after;
  };
  const Case cases[] = {
      {{0x12, 0xFF, 0xFF}, {0x13, 0x00, 0x00}},
      {{0x12, 0x34}, {0x12, 0x35}},
      {{0xFF, 0xFF}, {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(16, 0xAA);  // byte 0 guards the buffer start
    SBitWriter bs;
    BsInit(&bs, buffer.data() + 1, 15);
    for (uint8_t b : c.written) *bs.pBufCur++ = b;
    SCabacEncoder engine;
    CabacEncoderInit(&engine, &bs);
    engine.uiLow = uint64_t{1} << 9;  // the carry position above the 9 valid bits
    CabacFlushBytes(&engine);
    EXPECT_EQ(0xAA, buffer[0]);
    EXPECT_TRUE(std::equal(c.after.begin(), c.after.end(), buffer.data() + 1));
    EXPECT_EQ(0u, engine.uiLow);
  }
}

// A restore returns the bytes and the engine to the saved point, also when the bins in between
// carried into earlier bytes: coding A, a discarded B, then C gives the stream of A then C.
TEST(CabacEngineTest, RestoreUndoesEveryByteWrittenOrCarriedInto) {
  std::mt19937 rng(3);
  for (int32_t round = 0; round < 20; ++round) {
    std::vector<uint32_t> a(3000), b(400), c(3000);
    for (uint32_t& bin : a) bin = rng() & 1;
    for (uint32_t& bin : b) bin = 1;  // bypass ones: 0xFF bytes and carries
    for (uint32_t& bin : c) bin = rng() & 1;
    std::vector<uint8_t> outputs[2];
    for (int32_t detour = 0; detour < 2; ++detour) {
      std::vector<uint8_t> buffer(4096);
      SBitWriter bs;
      BsInit(&bs, buffer.data(), static_cast<int32_t>(buffer.size()));
      SCabacEncoder engine;
      CabacEncoderInit(&engine, &bs);
      for (uint32_t bin : a) CabacEncodeDecision(&engine, 0, bin);
      if (detour) {
        SCabacSavedState saved;
        CabacSaveState(&saved, &engine);
        for (uint32_t bin : b) CabacEncodeBypass(&engine, bin);
        CabacRestoreState(&saved, &engine);
      }
      for (uint32_t bin : c) CabacEncodeBypass(&engine, bin);
      CabacFinish(&engine);
      outputs[detour].assign(buffer.data(), bs.pBufCur);
    }
    EXPECT_EQ(outputs[0], outputs[1]) << round;
  }
}

// Bins past the buffer's end store nothing: the writer reports the overflow, the buffer holds
// the stream's bytes up to its end (a flush that only partly fits writes the part that does),
// the bytes after it stay untouched and the slice end reports ENC_RETURN_MEMOVERFLOWFOUND.
TEST(CabacEngineTest, ABufferThatRunsOutReportsTheOverflow) {
  auto encode = [](std::vector<uint8_t>* buffer, int32_t size) {
    SBitWriter bs;
    BsInit(&bs, buffer->data(), size);
    SCabacEncoder engine;
    CabacEncoderInit(&engine, &bs);
    for (int32_t n = 0; n < 400; ++n) CabacEncodeBypass(&engine, n & 1);
    CabacFinish(&engine);
    return bs;
  };
  std::vector<uint8_t> whole(64, 0);
  ASSERT_FALSE(encode(&whole, 64).bOverflow);
  // 16 and 17 bytes: the buffer's end inside a flush of several bytes and after another one.
  for (const int32_t size : {16, 17}) {
    std::vector<uint8_t> buffer(24, 0x5A);
    SBitWriter bs = encode(&buffer, size);
    EXPECT_TRUE(bs.bOverflow) << size;
    EXPECT_EQ(ENC_RETURN_MEMOVERFLOWFOUND, BsWriteBits(&bs, 1, 1)) << size;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + size, whole.begin())) << size;
    for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(0x5A, buffer[i]) << size << " " << i;
  }
}

}  // namespace
}  // namespace PikeEnc
