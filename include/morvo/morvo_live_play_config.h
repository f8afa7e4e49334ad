// View settings of the interactive mode's low-latency player (MorvoLivePlayer), handed to the
// remote user's video view.
#ifndef MORVO_MORVO_LIVE_PLAY_CONFIG_H_
#define MORVO_MORVO_LIVE_PLAY_CONFIG_H_

#include <cstdint>

#include "morvo/morvo_export.h"

struct MORVO_EXPORT MorvoLivePlayConfig {
  uint64_t renderMode = 0;   // handed to the view unchanged
  bool mirror = false;       // true sets the view's mirror mode to 1; false keeps its default
  int64_t rotationMode = 0;  // handed to the view unchanged
};

#endif  // MORVO_MORVO_LIVE_PLAY_CONFIG_H_
