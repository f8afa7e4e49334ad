// Runs the classifier's analysis over 16 kHz mono 16-bit little-endian PCM from standard input
// in 10 ms calls, as its users do, and writes one record of 27 float32 values to standard
// output per completed analysis: the index of the call, the validity flag and the 25 features.
#include <cstdint>
#include <cstdio>

#include "apm/rtc_engine/rtcore/modules/audio_processing/music_detector.h"

int main() {
  using namespace pelmor_apm;
  static MusicDetState state;
  if (musicdet_init(&state, 16000, 0) != 0) return 1;
  int16_t frame[160];
  float record[2 + kMusicDetFeatures];
  for (long call = 0; std::fread(frame, sizeof(int16_t), 160, stdin) == 160; ++call) {
    const int pass = musicdet_analyze(&state, frame, 160, 0, record + 2);
    if (pass != 0) {
      record[0] = static_cast<float>(call);
      record[1] = pass > 0 ? 1.f : 0.f;
      std::fwrite(record, sizeof(float), 2 + kMusicDetFeatures, stdout);
    }
  }
  musicdet_free(&state);
  return 0;
}
