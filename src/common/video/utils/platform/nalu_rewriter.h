// Turns one encoded sample of the platform compression session (NAL units behind 4-byte
// big-endian lengths, parameter sets in the format description) into an Annex B access unit
// (00 00 00 01 before every NAL unit), with the parameter sets in front of key frames, and
// an index of the NAL units written.
#ifndef COMMON_VIDEO_UTILS_PLATFORM_NALU_REWRITER_H_
#define COMMON_VIDEO_UTILS_PLATFORM_NALU_REWRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/rtcore/rtc_base/buffer.h"

namespace platform {
class SampleBuffer;
}

namespace avbase {

// The only length-prefix size the rewriter accepts.
constexpr size_t kAvccHeaderByteSize = 4;

// Where each NAL unit sits in the Annex B output: the offset of its first byte after the start
// code and its length without the start code.
class NalUnitIndex {
 public:
  NalUnitIndex() = default;
  NalUnitIndex(const NalUnitIndex&) = delete;
  NalUnitIndex& operator=(const NalUnitIndex&) = delete;

  // Grows to `count` entries, keeping the existing ones and zero-filling the new ones; never
  // shrinks.
  void VerifyAndAllocate(uint16_t count);

  uint16_t count() const { return count_; }
  uint64_t offset(size_t i) const { return offsets_[i]; }
  uint64_t length(size_t i) const { return lengths_[i]; }
  uint16_t time_diff(size_t i) const { return time_diffs_[i]; }
  uint8_t payload_type(size_t i) const { return payload_types_[i]; }
  void Set(size_t i, uint64_t offset, uint64_t length) {
    offsets_[i] = offset;
    lengths_[i] = length;
  }

 private:
  uint16_t count_ = 0;
  std::unique_ptr<uint64_t[]> offsets_;
  std::unique_ptr<uint64_t[]> lengths_;
  std::unique_ptr<uint16_t[]> time_diffs_;
  std::unique_ptr<uint8_t[]> payload_types_;
};

// Codec type 3 reads H.264 parameter sets (SPS, PPS); any other value HEVC ones (VPS, SPS,
// PPS). On success `annexb_buffer` holds exactly the Annex B bytes and `*index` a new index;
// on failure (logged) `*index` is null and the frame is to be dropped. The buffer's previous
// contents are discarded once the parameter sets could be read.
bool RewriteSampleToAnnexB(const platform::SampleBuffer* sample, bool is_keyframe,
                           rtc::Buffer* annexb_buffer, std::unique_ptr<NalUnitIndex>* index,
                           int32_t codec_type);

}  // namespace avbase

#endif  // COMMON_VIDEO_UTILS_PLATFORM_NALU_REWRITER_H_
