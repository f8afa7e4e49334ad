// Stand-ins for the platform's media time, format description, block buffer and sample
// buffer. A sample buffer takes one of three forms: an encoded picture (NAL units behind 4-byte
// big-endian lengths; its format description keeps the parameter sets, SPS and PPS for H.264,
// VPS, SPS and PPS for HEVC), an image (a pixel buffer, as screen recording delivers), or audio
// (one or more buffers of PCM with their stream description). Objects are immutable once built,
// except for the test controls, and shared by std::shared_ptr (a holder "retains" by copying it).
#ifndef PLATFORM_VIDEO_COMPRESSION_SAMPLE_BUFFER_H_
#define PLATFORM_VIDEO_COMPRESSION_SAMPLE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/audio_unit.h"
#include "platform/video/pixel_buffer.h"

namespace platform {

// Status codes of the sample operations.
constexpr int32_t kSampleOk = 0;
constexpr int32_t kSampleErrParameter = -12710;      // bad index, no output place
constexpr int32_t kSampleErrFailure = -12711;        // refused (test control)
constexpr int32_t kBlockBufferErrBadRange = -12702;  // refused (test control)

// Codec types of a format description.
constexpr uint32_t kVideoCodecTypeH264 = 0x61766331;  // 'avc1'
constexpr uint32_t kVideoCodecTypeHevc = 0x68766331;  // 'hvc1'

// A rational time: value / timescale seconds. Timescale 0 marks an invalid time.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  bool IsValid() const { return timescale != 0; }
};
MediaTime MakeMediaTime(int64_t value, int32_t timescale);
constexpr MediaTime kInvalidMediaTime{};

class VideoFormatDescription {
 public:
  VideoFormatDescription(uint32_t codec, int32_t width, int32_t height,
                         std::vector<std::vector<uint8_t>> parameter_sets, int nal_length_size = 4);

  uint32_t Codec() const { return codec_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

  // The parameter-set accessor: every out pointer may be null. `data`/`size` receive set
  // `index` (kSampleErrParameter past the end); `count` and `nal_length_size` always
  // describe the whole description. `hevc` picks the HEVC accessor, which refuses an H.264
  // description and vice versa.
  int32_t GetParameterSetAtIndex(bool hevc, size_t index, const uint8_t** data, size_t* size,
                                 size_t* count, int* nal_length_size) const;

  // Test control: the accessor fails from the call with this number on (0 = first call,
  // -1 = never).
  void FailParameterSetQueryAt(int call) { fail_at_call_ = call; }

 private:
  const uint32_t codec_;
  const int32_t width_;
  const int32_t height_;
  const std::vector<std::vector<uint8_t>> parameter_sets_;
  const int nal_length_size_;
  int fail_at_call_ = -1;
  mutable int calls_ = 0;
};

// Bytes in one or more segments.
class BlockBuffer {
 public:
  explicit BlockBuffer(std::vector<std::vector<uint8_t>> segments);

  size_t GetDataLength() const { return length_; }
  // The segments in order; an audio sample's buffer list.
  const std::vector<std::vector<uint8_t>>& Segments() const { return segments_; }
  bool IsRangeContiguous() const { return segments_.size() <= 1; }
  // A flat copy of the whole range.
  int32_t CreateContiguous(std::shared_ptr<BlockBuffer>* out) const;
  // The start of the whole range; only for a contiguous buffer.
  int32_t GetDataPointer(const uint8_t** data) const;

  // Test controls.
  void FailFlatten(bool fail) { fail_flatten_ = fail; }
  void FailDataPointer(bool fail) { fail_data_pointer_ = fail; }

 private:
  std::vector<std::vector<uint8_t>> segments_;
  size_t length_ = 0;
  bool fail_flatten_ = false;
  bool fail_data_pointer_ = false;
};

// One encoded picture, one image or one block of audio.
class SampleBuffer {
 public:
  // An encoded picture.
  SampleBuffer(std::shared_ptr<VideoFormatDescription> format, std::shared_ptr<BlockBuffer> data,
               MediaTime pts, MediaTime dts);
  // An image: takes one reference to `image` (null for no image).
  static std::shared_ptr<SampleBuffer> MakeImage(PixelBuffer* image, MediaTime pts);
  // Audio: each entry of `buffers` is one buffer of the list (interleaved PCM: one buffer).
  static std::shared_ptr<SampleBuffer> MakeAudio(const AudioStreamBasicDescription& description,
                                                 std::vector<std::vector<uint8_t>> buffers,
                                                 MediaTime pts);

  // The image of an image sample, else null; the sample keeps its reference.
  PixelBuffer* GetImageBuffer() const { return image_.get(); }
  // The stream description of an audio sample, else null.
  const AudioStreamBasicDescription* GetAudioStreamBasicDescription() const {
    return is_audio_ ? &audio_description_ : nullptr;
  }
  // The audio buffer list: its segments are the buffers, and the caller holds the block while
  // it reads them. kSampleErrParameter for a sample that is not audio.
  int32_t GetAudioBufferListWithRetainedBlockBuffer(std::shared_ptr<BlockBuffer>* block) const;

  // Either may be null.
  const std::shared_ptr<VideoFormatDescription>& GetFormatDescription() const { return format_; }
  const std::shared_ptr<BlockBuffer>& GetDataBuffer() const { return data_; }
  MediaTime GetPresentationTimeStamp() const { return pts_; }
  MediaTime GetDecodeTimeStamp() const { return dts_; }

  // Sample attachments: none, or one dictionary whose only key of interest says the sample
  // is not a sync (key) frame.
  bool HasAttachments() const { return has_attachments_; }
  bool AttachmentNotSync() const { return not_sync_; }
  void SetAttachments(bool not_sync) {
    has_attachments_ = true;
    not_sync_ = not_sync;
  }
  void ClearAttachments() { has_attachments_ = false; }
  // The screen-recording orientation attachment of an image sample: an image-orientation
  // number 1 to 8, or 0 when the sample has none.
  int32_t ScreenOrientation() const { return screen_orientation_; }
  void SetScreenOrientation(int32_t orientation) { screen_orientation_ = orientation; }

 private:
  std::shared_ptr<VideoFormatDescription> format_;
  std::shared_ptr<BlockBuffer> data_;
  MediaTime pts_;
  MediaTime dts_;
  PixelBufferPtr image_;
  bool is_audio_ = false;
  AudioStreamBasicDescription audio_description_{};
  bool has_attachments_ = false;
  bool not_sync_ = false;
  int32_t screen_orientation_ = 0;
};

// Builds the sample data from NAL units (each without start code): 4-byte big-endian
// lengths, one segment, or `segments` pieces of about equal size.
std::shared_ptr<BlockBuffer> MakeLengthPrefixedBlock(
    const std::vector<std::vector<uint8_t>>& nal_units, size_t segments = 1);

}  // namespace platform

#endif  // PLATFORM_VIDEO_COMPRESSION_SAMPLE_BUFFER_H_
