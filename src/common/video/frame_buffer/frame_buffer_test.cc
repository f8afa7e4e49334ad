/*
 * Tests for the I420 and NV12 picture buffers and their scaling. Sources are NV12 buffers of
 * seeded random bytes, so a wrong offset, stride or plane shows up as a mismatch, and results are
 * compared with the source itself, with libyuv or with sizes worked out by hand. The wrapper tests
 * also check that failed calls leave no buffer locked. Pixel buffers are counted by hand, so each
 * test releases the ones it creates, while I420 buffers free themselves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "common/video/frame_buffer/i420_buffer.h"
#include "common/video/frame_buffer/nv12_scale.h"
#include "common/video/frame_buffer/rtc_cv_pixel_buffer.h"
#include "common/video/frame_buffer/rtc_i420_buffer.h"
#include "libyuv/scale.h"
#include "platform/video/pixel_buffer.h"

namespace rtcore {
namespace {

using platform::PixelBuffer;
using platform::PixelFormat;

// An NV12 buffer with padded rows, filled with random bytes.
PixelBuffer* RandomNV12(int width, int height, uint32_t seed) {
  PixelBuffer* buffer = PixelBuffer::Create(PixelFormat::kNV12FullRange, width, height, 32);
  // A fixed seed gives the same bytes on every run, so a failure can be reproduced.
  std::mt19937 random(seed);
  buffer->Lock(0);
  for (int plane = 0; plane < 2; ++plane) {
    uint8_t* base = buffer->BaseAddress(plane);
    // Whole rows are filled, padding included, so code that mistakes the width for the stride
    // reads random bytes rather than zeros.
    const size_t bytes = buffer->BytesPerRow(plane) * buffer->PlaneHeight(plane);
    for (size_t i = 0; i < bytes; ++i) base[i] = static_cast<uint8_t>(random());
  }
  buffer->Unlock(0);
  // The creation reference passes to the caller, who must call Release.
  return buffer;
}

TEST(I420BufferTest, LayoutAndSizes) {
  rtc::scoped_refptr<I420Buffer> buffer = I420Buffer::Create(5, 3);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(5, buffer->StrideY());
  EXPECT_EQ(3, buffer->StrideU());
  EXPECT_EQ(3, buffer->StrideV());
  EXPECT_EQ(3, buffer->ChromaWidth());
  EXPECT_EQ(2, buffer->ChromaHeight());
  // Luma takes 5 * 3 = 15 bytes and each chroma plane 3 * 2 = 6, so the block is 15 + 6 + 6 = 27;
  // rounding the odd sizes down would lose chroma samples.
  EXPECT_EQ(27u, buffer->BlockSize());
  EXPECT_EQ(buffer->DataY() + 15, buffer->DataU());
  EXPECT_EQ(buffer->DataU() + 6, buffer->DataV());
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer->DataY()) % I420Buffer::kBufferAlignment);
  EXPECT_EQ(VideoFrameBuffer::Type::kI420, buffer->type());
  EXPECT_TRUE(buffer->HasOneRef());
  {
    rtc::scoped_refptr<I420BufferInterface> same = buffer->ToI420();
    // ToI420 hands back the same object with one more reference, so the buffer has a sole owner
    // again only after this scope ends.
    EXPECT_EQ(buffer.get(), same.get());
    EXPECT_FALSE(buffer->HasOneRef());
  }
  EXPECT_TRUE(buffer->HasOneRef());
  EXPECT_FALSE(I420Buffer::Create(0, 4));
  // A luma stride of 4 cannot hold rows of 8 pixels, so no buffer is made.
  EXPECT_FALSE(I420Buffer::Create(8, 4, 4, 4, 4));
}

TEST(I420BufferTest, CalcBufferSizeByVideoType) {
  struct Case {
    int type, width, height;
    uint64_t size;
  };
  const Case kCases[] = {
      {1, 5, 3, 27},
      {2, 4, 4, 24},
      {3, 5, 3, 45},
      {4, 2, 2, 16},
      {6, 3, 3, 18},
      {12, 640, 480, 0},
      {17, 640, 480, 0},
      {0, 640, 480, 0},
      {16, 2, 3, 24},
      {14, 7, 5, 35 + 8 * 3},
      // Sizes past 32 bits, and negative sizes.
      {4, 40000, 30000, 4800000000u},
      {1, 65536, 65536, 6442450944u},
      {3, 65536, 65536, 12884901888u},
      {1, -4, 4, 0},
      {4, 4, -4, 0},
  };
  // The large cases fail if any product is taken in 32 bits: 40000 * 30000 * 4 is 4800000000, past
  // the 4294967295 that 32 bits hold. The type is printed because several cases share a size of 0.
  for (const Case& c : kCases) {
    EXPECT_EQ(c.size, CalcBufferSize(c.type, c.width, c.height)) << c.type;
  }
}

TEST(NV12ScaleTest, SameSizeCopiesBothPlanes) {
  PixelBuffer* src = RandomNV12(9, 7, 1);
  PixelBuffer* dst = PixelBuffer::Create(PixelFormat::kNV12FullRange, 9, 7, 64);
  // Lock takes 1 where the test only reads a buffer and 0 where it is written; each Unlock passes
  // the same value as its Lock.
  src->Lock(1);
  dst->Lock(0);
  // The scratch may be null here because equal sizes take the plain copy path, which does not
  // touch it.
  NV12Scale(nullptr, src->BaseAddress(0), src->BytesPerRow(0), src->BaseAddress(1),
            src->BytesPerRow(1), 9, 7, dst->BaseAddress(0), dst->BytesPerRow(0),
            dst->BaseAddress(1), dst->BytesPerRow(1), 9, 7);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 9; ++x) {
      ASSERT_EQ(src->BaseAddress(0)[y * src->BytesPerRow(0) + x],
                dst->BaseAddress(0)[y * dst->BytesPerRow(0) + x]);
    }
  }
  // For 9 x 7 the chroma plane has 4 rows of 5 interleaved pairs, so 10 bytes per row are
  // compared, one more than the luma width.
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 10; ++x) {
      ASSERT_EQ(src->BaseAddress(1)[y * src->BytesPerRow(1) + x],
                dst->BaseAddress(1)[y * dst->BytesPerRow(1) + x]);
    }
  }
  src->Unlock(1);
  dst->Unlock(0);
  src->Release();
  dst->Release();
}

// Cropping and scaling through the wrapper agrees with libyuv's own NV12 scaling of the same
// region: luma exactly; chroma within the rounding by which libyuv's interleaved and planar
// box filters differ (a wrong crop offset on random bytes is off by far more).
constexpr int kChromaTolerance = 3;
TEST(RTCCVPixelBufferTest, CropAndScaleAgreesWithLibyuv) {
  PixelBuffer* src = RandomNV12(64, 48, 2);
  // Output size 20 x 14, crop size 40 x 30, crop offset 3, 5. The offset is expected to come back
  // as 2, 4: it is rounded down to even, since one chroma pair covers two luma columns and two
  // rows.
  QivRTCCVPixelBuffer wrapper(src, 20, 14, 40, 30, 3, 5);
  EXPECT_EQ(2, wrapper.cropX());
  EXPECT_EQ(4, wrapper.cropY());
  EXPECT_TRUE(wrapper.requiresCropping());
  EXPECT_TRUE(wrapper.requiresScalingToWidth(20, 14));
  // Scaling is judged against the crop size, not the 64 x 48 buffer, so asking for 40 x 30 needs
  // none.
  EXPECT_FALSE(wrapper.requiresScalingToWidth(40, 30));
  // One reference is the test's own and one is held by the wrapper.
  EXPECT_EQ(2, src->RetainCount());

  PixelBuffer* out = PixelBuffer::Create(PixelFormat::kNV12FullRange, 20, 14, 32);
  std::vector<uint8_t> scratch(wrapper.bufferSizeForCroppingAndScalingToWidth(20, 14));
  // A scratch one byte too small must be refused, which ties the size check to the reported size
  // exactly.
  EXPECT_FALSE(wrapper.cropAndScaleTo(out, scratch.data(), scratch.size() - 1));
  ASSERT_TRUE(wrapper.cropAndScaleTo(out, scratch.data(), scratch.size()));

  std::vector<uint8_t> ref_y(20 * 14), ref_uv(20 * 7);
  src->Lock(1);
  const int sy = src->BytesPerRow(0), suv = src->BytesPerRow(1);
  // The crop at 2, 4 starts 4 luma rows down and 2 bytes in. In the chroma plane that is 2 rows
  // down and still 2 bytes in, because each pair holds two bytes for two luma columns.
  libyuv::NV12Scale(src->BaseAddress(0) + 4 * sy + 2, sy, src->BaseAddress(1) + 2 * suv + 2, suv,
                    40, 30, ref_y.data(), 20, ref_uv.data(), 20, 20, 14, libyuv::kFilterBox);
  out->Lock(1);
  for (int y = 0; y < 14; ++y) {
    for (int x = 0; x < 20; ++x) {
      ASSERT_EQ(ref_y[y * 20 + x], out->BaseAddress(0)[y * out->BytesPerRow(0) + x])
          << x << "," << y;
    }
  }
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 20; ++x) {
      ASSERT_NEAR(ref_uv[y * 20 + x], out->BaseAddress(1)[y * out->BytesPerRow(1) + x],
                  kChromaTolerance);
    }
  }
  out->Unlock(1);

  // toI420 gives the same picture as three planes.
  std::shared_ptr<RTCMutableI420Buffer> i420 = wrapper.toI420();
  ASSERT_TRUE(i420);
  EXPECT_EQ(20, i420->width());
  EXPECT_EQ(14, i420->height());
  for (int y = 0; y < 14; ++y) {
    for (int x = 0; x < 20; ++x)
      ASSERT_EQ(ref_y[y * 20 + x], i420->dataY()[y * i420->strideY() + x]);
  }
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 10; ++x) {
      // In the interleaved reference row, sample x has its U byte at 2 * x and its V byte at 2 * x
      // + 1; swapped planes would fail here.
      ASSERT_NEAR(ref_uv[y * 20 + 2 * x], i420->dataU()[y * i420->strideU() + x], kChromaTolerance);
      ASSERT_NEAR(ref_uv[y * 20 + 2 * x + 1], i420->dataV()[y * i420->strideV() + x],
                  kChromaTolerance);
    }
  }
  src->Unlock(1);
  out->Release();
  src->Release();
}

TEST(RTCCVPixelBufferTest, RefusesCropsOutsideTheBufferAndUnlockableOutputs) {
  PixelBuffer* src = RandomNV12(32, 32, 3);
  PixelBuffer* out = PixelBuffer::Create(PixelFormat::kNV12FullRange, 16, 16);
  std::vector<uint8_t> scratch(4096);
  // The crop is as wide as the buffer but starts at column 2, so it would end at column 34 of 32.
  QivRTCCVPixelBuffer outside(src, 16, 16, 32, 32, 2, 0);
  EXPECT_FALSE(outside.cropAndScaleTo(out, scratch.data(), scratch.size()));
  EXPECT_FALSE(outside.toI420());
  QivRTCCVPixelBuffer whole(src);
  EXPECT_FALSE(whole.requiresCropping());
  out->SetLockFailure(true);
  EXPECT_FALSE(whole.cropAndScaleTo(out, scratch.data(), scratch.size()));
  out->SetLockFailure(false);
  // The same output and scratch now succeed, which shows that the lock alone caused the failure
  // above and that the failed call left the buffers usable.
  EXPECT_TRUE(whole.cropAndScaleTo(out, scratch.data(), scratch.size()));
  EXPECT_FALSE(out->IsLocked());
  EXPECT_FALSE(src->IsLocked());
  out->Release();
  src->Release();
}

// A source that cannot be locked has no planes to read: both calls fail, for a plain copy and
// for a scale, and leave nothing locked.
TEST(RTCCVPixelBufferTest, FailsWhenTheSourceCannotBeLocked) {
  PixelBuffer* src = RandomNV12(32, 32, 4);
  // Set only after RandomNV12 has returned, because filling the buffer needs a lock of its own.
  src->SetLockFailure(true);
  std::vector<uint8_t> scratch(4096);
  // Size 32 equals the crop and so needs no scaling; size 16 does.
  for (int size : {32, 16}) {
    PixelBuffer* out = PixelBuffer::Create(PixelFormat::kNV12FullRange, size, size);
    QivRTCCVPixelBuffer wrapper(src, size, size, 32, 32, 0, 0);
    EXPECT_FALSE(wrapper.cropAndScaleTo(out, scratch.data(), scratch.size())) << size;
    EXPECT_FALSE(wrapper.toI420()) << size;
    EXPECT_FALSE(out->IsLocked());
    out->Release();
  }
  EXPECT_FALSE(src->IsLocked());
  src->Release();
}

TEST(NV12ToI420ScalerTest, ScratchGrowsOnlyForLargerSources) {
  PixelBuffer* big = RandomNV12(40, 40, 4);
  PixelBuffer* small = RandomNV12(20, 20, 5);
  // The 10 x 10 target differs from both sources, so each run has to scale; an equal size would
  // bypass the scratch.
  rtc::scoped_refptr<I420Buffer> dst = I420Buffer::Create(10, 10);
  NV12ToI420Scaler scaler;
  auto run = [&](PixelBuffer* src) {
    src->Lock(1);
    scaler.NV12ToI420Scale(src->BaseAddress(0), src->BytesPerRow(0), src->BaseAddress(1),
                           src->BytesPerRow(1), src->Width(), src->Height(), dst->MutableDataY(),
                           dst->StrideY(), dst->MutableDataU(), dst->StrideU(), dst->MutableDataV(),
                           dst->StrideV(), 10, 10);
    src->Unlock(1);
  };
  run(small);
  // A 20 x 20 source has two chroma planes of 10 * 10 bytes, 200 in all; the 40 x 40 one below
  // needs 2 * 20 * 20 = 800.
  EXPECT_EQ(200, scaler.scratch_capacity());
  const uint8_t* first = scaler.scratch();
  run(small);
  // An unchanged pointer shows that a source of the same size reuses the block.
  EXPECT_EQ(first, scaler.scratch());
  run(big);
  EXPECT_EQ(800, scaler.scratch_capacity());
  run(small);
  // The smaller source keeps the larger block instead of shrinking it.
  EXPECT_EQ(800, scaler.scratch_capacity());
  big->Release();
  small->Release();
}

TEST(RTCI420BufferTest, WrapsTheCountedBuffer) {
  RTCMutableI420Buffer buffer(6, 5, 8, 4, 4);
  ASSERT_TRUE(buffer.valid());
  EXPECT_EQ(8, buffer.strideY());
  EXPECT_EQ(3, buffer.chromaWidth());
  EXPECT_EQ(3, buffer.chromaHeight());
  // Height 5 gives 3 chroma rows of stride 4, so the last byte is at index 11; with the height
  // rounded down there would be only 8 bytes.
  buffer.mutableDataV()[3 * 4 - 1] = 9;  // the last chroma byte of the odd height
  RTCI420Buffer shared(buffer.nativeI420Buffer());
  EXPECT_EQ(9, shared.dataV()[11]);
}

}  // namespace
}  // namespace rtcore
