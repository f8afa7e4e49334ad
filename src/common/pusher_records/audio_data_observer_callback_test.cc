/*
 * Checks the forwarding with a callback that appends its arguments to a global list, because a
 * plain function pointer cannot capture a local one; the test clears the list before it starts.
 */
#include "common/pusher_records/audio_data_observer_callback.h"

#include <gtest/gtest.h>

#include <vector>

namespace avcore {
namespace {

struct Call {
  const void* data;
  size_t samples, bytes, channels;
  uint32_t rate;
  void* user;
};
std::vector<Call> g_calls;

void Observe(const void* data, size_t samples, size_t bytes, size_t channels, uint32_t rate,
             void* user) {
  g_calls.push_back({data, samples, bytes, channels, rate, user});
}

TEST(AudioDataObserverCallbackTest, ForwardsEverythingOnceSetAlsoWithoutUserData) {
  g_calls.clear();
  AudioDataObserverCallback observer;
  const int16_t pcm[4] = {};
  observer.OnAudioData(pcm, 2, 2, 2, 48000);  // nothing set: no call
  EXPECT_TRUE(g_calls.empty());

  observer.SetCallback(&Observe, nullptr);
  observer.OnAudioData(pcm, 2, 2, 2, 48000);
  // Only the address matters here: Observe stores the pointer and does not read through it.
  int host = 0;
  observer.SetCallback(&Observe, &host);
  observer.OnAudioData(pcm, 441, 2, 1, 44100);
  // The call made before SetCallback left no entry, so index 0 is the call with the null user
  // pointer and index 1 the one with &host. ASSERT ends the test on a wrong size, before a short
  // list is indexed.
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].data, pcm);
  EXPECT_EQ(g_calls[0].user, nullptr);
  EXPECT_EQ(g_calls[1].samples, 441u);
  EXPECT_EQ(g_calls[1].bytes, 2u);
  EXPECT_EQ(g_calls[1].channels, 1u);
  EXPECT_EQ(g_calls[1].rate, 44100u);
  EXPECT_EQ(g_calls[1].user, &host);
}

}  // namespace
}  // namespace avcore
