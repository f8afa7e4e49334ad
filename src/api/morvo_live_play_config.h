// View settings of the interactive mode's low-latency player, handed to its remote video view.
#ifndef API_MORVO_LIVE_PLAY_CONFIG_H_
#define API_MORVO_LIVE_PLAY_CONFIG_H_

#include <cstdint>

struct MorvoLivePlayConfig {
  uint64_t renderMode = 0;   // handed to the view unchanged
  bool mirror = false;       // true sets the view's mirror mode to 1; false keeps its default
  int64_t rotationMode = 0;  // handed to the view unchanged
};

#endif  // API_MORVO_LIVE_PLAY_CONFIG_H_
