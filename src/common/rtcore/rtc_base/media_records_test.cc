/*
 * Checks who owns the bytes behind the media records: reference-counted buffers, audio and video
 * frames, and the pixel buffers that video frames hold. The tests hand malloc'ed blocks to a
 * record, swap or detach them, and watch reference counts and pointers; several count on the
 * sanitizer build to report a double free or a leak, which no expectation here would show. The
 * others pin down plain values, such as setter limits, defaults, FourCC codes and the fields a
 * copied frame keeps.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/rtcore/rtc_base/audio_config.h"
#include "common/rtcore/rtc_base/audio_frame.h"
#include "common/rtcore/rtc_base/color_space.h"
#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/rtcore/rtc_base/media_buffer.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "platform/video/pixel_buffer.h"

namespace avbase {
namespace {

// Buffer releases a non-array block with free, so blocks handed to it must come from malloc, not
// from new.
uint8_t* MallocBytes(size_t size, uint8_t fill) {
  auto* block = static_cast<uint8_t*>(std::malloc(size));
  std::memset(block, fill, size);
  return block;
}

TEST(MediaBufferTest, ReleaseReportsTheLastReference) {
  // NewBuffer hands over one reference, so the extra AddRef makes two: the first Release returns
  // 1, the second destroys the buffer.
  ReferCountedObject<Buffer>* buffer = NewBuffer(MallocBytes(8, 1), 8);
  EXPECT_EQ(buffer->size(), 8u);
  EXPECT_EQ(buffer->capacity(), 8u);
  EXPECT_EQ(buffer->Payload(), buffer->data());
  buffer->set_offset(2);
  EXPECT_EQ(buffer->Payload(), buffer->data() + 2);
  buffer->AddRef();
  EXPECT_EQ(buffer->Release(), 1);
  EXPECT_EQ(buffer->Release(), 0);  // frees the block: the sanitizer build checks it
}

TEST(MediaBufferTest, FreesOnlyWhatItOwnsAndTheWayItWasMade) {
  uint8_t stack_bytes[4] = {1, 2, 3, 4};
  auto* borrowed = new ReferCountedObject<Buffer>(stack_bytes, 4, 4, false, false);
  // A directly built object starts at a count of 0, so it needs this AddRef; a Release from 0
  // would not destroy it.
  borrowed->AddRef();
  EXPECT_EQ(borrowed->Release(), 0);  // must not free the caller's bytes
  EXPECT_EQ(stack_bytes[3], 4);

  auto* array = new ReferCountedObject<Buffer>(new uint8_t[16], 16, 16, true, true);
  array->AddRef();
  EXPECT_EQ(array->Release(), 0);  // delete[]: a mismatched free fails the sanitizer build

  ReferCountedObject<Buffer>* empty = NewBuffer(nullptr, 0);
  EXPECT_EQ(empty->Payload(), nullptr);
  empty->Release();
}

TEST(ColorSpaceTest, SettersRefuseOutOfRangeValues) {
  ColorSpace cs;
  EXPECT_EQ(cs.primaries(), 2);
  EXPECT_EQ(cs.transfer(), 2);
  EXPECT_EQ(cs.matrix(), 2);
  EXPECT_EQ(cs.range(), 0);
  struct Case {
    uint8_t value;
    bool accepted;
  };
  const Case kMatrix[] = {{0, true},  {2, true},   {3, false},  {4, true},
                          {14, true}, {15, false}, {255, false}};
  for (const Case& c : kMatrix) {
    ColorSpace m;
    // Sets 9 first, a value that none of the cases use, so a refused value shows as an unchanged
    // field.
    m.SetMatrix(9);
    EXPECT_EQ(m.SetMatrix(c.value), c.accepted) << int{c.value};
    EXPECT_EQ(m.matrix(), c.accepted ? c.value : 9);
  }
  const Case kRange[] = {{0, true}, {3, true}, {4, false}};
  for (const Case& c : kRange) {
    ColorSpace r;
    r.SetRange(1);
    EXPECT_EQ(r.SetRange(c.value), c.accepted) << int{c.value};
    EXPECT_EQ(r.range(), c.accepted ? c.value : 1);
  }
}

TEST(AudioConfigTest, SampleRateForAudioMode) {
  // The pairs sit at the edges: modes 16 and 19 give 48000, their neighbours 15 and 20 give 16000,
  // as does -1.
  const int32_t kCases[][2] = {{0, 8000},   {1, 16000},  {15, 16000}, {16, 48000},
                               {19, 48000}, {20, 16000}, {-1, 16000}};
  for (const auto& c : kCases) EXPECT_EQ(SampleRateForAudioMode(c[0]), c[1]) << c[0];
  const AudioConfig& config = GetGlobalAudioConfig();
  EXPECT_EQ(&config, &GetGlobalAudioConfig());
  EXPECT_EQ(config.audio_mode, 1);
  EXPECT_EQ(config.codec_name, "opus");
  EXPECT_FALSE(config.ten_ms_io_buffer);
}

TEST(AudioFrameTest, PayloadOutlivesTheFrameWhileReferenced) {
  uint8_t* block = MallocBytes(640, 7);
  auto frame =
      std::make_shared<AudioFrame>(block, 640, kAudioFormatS16, 2, 16000, 160, -1, 100, 100, 100);
  EXPECT_EQ(frame->Data(), block);
  EXPECT_EQ(frame->size_, 640);
  EXPECT_EQ(frame->aux1_, 4);
  EXPECT_EQ(frame->aux2_, 2);
  ReferCountedObject<Buffer>* payload = frame->buffer_;
  // This second reference keeps the block alive when the frame goes; the Release below then
  // returns 0, which shows that the frame gave up its own.
  payload->AddRef();
  frame.reset();
  EXPECT_EQ(payload->Payload()[639], 7);
  EXPECT_EQ(payload->Release(), 0);

  AudioFrame own(320, kAudioFormatS16, 1, 16000, 160, 3, 1, 2, 3);
  ASSERT_NE(own.Data(), nullptr);
  std::memset(own.Data(), 0, 320);  // the whole block is ours to write
  EXPECT_EQ(own.extra_, 3);
  EXPECT_EQ(own.timestamp3_us_, 3);
}

TEST(EncodedAudioFrameTest, CopiesTheBytesAndStartsWithItsDefaults) {
  uint8_t bytes[3] = {9, 8, 7};
  EncodedAudioFrame frame(bytes, 3);
  ASSERT_NE(frame.Data(), nullptr);
  EXPECT_NE(frame.Data(), bytes);
  // Changing the source after construction shows that the frame holds a copy.
  bytes[0] = 0;
  EXPECT_EQ(frame.Data()[0], 9);
  EXPECT_EQ(frame.pts_us_, -1);
  EXPECT_EQ(frame.flag2_, 1);
  EXPECT_EQ(frame.stream_value_, -1);
  EXPECT_EQ(frame.payload_kind_, EncodedAudioFrame::kPayloadAudio);

  EncodedAudioFrame empty(nullptr, 0);
  EXPECT_EQ(empty.Data(), nullptr);
}

TEST(VideoFrameTest, DerivesI420PlanesFromStrides) {
  // The luma plane takes 8 * 5 = 40 bytes. The odd height rounds up for chroma, 3 rows of 4 bytes,
  // so U starts at 40, V at 40 + 12 = 52, and the block is 64 bytes.
  const int32_t strides[4] = {8, 4, 4, 0};
  uint8_t* block = MallocBytes(8 * 5 + 4 * 3 * 2, 0);
  VideoFrame frame(nullptr, nullptr, nullptr, nullptr, 0, strides, 8, 5, kVideoI420, 0);
  frame.SetData(block, kVideoI420, true);
  EXPECT_EQ(frame.Data(), block);
  EXPECT_EQ(frame.DataY(), block);
  EXPECT_EQ(frame.DataU(), block + 40);
  EXPECT_EQ(frame.DataV(), block + 52);
  EXPECT_EQ(frame.MutableDataV(), block + 52);
}

TEST(VideoFrameTest, SettingTheSameBlockAgainDoesNotFreeIt) {
  const int32_t strides[4] = {4, 2, 2, 0};
  uint8_t* block = MallocBytes(24, 5);
  VideoFrame frame(block, block, block + 16, block + 20, 24, strides, 4, 4, kVideoI420, 0);
  // Freeing the old block without comparing it with the new one would leave the frame pointing at
  // freed memory.
  frame.SetData(block, true);
  EXPECT_EQ(frame.DataU()[0], 5);  // still readable: the sanitizer build catches a free
  uint8_t* other = MallocBytes(24, 6);
  frame.SetData(other, true);  // frees the first block
  EXPECT_EQ(frame.DataU(), other + 16);
}

TEST(VideoFrameTest, NullDataDetachesTheBlockOrFreesItWhenAsked) {
  const int32_t strides[4] = {4, 2, 2, 0};
  uint8_t* block = MallocBytes(24, 0);
  {
    VideoFrame frame(block, 24, 4, 4, kVideoNV12, 0);
    // With false the block is detached, not freed, so the test still owns it and gives the same
    // block to the second frame.
    frame.SetData(nullptr, false);
    EXPECT_EQ(frame.Data(), nullptr);
    EXPECT_EQ(frame.DataY(), nullptr);
    EXPECT_EQ(frame.format_, kVideoFormatNone);
  }
  {
    VideoFrame frame(block, block, block + 16, block + 20, 24, strides, 4, 4, kVideoI420, 0);
    frame.SetData(nullptr, true);  // frees it: no leak in the sanitizer build
    EXPECT_EQ(frame.Data(), nullptr);
  }
}

TEST(VideoFrameTest, HoldsARetainedPixelBuffer) {
  platform::PixelBuffer* first =
      platform::PixelBuffer::Create(platform::PixelFormat::kNV12FullRange, 16, 16);
  platform::PixelBuffer* second =
      platform::PixelBuffer::Create(platform::PixelFormat::kI420, 16, 16);
  {
    VideoFrame frame(first, 0, 16, 16, kVideoPixelBuffer, 90);
    EXPECT_EQ(frame.format_, kVideoPixelBuffer);
    EXPECT_EQ(frame.PixelBuffer(), first);
    EXPECT_EQ(frame.Data(), nullptr);
    // One reference is the test's from Create, the other the frame's.
    EXPECT_EQ(first->RetainCount(), 2);
    frame.SetPixelBuffer(first);
    EXPECT_EQ(first->RetainCount(), 2) << "the same buffer is not retained twice";
    frame.SetPixelBuffer(second);
    EXPECT_EQ(first->RetainCount(), 1);
    EXPECT_EQ(second->RetainCount(), 2);
  }
  EXPECT_EQ(second->RetainCount(), 1) << "released with the frame";

  VideoFrame cleared(first, 0, 16, 16, kVideoPixelBuffer, 0);
  cleared.SetData(nullptr, false);
  EXPECT_EQ(first->RetainCount(), 1);
  EXPECT_EQ(cleared.format_, kVideoFormatNone);
  EXPECT_EQ(cleared.PixelBuffer(), nullptr);
  EXPECT_EQ(cleared.Data(), nullptr);

  // Leaving format 15 for a block: the buffer goes, the block is owned.
  VideoFrame switched(second, 0, 16, 16, kVideoPixelBuffer, 0);
  switched.SetData(MallocBytes(384, 0), kVideoI420, false);
  EXPECT_EQ(second->RetainCount(), 1);
  EXPECT_EQ(switched.PixelBuffer(), nullptr);
  EXPECT_NE(switched.Data(), nullptr);

  // Entering format 15 lets the old block go.
  VideoFrame entered(MallocBytes(64, 0), 64, 4, 4, kVideoBGRA, 0);
  // The format argument decides how the pointer is read: here as a pixel buffer, which the frame
  // retains, not as bytes.
  entered.SetData(first, kVideoPixelBuffer, true);
  EXPECT_EQ(entered.Data(), nullptr);
  EXPECT_EQ(entered.PixelBuffer(), first);
  // Drops the frame's hold on the first buffer, so the count of 1 checked below is the test's own
  // reference alone.
  entered.SetData(nullptr, false);

  VideoFrame not_a_buffer(MallocBytes(64, 0), 64, 4, 4, kVideoBGRA, 0);
  not_a_buffer.SetPixelBuffer(first);
  EXPECT_EQ(first->RetainCount(), 1) << "only format-15 frames take pixel buffers";

  // The frames still in scope have let both buffers go by now, so these are the last references.
  first->Release();
  second->Release();
}

TEST(VideoFrameTest, TextureFrameCopiesItsMatrix) {
  float matrix[VideoFrame::kMatrixFloats];
  for (int i = 0; i < VideoFrame::kMatrixFloats; ++i) matrix[i] = static_cast<float>(i);
  VideoFrame frame(7, 64, 32, matrix, kVideoTexture, 0);
  // The frame must have its own copy, or entry 15 would now read -1.
  matrix[15] = -1;
  EXPECT_EQ(frame.texture_id_, 7);
  EXPECT_EQ(frame.texture_matrix_[15], 15.0f);
  VideoFrame plain(8, 64, 32, nullptr, kVideoTexture, 0);
  EXPECT_EQ(plain.texture_matrix_[0], 0.0f);
  EXPECT_EQ(plain.Data(), nullptr);
}

TEST(VideoFrameTest, FourCCOfFormats) {
  // The first character sits in the lowest byte: 'I' is 0x49, '4' 0x34, '2' 0x32 and '0' 0x30,
  // read from the right.
  EXPECT_EQ(VideoFormatFourCC(kVideoI420), 0x30323449u);  // "I420"
  EXPECT_EQ(VideoFormatFourCC(kVideoBGRA), 0x41524742u);  // "BGRA"
  EXPECT_EQ(VideoFormatFourCC(kVideoRaw), 0x20776172u);   // "raw "
  // These numbers map to the "any" code, unlike 21 and -2 below, which count as invalid.
  for (int32_t format : {-1, 14, 15, 16, 17, 18}) EXPECT_EQ(VideoFormatFourCC(format), kFourCCAny);
  EXPECT_EQ(VideoFormatFourCC(21), kFourCCInvalid);
  EXPECT_EQ(VideoFormatFourCC(-2), kFourCCInvalid);
}

TEST(EncodedVideoFrameTest, CopyWithPayloadKeepsTheOtherFields) {
  EncodedVideoFrame source(MallocBytes(10, 1), 10, 640, 360, 1234, 55, 55000,
                           EncodedVideoFrame::kKeyFrame, 90, EncodedVideoFrame::kCodecH264);
  source.id_ = "cam0";
  source.color_space_.SetMatrix(1);
  source.color_space_.SetRange(2);
  source.dts_us_ = 54000;
  source.render_end_ms_ = 9;
  source.encoder_pts_us_ = 77;
  source.encode_end_ms_ = 88;
  source.picture_id_ = 12;
  source.qp_ = 30;

  // Size and payload come from the new block, the other fields checked here from the source. The
  // encoder timestamp is the exception: 77 in the source, 0 in the copy, although encode_end_ms_
  // is carried over.
  auto copy = EncodedVideoFrame::CopyWithPayload(source, MallocBytes(4, 2), 4);
  EXPECT_EQ(copy->size_, 4);
  EXPECT_EQ(copy->Data()[3], 2);
  EXPECT_EQ(copy->id_, "cam0");
  EXPECT_TRUE(copy->color_space_ == source.color_space_);
  EXPECT_TRUE(copy->IsKeyFrame());
  EXPECT_EQ(copy->ssrc_, 1234u);
  EXPECT_EQ(copy->rotation_, 90);
  EXPECT_EQ(copy->pts_us_, 55000);
  EXPECT_EQ(copy->dts_us_, 54000);
  EXPECT_EQ(copy->render_end_ms_, 9);
  EXPECT_EQ(copy->encoder_pts_us_, 0);
  EXPECT_EQ(copy->encode_end_ms_, 88);
  EXPECT_EQ(copy->picture_id_, 12);
  EXPECT_EQ(copy->qp_, 30);
  EXPECT_EQ(source.Data()[9], 1) << "the source keeps its payload";
}

TEST(EncodedVideoFrameTest, OnlyTypeOneIsAKeyFrame) {
  for (int32_t type : {0, 1, 2, 3}) {
    // A frame without payload still answers by its type, and its data pointer is null.
    EncodedVideoFrame frame(nullptr, 0, 0, 0, 0, 0, 0, type, 0, EncodedVideoFrame::kCodecHevc);
    EXPECT_EQ(frame.IsKeyFrame(), type == 1) << type;
    EXPECT_EQ(frame.Data(), nullptr);
  }
}

}  // namespace
}  // namespace avbase
