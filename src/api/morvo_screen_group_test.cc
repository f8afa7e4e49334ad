#include "api/morvo_screen_group.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each step is one tick: '.' a tick with nothing received before it, 'm' one after media;
// the ticks that tell the host are marked '!' in `told`.
TEST(ScreenMediaWatchTest, TellsOncePerSilenceThatSpansATimeout) {
  const struct {
    const char* ticks;
    const char* told;
  } kCases[] = {
      {"...", "..."},                // less than a time-out
      {"......", "...!.."},          // four silent ticks span it: told once
      {"..m...", "......"},          // media restarts the count
      {"....m....", "...!....!"},    // media after the notice re-arms it
      {"m.m.m.m.m.", ".........."},  // sparse media keeps it quiet
  };
  for (const auto& c : kCases) {
    MorvoScreenMediaWatch watch;
    watch.Reset();
    std::string told;
    for (const char* t = c.ticks; *t; ++t) {
      if (*t == 'm') watch.Received();
      told += watch.Tick() ? '!' : '.';
    }
    EXPECT_EQ(told, c.told) << c.ticks;
  }
  EXPECT_EQ(MorvoScreenMediaWatch::TickIntervalMs(3000), 750);
  EXPECT_EQ(MorvoScreenMediaWatch::TickIntervalMs(2), 1);
}

// A reset (the next push) starts the silence again, whatever came before it.
TEST(ScreenMediaWatchTest, AResetStartsTheCountAgain) {
  MorvoScreenMediaWatch watch;
  watch.Reset();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(watch.Tick());
  watch.Received();
  watch.Reset();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(watch.Tick());
  EXPECT_TRUE(watch.Tick());
}

}  // namespace
