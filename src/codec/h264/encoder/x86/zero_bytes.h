// x86 zeroing and prefetch kernels. Each zeroing member clears exactly `size` bytes in fixed steps
// (8 bytes; 64 bytes as eight 8-byte stores; 64 bytes as four aligned 16-byte stores). The size
// must be a positive multiple of the step (debug builds assert it); the loops run while bytes
// remain, so a size of 0 clears nothing and a ragged size never runs past the buffer's end (the
// last partial step is left as it was).
#ifndef CODEC_H264_ENCODER_X86_ZERO_BYTES_H_
#define CODEC_H264_ENCODER_X86_ZERO_BYTES_H_

#include <cstdint>

namespace PikeCommon {

void ZeroBytes8_mmx(void* buffer, int32_t size);
void ZeroBytes64_mmx(void* buffer, int32_t size);
// The buffer must be 16-byte aligned.
void ZeroBytes64Aligned_sse2(void* buffer, int32_t size);

// One non-temporal prefetch of the cache line holding `address`.
void PikePrefetchNta(const void* address);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_ZERO_BYTES_H_
