// Feedback delay: y = (1 - feedback) x + feedback y delayed, so an impulse repeats every delay
// at feedback times the previous level. One channel, at most 1024 samples a call.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_FEEDBACK_DELAY_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_FEEDBACK_DELAY_H_

#include <cstdint>

constexpr int kFeedbackDelayLine = 88200;
constexpr int kFeedbackDelayWriteStart = 87176;
constexpr int kFeedbackDelayMaxCount = 1024;

struct FeedbackDelay {
  int16_t line[kFeedbackDelayLine];
  int32_t sample_rate;
  float feedback;
  char reserved[2048];
  int32_t delay;  // samples
  int32_t write_start;
  int32_t last_count;  // samples written by the previous call
};

// Clears the line; 44100 Hz, feedback 0.5, 13231 samples.
void FeedbackDelay_Init(FeedbackDelay* d);
// Clears the line and sets the delay to trunc(rate x delay_s). 0, or -2 (nothing changed) for
// a rate of 0 or less, a delay outside 0..87176 samples or a feedback that is not finite.
int FeedbackDelay_Config(FeedbackDelay* d, int sample_rate, float delay_s, float feedback);
// n samples out; 0, -1 for null arguments, -2 for n outside 0..1024.
int FeedbackDelay_Process(FeedbackDelay* d, const int16_t* in, int n, int16_t* out, int* out_count);
void FeedbackDelay_Free(FeedbackDelay* d);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_FEEDBACK_DELAY_H_
