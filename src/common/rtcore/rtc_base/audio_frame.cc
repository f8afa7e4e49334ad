/*
 * Builds PCM and encoded audio frames around a reference-counted Buffer. Both frame types pass a
 * malloc'ed block to NewBuffer, read it through Payload and give up their reference in the
 * destructor. AudioFrame adopts the block it is given or allocates one, while EncodedAudioFrame
 * copies its input.
 */
#include "common/rtcore/rtc_base/audio_frame.h"

#include <cstdlib>
#include <cstring>

namespace avbase {
namespace {

// A negative size counts as empty; cast directly, -1 would become 4294967295.
uint32_t PayloadSize(int32_t size) { return size > 0 ? static_cast<uint32_t>(size) : 0; }

}  // namespace

AudioFrame::AudioFrame(uint8_t* data, int32_t size, int32_t format, int32_t channels,
                       int32_t sample_rate, int32_t samples, int32_t extra, int64_t timestamp1_us,
                       int64_t timestamp2_us, int64_t timestamp3_us)
    : format_(format),
      channels_(channels),
      sample_rate_(sample_rate),
      samples_(samples),
      extra_(extra),
      timestamp1_us_(timestamp1_us),
      timestamp2_us_(timestamp2_us),
      timestamp3_us_(timestamp3_us),
      size_(size),
      buffer_(NewBuffer(data, PayloadSize(size))) {}

// Asks for at least one byte, since malloc(0) may return null, then delegates so that the buffer
// is set up in one place.
AudioFrame::AudioFrame(int32_t size, int32_t format, int32_t channels, int32_t sample_rate,
                       int32_t samples, int32_t extra, int64_t timestamp1_us, int64_t timestamp2_us,
                       int64_t timestamp3_us)
    : AudioFrame(static_cast<uint8_t*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1)), size,
                 format, channels, sample_rate, samples, extra, timestamp1_us, timestamp2_us,
                 timestamp3_us) {}

AudioFrame::~AudioFrame() { buffer_->Release(); }

uint8_t* AudioFrame::Data() const { return buffer_->Payload(); }

EncodedAudioFrame::EncodedAudioFrame(const uint8_t* bytes, int32_t size) : size_(size) {
  // Stays null for null or empty input and when malloc fails; the buffer then gets length 0 to
  // match.
  uint8_t* block = nullptr;
  if (bytes != nullptr && size > 0) {
    block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (block) std::memcpy(block, bytes, static_cast<size_t>(size));
  }
  buffer_ = NewBuffer(block, block ? PayloadSize(size) : 0);
}

EncodedAudioFrame::~EncodedAudioFrame() { buffer_->Release(); }

uint8_t* EncodedAudioFrame::Data() const { return buffer_->Payload(); }

}  // namespace avbase
