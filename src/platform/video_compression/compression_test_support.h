// Test helpers for code that drives the compression session: a moving NV12 test pattern and
// a decode of Annex B access units with libavcodec's decoders. Header only; include it from
// tests alone.
#ifndef PLATFORM_VIDEO_COMPRESSION_COMPRESSION_TEST_SUPPORT_H_
#define PLATFORM_VIDEO_COMPRESSION_COMPRESSION_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/video/pixel_buffer_pool.h"
#include "platform/video/pixel_buffer.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace platform {

// A buffer from the pool with one reference for the caller (null on failure).
inline int TakePixelBuffer(PixelBufferPool* pool, PixelBuffer** out) {
  PixelBufferPtr buffer;
  const int status = pool->CreatePixelBuffer(0, &buffer);
  *out = buffer.release();
  return status;
}

// Moving gradient with a square, so that frames differ.
inline void FillPattern(PixelBuffer* buffer, int index) {
  ASSERT_EQ(buffer->Lock(kPixelBufferLockReadWrite), kPixelBufferOk);
  const int w = buffer->Width();
  const int h = buffer->Height();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = buffer->BaseAddress(0) + y * buffer->BytesPerRow(0);
    for (int x = 0; x < w; ++x) {
      const bool square = x / 64 == index % (w / 64) && y / 64 == 2;
      row[x] = square ? 235 : static_cast<uint8_t>((x + y + 4 * index) & 0xFF);
    }
  }
  for (int y = 0; y < (h + 1) / 2; ++y) {
    uint8_t* row = buffer->BaseAddress(1) + y * buffer->BytesPerRow(1);
    for (int x = 0; x < (w + 1) / 2; ++x) {
      row[2 * x] = static_cast<uint8_t>(128 + (x % 32));
      row[2 * x + 1] = static_cast<uint8_t>(128 - (y % 32));
    }
  }
  buffer->Unlock(kPixelBufferLockReadWrite);
}

// FillPattern under a noise texture that moves two pixels a frame, with a little fresh noise
// each frame: it costs bits at any rate without looking like a new scene.
inline void FillNoisyPattern(PixelBuffer* buffer, int index) {
  FillPattern(buffer, index);
  ASSERT_EQ(buffer->Lock(kPixelBufferLockReadWrite), kPixelBufferOk);
  auto hash = [](uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    return v ^ (v >> 16);
  };
  for (int y = 0; y < buffer->Height(); ++y) {
    uint8_t* row = buffer->BaseAddress(0) + y * buffer->BytesPerRow(0);
    for (int x = 0; x < buffer->Width(); ++x) {
      const uint32_t texture = hash(static_cast<uint32_t>(y * 65536 + x + 2 * index));
      const uint32_t fresh = hash(static_cast<uint32_t>((index * 4096 + y) * 4096 + x));
      row[x] = static_cast<uint8_t>(row[x] / 2 + (texture & 63) + (fresh & 7));
    }
  }
  buffer->Unlock(kPixelBufferLockReadWrite);
}

// Decodes the access units in order; the number of pictures, or -1 on a decoder error.
inline int DecodeAll(bool hevc, const std::vector<std::vector<uint8_t>>& units, int width,
                     int height) {
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->err_recognition = AV_EF_EXPLODE;
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int pictures = 0;
  bool failed = false;
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      EXPECT_EQ(frame->width, width);
      EXPECT_EQ(frame->height, height);
      if (frame->decode_error_flags != 0) failed = true;
      ++pictures;
    }
  };
  for (const auto& unit : units) {
    av_new_packet(packet, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), packet->data);
    if (avcodec_send_packet(ctx, packet) < 0) failed = true;
    av_packet_unref(packet);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return failed ? -1 : pictures;
}

}  // namespace platform

#endif  // PLATFORM_VIDEO_COMPRESSION_COMPRESSION_TEST_SUPPORT_H_
