/*
 * Pins down what PixelBuffer promises its users: plane geometry and padding, refused sizes,
 * counted locks, the seed that identifies the bytes, and reference counting. A buffer starts with
 * one reference, which a test gives back with Release or leaves to a PixelBufferPtr. Plane
 * addresses exist just between a successful Lock and its matching Unlock, so tests that touch
 * bytes lock first and unlock with the same mode.
 */
#include "platform/video/pixel_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

// Expected geometry of one buffer. Entries past the format's last plane are 0, which is also what
// the accessors must answer for a plane that does not exist.
struct Layout {
  PixelFormat format;
  int width, height, alignment;
  int planes;
  int plane_height[3];
  size_t bytes_per_row[3];
};

TEST(PixelBufferTest, PlanesFollowTheLayoutWithPaddedRows) {
  // Rows round up to the alignment: 100 luma bytes become 128 at 64, and 10 BGRA pixels of 4 bytes
  // become 48 at 16. At alignment 1 nothing is padded, yet 7 pixels need 4 chroma pairs, so the
  // NV12 chroma row is 8 bytes, longer than the luma row.
  const Layout kCases[] = {
      {PixelFormat::kNV12VideoRange, 100, 50, 64, 2, {50, 25, 0}, {128, 128, 0}},
      {PixelFormat::kNV12FullRange, 7, 5, 1, 2, {5, 3, 0}, {7, 8, 0}},
      {PixelFormat::kI420, 100, 51, 16, 3, {51, 26, 26}, {112, 64, 64}},
      {PixelFormat::kBGRA, 10, 4, 16, 1, {4, 0, 0}, {48, 0, 0}},
  };
  for (const Layout& c : kCases) {
    PixelBuffer* buffer = PixelBuffer::Create(c.format, c.width, c.height, c.alignment);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->PlaneCount(), c.planes);
    size_t total = 0;
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(buffer->PlaneHeight(p), c.plane_height[p]) << "plane " << p;
      EXPECT_EQ(buffer->BytesPerRow(p), c.bytes_per_row[p]) << "plane " << p;
      total += c.bytes_per_row[p] * static_cast<size_t>(c.plane_height[p]);
    }
    // Padding counts and there is no gap between planes: the first case gives 128 * 50 + 128 * 25
    // = 9600.
    EXPECT_EQ(buffer->DataSize(), total);
    // Planar I420 and BGRA must report full range too; the video-range NV12 format is the sole
    // exception here.
    EXPECT_EQ(buffer->IsFullRange(), c.format != PixelFormat::kNV12VideoRange);
    buffer->Release();
  }
}

TEST(PixelBufferTest, BytesPerSampleFollowThePlane) {
  const struct {
    PixelFormat format;
    int bytes[3];
  } kCases[] = {
      {PixelFormat::kNV12VideoRange, {1, 2, 0}},
      {PixelFormat::kI420, {1, 1, 1}},
      {PixelFormat::kBGRA, {4, 0, 0}},
  };
  for (const auto& c : kCases) {
    PixelBufferPtr buffer(PixelBuffer::Create(c.format, 6, 4));
    ASSERT_TRUE(buffer);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(buffer->BytesPerSample(p), c.bytes[p]) << "plane " << p;
    EXPECT_EQ(buffer->BytesPerSample(-1), 0);
  }
}

TEST(PixelBufferTest, RefusesImpossibleSizes) {
  // Each call breaks one rule: zero width, negative height, a width over the limit, a zero
  // alignment, an unknown format value.
  EXPECT_EQ(PixelBuffer::Create(PixelFormat::kI420, 0, 10), nullptr);
  EXPECT_EQ(PixelBuffer::Create(PixelFormat::kI420, 10, -1), nullptr);
  EXPECT_EQ(PixelBuffer::Create(PixelFormat::kI420, 20000, 10), nullptr);
  EXPECT_EQ(PixelBuffer::Create(PixelFormat::kI420, 10, 10, 0), nullptr);
  EXPECT_EQ(PixelBuffer::Create(static_cast<PixelFormat>(9), 10, 10), nullptr);
}

TEST(PixelBufferTest, PaddedPlanesRoundTripTheirRows) {
  PixelBuffer* buffer = PixelBuffer::Create(PixelFormat::kI420, 30, 9, 32);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->Lock(kPixelBufferLockReadWrite), kPixelBufferOk);
  for (int p = 0; p < 3; ++p) {
    uint8_t* base = buffer->BaseAddress(p);
    for (int y = 0; y < buffer->PlaneHeight(p); ++y) {
      for (int x = 0; x < buffer->PlaneWidth(p); ++x) {
        // The values stay below 256 and differ by plane: 0 to 85 in plane 0, 100 to 142 in plane
        // 1, 200 to 242 in plane 2. A plane written over another would thus show in the read-back.
        base[y * buffer->BytesPerRow(p) + x] = static_cast<uint8_t>(p * 100 + y * 7 + x);
      }
    }
  }
  ASSERT_EQ(buffer->Unlock(kPixelBufferLockReadWrite), kPixelBufferOk);
  EXPECT_EQ(buffer->BaseAddress(0), nullptr) << "no address while unlocked";

  ASSERT_EQ(buffer->Lock(kPixelBufferLockReadOnly), kPixelBufferOk);
  for (int p = 0; p < 3; ++p) {
    const uint8_t* base = buffer->BaseAddress(p);
    for (int y = 0; y < buffer->PlaneHeight(p); ++y) {
      for (int x = 0; x < buffer->PlaneWidth(p); ++x) {
        ASSERT_EQ(base[y * buffer->BytesPerRow(p) + x], static_cast<uint8_t>(p * 100 + y * 7 + x));
      }
    }
  }
  // Planes do not overlap: each starts after the previous one's last padded row.
  EXPECT_EQ(buffer->BaseAddress(1) - buffer->BaseAddress(0),
            static_cast<ptrdiff_t>(buffer->BytesPerRow(0) * 9));
  EXPECT_EQ(buffer->BaseAddress(3), nullptr);
  buffer->Unlock(kPixelBufferLockReadOnly);
  buffer->Release();
}

TEST(PixelBufferTest, FailedLocksAreReportedAndGiveNoAddress) {
  PixelBuffer* buffer = PixelBuffer::Create(PixelFormat::kBGRA, 4, 4);
  buffer->SetLockFailure(true);
  EXPECT_EQ(buffer->Lock(kPixelBufferLockReadOnly), kPixelBufferLockFailed);
  EXPECT_FALSE(buffer->IsLocked());
  EXPECT_EQ(buffer->BaseAddress(0), nullptr);
  // The failed lock was not counted, so there is nothing to undo.
  EXPECT_EQ(buffer->Unlock(kPixelBufferLockReadOnly), kPixelBufferNotLocked);
  buffer->SetLockFailure(false);

  // This switch is static and not tied to one buffer, so it is turned off again right after the
  // check.
  PixelBuffer::SetLockFailureForAll(true);
  EXPECT_EQ(buffer->Lock(kPixelBufferLockReadWrite), kPixelBufferLockFailed);
  PixelBuffer::SetLockFailureForAll(false);

  // Nested locks are counted.
  EXPECT_EQ(buffer->Lock(kPixelBufferLockReadOnly), kPixelBufferOk);
  EXPECT_EQ(buffer->Lock(kPixelBufferLockReadOnly), kPixelBufferOk);
  EXPECT_EQ(buffer->Unlock(kPixelBufferLockReadOnly), kPixelBufferOk);
  EXPECT_NE(buffer->BaseAddress(0), nullptr);
  EXPECT_EQ(buffer->Unlock(kPixelBufferLockReadOnly), kPixelBufferOk);
  EXPECT_FALSE(buffer->IsLocked());
  buffer->Release();
}

TEST(PixelBufferTest, SeedNamesTheBytesUntilAWriterLetsGo) {
  PixelBufferPtr a(PixelBuffer::Create(PixelFormat::kBGRA, 4, 4));
  PixelBufferPtr b(PixelBuffer::Create(PixelFormat::kBGRA, 4, 4));
  // 0 is kept for bytes that a writer may be changing, so a fresh buffer must start with another
  // value.
  const uint64_t first = a->Seed();
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, b->Seed()) << "two buffers never share a seed";
  // Readers leave it alone.
  ASSERT_EQ(a->Lock(kPixelBufferLockReadOnly), kPixelBufferOk);
  ASSERT_EQ(a->Unlock(kPixelBufferLockReadOnly), kPixelBufferOk);
  EXPECT_EQ(a->Seed(), first);
  // While any writer holds the buffer the bytes have no name; the last one out gives a new one.
  ASSERT_EQ(a->Lock(kPixelBufferLockReadWrite), kPixelBufferOk);
  ASSERT_EQ(a->Lock(kPixelBufferLockReadWrite), kPixelBufferOk);
  EXPECT_EQ(a->Seed(), 0u);
  ASSERT_EQ(a->Unlock(kPixelBufferLockReadWrite), kPixelBufferOk);
  EXPECT_EQ(a->Seed(), 0u);
  ASSERT_EQ(a->Unlock(kPixelBufferLockReadWrite), kPixelBufferOk);
  const uint64_t second = a->Seed();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_NE(second, b->Seed());
  // An unlock that matches no lock changes nothing.
  EXPECT_EQ(a->Unlock(kPixelBufferLockReadWrite), kPixelBufferNotLocked);
  EXPECT_EQ(a->Seed(), second);
}

TEST(PixelBufferTest, LastReleaseFreesTheBuffer) {
  PixelBuffer* buffer = PixelBuffer::Create(PixelFormat::kNV12FullRange, 16, 16);
  EXPECT_EQ(buffer->Retain(), buffer);
  EXPECT_EQ(buffer->RetainCount(), 2);
  buffer->Release();
  EXPECT_EQ(buffer->RetainCount(), 1);
  buffer->Release();  // the sanitizer build reports a leak or a double free otherwise

  // The owning pointer gives back exactly its own reference.
  PixelBuffer* shared = PixelBuffer::Create(PixelFormat::kBGRA, 4, 4);
  {
    // PixelBufferPtr takes over the reference it is given without adding one: Retain makes the
    // count 2, and leaving the scope brings it back to 1.
    PixelBufferPtr owner(shared->Retain());
    EXPECT_EQ(shared->RetainCount(), 2);
  }
  EXPECT_EQ(shared->RetainCount(), 1);
  shared->Release();
}

}  // namespace
}  // namespace platform
