/*
 * Runs a table of URLs through the log form, covering unchanged, masked and rejected input.
 */
#include "common/rtc_records/loggable_url.h"

#include <gtest/gtest.h>

namespace qivnet {
namespace {

TEST(LoggableUrlTest, KeepsSchemeHostPortAndApplication) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"lumo://h:1935/app", "lumo://h:1935/app"},
      {"lumo://h/app/stream?key=1", "lumo://h/app/***"},
      {"ws://user:pw@h:80/app/s", "ws://h:80/app/***"},
      {"wss://h?token=x", "wss://h/***"},
      {"rtmp://h/app?sign=1", "rtmp://h/app/***"},
      {"no scheme", "<invalid url>"},
      {"lumo://@/x", "<invalid url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggableUrl(c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace qivnet
