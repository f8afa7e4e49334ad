// One block of captured audio handed to the host's audio-sample delegate. A new record is made
// for every block; the samples belong to the kit and are valid only during the delegate call,
// so a host that keeps them copies them.
#ifndef MORVO_MORVO_LIVE_PUSHER_AUDIO_DATA_SAMPLE_H_
#define MORVO_MORVO_LIVE_PUSHER_AUDIO_DATA_SAMPLE_H_

#include <cstdint>

struct MorvoLivePusherAudioDataSample {
  int64_t dataPtr = 0;       // address of the interleaved PCM samples
  int32_t numOfSamples = 0;  // per channel
  int32_t bytesPerSample = 0;
  int32_t numOfChannels = 0;
  int32_t samplesPerSec = 0;
};

#endif  // MORVO_MORVO_LIVE_PUSHER_AUDIO_DATA_SAMPLE_H_
