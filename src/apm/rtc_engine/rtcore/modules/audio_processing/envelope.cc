/*
 * Tracks a peak envelope in dB through a magnitude table shared by the whole process. envelope_cfg
 * derives the decay from rate and release_ms, so both must be set before it runs. envelope_proc
 * carries its last value in level to the next call, and envelopeagvdb_proc averages the same
 * envelope, advancing that state too.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/envelope.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

constexpr int kDbTableSize = 32769;
float g_db_table[kDbTableSize];
std::once_flag g_db_table_once;

void FillDbTable() {
  // Minus infinity never exceeds the falling value, so digital silence just lets the envelope
  // decay.
  g_db_table[0] = -std::numeric_limits<float>::infinity();
  for (int i = 1; i < kDbTableSize; ++i)
    g_db_table[i] = static_cast<float>(20.0 * std::log10(i / 32768.0));
}

// Built once; threads that race the first build wait for it to complete.
void BuildDbTable() { std::call_once(g_db_table_once, FillDbTable); }

// Widening before negation lets -32768 become 32768, the last table index.
inline int Magnitude(int16_t x) { return x < 0 ? -static_cast<int>(x) : x; }

}  // namespace

const float* apm_db_table() {
  BuildDbTable();
  return g_db_table;
}

void envelope_cfg(EnvelopeState* env) {
  // A rate of 16000 and release_ms of 100 give 80000 / 1600000 = 0.05 dB per sample, or 80 dB over
  // 1600 samples.
  env->decay = 80000.f / (static_cast<float>(env->rate) * env->release_ms);
  BuildDbTable();
}

void envelope_reset(EnvelopeState* env) { env->level = kEnvelopeResetLevel; }

void envelope_proc(EnvelopeState* env, const int16_t* samples, int count, float* out) {
  RTC_CHECK(env->channels == 1 || env->channels == 2) << "envelope_proc";
  const float* table = apm_db_table();
  float prev = env->level;
  if (env->channels == 1) {
    for (int i = 0; i < count; ++i) {
      const float fall = prev - env->decay;
      const float v = table[Magnitude(samples[i])];
      prev = v > fall ? v : fall;
      out[i] = prev;
    }
  } else {
    for (int i = 0; i < count / 2; ++i) {
      const int a = Magnitude(samples[2 * i]);
      const int b = Magnitude(samples[2 * i + 1]);
      const float fall = prev - env->decay;
      const float v = table[a > b ? a : b];
      prev = v > fall ? v : fall;
      out[i] = prev;
    }
  }
  if ((env->channels == 1 ? count : count / 2) > 0) env->level = prev;
}

float envelopeagvdb_proc(EnvelopeState* env, const int16_t* samples, int count, int* values) {
  RTC_CHECK(env->channels == 1 || env->channels == 2) << "envelopeagvdb_proc";
  const int n = env->channels == 1 ? count : count / 2;
  // The limit protects the stack buffer and counts values, so stereo may pass 2112 samples.
  RTC_CHECK(n <= kEnvelopeAverageMax) << "envelopeagvdb_proc count=" << count;
  float buffer[kEnvelopeAverageMax];
  envelope_proc(env, samples, count, buffer);
  float sum = 0.f;
  for (int i = 0; i < n; ++i) sum += buffer[i];
  if (values != nullptr) *values = n;
  return n > 0 ? sum / static_cast<float>(n) : env->level;
}

}  // namespace pelmor_apm
