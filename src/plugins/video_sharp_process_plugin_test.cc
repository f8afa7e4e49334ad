/*
 * Runs frames through a real VideoSharpProcessPlugin linked to a SinkPlugin and checks what
 * arrives there. Expected pictures come from calling the same sharpener directly on the luma rows,
 * so the tests pin down what the plugin does around it: which bytes it hands over, what it copies
 * and what it leaves alone. The fixture links the two plugins, and Feed plays the part of the
 * upstream source by calling DataProcess on the plugin's own queue. The cases cover pixel buffers,
 * data blocks, input that is passed through, and a plugin with no destination.
 */
#include "plugins/video_sharp_process_plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/micro_core.h"
#include "kesh/cas.h"
#include "platform/video/pixel_buffer.h"
#include "plugins/plugin_test_util.h"
#include "testing/scoped_process_state.h"

namespace avcore {
namespace {

using testing_util::LogLines;
using testing_util::SinkPlugin;

// Rows of `width` bytes, `stride` apart, from `plane`.
std::vector<uint8_t> Rows(const uint8_t* plane, size_t stride, int width, int height) {
  std::vector<uint8_t> rows;
  for (int y = 0; y < height; ++y)
    rows.insert(rows.end(), plane + y * stride, plane + y * stride + width);
  return rows;
}

// What the sharpener makes of a luma plane (packed rows).
std::vector<uint8_t> Sharpened(const std::vector<uint8_t>& luma, int width, int height) {
  // Created with the same arguments as the plugin's own sharpener, so a change of strength in the
  // header moves both sides of the comparison.
  kesh::Cas cas(1, 1, kVideoSharpStrength);
  std::vector<uint8_t> out(luma.size());
  // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and do not
  // compile in a function that returns one.
  EXPECT_EQ(kesh::kCasOk, cas.process_luma(luma.data(), width, out.data(), width, width,
                                           kVideoSharpStrength, height));
  return out;
}

void FillRandom(uint8_t* bytes, size_t size, uint32_t seed) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(rng());
}

class VideoSharpProcessPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sharp_ = std::make_shared<VideoSharpProcessPlugin>(&core_, kVideoSharpProcessPluginId);
    encoder_ = std::make_shared<SinkPlugin>(&core_, 8);
    sharp_->Init();
    encoder_->Init();
    ASSERT_EQ(0, core_.LinkSourceDest(sharp_, encoder_, nullptr));
    // LinkProcess belongs on this queue. Flushing it lets the link settle before a test feeds its
    // first frame, which would be dropped while there is no destination.
    sharp_->GetTaskQueue()->Flush(true, true);
  }
  void TearDown() override {
    sharp_->UnInit();
    encoder_->UnInit();
  }

  void Feed(const std::shared_ptr<PluginData>& data) {
    // DataProcess checks that it is on the plugin's queue, so it cannot be called directly from
    // the test thread. The lambda captures by reference and therefore relies on InvokeInternal
    // returning only after it has run.
    sharp_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                           [&] { sharp_->DataProcess(data, nullptr); });
  }

  // Members are destroyed in reverse order: the plugins go before core_, whose address they were
  // given, and the process state goes last.
  morvo_testing::ScopedProcessStateForTest process_state_;
  MicroCoreHandler core_;
  std::shared_ptr<VideoSharpProcessPlugin> sharp_;
  std::shared_ptr<SinkPlugin> encoder_;
};

// The host's buffer may come again (a still screen repeated): it stays as it was, and the
// same buffer twice gives the same sharpened picture.
TEST_F(VideoSharpProcessPluginTest, SharpensAnNv12PixelBufferIntoABufferOfItsOwn) {
  constexpr int kWidth = 100, kHeight = 36;
  platform::PixelBufferPtr buffer(
      platform::PixelBuffer::Create(platform::PixelFormat::kNV12FullRange, kWidth, kHeight, 64));
  ASSERT_EQ(0, buffer->Lock(platform::kPixelBufferLockReadWrite));
  FillRandom(buffer->BaseAddress(0), buffer->DataSize(), 11);
  const std::vector<uint8_t> luma =
      Rows(buffer->BaseAddress(0), buffer->BytesPerRow(0), kWidth, kHeight);
  const std::vector<uint8_t> chroma =
      Rows(buffer->BaseAddress(1), buffer->BytesPerRow(1), kWidth, kHeight / 2);
  // Takes in the row padding and the chroma as well, so a stray write outside the visible luma
  // would show up in the last check.
  const std::vector<uint8_t> whole(buffer->BaseAddress(0),
                                   buffer->BaseAddress(0) + buffer->DataSize());
  buffer->Unlock(platform::kPixelBufferLockReadWrite);

  // The second value is half a luma row, whatever the buffer's real chroma stride is. The check on
  // out->strides[1] below still holds, because the plugin reads the strides from its new buffer
  // and does not copy these.
  const int32_t strides[4] = {static_cast<int32_t>(buffer->BytesPerRow(0)),
                              static_cast<int32_t>(buffer->BytesPerRow(0)) / 2, 0, 0};
  // Retain gives the frame a reference of its own, so the buffer can still be read through
  // `buffer` at the end of the test.
  auto frame = std::make_shared<vyx::VideoFrame>(buffer->Retain(), kWidth, kHeight,
                                                 kImageFormatNV12, strides, 777, 90);
  frame->streamId = 3;
  frame->captureTimeMs = 55;
  Feed(frame);
  Feed(frame);

  const std::vector<uint8_t> expected = Sharpened(luma, kWidth, kHeight);
  // Without this, a sharpener that changed nothing would let the comparisons below pass on an
  // unsharpened picture.
  ASSERT_NE(luma, expected);
  ASSERT_EQ(2u, encoder_->Items().size());
  for (int i = 0; i < 2; ++i) {
    auto out = encoder_->Frame(i);
    ASSERT_TRUE(out && out->pixelBuffer);
    ASSERT_NE(buffer.get(), out->pixelBuffer);
    platform::PixelBuffer* sharp = out->pixelBuffer;
    EXPECT_EQ(kWidth, sharp->Width());
    EXPECT_EQ(kHeight, sharp->Height());
    EXPECT_EQ(static_cast<int32_t>(sharp->BytesPerRow(0)), out->strides[0]);
    EXPECT_EQ(static_cast<int32_t>(sharp->BytesPerRow(1)), out->strides[1]);
    EXPECT_EQ(kImageFormatNV12, out->format);
    EXPECT_EQ(777, out->pts);
    EXPECT_EQ(90, out->rotation);
    EXPECT_EQ(3, out->streamId);
    EXPECT_EQ(55, out->captureTimeMs);
    ASSERT_EQ(0, sharp->Lock(platform::kPixelBufferLockReadOnly));
    EXPECT_EQ(expected, Rows(sharp->BaseAddress(0), sharp->BytesPerRow(0), kWidth, kHeight)) << i;
    EXPECT_EQ(chroma, Rows(sharp->BaseAddress(1), sharp->BytesPerRow(1), kWidth, kHeight / 2));
    sharp->Unlock(platform::kPixelBufferLockReadOnly);
  }
  ASSERT_EQ(0, buffer->Lock(platform::kPixelBufferLockReadOnly));
  EXPECT_EQ(whole, std::vector<uint8_t>(buffer->BaseAddress(0),
                                        buffer->BaseAddress(0) + buffer->DataSize()));
  buffer->Unlock(platform::kPixelBufferLockReadOnly);
}

TEST_F(VideoSharpProcessPluginTest, SharpensTheLumaOfDataBlockFrames) {
  // The stride leaves 6 bytes of padding after each 90-byte row, so code that mistook the width
  // for the stride would fail here.
  constexpr int kWidth = 90, kHeight = 20, kStride = 96;
  for (int32_t format : {kImageFormatI420, kImageFormatNV21, kImageFormatNV12}) {
    const int32_t strides[4] = {kStride, format == kImageFormatI420 ? kStride / 2 : kStride,
                                format == kImageFormatI420 ? kStride / 2 : 0, 0};
    auto frame = std::make_shared<vyx::VideoFrame>(kWidth, kHeight, strides, format, 1, 0);
    // Seeding with the format gives each round its own picture.
    FillRandom(frame->data, static_cast<size_t>(frame->dataSize), format);
    const std::vector<uint8_t> before(frame->data, frame->data + frame->dataSize);
    Feed(frame);
    auto items = encoder_->Items();
    // The sink keeps the items of earlier rounds, so the latest frame is the last one.
    auto out = std::dynamic_pointer_cast<vyx::VideoFrame>(items.back());
    ASSERT_TRUE(out);
    // The plugin falls back to sending the same frame object, so equal pointers would mean that
    // sharpening was skipped.
    ASSERT_NE(frame, out) << format;
    EXPECT_EQ(std::vector<uint8_t>(frame->data, frame->data + frame->dataSize), before);
    EXPECT_EQ(frame->dataSize, out->dataSize);
    EXPECT_EQ(format, out->format);
    EXPECT_EQ(Sharpened(Rows(before.data(), kStride, kWidth, kHeight), kWidth, kHeight),
              Rows(out->data, kStride, kWidth, kHeight))
        << format;
    // The luma takes 96 x 20 = 1920 bytes in all three formats, and chroma is what follows, in one
    // plane or two. A single comparison from there to the end therefore serves each format.
    const size_t luma_bytes = kStride * kHeight;
    EXPECT_EQ(std::vector<uint8_t>(before.begin() + luma_bytes, before.end()),
              std::vector<uint8_t>(out->data + luma_bytes, out->data + out->dataSize))
        << format;
  }
}

// Everything the sharpener cannot or must not work on is forwarded as it came.
TEST_F(VideoSharpProcessPluginTest, ForwardsEverythingElseUnchanged) {
  const int32_t strides[4] = {64, 64, 0, 0};
  auto argb = std::make_shared<vyx::VideoFrame>(64, 16, strides, kImageFormatARGB, 1, 0);
  // YV12 is not in the plugin's list of formats, so it passes through although its data would be
  // large enough.
  auto yv12 = std::make_shared<vyx::VideoFrame>(64, 16, strides, kImageFormatYV12, 1, 0);
  auto texture = std::make_shared<vyx::VideoFrame>(5u, 64, 16, kImageFormatTexture2D, 1);
  auto oes = std::make_shared<vyx::VideoFrame>(5u, 64, 16, kImageFormatTextureOES, 1);
  // Data smaller than stride x height, a stride below the width, no data at all.
  auto* small_block = static_cast<uint8_t*>(std::malloc(64 * 16 - 1));
  auto small = std::make_shared<vyx::VideoFrame>(small_block, 64 * 16 - 1, 64, 16, strides,
                                                 kImageFormatNV12, 1, 0);
  const int32_t narrow_strides[4] = {32, 32, 0, 0};
  auto narrow = std::make_shared<vyx::VideoFrame>(64, 16, narrow_strides, kImageFormatNV12, 1, 0);
  auto empty =
      std::make_shared<vyx::VideoFrame>(nullptr, 0, 64, 16, strides, kImageFormatNV12, 1, 0);
  // A pixel buffer with no luma plane, and one that cannot be locked.
  auto bgra = std::make_shared<vyx::VideoFrame>(
      platform::PixelBuffer::Create(platform::PixelFormat::kBGRA, 8, 8), 8, 8, kImageFormatNV12,
      strides, 1, 0);
  platform::PixelBuffer* locked_out =
      platform::PixelBuffer::Create(platform::PixelFormat::kI420, 8, 8);
  // Makes the plugin's lock on the incoming buffer fail, which ends in the null return after both
  // locks are tried.
  locked_out->SetLockFailure(true);
  auto unlockable =
      std::make_shared<vyx::VideoFrame>(locked_out, 8, 8, kImageFormatI420, strides, 1, 0);
  // Not a VideoFrame, so the plugin's dynamic_cast yields null.
  auto audio = std::make_shared<PluginData>(kPluginDataRawAudio);
  const std::vector<std::shared_ptr<PluginData>> items = {
      argb, yv12, texture, oes, small, narrow, empty, bgra, unlockable, audio};
  for (const auto& item : items) Feed(item);
  Feed(nullptr);  // handed to the link, which refuses empty data
  // Compares pointers, so the same objects must arrive in the order they were fed. A copy with
  // equal contents would fail, and so would an extra item for the null.
  EXPECT_EQ(items, encoder_->Items());
}

TEST_F(VideoSharpProcessPluginTest, ForwardsNothingWithoutADestination) {
  LogLines logs;
  const int32_t strides[4] = {16, 16, 0, 0};
  // Unlinking any link clears the one destination.
  auto other = std::make_shared<PluginLinkInfo>(sharp_, encoder_, nullptr);
  sharp_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { sharp_->UnlinkProcess(other); });
  // One frame that would be sharpened and one that would be passed through: both have to stop at
  // the missing destination.
  Feed(std::make_shared<vyx::VideoFrame>(16, 16, strides, kImageFormatNV12, 1, 0));
  Feed(std::make_shared<vyx::VideoFrame>(16, 16, strides, kImageFormatARGB, 1, 0));
  EXPECT_TRUE(encoder_->Items().empty());
  EXPECT_EQ(1, logs.Count("[VideoSharp]plugin a unlink process"));
}

}  // namespace
}  // namespace avcore
