// The rate converter of the virtual microphone's file: the kit's general resampler, one
// channel, one of its batches per block. Each batch starts on an output sample, so a block
// gives a whole number of samples and the blocks join without a seam.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_IOS_FILE_RATE_CONVERTER_H_
#define COMMON_AUDIO_AUDIO_DEVICE_IOS_FILE_RATE_CONVERTER_H_

#include <memory>

#include "platform/audio/audio_io.h"

namespace rtcore {

// Null when the resampler refuses the rates (outside 8000 to 192000 Hz) or its batch gives no
// whole number of samples (a rate pair whose common cycle is longer than 10 ms at 48 kHz, as
// 44056 Hz has with 48000 Hz).
std::unique_ptr<platform::RateConverter> NewFileRateConverter(int from_hz, int to_hz);

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_IOS_FILE_RATE_CONVERTER_H_
