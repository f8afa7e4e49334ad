// The interactive mode's mixing request: background, crop mode and panes. Size, frame rate,
// bitrate, key-frame interval and audio format of the mixed picture come from the pusher's
// configuration.
#ifndef MORVO_MORVO_LIVE_TRANSCODING_CONFIG_H_
#define MORVO_MORVO_LIVE_TRANSCODING_CONFIG_H_

#include <cstdint>
#include <vector>

#include "morvo/morvo_live_mix_stream.h"

struct MorvoLiveTranscodingConfig {
  int32_t backgroundColor = 0;  // handed to the transcoding task unchanged
  int64_t cropMode = 1;         // handed unchanged
  std::vector<MorvoLiveMixStream> mixStreams;
};

#endif  // MORVO_MORVO_LIVE_TRANSCODING_CONFIG_H_
