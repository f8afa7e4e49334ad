// Stateless helpers of the pusher: image buffers and scaling, clock readings, the byte count of
// SEI texts, NV12 and I420 conversion and scaling, URL encoding and MD5.
#ifndef API_SERVICES_MORVO_LIVE_ASSIST_TOOLS_H_
#define API_SERVICES_MORVO_LIVE_ASSIST_TOOLS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "morvo/morvo_image.h"
#include "render/draw_bitmap.h"

// A malloc'ed block; release() hands it to a taker that frees it with free.
using MorvoMallocedBytes = std::unique_ptr<uint8_t, avcore::FreeDeleter>;

class MorvoLiveAssistTools {
 public:
  // A copy of the pixel data: bytes per row x height (width x height x 4 when the image has
  // no positive row length). Bytes beyond the image's pixels are 0. Null for no image.
  static MorvoMallocedBytes dataFromImage(const MorvoImage& image, size_t* length = nullptr);
  // width x height x 4 bytes B, G, R, A with premultiplied alpha. Null for no image.
  static MorvoMallocedBytes dataRGBAFromImage(const MorvoImage& image);
  // Takes over width x height x 4 bytes of straight R, G, B, A pixels.
  static MorvoImage convertBufferToUIImage(MorvoMallocedBytes buffer, int32_t width,
                                           int32_t height);
  // The image drawn into a canvas of exactly the size.
  static MorvoImage imageCompressWithSimple(const MorvoImage& image, double width, double height);
  // The image scaled by `scale` at the top-left corner of a canvas of its own size.
  static MorvoImage imageCompressWithSimpleScale(const MorvoImage& image, double scale);
  // The image scaled to `target_width` with its aspect kept; logs "scale image fail" and
  // gives no image when that is impossible.
  static MorvoImage imageCompressWithSimpleTargetWidth(const MorvoImage& image,
                                                       double target_width);

  // Local Unix time in milliseconds and in microseconds.
  static uint64_t getCurrentTime();
  static int64_t getCurrentTimeUs();
  // Non-zero bytes of the text's UTF-16 form: 1 for a unit with a zero byte (every Basic Latin
  // character), else 2.
  static int getStringlength(const std::string& text);

  // NV12 (Y plane with `y_stride`, interleaved UV at src + height x y_stride with `uv_stride`)
  // to packed I420 (strides width and width / 2). The converter's result, 0 for success.
  static int convertToI420(const uint8_t* src, uint8_t* dest, int width, int height, int y_stride,
                           int uv_stride);
  // Packed I420 to packed I420 of another size, without filtering. 0 for success.
  static int I420Scale(const uint8_t* src, int source_width, int source_height, uint8_t* dest,
                       int dest_width, int dest_height);

  // Percent-encodes every byte but ASCII letters, digits, "-", "." and "_".
  static std::string encodeURL(const std::string& text);
  // MD5 of the text (up to a zero byte) as 32 lower-case hexadecimal digits.
  static std::string stringMD5(const std::string& text);
};

#endif  // API_SERVICES_MORVO_LIVE_ASSIST_TOOLS_H_
