// Frames AAC access units for transport as LOAS: each access unit becomes one AudioSyncStream
// frame (11-bit sync word 0x2B7, 13-bit length) holding an AudioMuxElement that carries its
// StreamMuxConfig in band (audioMuxVersion 0, one program, one layer, one subframe, frame
// length type 0), so a receiver can start decoding at any frame.
#ifndef PLUGINS_LOAS_WRITER_H_
#define PLUGINS_LOAS_WRITER_H_

#include <cstdint>

namespace aac_loas {

// Largest AudioMuxElement the 13-bit length can announce.
constexpr int32_t kMaxMuxElementBytes = 0x1FFF;

// Bytes of the LOAS frame for an AudioSpecificConfig of `asc_bits` and an access unit of
// `unit_bytes` (neither negative).
int32_t LoasFrameBytes(int32_t asc_bits, int32_t unit_bytes);

// Writes the frame for `unit` into `out`. `asc` holds the AudioSpecificConfig (`asc_bits` bits
// from the first byte's top bit; at most 8 * 64). Returns the bytes written, or -1 when the
// frame would not fit `capacity` or its mux element would exceed kMaxMuxElementBytes.
int32_t WriteLoasFrame(const uint8_t* asc, int32_t asc_bits, const uint8_t* unit,
                       int32_t unit_bytes, uint8_t* out, int32_t capacity);

}  // namespace aac_loas

#endif  // PLUGINS_LOAS_WRITER_H_
