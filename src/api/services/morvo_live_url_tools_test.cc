/*
 * Checks how the authentication time is read from push URLs, how the remaining validity is
 * counted, and which texts pass as numbers.
 */
#include "api/services/morvo_live_url_tools.h"

#include <gtest/gtest.h>
#include <sys/time.h>

namespace {

// Each case gives a URL and the number expected from it; the URL is printed on failure to show
// which row broke.
TEST(MorvoLiveURLToolsTest, TimestampIsTheLeadingNumberOfTheLastAuthKey) {
  struct Case {
    const char* url;
    int64_t expected;
  };
  const Case cases[] = {
      {"rtmp://h/app/s", -1},
      {"rtmp://h/app/s?auth_key=1700000000-0-0-abc", 1700000000},
      {"rtmp://h/app/s?auth_key=abc-0-0", -1},
      {"rtmp://h/app/s?auth_key=1-0&auth_key=2000-0", 2000},  // the last one counts
      {"rtmp://h/app/s?auth_key", -1},                        // no "=": from the start
      {"rtmp://h/app/s?auth_key=0-x", 0},
      {"rtmp://h/app/s?auth_key=99999999999999999999999-0", -1},  // out of range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MorvoLiveURLTools::getPushURLTimestamp(c.url), c.expected) << c.url;
  }
}

TEST(MorvoLiveURLToolsTest, ValidTimeCountsFromTheCorrectedClock) {
  unsetenv("MORVO_NTP_HOSTS");  // no time servers: the corrected clock is the local one
  // A missing key and a time of 0 are returned as they are, without subtracting the clock.
  EXPECT_EQ(MorvoLiveURLTools::getPushURLValidTime("rtmp://h/a/s"), -1);
  EXPECT_EQ(MorvoLiveURLTools::getPushURLValidTime("rtmp://h/a/s?auth_key=0-1"), 0);
  timeval now{};
  gettimeofday(&now, nullptr);
  const std::string url = "rtmp://h/a/s?auth_key=" + std::to_string(now.tv_sec + 600) + "-0-0";
  const int64_t valid = MorvoLiveURLTools::getPushURLValidTime(url);
  // Up to two seconds may pass between the two clock readings, so 600 may come back as 598.
  EXPECT_GE(valid, 598);
  EXPECT_LE(valid, 600);
  MorvoLiveURLTools::destory();
  // Reading the time again after the teardown shows that the clock can be used once more.
  EXPECT_NEAR(static_cast<double>(MorvoLiveURLTools::getCurrentTimeStamp()), now.tv_sec, 2.0);
}

TEST(MorvoLiveURLToolsTest, PureNumbers) {
  EXPECT_TRUE(MorvoLiveURLTools::isPureInteger("123"));
  EXPECT_TRUE(MorvoLiveURLTools::isPureInteger("-5"));
  EXPECT_FALSE(MorvoLiveURLTools::isPureInteger("12a"));
  EXPECT_FALSE(MorvoLiveURLTools::isPureInteger(""));
  // The length 3 keeps the characters after the null. The literal is split because "\02" would be
  // read as a single octal escape.
  EXPECT_FALSE(
      MorvoLiveURLTools::isPureInteger(std::string("1\0"
                                                   "2",
                                                   3)));
  EXPECT_TRUE(MorvoLiveURLTools::isPureFloat("1.5e3"));
  EXPECT_FALSE(MorvoLiveURLTools::isPureFloat("inf"));
  EXPECT_FALSE(MorvoLiveURLTools::isPureFloat("0x10"));
  // Leading white space is skipped, but a trailing space is refused.
  EXPECT_FALSE(MorvoLiveURLTools::isPureFloat("1.5 "));
}

}  // namespace
