// The rate converter of the virtual microphone's file: the kit's general resampler, one
// channel, one of its batches per block. Each batch starts on an output sample, so a block
// gives a whole number of samples and the blocks join without a seam. Rate pairs whose common
// cycle is longer than the resampler's batch (44056 Hz with 48000 Hz) go through a
// windowed-sinc interpolator of our own, one cycle per block.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_IOS_FILE_RATE_CONVERTER_H_
#define COMMON_AUDIO_AUDIO_DEVICE_IOS_FILE_RATE_CONVERTER_H_

#include <memory>

#include "platform/audio/audio_io.h"

namespace rtcore {

// Null when a rate is outside 8000 to 192000 Hz.
std::unique_ptr<platform::RateConverter> NewFileRateConverter(int from_hz, int to_hz);

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_IOS_FILE_RATE_CONVERTER_H_
