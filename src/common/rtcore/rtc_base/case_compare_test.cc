/*
 * Runs tables of text pairs through the three case-insensitive compares, mostly checking exact
 * return values, since the two compares report an early end differently.
 */
#include "common/rtcore/rtc_base/case_compare.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

TEST(CaseCompareTest, WholeTexts) {
  const struct {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"RTMP", "rtmp", 0}, {"ab", "abc", -1}, {"abc", "ab", 1},
      {"", "", 0},         {"abd", "ABC", 1}, {"a\xe9", "a\xe9", 0},
  };
  for (const auto& c : cases) {
    // Unqualified lookup finds rtc::strcasecmp before any global C function of that name.
    EXPECT_EQ(strcasecmp(c.a, c.b), c.result) << c.a << " vs " << c.b;
  }
  EXPECT_LT(strcasecmp("Apple", "banana"), 0);
}

TEST(CaseCompareTest, BoundedTexts) {
  // The first 8 characters match without case; the ninth gives 'l' - 't' = -8. An early end gives
  // -'c' here, where strcasecmp gives -1.
  const struct {
    const char* a;
    const char* b;
    size_t n;
    int result;
  } cases[] = {
      {"Content-Length", "content-type", 8, 0},
      {"Content-Length", "content-type", 9, 'l' - 't'},
      {"ab", "abc", 3, -'c'},
      {"abc", "ab", 3, 'c'},
      {"ab", "ab", 5, 0},
      {"x", "y", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strncasecmp(c.a, c.b, c.n), c.result) << c.a << " vs " << c.b << " / " << c.n;
  }
}

TEST(CaseCompareTest, Prefixes) {
  const struct {
    const char* text;
    const char* prefix;
    bool result;
  } cases[] = {
      {"RTMP://h/a", "rtmp", true}, {"rtmp://h/a", "rtmp", true}, {"Lumo://h", "lumo", true},
      {"rtm", "rtmp", false},       {"xrtmp://", "rtmp", false},  {"", "", true},
  };
  // "rtm" fails because it ends before the prefix does; an empty prefix compares zero bytes and
  // matches.
  for (const auto& c : cases) {
    EXPECT_EQ(StartsWithNoCase(c.text, c.prefix), c.result) << c.text << " / " << c.prefix;
  }
}

}  // namespace
}  // namespace rtc
