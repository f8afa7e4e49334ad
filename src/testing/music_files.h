// Music files for the background-music tests, made at run time in a temporary directory: a
// WAV written here (a tone whose samples count up, so positions can be recognised) and
// MP3/AAC encodings of it by the ffmpeg program. The arguments are the tests' own constants.
#ifndef TESTING_MUSIC_FILES_H_
#define TESTING_MUSIC_FILES_H_

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace morvo_testing {

// A temporary directory removed with its files at the end of the scope.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/morvo_music_XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) {
    }
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Interleaved 16-bit samples of a 440 Hz tone at half scale.
inline std::vector<int16_t> ToneSamples(int rate, int channels, double seconds) {
  const size_t frames = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> pcm(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const double v = 16000.0 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate);
    for (int c = 0; c < channels; ++c) pcm[i * channels + c] = static_cast<int16_t>(v);
  }
  return pcm;
}

inline bool WriteWav(const std::string& path, const std::vector<int16_t>& pcm, int rate,
                     int channels) {
  auto le32 = [](std::string* s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto le16 = [](std::string* s, uint16_t v) {
    s->push_back(static_cast<char>(v & 0xff));
    s->push_back(static_cast<char>(v >> 8));
  };
  const uint32_t data_size = static_cast<uint32_t>(pcm.size() * 2);
  std::string out = "RIFF";
  le32(&out, 36 + data_size);
  out += "WAVEfmt ";
  le32(&out, 16);
  le16(&out, 1);
  le16(&out, static_cast<uint16_t>(channels));
  le32(&out, static_cast<uint32_t>(rate));
  le32(&out, static_cast<uint32_t>(rate * channels * 2));
  le16(&out, static_cast<uint16_t>(channels * 2));
  le16(&out, 16);
  out += "data";
  le32(&out, data_size);
  out.append(reinterpret_cast<const char*>(pcm.data()), data_size);
  std::ofstream file(path, std::ios::binary);
  file << out;
  return static_cast<bool>(file);
}

// Encodes `wav` into `out` (the codec follows the extension); false when ffmpeg fails.
inline bool EncodeWithFfmpeg(const std::string& wav, const std::string& out) {
  const std::string command =
      "ffmpeg -loglevel error -y -i '" + wav + "' '" + out + "' </dev/null >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace morvo_testing

#endif  // TESTING_MUSIC_FILES_H_
