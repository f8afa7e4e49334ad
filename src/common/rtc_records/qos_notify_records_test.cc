/*
 * Checks the limits that the notification helpers put on texts and codec types, and the empty
 * state of a zeroed record.
 */
#include "common/rtc_records/qos_notify_records.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(NotifyRecordsTest, TextsAreCutTo127Characters) {
  zamo_notify_stream_info info = {};
  const std::string long_text(200, 'm');
  zamo_copy_notify_text(info.msid, long_text.c_str());
  EXPECT_EQ(std::string(info.msid), long_text.substr(0, 127));
  // Reuses the filled field: the short text must end at its own NUL, although older characters
  // remain behind it.
  zamo_copy_notify_text(info.msid, "track");
  EXPECT_STREQ(info.msid, "track");
  zamo_copy_notify_text(info.msid, nullptr);
  EXPECT_STREQ(info.msid, "");
}

TEST(NotifyRecordsTest, ModifyCodecTypeOutsideOneToThreeIsCarriedAsZero) {
  // Covers both ends of the accepted range and values on either side of it.
  const std::pair<int32_t, int32_t> cases[] = {{1, 1}, {3, 3}, {5, 0}, {0, 0}, {-1, 0}};
  for (const auto& [source, carried] : cases) {
    EXPECT_EQ(zamo_modify_codec_type(source), carried) << source;
  }
  zamo_notify_upstream upstream = {};
  EXPECT_EQ(upstream.streams, nullptr);
  EXPECT_EQ(upstream.stream_count, 0u);
}

}  // namespace
