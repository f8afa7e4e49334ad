// Stand-in for the platform's hardware compression session, over libavcodec (libx264 for
// H.264, libx265 for HEVC). The owner creates a session for one picture size and codec, sets
// properties (rate, frame rate, key-frame interval, profile, real time, frame reordering,
// colour), takes NV12 input buffers from the session's pool and submits them with a
// presentation time and an opaque per-frame pointer. Encoding runs on the session's own
// output thread, which hands every result to the output callback together with that
// pointer: a SampleBuffer of length-prefixed NAL units whose format description holds the
// parameter sets, with key-frame marking and presentation/decode times (milliseconds).
//
// Every submitted frame comes back through the callback exactly once: as a sample, as a
// failure status (no sample), or flagged dropped (no sample). Invalidate stops the output
// thread and joins it; frames still pending then come back flagged dropped, on the calling
// thread, before Invalidate returns, so owners can free their per-frame records. After it
// returns no callback runs. Neither Invalidate nor CompleteFrames may be called from the
// callback.
//
// Property changes take effect when the codec opens at the first frame (and again after
// CompleteFrames); the average bit rate and the data-rate limits also apply to a running
// codec. With both key-frame limits set the nearer one holds. The codec cannot continue a drained stream, so the first frame after CompleteFrames
// starts a new coded sequence with a key frame. Without frame reordering each frame comes out
// right after it was submitted. Test controls make creation, submission, the pool, property writes
// or the output fail.
#ifndef PLATFORM_VIDEO_COMPRESSION_COMPRESSION_SESSION_H_
#define PLATFORM_VIDEO_COMPRESSION_COMPRESSION_SESSION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/video/pixel_buffer.h"
#include "platform/video_compression/sample_buffer.h"

namespace platform {

class PixelBufferPool;

// Status codes.
constexpr int32_t kCompressionOk = 0;
constexpr int32_t kCompressionErrPropertyNotSupported = -12900;
constexpr int32_t kCompressionErrParameter = -12902;
constexpr int32_t kCompressionErrInvalidSession = -12903;
constexpr int32_t kCompressionErrAllocation = -12904;
constexpr int32_t kCompressionErrEncoderNotFound = -12908;
constexpr int32_t kCompressionErrEncoderMalfunction = -12911;

// Information flags of an output.
constexpr uint32_t kEncodeInfoAsynchronous = 1;
constexpr uint32_t kEncodeInfoFrameDropped = 2;

// Property keys.
extern const char kCompressionPropertyRealTime[];              // bool
extern const char kCompressionPropertyProfileLevel[];          // constant
extern const char kCompressionPropertyAllowFrameReordering[];  // bool
extern const char kCompressionPropertyAverageBitRate[];        // number, bits per second
extern const char kCompressionPropertyExpectedFrameRate[];     // number
extern const char kCompressionPropertyDataRateLimits[];        // list: bytes, seconds[, bytes, ...]
extern const char kCompressionPropertyMaxKeyFrameInterval[];          // number, frames
extern const char kCompressionPropertyMaxKeyFrameIntervalDuration[];  // number, seconds
extern const char kCompressionPropertyTransferFunction[];             // constant
extern const char kCompressionPropertyYCbCrMatrix[];                  // constant
extern const char kCompressionPropertyPixelTransferProperties[];      // dictionary
extern const char kCompressionPropertyColorPrimaries[];               // constant
// Key of the pixel-transfer dictionary.
extern const char kPixelTransferDestinationYCbCrMatrix[];

// Profile-level constants.
extern const char kProfileLevelH264BaselineAuto[];
extern const char kProfileLevelH264MainAuto[];
extern const char kProfileLevelH264HighAuto[];
extern const char kProfileLevelHevcMainAuto[];
extern const char kProfileLevelHevcMain10Auto[];
// Colour constants (transfer function, matrix and primaries share the names).
extern const char kColorItuR709[];
extern const char kColorItuR2020[];
extern const char kColorItuR601[];

struct CompressionPropertyValue {
  enum class Type { kBool, kNumber, kConstant, kNumberList, kDictionary };
  static CompressionPropertyValue Bool(bool value);
  static CompressionPropertyValue Number(int64_t value);
  static CompressionPropertyValue Constant(const std::string& value);
  static CompressionPropertyValue NumberList(std::vector<double> values);
  static CompressionPropertyValue Dictionary(std::map<std::string, std::string> entries);
  // For log lines: "true", "1500000", "[187500, 1]", "{key=value}".
  std::string ToString() const;

  Type type = Type::kBool;
  bool flag = false;
  int64_t number = 0;
  std::string text;
  std::vector<double> list;
  std::map<std::string, std::string> dictionary;
};

// Attributes of the input buffers the pool makes; without a pixel format the pool makes
// full-range NV12.
struct SourceImageAttributes {
  bool has_pixel_format = false;
  PixelFormat pixel_format = PixelFormat::kNV12FullRange;
  bool gl_compatible = false;
  bool io_surface = false;
};

// `sample` is valid for the duration of the call only (copy the shared pointers to keep
// parts of it).
using CompressionOutputCallback = void (*)(void* output_ref, void* frame_ref, int32_t status,
                                           uint32_t info_flags, SampleBuffer* sample);

// Process-wide test controls (tests set them and reset them when done).
struct CompressionTestControls {
  int32_t create_status = 0;      // non-zero: Create fails with it
  int32_t encode_status = 0;      // non-zero: EncodeFrame refuses with it ...
  int encode_failures = -1;       // ... this many times (-1 every time)
  bool pool_invalid = false;      // GetPixelBufferPool answers null
  int32_t output_status = 0;      // non-zero: outputs carry this status and no sample
  bool output_dropped = false;    // outputs are flagged dropped
  int32_t property_status = 0;    // non-zero: SetProperty of ...
  std::string property_key;       // ... this key (empty: every key) fails with it
  int32_t complete_status = 0;    // non-zero: CompleteFrames fails with it
  bool hevc_unavailable = false;  // no HEVC: IsHevcEncodingSupported and the decode query say no
};
void SetCompressionTestControls(const CompressionTestControls& controls);
CompressionTestControls GetCompressionTestControls();
void ResetCompressionTestControls();

// Whether the device encodes HEVC (here: whether the HEVC codec is present).
bool IsHevcEncodingSupported();
// Whether the device decodes a codec type (kVideoCodecTypeH264, kVideoCodecTypeHevc) in
// hardware (here: whether libavcodec has a decoder for it). False for other types.
bool IsHardwareDecodeSupported(uint32_t codec_type);

class CompressionSession {
 public:
  // `attributes` may be null. Width and height must be even (4:2:0). On success `*session`
  // holds the new session.
  static int32_t Create(int32_t width, int32_t height, uint32_t codec,
                        const SourceImageAttributes* attributes, CompressionOutputCallback callback,
                        void* output_ref, std::unique_ptr<CompressionSession>* session);
  ~CompressionSession();  // invalidates

  CompressionSession(const CompressionSession&) = delete;
  CompressionSession& operator=(const CompressionSession&) = delete;

  int32_t SetProperty(const std::string& key, const CompressionPropertyValue& value);
  // The value last set (test-facing); false when the key was never set.
  bool GetProperty(const std::string& key, CompressionPropertyValue* value) const;

  // The pool of input buffers (session size), or null when it is invalid.
  PixelBufferPool* GetPixelBufferPool();

  // Submits an NV12 buffer of the session size (retained until encoded). Presentation times
  // must increase. `duration` is ignored. 0 when accepted.
  int32_t EncodeFrame(PixelBuffer* buffer, MediaTime pts, MediaTime duration, bool force_key_frame,
                      void* frame_ref);
  // Encodes and delivers everything submitted so far, then returns.
  int32_t CompleteFrames();
  void Invalidate();

  int32_t Width() const;
  int32_t Height() const;
  uint32_t Codec() const;

 private:
  struct State;
  explicit CompressionSession(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace platform

#endif  // PLATFORM_VIDEO_COMPRESSION_COMPRESSION_SESSION_H_
