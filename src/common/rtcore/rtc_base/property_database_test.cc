/*
 * Exercises the text conversions and table selector of the process-wide store, then the snapshot
 * that DeviceStatus::Load takes from the main table. The tests share one singleton that nothing
 * here clears, so a value written by one test is still there for the next. The test.* keys keep
 * the store tests away from the real device keys, whose defaults the last test relies on and
 * restores.
 */
#include "common/rtcore/rtc_base/property_database.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/device_status.h"

namespace rtc {
namespace {

TEST(PropertyDatabaseTest, IntegersParseLikeDecimalText) {
  PropertyDatabase& db = PropertyDatabase::Instance();
  const struct {
    const char* text;
    int value;
  } cases[] = {{"42", 42},
               {" 7", 7},
               {"abc", 0},
               {"-3x", -3},
               {"true", 0},
               {"", 0},
               {"99999999999", 2147483647}};
  for (const auto& c : cases) {
    // Stored as text and read back as an integer: the key's type letter is not enforced, the
    // accessor alone decides. The default of -1 equals no expected value, so a wrongly returned
    // default would show. The last row is beyond the int range and must give the largest int
    // rather than wrap.
    db.SetString(true, "test.iValue", c.text);
    EXPECT_EQ(db.GetInt(true, "test.iValue", -1), c.value) << '"' << c.text << '"';
  }
  db.SetInt(true, "test.iValue", -12);
  EXPECT_EQ(db.GetString(true, "test.iValue", ""), "-12");
  EXPECT_EQ(db.GetInt(true, "test.iAbsent", 5), 5);
}

TEST(PropertyDatabaseTest, BooleansAreFalseOnlyForTheTextFalse) {
  PropertyDatabase& db = PropertyDatabase::Instance();
  // No test writes this key, so the result must follow the default both ways.
  EXPECT_TRUE(db.GetBool(true, "test.bAbsent", true));
  EXPECT_FALSE(db.GetBool(true, "test.bAbsent", false));
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"1", true}, {"false", false}, {"0", true}, {"FALSE", true}, {"", true}};
  for (const auto& c : cases) {
    db.SetString(true, "test.bValue", c.text);
    // The default is the opposite of the expected value, so a row passes only if the stored text
    // decided the result. That matters most for the empty text, which must count as present and
    // true, not as absent.
    EXPECT_EQ(db.GetBool(true, "test.bValue", !c.value), c.value) << '"' << c.text << '"';
  }
  db.SetBool(true, "test.bValue", false);
  EXPECT_EQ(db.GetString(true, "test.bValue", ""), "false");
  db.SetBool(true, "test.bValue", true);
  EXPECT_EQ(db.GetString(true, "test.bValue", ""), "true");
}

TEST(PropertyDatabaseTest, TablesAreSeparate) {
  PropertyDatabase& db = PropertyDatabase::Instance();
  db.SetString(false, "test.sOnlySecond", "x");
  // A miss in the main table gives the default; it does not fall through to the second table.
  EXPECT_EQ(db.GetString(true, "test.sOnlySecond", "absent"), "absent");
  EXPECT_EQ(db.GetString(false, "test.sOnlySecond", "absent"), "x");
}

TEST(DeviceStatusTest, DefaultsAndStoredValues) {
  DeviceStatus status;
  status.Load();
  EXPECT_FALSE(status.mic_open);
  EXPECT_FALSE(status.mic_interrupt);
  EXPECT_FALSE(status.cam_open);
  EXPECT_FALSE(status.audio_disabled);
  EXPECT_FALSE(status.video_disabled);
  EXPECT_FALSE(status.app_background);
  EXPECT_FALSE(status.accompany_playing);

  PropertyDatabase& db = PropertyDatabase::Instance();
  db.SetBool(true, kPropMicOpen, true);
  // The snapshot holds the inverse of the enable keys: storing false here must turn video_disabled
  // on, while the untouched audio key leaves audio_disabled off.
  db.SetBool(true, kPropVideoEnable, false);
  db.SetBool(true, kPropAppBackground, true);
  db.SetBool(false, kPropCamOpen, true);  // second table: not part of the snapshot
  status.Load();
  EXPECT_TRUE(status.mic_open);
  EXPECT_TRUE(status.video_disabled);
  EXPECT_FALSE(status.audio_disabled);
  EXPECT_TRUE(status.app_background);
  EXPECT_FALSE(status.cam_open);

  // The store keeps its values for the process: put the defaults back so that the test can
  // run again in the same process (--gtest_repeat).
  db.SetBool(true, kPropMicOpen, false);
  // The default of an enable key is true, so restoring it means true here, unlike the other keys.
  db.SetBool(true, kPropVideoEnable, true);
  db.SetBool(true, kPropAppBackground, false);
  db.SetBool(false, kPropCamOpen, false);
}

}  // namespace
}  // namespace rtc
