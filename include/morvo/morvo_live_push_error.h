// The error of the error and network delegate callbacks: the engine event code and its text.
#ifndef MORVO_MORVO_LIVE_PUSH_ERROR_H_
#define MORVO_MORVO_LIVE_PUSH_ERROR_H_

#include <cstdint>
#include <string>

struct MorvoLivePushError {
  int64_t errorCode = 0;
  std::string errorDescription;
};

#endif  // MORVO_MORVO_LIVE_PUSH_ERROR_H_
