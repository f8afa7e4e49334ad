/*
 * Runs an image through a chain of packed I420 buffers: conversion_buffer_ takes the cropped and
 * rotated source, mirror_buffer_ the optional flip, and output_buffer_ the fitted picture that is
 * converted into the caller's memory. The setters only store geometry; Init checks it, sizes the
 * buffers and decides whether Process can be a single copy. The steps share one layout, with
 * chroma strides of half the width, U at the luma area and V at 5/4 of it, so a change to it must
 * be made in every step. SetRotationAndCrop reads the source size, which must therefore be set
 * first.
 */
#include "common/video/image_matrix/image_matrix.h"

#include <libyuv.h>

#include <cmath>
#include <cstring>

#include "logging/log_printf.h"

namespace avcore {
namespace {

constexpr char kTag[] = "image_matrix";
constexpr char kFile[] = "image_matrix.cpp";
// This and the constants below are fixed position labels for LogPrintf, one per message.
constexpr int kFourccLine = 62;
constexpr int kInitLine = 103;
constexpr int kFromI420Line = 196;
constexpr int kToI420Line = 241;
constexpr int kScaleFormatLine = 280;
constexpr int kProcessArgsLine = 289;
constexpr int kConvertLine = 300;
constexpr int kMirrorLine = 314;
constexpr int kScaleLine = 377;
constexpr int kOutputLine = 385;
constexpr int kOutputFormatLine = 407;

// The position in this table is the format number that callers pass, so entries must not be
// reordered. Several formats have two numbers: 5 and 9 are I420, 7 and 10 NV21, 11 and 12 YU24.
constexpr uint32_t kFourccs[] = {libyuv::FOURCC_BGR3, libyuv::FOURCC_RGB3, libyuv::FOURCC_BGRA,
                                 libyuv::FOURCC_ARGB, libyuv::FOURCC_ABGR, libyuv::FOURCC_I420,
                                 libyuv::FOURCC_YV12, libyuv::FOURCC_NV21, libyuv::FOURCC_NV12,
                                 libyuv::FOURCC_I420, libyuv::FOURCC_NV21, libyuv::FOURCC_YU24,
                                 libyuv::FOURCC_YU24};

// Bytes of a w x h picture in `fourcc`.
int64_t PictureBytes(uint32_t fourcc, int64_t w, int64_t h) {
  switch (fourcc) {
    case libyuv::FOURCC_BGRA:
    case libyuv::FOURCC_ARGB:
    case libyuv::FOURCC_ABGR:
      return w * h * 4;
    case libyuv::FOURCC_BGR3:
    case libyuv::FOURCC_RGB3:
    case libyuv::FOURCC_YU24:
      return w * h * 3;
    // The remaining table entries are 4:2:0 formats of 12 bits per pixel: 640 x 480 gives 460800
    // bytes.
    default:
      return w * h * 3 / 2;
  }
}

// Slack past an I420 block laid out with w / 2 chroma strides: odd sizes write the rounded-up
// chroma column and row past the nominal end.
size_t I420Block(int64_t stride, int64_t height) {
  // For 5 x 3 this is 22 + 16 + 16 = 54 bytes.
  return static_cast<size_t>(stride * height * 3 / 2 + 2 * (stride + height) + 16);
}

}  // namespace

void ImageMatrix::GetFourcc(int32_t index, uint32_t* fourcc) {
  if (index < 0 || index >= static_cast<int32_t>(sizeof(kFourccs) / sizeof(kFourccs[0]))) {
    LogPrintf(rtc::kLogDebug, kTag, kFile, kFourccLine, "not support foramt %d", index);
    *fourcc = kNoFourcc;
    return;
  }
  *fourcc = kFourccs[index];
}

void ImageMatrix::SetOutputFormat(int32_t width, int32_t height, int32_t format,
                                  int32_t alignment) {
  LogPrintf(rtc::kLogDebug, kTag, kFile, kOutputFormatLine, "out pix %d\n", format);
  // An unknown format is not reported to the caller here; it is stored as kNoFourcc, and Init then
  // fails.
  GetFourcc(format, &output_fourcc_);
  output_width_ = width;
  output_height_ = height;
  // An alignment below 1 would divide by zero below.
  alignment_ = alignment < 1 ? 1 : alignment;
  // Rounds the width up to a multiple of the alignment, which need not be a power of two: 100 with
  // 16 gives 115 - 3 = 112.
  const int32_t padded = width + alignment_ - 1;
  output_stride_ = padded - padded % alignment_;
}

// Maps the rectangle back to the unrotated source, since libyuv crops before it rotates. The
// examples below use a 640 x 480 source and a rectangle at 10, 20 of size 100 x 200.
void ImageMatrix::SetRotationAndCrop(int32_t rotation, int32_t x, int32_t y, int32_t w, int32_t h) {
  rotation_ = rotation;
  crop_x_ = x;
  crop_y_ = y;
  crop_width_ = w;
  crop_height_ = h;
  const int32_t W = source_width;
  const int32_t H = source_height;
  switch (rotation) {
    // A clockwise quarter turn makes source columns into rows and counts source rows from the
    // bottom: the origin becomes 20, 480 - 110 = 370 and the size 200 x 100.
    case 90:
      crop_x_ = y;
      crop_y_ = H - (x + w);
      crop_width_ = h;
      crop_height_ = w;
      break;
    // Both axes are counted from the far edge: the origin becomes 530, 260 and the size stays.
    case 180:
      crop_x_ = W - (x + w);
      crop_y_ = H - (y + h);
      break;
    // The opposite quarter turn counts columns from the right: the origin becomes 640 - 220 = 420,
    // 10 and the size 200 x 100.
    case 270:
      crop_x_ = W - (y + h);
      crop_y_ = x;
      crop_width_ = h;
      crop_height_ = w;
      break;
    default:
      break;
  }
}

int32_t ImageMatrix::Init() {
  // A crop outside the source would make the conversion read past the caller's picture.
  const bool crop_inside = crop_x_ >= 0 && crop_y_ >= 0 && crop_height_ > 0 &&
                           int64_t{crop_x_} + crop_width_ <= source_width &&
                           int64_t{crop_y_} + crop_height_ <= source_height;
  // Source height needs no test of its own: a crop of positive height that starts at 0 or later
  // and ends within the source implies it is positive.
  if (source_width <= 0 || output_width_ <= 0 || crop_width_ <= 0 || output_height_ <= 0 ||
      source_fourcc == kNoFourcc || output_fourcc_ == kNoFourcc || !crop_inside) {
    LogPrintf(rtc::kLogError, kTag, kFile, kInitLine,
              "src_width %d, dst_width %d crop_width %d mSrcPixFormat %d mdstPixFormt %d",
              source_width, output_width_, crop_width_, static_cast<int>(source_fourcc),
              static_cast<int>(output_fourcc_));
    return -1;
  }
  // The width must be a multiple of the alignment so that the output stride equals it; otherwise
  // one block copy would not give the padded rows.
  pass_through_ = output_width_ == source_width && output_fourcc_ == source_fourcc &&
                  output_height_ == source_height && rotation_ == 0 && !mirror &&
                  source_width % alignment_ == 0;
  // Sized by the real bytes per pixel: counting every non-BGRA format as 12 bits would make
  // the pass-through copy of a 32-bit RGBA picture stop at three eighths of it.
  source_size_ = static_cast<int32_t>(PictureBytes(source_fourcc, source_width, source_height));
  // The crop size is used without regard to rotation, because the formula gives the same result
  // with width and height swapped.
  conversion_buffer_.assign(I420Block(crop_width_, crop_height_), 0);
  mirror_buffer_.assign(I420Block(crop_width_, crop_height_), 0);
  // Sized by stride, as the padding columns are stored too. Being non-empty also tells Process
  // that an Init has succeeded.
  output_buffer_.assign(I420Block(output_stride_, output_height_), 0);
  return 0;
}

int32_t ImageMatrix::ConvertToI420(const uint8_t* src) {
  // After a quarter turn the rows are as long as the crop is high.
  const int32_t width = Rotated() ? crop_height_ : crop_width_;
  const int32_t area = crop_width_ * crop_height_;
  uint8_t* y = conversion_buffer_.data();
  // For 640 x 480 the area is 307200, so U starts there and V at 384000.
  uint8_t* u = y + area;
  uint8_t* v = y + area * 5 / 4;
  if (source_fourcc == libyuv::FOURCC_YV12) std::swap(u, v);
  // Crop position and size are given in source orientation, while the destination stride is that
  // of the rotated picture. The cast works because libyuv's rotation modes have the values 0, 90,
  // 180 and 270.
  const int rv = libyuv::ConvertToI420(src, static_cast<size_t>(source_size_), y, width, u,
                                       width / 2, v, width / 2, crop_x_, crop_y_, source_width,
                                       source_height, crop_width_, crop_height_,
                                       static_cast<libyuv::RotationMode>(rotation_), source_fourcc);
  if (rv != 0) {
    LogPrintf(rtc::kLogError, kTag, kFile, kToI420Line,
              "convert to i420 failed,src %p mSrcDataSize %d dst_width %d,crop_x %d,cropy %d "
              "src_width %d,src_hegiht %d ,crop_width %d,crop_height %d ,rotate %d src_pix %d "
              "rv %d \n",
              static_cast<const void*>(src), source_size_, output_width_, crop_x_, crop_y_,
              source_width, source_height, crop_width_, crop_height_, rotation_,
              static_cast<int>(source_fourcc), rv);
  }
  return rv;
}

int32_t ImageMatrix::ScaleI420(const uint8_t* src, uint32_t src_fourcc, int32_t src_width,
                               int32_t src_height, int32_t scale_width, int32_t scale_height,
                               int32_t dst_stride, int32_t dst_height, int32_t pad_x, int32_t pad_y,
                               uint8_t* dst) {
  if (src_fourcc != libyuv::FOURCC_I420) {
    LogPrintf(rtc::kLogError, kTag, kFile, kScaleFormatLine,
              "scale failed ,src %p src_width %d src_height %d ,stride_width %d,scale_width %d "
              "scale_height %d \n",
              static_cast<const void*>(src), src_width, src_height, dst_stride, scale_width,
              scale_height);
    return -1;
  }
  const int32_t S = dst_stride;
  const int32_t H = dst_height;
  // Centres the picture in the visible width, leaving out the padding on the right: a stride of
  // 112 with pad_x 12 centres within 100.
  const int32_t x0 = (S - pad_x - scale_width) / 2;
  const int32_t y0 = (H - pad_y - scale_height) / 2;
  // Dividing by 4 halves the free space for centring and again for chroma. A 640 x 360 picture in
  // 640 x 480 starts at luma row 60 and chroma row 30, an offset of 30 * 320 = 9600.
  const int32_t chroma_offset =
      ((H - pad_y - scale_height) / 4) * (S / 2) + (S - pad_x - scale_width) / 4;
  const int32_t src_area = src_width * src_height;
  return libyuv::I420Scale(src, src_width, src + src_area, src_width / 2, src + src_area * 5 / 4,
                           src_width / 2, src_width, src_height, dst + y0 * S + x0, S,
                           dst + S * H + chroma_offset, S / 2, dst + S * H * 5 / 4 + chroma_offset,
                           S / 2, scale_width, scale_height, libyuv::kFilterBilinear);
}

// Process passes the output stride as the width, so padding columns are converted like picture
// columns and dst needs room for them.
int32_t ImageMatrix::ConvertFromI420(const uint8_t* src, uint8_t* dst, int32_t width,
                                     int32_t height, uint32_t fourcc) {
  if (fourcc == libyuv::FOURCC_I420) {
    std::memcpy(dst, src, static_cast<size_t>(width) * height * 3 / 2);
    return 0;
  }
  const int32_t area = width * height;
  // A destination stride of 0 lets libyuv use tightly packed rows for the format.
  const int rv = libyuv::ConvertFromI420(src, width, src + area, width / 2, src + area * 5 / 4,
                                         width / 2, dst, 0, width, height, fourcc);
  if (rv != 0)
    LogPrintf(rtc::kLogError, kTag, kFile, kFromI420Line, " dst_width %d dst_height %d \n", width,
              height);
  return rv;
}

int32_t ImageMatrix::Process(const uint8_t* src, uint8_t* dst) {
  if (!src || !dst) {
    LogPrintf(rtc::kLogError, kTag, kFile, kProcessArgsLine, "src %p dst %p",
              static_cast<const void*>(src), static_cast<void*>(dst));
    return kErrArguments;
  }
  // Process before a successful Init would work on empty buffers.
  if (output_buffer_.empty()) return kErrArguments;
  if (pass_through_) {
    std::memcpy(dst, src, static_cast<size_t>(source_size_));
    return 0;
  }
  if (ConvertToI420(src) != 0) {
    LogPrintf(rtc::kLogError, kTag, kFile, kConvertLine, "convert packet failed");
    return kErrArguments;
  }
  // From here on sizes are those of the upright picture, so the mirror flips its left and right
  // whatever the rotation was.
  const int32_t cw = Rotated() ? crop_height_ : crop_width_;
  const int32_t ch = Rotated() ? crop_width_ : crop_height_;
  const uint8_t* input = conversion_buffer_.data();
  if (mirror) {
    const int32_t area = cw * ch;
    uint8_t* m = mirror_buffer_.data();
    if (libyuv::I420Mirror(input, cw, input + area, cw / 2, input + area * 5 / 4, cw / 2, m, cw,
                           m + area, cw / 2, m + area * 5 / 4, cw / 2, cw, ch) != 0) {
      LogPrintf(rtc::kLogError, kTag, kFile, kMirrorLine, "mirror packet failed");
      return kErrArguments;
    }
    input = m;
  }
  const int32_t ow = output_width_;
  const int32_t oh = output_height_;
  const int32_t S = output_stride_;
  // Source pixels per output pixel on each axis. 1280 x 720 into 640 x 362 gives 2 and about
  // 1.989, close enough to stretch over the whole output.
  const float a = static_cast<float>(cw) / static_cast<float>(ow);
  const float b = static_cast<float>(ch) / static_cast<float>(oh);
  int32_t sw = ow;
  int32_t sh = oh;
  if (std::fabs(a - b) >= 0.02f) {
    // Luma 16 with chroma 128 is limited-range black. The whole area is filled before scaling,
    // which then overwrites the middle and leaves the bars.
    std::memset(output_buffer_.data(), 16, static_cast<size_t>(S) * oh);
    std::memset(output_buffer_.data() + static_cast<size_t>(S) * oh, 128,
                static_cast<size_t>(S) * oh / 2);
    if (a > b) {
      // The width is the tighter side: 1280 x 720 into 640 x 640 gives 720 / 2 = 360 rows with 140
      // black rows above and below. An odd result is raised by one, so that the halved chroma size
      // is exact.
      sh = static_cast<int32_t>(static_cast<float>(ch) / a);
      if (sh % 2) ++sh;
    } else {
      // The height is the tighter side: 640 x 1280 into 640 x 640 gives 320 columns, with bars of
      // 160 left and right.
      sw = static_cast<int32_t>(static_cast<float>(cw) / b);
      if (sw % 2) ++sw;
    }
  }
  // A plain copy is right only if no scaling is due and the stride equals the width, which the
  // alignment test ensures; otherwise rows must be placed one stride apart.
  if (sw == cw && sh == ch && cw == ow && ch == oh && cw % alignment_ == 0) {
    std::memcpy(output_buffer_.data(), input, static_cast<size_t>(cw) * ch * 3 / 2);
  } else if (ScaleI420(input, libyuv::FOURCC_I420, cw, ch, sw, sh, S, oh, S - ow, 0,
                       output_buffer_.data()) != 0) {
    LogPrintf(rtc::kLogError, kTag, kFile, kScaleLine,
              "scale failed scaleInputData %p ,cwidth %d,cheight %d,scale_width %d scale_height "
              "%d dstwidth %d ,dst_height %d,dst %p \n",
              static_cast<const void*>(input), cw, ch, sw, sh, ow, oh,
              static_cast<void*>(output_buffer_.data()));
    return kErrScale;
  }
  if (ConvertFromI420(output_buffer_.data(), dst, S, oh, output_fourcc_) != 0) {
    LogPrintf(rtc::kLogError, kTag, kFile, kOutputLine, "failed to convert to format %d",
              static_cast<int>(output_fourcc_));
    return kErrOutput;
  }
  return 0;
}

// With output_buffer_ empty, Process returns kErrArguments until another Init succeeds. That Init
// needs the source fields, output format and crop set again, and `mirror` too if a flip is wanted.
void ImageMatrix::Release() {
  conversion_buffer_ = {};
  mirror_buffer_ = {};
  output_buffer_ = {};
  rotation_ = 0;
  source_width = 0;
  source_height = 0;
  output_width_ = 0;
  output_stride_ = 0;
  output_height_ = 0;
  crop_x_ = crop_y_ = crop_width_ = crop_height_ = 0;
  pass_through_ = false;
  mirror = false;
  source_fourcc = kNoFourcc;
  output_fourcc_ = kNoFourcc;
}

}  // namespace avcore
