/*
 * Provides sample queues for reframing audio, plus a block-based delay line. The queues, two of
 * fixed size and one on the heap, keep their entries from index 0 with `count` marking the end:
 * Append adds at the back and cuts input that does not fit, DropFront shifts the rest down. The
 * delay line needs one of its two cfg calls to set `tao` before AU2_delay_proc, which carries its
 * history from call to call.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/bufopt_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"

namespace {

// Copies `n` values after the first `count` of `data` (capacity `capacity`); returns how many.
template <typename T>
int Append(T* data, int32_t* count, int capacity, const T* src, int n) {
  const int space = capacity - *count;
  // The lower bound turns a negative n into no copy at all.
  const int taken = std::max(0, std::min(n, space));
  if (taken > 0) std::memcpy(data + *count, src, sizeof(T) * taken);
  *count += taken;
  return taken;
}

// Drops `n` values from the front.
template <typename T>
void DropFront(T* data, int32_t* count, int n) {
  if (n <= 0) return;
  // Dropping more than is held empties the queue: 3 held and n = 5 give rest = -2, stored as 0.
  const int rest = *count - n;
  if (rest > 0) std::memmove(data, data + n, sizeof(T) * rest);
  *count = std::max(rest, 0);
}

}  // namespace

// Zeroes the samples but keeps count, so what was queued is still delivered, as silence.
void bufclear2(bufopt_buffer* buf) { std::memset(buf->samples, 0, sizeof(buf->samples)); }

void putinbuf2(bufopt_buffer* buf, const int16_t* src, int n) {
  Append(buf->samples, &buf->count, kBufoptSize, src, n);
}

// Always fills dst when n is positive and returns how many zeros it had to add: 3 held and n = 5
// copy 3, pad 2 and return 2.
int putoutbuf2(bufopt_buffer* buf, int16_t* dst, int n) {
  if (n <= 0) return 0;
  const int held = std::min(n, static_cast<int>(buf->count));
  std::memcpy(dst, buf->samples, sizeof(int16_t) * held);
  std::memset(dst + held, 0, sizeof(int16_t) * (n - held));
  DropFront(buf->samples, &buf->count, n);
  return n - held;
}

// All or nothing: with fewer than n samples held, neither dst nor the queue changes.
int putoutAPI_ForReframe2(bufopt_buffer* buf, int16_t* dst, int n) {
  if (n <= 0 || buf->count < n) return 0;
  std::memcpy(dst, buf->samples, sizeof(int16_t) * n);
  DropFront(buf->samples, &buf->count, n);
  return 1;
}

void putinbuf_iNormalize2(bufopt_buffer* buf, const float* src, int n) {
  const int taken = std::max(0, std::min(n, kBufoptSize - static_cast<int>(buf->count)));
  for (int i = 0; i < taken; ++i) {
    // Scales 0.5 to 16384. Full scale 1.0 becomes 32768, one above the 16-bit maximum, hence the
    // clamp.
    buf->samples[buf->count + i] = AemClamp16(src[i] * 32768.0f);
  }
  buf->count += taken;
}

int putout_forReframe_02(bufopt_buffer* buf, int16_t* dst, int n) {
  if (putoutAPI_ForReframe2(buf, dst, n)) return 1;
  if (n > 0) std::memset(dst, 0, sizeof(int16_t) * n);
  return 0;
}

void buf_32uint_clear2(bufopt_buffer_32* buf) {
  std::memset(buf->entries, 0, sizeof(buf->entries));
}

// Returns how many entries fitted, so the caller can detect a full queue.
int putin_32uint2(bufopt_buffer_32* buf, const int32_t* src, int n) {
  return Append(buf->entries, &buf->count, kBufoptSize, src, n);
}

void putout_32uint_nottooutput2(bufopt_buffer_32* buf, int n) {
  DropFront(buf->entries, &buf->count, n);
}

// Overwrites the pointer, so a buffer already held must go through Buffreeloc2 first. Returns 0 on
// failure; a capacity of 0 or less leaves the record untouched.
int Bufcreateloc2(bufopt_sized* buf, int capacity) {
  if (capacity <= 0) return 0;
  buf->samples = static_cast<int16_t*>(std::calloc(capacity, sizeof(int16_t)));
  buf->count = 0;
  buf->capacity = buf->samples != nullptr ? capacity : 0;
  return buf->capacity;
}

// Resetting the pointer makes a second call return 0 instead of freeing twice.
int Buffreeloc2(bufopt_sized* buf) {
  if (buf->samples == nullptr) return 0;
  std::free(buf->samples);
  buf->samples = nullptr;
  buf->count = 0;
  buf->capacity = 0;
  return 1;
}

void putinloc2(bufopt_sized* buf, const int16_t* src, int n) {
  if (buf->samples != nullptr) Append(buf->samples, &buf->count, buf->capacity, src, n);
}

void putout_onlymoveloc2(bufopt_sized* buf, int n) {
  if (buf->samples != nullptr) DropFront(buf->samples, &buf->count, n);
}

// Keeps the memory and capacity, so the queue can be refilled at once.
void discardloc2(bufopt_sized* buf) { buf->count = 0; }

void AU2_delay_clear(au2_delay* delay) { std::memset(delay->history, 0, sizeof(delay->history)); }

namespace {

// tao counts interleaved samples over all channels. The 64-bit argument lets the product be
// range-checked before it is narrowed; a refused value keeps the previous delay.
int SetTao(au2_delay* delay, int64_t tao) {
  if (tao < 0 || tao >= kAu2MaxDelay) return -2;
  delay->tao = static_cast<int32_t>(tao);
  return delay->tao;
}

}  // namespace

int AU2_delay_cfg(au2_delay* delay) {
  return SetTao(delay, static_cast<int64_t>(delay->channels) * delay->delay_samples);
}

int AU2_delay_timein_cfg(au2_delay* delay) {
  // Truncates per channel before multiplying, so the delay is whole frames and channels do not
  // swap. 0.58 ms at 44100 Hz is 25.578, so stereo gets 50, not 51.
  const double per_channel = std::trunc(delay->sample_rate * double{delay->delay_ms} / 1000.0);
  if (!(per_channel >= 0 && per_channel < kAu2MaxDelay)) return -2;
  return SetTao(delay, static_cast<int64_t>(per_channel) * delay->channels);
}

int AU2_delay_proc(au2_delay* delay, const int16_t* in, int count, int16_t* out) {
  if (count < 0) return -2;
  const int tao = delay->tao;
  if (tao == 0) {
    if (in != out) std::memmove(out, in, sizeof(int16_t) * count);
    return 0;
  }
  // The sequence [history, in]: out takes its first `count`, the history its last `tao`.
  auto* work = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * (tao + count)));
  if (work == nullptr) return 6;
  std::memcpy(work, delay->history, sizeof(int16_t) * tao);
  std::memcpy(work + tao, in, sizeof(int16_t) * count);
  std::memcpy(out, work, sizeof(int16_t) * count);
  std::memcpy(delay->history, work + count, sizeof(int16_t) * tao);
  std::free(work);
  return 0;
}
