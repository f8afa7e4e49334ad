// Speech for audio tests: espeak-ng speaks a text, ffmpeg resamples it to 16 kHz mono 16-bit.
// Empty when either program is missing (the caller skips). The arguments are the test's own
// constants, never outside input.
#ifndef TESTING_SPOKEN_TEXT_H_
#define TESTING_SPOKEN_TEXT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace morvo_testing {

inline std::vector<int16_t> SpokenText(const std::string& voice, int words_per_minute,
                                       const std::string& text) {
  const std::string cmd = "espeak-ng -v " + voice + " -s " + std::to_string(words_per_minute) +
                          " --stdout \"" + text +
                          "\" 2>/dev/null | ffmpeg -loglevel error -i - -ar 16000 -ac 1 "
                          "-f s16le - 2>/dev/null";
  std::vector<int16_t> pcm;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return pcm;
  int16_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, sizeof(int16_t), 4096, pipe)) > 0)
    pcm.insert(pcm.end(), buf, buf + n);
  pclose(pipe);
  return pcm;
}

}  // namespace morvo_testing

#endif  // TESTING_SPOKEN_TEXT_H_
