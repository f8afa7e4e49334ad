/*
 * Compares FillCodecPlanes with separately made results for the three layouts. NV12 input is
 * checked against ReferenceFill, plain loops over the same locked bytes; BGRA input is checked
 * against the fill of an NV12 buffer that ArgbToNv12FullRange made from the same pixels. Planes
 * supplies the destinations, and whole storages are compared, padding included, so a stray write
 * past a row's end shows up. The random generators have fixed seeds, which makes a failure
 * repeatable.
 */
#include "platform/video_compression/codec_frame_fill.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/video/pixel_buffer.h"
#include "platform/video/yuv_full_range.h"

namespace platform {
namespace {

// Destination planes with padded rows; the bytes past each row must stay untouched.
struct Planes {
  // Sizes the planes for one layout. For 33x17 in kI010 a luma row is 66 bytes and a chroma row 17
  // * 2 = 34, with 9 chroma rows; in kNv12 the second plane takes 34 bytes per row and the third
  // does not exist.
  Planes(CodecPlaneLayout layout, int width, int height) {
    const int sample = layout == CodecPlaneLayout::kI010 ? 2 : 1;
    const int chroma_w = (width + 1) / 2;
    const int rows[3] = {height, (height + 1) / 2, (height + 1) / 2};
    const int row_bytes[3] = {
        width * sample, layout == CodecPlaneLayout::kNv12 ? chroma_w * 2 : chroma_w * sample,
        layout == CodecPlaneLayout::kNv12 ? 0 : chroma_w * sample};
    for (int i = 0; i < 3; ++i) {
      if (row_bytes[i] == 0) continue;
      // The 32 spare bytes stay 0xEE in a correct fill; both sides of a comparison start with the
      // same filler.
      planes.stride[i] = row_bytes[i] + 32;
      storage[i].assign(static_cast<size_t>(planes.stride[i]) * rows[i], 0xEE);
      planes.data[i] = storage[i].data();
    }
  }
  // The data pointers lead into storage, so a copied Planes would still write to the original's
  // vectors.
  CodecPlanes planes;
  std::vector<uint8_t> storage[3];
};

// The per-sample copies the encode step used to make, as the reference.
void ReferenceFill(const uint8_t* src_y, size_t y_stride, const uint8_t* src_uv,
                   size_t uv_stride, int width, int height, CodecPlaneLayout layout,
                   const CodecPlanes& out) {
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  for (int row = 0; row < height; ++row) {
    const uint8_t* y = src_y + row * y_stride;
    if (layout == CodecPlaneLayout::kI010) {
      auto* o = reinterpret_cast<uint16_t*>(out.data[0] + row * out.stride[0]);
      for (int col = 0; col < width; ++col) o[col] = static_cast<uint16_t>(y[col] << 2);
    } else {
      std::memcpy(out.data[0] + row * out.stride[0], y, width);
    }
  }
  for (int row = 0; row < chroma_height; ++row) {
    const uint8_t* uv = src_uv + row * uv_stride;
    if (layout == CodecPlaneLayout::kNv12) {
      std::memcpy(out.data[1] + row * out.stride[1], uv, static_cast<size_t>(chroma_width) * 2);
    } else if (layout == CodecPlaneLayout::kI420) {
      for (int col = 0; col < chroma_width; ++col) {
        // Even bytes of a chroma row are the first component and go to plane 1, odd ones to plane
        // 2.
        out.data[1][row * out.stride[1] + col] = uv[2 * col];
        out.data[2][row * out.stride[2] + col] = uv[2 * col + 1];
      }
    } else {
      auto* u = reinterpret_cast<uint16_t*>(out.data[1] + row * out.stride[1]);
      auto* v = reinterpret_cast<uint16_t*>(out.data[2] + row * out.stride[2]);
      for (int col = 0; col < chroma_width; ++col) {
        u[col] = static_cast<uint16_t>(uv[2 * col] << 2);
        v[col] = static_cast<uint16_t>(uv[2 * col + 1] << 2);
      }
    }
  }
}

// Returns a buffer with one reference, which the caller must release. Its rows are padded to 64
// bytes.
PixelBuffer* RandomNv12(int width, int height, std::mt19937* rng) {
  PixelBuffer* buffer = PixelBuffer::Create(PixelFormat::kNV12FullRange, width, height, 64);
  buffer->Lock(kPixelBufferLockReadWrite);
  for (int plane = 0; plane < 2; ++plane) {
    uint8_t* p = buffer->BaseAddress(plane);
    // The noise covers the row padding as well, so a fill that took the width for the stride would
    // read wrong samples.
    const size_t bytes = buffer->BytesPerRow(plane) * buffer->PlaneHeight(plane);
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>((*rng)());
  }
  buffer->Unlock(kPixelBufferLockReadWrite);
  return buffer;
}

TEST(CodecFrameFillTest, MatchesThePerSampleCopiesForEveryLayoutAndSize) {
  std::mt19937 rng(7);
  // 33x17 and 1281x721 have odd sides, where the last chroma pair covers a single column or row;
  // 2x2 has one chroma pair.
  const int kSizes[][2] = {{64, 48}, {33, 17}, {2, 2}, {1281, 721}};
  const CodecPlaneLayout kLayouts[] = {CodecPlaneLayout::kNv12, CodecPlaneLayout::kI420,
                                       CodecPlaneLayout::kI010};
  for (const auto& size : kSizes) {
    const int width = size[0];
    const int height = size[1];
    PixelBuffer* buffer = RandomNv12(width, height, &rng);
    for (CodecPlaneLayout layout : kLayouts) {
      SCOPED_TRACE(::testing::Message() << width << "x" << height << " layout "
                                        << static_cast<int>(layout));
      Planes got(layout, width, height);
      Planes want(layout, width, height);
      ASSERT_TRUE(FillCodecPlanes(buffer, width, height, layout, got.planes));
      // FillCodecPlanes has let go of its lock, and BaseAddress gives null without one, so the
      // reference needs a lock of its own.
      buffer->Lock(kPixelBufferLockReadOnly);
      ReferenceFill(buffer->BaseAddress(0), buffer->BytesPerRow(0), buffer->BaseAddress(1),
                    buffer->BytesPerRow(1), width, height, layout, want.planes);
      buffer->Unlock(kPixelBufferLockReadOnly);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(got.storage[i], want.storage[i]) << "plane " << i;
      EXPECT_FALSE(buffer->IsLocked());
    }
    buffer->Release();
  }
}

// BGRA (the render target's read-back) is the full-range NV12 of the colour conversion, in
// every layout, whether it is written straight into the codec's planes or through scratch.
TEST(CodecFrameFillTest, BgraFillsEveryLayoutWithItsFullRangeNv12) {
  std::mt19937 rng(5);
  const int kSizes[][2] = {{544, 960}, {33, 17}, {2, 2}};
  const CodecPlaneLayout kLayouts[] = {CodecPlaneLayout::kNv12, CodecPlaneLayout::kI420,
                                       CodecPlaneLayout::kI010};
  // Shared by the sizes, which shrink: 544x960 leaves 783360 bytes behind and 33x17 then needs
  // 867. The kNv12 layout does not touch it.
  std::vector<uint8_t> scratch;
  for (const auto& size : kSizes) {
    const int width = size[0];
    const int height = size[1];
    PixelBuffer* bgra = PixelBuffer::Create(PixelFormat::kBGRA, width, height, 64);
    PixelBuffer* nv12 = PixelBuffer::Create(PixelFormat::kNV12FullRange, width, height, 64);
    bgra->Lock(kPixelBufferLockReadWrite);
    nv12->Lock(kPixelBufferLockReadWrite);
    const size_t bytes = bgra->BytesPerRow(0) * bgra->PlaneHeight(0);
    for (size_t i = 0; i < bytes; ++i) bgra->BaseAddress(0)[i] = static_cast<uint8_t>(rng());
    // The expected picture comes from the same conversion the fill uses, so this test is about
    // paths and layouts, not colour arithmetic.
    ASSERT_EQ(ArgbToNv12FullRange(bgra->BaseAddress(0), static_cast<int>(bgra->BytesPerRow(0)),
                                  nv12->BaseAddress(0), static_cast<int>(nv12->BytesPerRow(0)),
                                  nv12->BaseAddress(1), static_cast<int>(nv12->BytesPerRow(1)),
                                  width, height),
              0);
    bgra->Unlock(kPixelBufferLockReadWrite);
    nv12->Unlock(kPixelBufferLockReadWrite);
    for (CodecPlaneLayout layout : kLayouts) {
      // The cast gives the list elements one type; with a bare nullptr next to &scratch it could
      // not be deduced.
      for (std::vector<uint8_t>* given : {static_cast<std::vector<uint8_t>*>(nullptr), &scratch}) {
        SCOPED_TRACE(::testing::Message()
                     << width << "x" << height << " layout " << static_cast<int>(layout)
                     << " scratch " << (given != nullptr));
        Planes got(layout, width, height);
        Planes want(layout, width, height);
        ASSERT_TRUE(FillCodecPlanes(bgra, width, height, layout, got.planes, given));
        ASSERT_TRUE(FillCodecPlanes(nv12, width, height, layout, want.planes));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(got.storage[i], want.storage[i]) << "plane " << i;
        EXPECT_FALSE(bgra->IsLocked());
      }
    }
    bgra->Release();
    nv12->Release();
  }
}

TEST(CodecFrameFillTest, RefusesALockFailureAndOtherFormatsWithoutWriting) {
  std::mt19937 rng(1);
  PixelBuffer* nv12 = RandomNv12(16, 16, &rng);
  PixelBuffer* i420 = PixelBuffer::Create(PixelFormat::kI420, 16, 16);
  Planes out(CodecPlaneLayout::kNv12, 16, 16);
  const std::vector<uint8_t> untouched = out.storage[0];
  // The failure stays set for nv12, while i420 is turned away for its format before a lock is
  // tried.
  nv12->SetLockFailure(true);
  EXPECT_FALSE(FillCodecPlanes(nv12, 16, 16, CodecPlaneLayout::kNv12, out.planes));
  EXPECT_FALSE(FillCodecPlanes(i420, 16, 16, CodecPlaneLayout::kNv12, out.planes));
  EXPECT_EQ(out.storage[0], untouched);
  nv12->Release();
  i420->Release();
}

}  // namespace
}  // namespace platform
