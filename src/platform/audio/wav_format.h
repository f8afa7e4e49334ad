// The layout of a 16-bit PCM WAV image, as the virtual microphone plays it. One reader for the
// microphone and for the example host's check of its --audio file, so that both take the same
// files. It links nothing but the standard library, so the host can build it in.
#ifndef PLATFORM_AUDIO_WAV_FORMAT_H_
#define PLATFORM_AUDIO_WAV_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The rates the microphone's file may have: those its converter serves.
constexpr int kWavMinRate = 8000;
constexpr int kWavMaxRate = 192000;
constexpr int kWavMaxChannels = 8;

struct WavFormat {
  int channels = 0;
  int rate = 0;
  size_t data_offset = 0;  // where the samples begin in the image
  size_t data_bytes = 0;   // the whole frames of samples the image holds, in bytes
};

// Reads the chunks of the `size`-byte image up to its samples. Takes integer PCM of 16 bits in
// 1 to kWavMaxChannels channels at kWavMinRate to kWavMaxRate Hz, also in the extensible
// format with the PCM subformat. A data chunk whose size runs past the image's end (a file cut
// short, or the 0xFFFFFFFF of a stream written to a pipe) holds what is there. Returns an
// empty text when the image can be played, else why not ("is not a WAV file", "has 9
// channels; ...").
std::string ReadWavFormat(const uint8_t* data, size_t size, WavFormat* format);

}  // namespace platform

#endif  // PLATFORM_AUDIO_WAV_FORMAT_H_
