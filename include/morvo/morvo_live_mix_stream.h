// One pane of the interactive mode's mixed picture: whose stream fills it, where and in which
// stacking order.
#ifndef MORVO_MORVO_LIVE_MIX_STREAM_H_
#define MORVO_MORVO_LIVE_MIX_STREAM_H_

#include <cstdint>
#include <string>

struct MorvoLiveMixStream {
  std::string userId;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t zOrder = 0;
};

#endif  // MORVO_MORVO_LIVE_MIX_STREAM_H_
