/*
 * Converts between pixel layouts, scales pictures, measures and hashes text and reads the clock,
 * without keeping state between calls. The scaling methods and the BGRA export go through one
 * bilinear routine, Draw, and differ in the canvas and target rectangle they pass. Raw blocks come
 * from a zero-filled malloc-family allocation, so that their owner can release them with free. The
 * I420 methods compute plane positions in packed buffers and leave the sample work to avcore.
 */
#include "api/services/morvo_live_assist_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/pusher_support/engine_utils.h"
#include "common/rtcore/rtc_base/hex_encode.h"
#include "common/rtcore/rtc_base/message_digest.h"
#include "logging/log_printf.h"
#include "report/report_query.h"

namespace {

constexpr char kTag[] = "MorvoLiveAssistTools";
constexpr char kLogFile[] = "MorvoLiveAssistTools";

// calloc zeroes the block, which dataFromImage relies on for the bytes it does not copy. A size of
// 0 still asks for one byte, so null means that allocation failed.
MorvoMallocedBytes Allocate(size_t size) {
  return MorvoMallocedBytes(static_cast<uint8_t*>(calloc(size ? size : 1, 1)));
}

// Draws `image` scaled into the rectangle (x, y, w, h) of a transparent canvas, sampling
// bilinearly on premultiplied colour so that transparent edges do not darken.
MorvoImage Draw(const MorvoImage& image, double canvas_width, double canvas_height, double x,
                double y, double w, double h) {
  MorvoImage canvas = MorvoImage::Blank(static_cast<int32_t>(std::lround(canvas_width)),
                                        static_cast<int32_t>(std::lround(canvas_height)));
  // An empty source or a rectangle without area yields the transparent canvas, not an empty image.
  // Writing !(w > 0) also catches NaN.
  if (canvas.empty() || image.empty() || !(w > 0) || !(h > 0)) return canvas;
  const size_t row = static_cast<size_t>(image.bytesPerRow);
  if (row < static_cast<size_t>(image.width) * 4 ||
      image.pixels.size() < row * static_cast<size_t>(image.height)) {
    return MorvoImage();  // rows the image claims but does not hold would be read past
  }
  // Coordinates off the picture take the nearest edge pixel, so the four samples below need no
  // bounds checks. Alpha comes back as stored, while colour is multiplied by alpha / 255.
  auto texel = [&](int sx, int sy, int c) {
    sx = std::clamp(sx, 0, image.width - 1);
    sy = std::clamp(sy, 0, image.height - 1);
    const uint8_t* p = &image.pixels[sy * row + sx * 4];
    return c == 3 ? p[3] : p[c] * p[3] / 255.0;
  };
  for (int cy = 0; cy < canvas.height; ++cy) {
    // Pixel centres are mapped to pixel centres, hence the two halves. Shrinking 8 rows to 4 gives
    // v = 0.5 / 4 * 8 - 0.5 = 0.5 for the first row, an even mix of source rows 0 and 1.
    const double v = (cy + 0.5 - y) / h * image.height - 0.5;
    // Pixels whose centre lies outside the rectangle are skipped and keep the zeros that Blank
    // gave them.
    if (cy + 0.5 < y || cy + 0.5 > y + h) continue;
    const int y0 = static_cast<int>(std::floor(v));
    const double fy = v - y0;
    for (int cx = 0; cx < canvas.width; ++cx) {
      if (cx + 0.5 < x || cx + 0.5 > x + w) continue;
      const double u = (cx + 0.5 - x) / w * image.width - 0.5;
      // When enlarging, u can be as low as -0.5. floor then gives -1 and keeps fx within 0 to 1,
      // where a plain cast would give 0 and a negative weight.
      const int x0 = static_cast<int>(std::floor(u));
      const double fx = u - x0;
      double out[4];
      for (int c = 0; c < 4; ++c) {
        const double top = texel(x0, y0, c) * (1 - fx) + texel(x0 + 1, y0, c) * fx;
        const double bottom = texel(x0, y0 + 1, c) * (1 - fx) + texel(x0 + 1, y0 + 1, c) * fx;
        out[c] = top * (1 - fy) + bottom * fy;
      }
      uint8_t* d = &canvas.pixels[static_cast<size_t>(cy) * canvas.bytesPerRow + cx * 4];
      d[3] = static_cast<uint8_t>(std::lround(out[3]));
      for (int c = 0; c < 3; ++c) {
        // Divides the alpha back out, since MorvoImage holds straight colour. Red 200 mixed evenly
        // with a transparent pixel gives out = 100 and alpha 127.5, and 100 * 255 / 127.5 is 200
        // again. Zero alpha would divide by zero, so it yields black; min keeps rounding errors
        // from passing 255.
        d[c] = out[3] > 0
                   ? static_cast<uint8_t>(std::lround(std::min(255.0, out[c] * 255.0 / out[3])))
                   : 0;
      }
    }
  }
  return canvas;
}

}  // namespace

MorvoMallocedBytes MorvoLiveAssistTools::dataFromImage(const MorvoImage& image, size_t* length) {
  if (length) *length = 0;
  if (image.empty()) return nullptr;
  const size_t size = image.bytesPerRow > 0 ? static_cast<size_t>(image.bytesPerRow) * image.height
                                            : static_cast<size_t>(image.width) * image.height * 4;
  MorvoMallocedBytes data = Allocate(size);
  if (!data) return nullptr;
  // Copy only what the image holds: its reported size may claim more.
  memcpy(data.get(), image.pixels.data(), std::min(size, image.pixels.size()));
  // Set only once the block exists, so a null result goes with a length of 0. It is the claimed
  // size, which may exceed the bytes copied.
  if (length) *length = size;
  return data;
}

MorvoMallocedBytes MorvoLiveAssistTools::dataRGBAFromImage(const MorvoImage& image) {
  // Drawing at the image's own size changes no placement but packs the rows to width x 4 bytes, so
  // the loop below can step through the pixels without regard to padding in the source.
  const MorvoImage pixels = Draw(image, image.width, image.height, 0, 0, image.width, image.height);
  if (pixels.empty()) return nullptr;
  MorvoMallocedBytes data = Allocate(pixels.pixels.size());
  if (!data) return nullptr;
  for (size_t i = 0; i < pixels.pixels.size(); i += 4) {
    const uint8_t* s = &pixels.pixels[i];
    uint8_t* d = data.get() + i;
    // Red and blue trade places here. Adding 127 rounds the division to nearest: 100 at alpha 128
    // gives 12927 / 255 = 50.
    d[0] = static_cast<uint8_t>((s[2] * s[3] + 127) / 255);
    d[1] = static_cast<uint8_t>((s[1] * s[3] + 127) / 255);
    d[2] = static_cast<uint8_t>((s[0] * s[3] + 127) / 255);
    d[3] = s[3];
  }
  return data;
}

MorvoImage MorvoLiveAssistTools::convertBufferToUIImage(MorvoMallocedBytes buffer, int32_t width,
                                                        int32_t height) {
  // The buffer's length is unknown here, so the caller must supply at least width x height x 4
  // bytes. The pixels are copied, and the block is released on return, also when the size is
  // refused.
  MorvoImage image = MorvoImage::Blank(width, height);
  if (!buffer || image.empty()) return MorvoImage();
  memcpy(image.pixels.data(), buffer.get(), image.pixels.size());
  return image;
}

// Width and height are scaled independently, so the aspect changes when their ratio differs from
// the image's. The canvas size is rounded to whole pixels.
MorvoImage MorvoLiveAssistTools::imageCompressWithSimple(const MorvoImage& image, double width,
                                                         double height) {
  return Draw(image, width, height, 0, 0, width, height);
}

// A scale above 1 crops the picture at the right and bottom; a scale of 0 or less leaves the
// canvas fully transparent.
MorvoImage MorvoLiveAssistTools::imageCompressWithSimpleScale(const MorvoImage& image,
                                                              double scale) {
  return Draw(image, image.width, image.height, 0, 0, image.width * scale, image.height * scale);
}

MorvoImage MorvoLiveAssistTools::imageCompressWithSimpleTargetWidth(const MorvoImage& image,
                                                                    double target_width) {
  MorvoImage result;
  if (!image.empty() && target_width > 0) {
    // An 8 x 4 image with a target width of 4 gets height 4 * 4 / 8 = 2. If the height rounds to
    // 0, Blank refuses the canvas and the failure is logged below.
    const double target_height = image.height * target_width / image.width;
    if (image.width == target_width && image.height == target_height) {
      result = Draw(image, image.width, image.height, 0, 0, image.width, image.height);
    } else {
      const double width_factor = target_width / image.width;
      const double height_factor = target_height / image.height;
      // Both factors come from the same ratio, so they differ by no more than floating-point
      // rounding, and the centring offsets are zero or negligible.
      const double factor = std::max(width_factor, height_factor);
      const double scaled_width = image.width * factor;
      const double scaled_height = image.height * factor;
      double x = 0, y = 0;
      if (width_factor > height_factor) {
        y = (target_height - scaled_height) / 2;
      } else if (height_factor > width_factor) {
        x = (target_width - scaled_width) / 2;
      }
      result = Draw(image, target_width, target_height, x, y, scaled_width, scaled_height);
    }
  }
  if (result.empty()) LogPrintf(rtc::kLogError, kTag, kLogFile, __LINE__, "scale image fail");
  return result;
}

uint64_t MorvoLiveAssistTools::getCurrentTime() {
  return static_cast<uint64_t>(avcore::GetTimeMs());
}

int64_t MorvoLiveAssistTools::getCurrentTimeUs() { return avcore::GetTimeUs(); }

int MorvoLiveAssistTools::getStringlength(const std::string& text) {
  int count = 0;
  // U+4E2D has two non-zero bytes and counts 2; U+4E00 and U+0041 have a zero byte and count 1, as
  // does U+0000.
  auto count_unit = [&count](uint32_t unit) {
    count += ((unit & 0xFF00) && (unit & 0x00FF)) ? 2 : 1;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start
    // one, such as a stray continuation byte.
    const int length = lead < 0x80         ? 1
                       : (lead >> 5) == 6  ? 2
                       : (lead >> 4) == 14 ? 3
                       : (lead >> 3) == 30 ? 4
                                           : 0;
    bool valid = length > 0 && i + length <= text.size();
    uint32_t code = length == 1   ? lead
                    : length == 2 ? lead & 0x1F
                    : length == 3 ? lead & 0x0F
                                  : lead & 0x07;
    for (int k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Only one byte is skipped, so decoding resumes at the next byte. The cut-off sequence E4 B8
    // therefore counts as two replacement characters, 4 in all.
    if (!valid) {
      count_unit(0xFFFD);  // an invalid byte reads as the replacement character
      ++i;
      continue;
    }
    // Code points above U+FFFF become two surrogates, counted separately: U+1F600 gives D83D (2)
    // and DE00 (1), 3 together.
    if (code >= 0x10000) {
      count_unit(0xD800 + ((code - 0x10000) >> 10));
      count_unit(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      count_unit(code);
    }
    i += length;
  }
  return count;
}

int MorvoLiveAssistTools::convertToI420(const uint8_t* src, uint8_t* dest, int width, int height,
                                        int y_stride, int uv_stride) {
  if (!src || !dest || width <= 0 || height <= 0) return -1;
  // In the packed output U follows the luma and V follows a quarter of the luma later. For 4 x 2,
  // Y takes bytes 0 to 7, U starts at 8 and V at 10. With even sides dest needs width x height x 3
  // / 2 bytes.
  const size_t luma = static_cast<size_t>(width) * height;
  return avcore::ConvertNV12ToI420(src, y_stride, src + static_cast<size_t>(height) * y_stride,
                                   uv_stride, dest, width, dest + luma, width / 2,
                                   dest + luma * 5 / 4, width / 2, width, height);
}

int MorvoLiveAssistTools::I420Scale(const uint8_t* src, int source_width, int source_height,
                                    uint8_t* dest, int dest_width, int dest_height) {
  if (!src || !dest || source_width <= 0 || source_height <= 0 || dest_width <= 0 ||
      dest_height <= 0) {
    return -1;
  }
  // Both buffers use the same packed layout, each with its own size. An 8 x 4 destination has U at
  // 32 and V at 40 and takes 48 bytes.
  const size_t src_luma = static_cast<size_t>(source_width) * source_height;
  const size_t dst_luma = static_cast<size_t>(dest_width) * dest_height;
  return avcore::ScaleI420(src, source_width, src + src_luma, source_width / 2,
                           src + src_luma * 5 / 4, source_width / 2, source_width, source_height,
                           dest, dest_width, dest + dst_luma, dest_width / 2,
                           dest + dst_luma * 5 / 4, dest_width / 2, dest_width, dest_height);
}

std::string MorvoLiveAssistTools::encodeURL(const std::string& text) {
  return PercentEncode(text, "-._");
}

std::string MorvoLiveAssistTools::stringMD5(const std::string& text) {
  uint8_t digest[16];
  // Only the bytes before the first zero byte are hashed; strnlen is bounded by the string's size.
  const size_t length = strnlen(text.c_str(), text.size());
  // Any digest length other than 16 counts as failure and gives an empty string.
  if (rtc::ComputeDigest("md5", text.data(), length, digest, sizeof(digest)) != sizeof(digest))
    return std::string();
  return rtc::ToHex(reinterpret_cast<const char*>(digest), sizeof(digest));
}
