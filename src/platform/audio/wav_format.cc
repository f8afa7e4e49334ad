/*
 * Walks a RIFF/WAVE image held in memory, chunk by chunk, to find its 16-bit PCM samples and how
 * to play them. ReadWavFormat drives the walk and hands the format chunk to ReadWavFormatChunk,
 * which checks it and fills in channels and rate. The format chunk has to come before the data
 * chunk, because the size of a frame follows from the channel count. The caller's WavFormat is
 * written on success alone; a failure comes back as text and leaves it as it was.
 */
#include "platform/audio/wav_format.h"

#include <cstring>

namespace platform {
namespace {

constexpr uint16_t kWavFormatPcm = 1;
constexpr uint16_t kWavFormatExtensible = 0xFFFE;
constexpr size_t kWavFormatBytes = 16;
// The extensible format's fields after the plain ones: size, valid bits, channel mask, GUID.
constexpr size_t kWavExtensibleBytes = 40;
constexpr size_t kWavSubformatAt = 24;
// The GUID of a subformat after its first two bytes (the plain format's code).
constexpr uint8_t kWavSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t WavLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t WavLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Empty when the format chunk's `body` (`length` bytes) describes what the microphone plays.
std::string ReadWavFormatChunk(const uint8_t* body, size_t length, WavFormat* format) {
  if (length < kWavFormatBytes) return "has a short format chunk";
  uint16_t code = WavLe16(body);
  const uint16_t channels = WavLe16(body + 2);
  const uint32_t rate = WavLe32(body + 4);
  const uint16_t bits = WavLe16(body + 14);
  std::string subformat;
  if (code == kWavFormatExtensible) {
    if (length < kWavExtensibleBytes) return "has a short format chunk";
    const uint8_t* guid = body + kWavSubformatAt;
    if (std::memcmp(guid + 2, kWavSubformatTail, sizeof(kWavSubformatTail)) != 0) {
      return "is not 16-bit integer PCM (format 65534 with an unknown subformat)";
    }
    // In the extensible format the real code sits in the GUID's first two bytes, so the check
    // below serves both forms. A subformat of 3 is reported as "format 65534, subformat 3".
    code = WavLe16(guid);
    subformat = "65534, subformat ";
  }
  if (code != kWavFormatPcm || bits != 16) {
    return "is not 16-bit integer PCM (format " + subformat + std::to_string(code) + ", " +
           std::to_string(bits) + " bits)";
  }
  if (channels < 1 || channels > kWavMaxChannels) {
    return "has " + std::to_string(channels) + " channels; 1 to " +
           std::to_string(kWavMaxChannels) + " are supported";
  }
  if (rate == 0) return "has a sample rate of 0";
  if (rate < static_cast<uint32_t>(kWavMinRate) || rate > static_cast<uint32_t>(kWavMaxRate)) {
    return "has a sample rate of " + std::to_string(rate) + " Hz; " + std::to_string(kWavMinRate) +
           " to " + std::to_string(kWavMaxRate) + " Hz are supported";
  }
  format->channels = channels;
  format->rate = static_cast<int>(rate);
  return std::string();
}

}  // namespace

std::string ReadWavFormat(const uint8_t* data, size_t size, WavFormat* format) {
  // The RIFF size is not read: a stream written to a pipe leaves it at 0xFFFFFFFF.
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
    return "is not a WAV file";
  }
  WavFormat found;
  bool have_format = false;
  size_t pos = 12;
  // pos starts at 12 in an image of at least 12 bytes and the break below keeps it under size, so
  // this unsigned subtraction cannot wrap.
  while (size - pos >= 8) {
    const uint8_t* chunk = data + pos;
    const size_t length = WavLe32(chunk + 4);
    const size_t body = pos + 8;
    const size_t there = size - body;  // of the chunk's bytes, those the image holds
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return "has sample data before its format chunk";
      const size_t frame = 2 * static_cast<size_t>(found.channels);
      const size_t bytes = length < there ? length : there;
      if (bytes < frame) return "holds no samples";
      found.data_offset = body;
      // Rounds down to whole frames: 1003 bytes of stereo, at 4 bytes a frame, give 1000.
      found.data_bytes = bytes / frame * frame;
      *format = found;
      return std::string();
    }
    // Only a data chunk may run past the image. This check also lets ReadWavFormatChunk rely on
    // `length` bytes being there.
    if (length > there) {
      return std::memcmp(chunk, "fmt ", 4) == 0 ? "has a short format chunk" : "is truncated";
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      const std::string why = ReadWavFormatChunk(data + body, length, &found);
      if (!why.empty()) return why;
      have_format = true;
    }
    // Chunks are padded to an even length that their size field does not count: a length of 5
    // moves on by 6.
    const size_t next = length + (length & 1);
    if (next >= there) break;
    pos = body + next;
  }
  return have_format ? "has no sample data" : "has no format chunk";
}

}  // namespace platform
