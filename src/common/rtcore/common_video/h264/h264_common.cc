/*
 * Splits Annex B buffers at their start codes and converts between escaped NAL bytes and raw
 * payload. FindNaluIndices returns offsets into the caller's buffer, so they are of use only while
 * it lives, whereas ParseRbsp returns a copy and WriteRbsp appends to its destination.
 */
#include "common/rtcore/common_video/h264/h264_common.h"

namespace rtcore {
namespace H264 {

std::vector<NaluIndex> FindNaluIndices(const uint8_t* buffer, size_t buffer_size) {
  std::vector<NaluIndex> sequences;
  if (buffer_size <= 3) return sequences;

  const size_t end = buffer_size - 3;
  for (size_t i = 0; i < end;) {
    // A third byte above 1 rules out a start code beginning at i, i + 1 or i + 2, so all three can
    // be skipped.
    if (buffer[i + 2] > 1) {
      i += 3;
    } else if (buffer[i + 2] == 1 && buffer[i + 1] == 0 && buffer[i] == 0) {
      NaluIndex index = {i, i + 3, 0};
      if (index.start_offset > 0 && buffer[index.start_offset - 1] == 0) --index.start_offset;
      // A unit's size is known only once the next start code is found; the last unit is closed
      // after the loop.
      if (!sequences.empty()) {
        NaluIndex& last = sequences.back();
        last.payload_size = index.start_offset - last.payload_start_offset;
      }
      sequences.push_back(index);
      i += 3;
    } else {
      ++i;
    }
  }
  if (!sequences.empty()) {
    NaluIndex& last = sequences.back();
    last.payload_size = buffer_size - last.payload_start_offset;
  }
  return sequences;
}

std::vector<uint8_t> ParseRbsp(const uint8_t* data, size_t length) {
  std::vector<uint8_t> out;
  out.reserve(length);
  for (size_t i = 0; i < length;) {
    if (length - i >= 3 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 3) {
      out.push_back(0);
      out.push_back(0);
      i += 3;
    } else {
      out.push_back(data[i]);
      ++i;
    }
  }
  return out;
}

void WriteRbsp(const uint8_t* bytes, size_t length, rtc::Buffer* destination) {
  destination->EnsureCapacityWithHeadroom(destination->size() + length, true);
  static constexpr uint8_t kEmulationPrevention = 3;
  size_t zeros = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t byte = bytes[i];
    if (byte <= 3 && zeros >= 2) {
      destination->AppendData(&kEmulationPrevention, 1);
      zeros = 0;
    }
    destination->AppendData(&byte, 1);
    // The count restarts after an inserted 03, so five zeros become 00 00 03 00 00 03 00.
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

}  // namespace H264
}  // namespace rtcore
