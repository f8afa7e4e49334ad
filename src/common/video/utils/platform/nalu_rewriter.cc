/*
 * Converts a length-prefixed platform sample into an Annex B access unit and records where the NAL
 * units landed. The rewriter queries the format description first, copies the parameter sets for a
 * key frame, then walks the sample's flattened data unit by unit. Both sources go through one
 * append helper, so bytes, offsets and lengths stay in step. The index is built at the end and
 * handed over only on success, which makes a null index the mark of a dropped frame.
 */
#include "common/video/utils/platform/nalu_rewriter.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "common/rtcore/rtc_base/logging.h"
#include "platform/video_compression/sample_buffer.h"

namespace avbase {
namespace {

constexpr uint8_t kAnnexBHeaderBytes[4] = {0, 0, 0, 1};
// Any other codec type is treated as HEVC.
constexpr int32_t kCodecTypeH264 = 3;

// `running` must equal the size of `out` on entry, as offsets are derived from it. A first unit of
// 10 bytes gets offset 4 and moves `running` to 14; the next one gets offset 18.
void AppendNalUnit(rtc::Buffer* out, const uint8_t* data, size_t size,
                   std::vector<uint64_t>* offsets, std::vector<uint64_t>* lengths,
                   size_t* running) {
  out->AppendData(kAnnexBHeaderBytes, sizeof(kAnnexBHeaderBytes));
  out->AppendData(data, size);
  offsets->push_back(*running + sizeof(kAnnexBHeaderBytes));
  lengths->push_back(size);
  *running += size + sizeof(kAnnexBHeaderBytes);
}

}  // namespace

void NalUnitIndex::VerifyAndAllocate(uint16_t count) {
  if (count <= count_) return;
  // Generic because the four arrays have element types of different widths.
  auto grow = [&](auto& array) {
    using T = std::remove_reference_t<decltype(array[0])>;
    std::unique_ptr<T[]> grown = std::make_unique<T[]>(count);  // zero-filled
    if (count_ > 0) std::copy(array.get(), array.get() + count_, grown.get());
    array = std::move(grown);
  };
  grow(offsets_);
  grow(lengths_);
  grow(time_diffs_);
  grow(payload_types_);
  // Updated last: `grow` uses the old count as the number of entries to copy.
  count_ = count;
}

bool RewriteSampleToAnnexB(const platform::SampleBuffer* sample, bool is_keyframe,
                           rtc::Buffer* annexb_buffer, std::unique_ptr<NalUnitIndex>* index,
                           int32_t codec_type) {
  // Cleared before the first check, so that every failing return leaves no index.
  index->reset();
  const bool hevc = codec_type != kCodecTypeH264;
  const platform::VideoFormatDescription* description =
      sample != nullptr ? sample->GetFormatDescription().get() : nullptr;
  if (description == nullptr) {
    RTC_LOG(kLogError) << "Failed to get sample buffer's description.";
    return false;
  }
  size_t param_set_count = 0;
  int nalu_header_size = 0;
  // Asks only for the number of sets and the size of the length prefix; the null arguments skip
  // the set itself.
  if (description->GetParameterSetAtIndex(hevc, 0, nullptr, nullptr, &param_set_count,
                                          &nalu_header_size) != platform::kSampleOk) {
    RTC_LOG(kLogError) << "Failed to get parameter set.";
    return false;
  }
  // Refuse rather than abort: any other prefix size would be walked with the wrong lengths.
  if (nalu_header_size != static_cast<int>(kAvccHeaderByteSize)) {
    RTC_LOG(kLogError) << "Unexpected NAL unit length size " << nalu_header_size;
    return false;
  }

  annexb_buffer->Clear();
  size_t running = 0;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> lengths;
  // Parameter sets go in front of a key frame so that a decoder can start there.
  if (is_keyframe) {
    for (size_t i = 0; i < param_set_count; ++i) {
      const uint8_t* param_set = nullptr;
      size_t param_set_size = 0;
      if (description->GetParameterSetAtIndex(hevc, i, &param_set, &param_set_size, nullptr,
                                              nullptr) != platform::kSampleOk) {
        RTC_LOG(kLogError) << "Failed to get parameter set.";
        return false;
      }
      AppendNalUnit(annexb_buffer, param_set, param_set_size, &offsets, &lengths, &running);
    }
  }

  std::shared_ptr<platform::BlockBuffer> block = sample->GetDataBuffer();
  if (!block) {
    RTC_LOG(kLogError) << "Failed to get sample buffer's block buffer.";
    return false;
  }
  // The walk below uses one pointer for the whole length, so scattered segments are joined first.
  // `block` then keeps the joined copy alive while `data` points into it.
  if (!block->IsRangeContiguous()) {
    std::shared_ptr<platform::BlockBuffer> contiguous;
    const int32_t status = block->CreateContiguous(&contiguous);
    if (status != platform::kSampleOk) {
      RTC_LOG(kLogError) << "Failed to flatten non-contiguous block buffer: " << status;
      return false;
    }
    block = std::move(contiguous);
  }
  size_t remaining = block->GetDataLength();
  const uint8_t* data = nullptr;
  if (block->GetDataPointer(&data) != platform::kSampleOk || data == nullptr) {
    RTC_LOG(kLogError) << "Failed to get block buffer data.";
    return false;
  }

  while (remaining > 0) {
    // A truncated or overlong length would read past the sample; drop the frame instead.
    if (remaining < kAvccHeaderByteSize) {
      RTC_LOG(kLogError) << "Truncated NAL unit length in sample data.";
      return false;
    }
    // Big-endian: 00 00 01 2C is 300. Widening before the shift keeps a top byte of 0x80 or more
    // from overflowing an int.
    const size_t nal_size = (size_t{data[0]} << 24) | (size_t{data[1]} << 16) |
                            (size_t{data[2]} << 8) | size_t{data[3]};
    // Subtracting is free of wraparound because at least 4 bytes remain here. FF FF FF FF followed
    // by one byte compares 4294967295 with 1 and is refused.
    if (nal_size > remaining - kAvccHeaderByteSize) {
      RTC_LOG(kLogError) << "NAL unit length " << nal_size << " runs past the sample data.";
      return false;
    }
    AppendNalUnit(annexb_buffer, data + kAvccHeaderByteSize, nal_size, &offsets, &lengths,
                  &running);
    data += kAvccHeaderByteSize + nal_size;
    remaining -= kAvccHeaderByteSize + nal_size;
  }

  // The index counts in 16 bits: 65536 units would become 0 and leave `Set` without storage.
  if (offsets.size() > 0xFFFF) {
    RTC_LOG(kLogError) << "Too many NAL units in one sample.";
    return false;
  }
  auto record = std::make_unique<NalUnitIndex>();
  record->VerifyAndAllocate(static_cast<uint16_t>(offsets.size()));
  for (size_t i = 0; i < offsets.size(); ++i) record->Set(i, offsets[i], lengths[i]);
  *index = std::move(record);
  return true;
}

}  // namespace avbase
