/*
 * Builds media samples and hands out their contents. Encoded data starts as NAL units, which
 * MakeLengthPrefixedBlock joins behind length fields and may cut into segments; a reader that
 * needs one pointer calls GetDataPointer, or CreateContiguous first when there are several
 * segments. Audio uses the same block type, with one segment per buffer. Blocks and format
 * descriptions are shared, so pointers returned from them last only as long as some holder keeps
 * the object.
 */
#include "platform/video_compression/sample_buffer.h"

#include <utility>

namespace platform {

MediaTime MakeMediaTime(int64_t value, int32_t timescale) {
  MediaTime time;
  time.value = value;
  time.timescale = timescale;
  return time;
}

VideoFormatDescription::VideoFormatDescription(uint32_t codec, int32_t width, int32_t height,
                                               std::vector<std::vector<uint8_t>> parameter_sets,
                                               int nal_length_size)
    : codec_(codec),
      width_(width),
      height_(height),
      parameter_sets_(std::move(parameter_sets)),
      nal_length_size_(nal_length_size) {}

int32_t VideoFormatDescription::GetParameterSetAtIndex(bool hevc, size_t index,
                                                       const uint8_t** data, size_t* size,
                                                       size_t* count, int* nal_length_size) const {
  // Counted before any check, so refused and failed calls also move the sequence on. With
  // fail_at_call_ at 2, calls 0 and 1 work and every later one fails.
  const int call = calls_++;
  if (fail_at_call_ >= 0 && call >= fail_at_call_) return kSampleErrFailure;
  if (hevc != (codec_ == kVideoCodecTypeHevc)) return kSampleErrParameter;
  if (count != nullptr) *count = parameter_sets_.size();
  if (nal_length_size != nullptr) *nal_length_size = nal_length_size_;
  // Without data and size this is a query for the count and length size, so the index is not
  // checked.
  if (data == nullptr && size == nullptr) return kSampleOk;
  if (index >= parameter_sets_.size()) return kSampleErrParameter;
  if (data != nullptr) *data = parameter_sets_[index].data();
  if (size != nullptr) *size = parameter_sets_[index].size();
  return kSampleOk;
}

BlockBuffer::BlockBuffer(std::vector<std::vector<uint8_t>> segments)
    : segments_(std::move(segments)) {
  for (const auto& segment : segments_) length_ += segment.size();
}

// The copy has exactly one segment, even for an empty block, and starts with both failure controls
// off.
int32_t BlockBuffer::CreateContiguous(std::shared_ptr<BlockBuffer>* out) const {
  if (fail_flatten_) return kBlockBufferErrBadRange;
  std::vector<uint8_t> flat;
  flat.reserve(length_);
  for (const auto& segment : segments_) flat.insert(flat.end(), segment.begin(), segment.end());
  std::vector<std::vector<uint8_t>> one;
  one.push_back(std::move(flat));
  *out = std::make_shared<BlockBuffer>(std::move(one));
  return kSampleOk;
}

int32_t BlockBuffer::GetDataPointer(const uint8_t** data) const {
  *data = nullptr;
  if (fail_data_pointer_ || !IsRangeContiguous()) return kBlockBufferErrBadRange;
  // A block without segments still yields a non-null pointer, static so that it outlives the call;
  // its length of 0 says that nothing may be read.
  static const uint8_t kEmpty = 0;
  *data = segments_.empty() ? &kEmpty : segments_[0].data();
  return kSampleOk;
}

SampleBuffer::SampleBuffer(std::shared_ptr<VideoFormatDescription> format,
                           std::shared_ptr<BlockBuffer> data, MediaTime pts, MediaTime dts)
    : format_(std::move(format)), data_(std::move(data)), pts_(pts), dts_(dts) {}

std::shared_ptr<SampleBuffer> SampleBuffer::MakeImage(PixelBuffer* image, MediaTime pts) {
  auto sample = std::make_shared<SampleBuffer>(nullptr, nullptr, pts, kInvalidMediaTime);
  // The reference that Retain adds passes to image_, so the caller keeps its own.
  if (image) sample->image_.reset(image->Retain());
  return sample;
}

std::shared_ptr<SampleBuffer> SampleBuffer::MakeAudio(
    const AudioStreamBasicDescription& description, std::vector<std::vector<uint8_t>> buffers,
    MediaTime pts) {
  auto sample = std::make_shared<SampleBuffer>(
      nullptr, std::make_shared<BlockBuffer>(std::move(buffers)), pts, kInvalidMediaTime);
  sample->is_audio_ = true;
  sample->audio_description_ = description;
  return sample;
}

int32_t SampleBuffer::GetAudioBufferListWithRetainedBlockBuffer(
    std::shared_ptr<BlockBuffer>* block) const {
  if (!is_audio_ || !block) return kSampleErrParameter;
  *block = data_;
  return kSampleOk;
}

std::shared_ptr<BlockBuffer> MakeLengthPrefixedBlock(
    const std::vector<std::vector<uint8_t>>& nal_units, size_t segments) {
  std::vector<uint8_t> flat;
  for (const auto& nal : nal_units) {
    const uint32_t length = static_cast<uint32_t>(nal.size());
    flat.push_back(static_cast<uint8_t>(length >> 24));
    flat.push_back(static_cast<uint8_t>(length >> 16));
    flat.push_back(static_cast<uint8_t>(length >> 8));
    flat.push_back(static_cast<uint8_t>(length));
    flat.insert(flat.end(), nal.begin(), nal.end());
  }
  if (segments < 1) segments = 1;
  std::vector<std::vector<uint8_t>> pieces;
  // Rounded up so that the pieces cover everything: 10 bytes in 4 segments give a step of 3 and
  // pieces of 3, 3, 3 and 1, while 6 segments give a step of 2 and only 5 pieces. Cuts ignore NAL
  // boundaries and can split a length field. With no data the step may be 0, but the loop never
  // runs.
  const size_t step = (flat.size() + segments - 1) / segments;
  for (size_t pos = 0; pos < flat.size(); pos += step) {
    const size_t end = pos + step < flat.size() ? pos + step : flat.size();
    pieces.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(pos),
                        flat.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return std::make_shared<BlockBuffer>(std::move(pieces));
}

}  // namespace platform
