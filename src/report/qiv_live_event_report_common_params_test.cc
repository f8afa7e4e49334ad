/*
 * Checks the report parameters, the device identifier file, the fallbacks between application
 * facts and the string helpers. The parameters come from the process-wide instance and its cached
 * tables, and the environment variable and application info are shared by the whole process too.
 * Tests that change either one therefore put it back at their end.
 */
#include "report/qiv_live_event_report_common_params.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/system/application_info.h"
#include "report/qiv_live_event_report_info_utils.h"
#include "report/qiv_live_string_utils.h"
#include "testing/text_form.h"

namespace {

using morvo_testing::HasForm;

// The device identifier file goes to a temporary application directory, never the user's.
class TemporaryAppDir : public ::testing::Environment {
 public:
  // The process id in the name keeps test programs running at the same time apart, and the final 1
  // replaces a value that is already set.
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("morvo_report_app_" + std::to_string(getpid()));
    setenv("MORVO_APP_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_;
};
// Initialising this constant registers the environment before main runs. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kTemporaryAppDir = ::testing::AddGlobalTestEnvironment(new TemporaryAppDir);

TEST(QivLiveEventReportCommonParamsTest, SessionStaysAndTimeIsStampedPerCall) {
  auto& params = QivLiveEventReportCommonParams::shared();
  const auto first = params.getCommonParamsDic();
  // The second call reuses the cached table, which is why the session must match. The two times
  // are not compared, as both calls can fall within one millisecond.
  const auto second = params.getCommonParamsDic();
  EXPECT_EQ(first.at("sesid"), second.at("sesid"));
  EXPECT_TRUE(HasForm(first.at("sesid"), "HHHHHHHH-HHHH-HHHH-HHHH-HHHHHHHHHHHH"));
  EXPECT_TRUE(HasForm(first.at("time"), "dddd-dd-dd dd:dd:dd.ddd")) << first.at("time");
  EXPECT_EQ(first.at("lv"), "1.0.0");
  EXPECT_EQ(first.at("module"), "QivLiveSDK");
  EXPECT_EQ(first.at("osn"), "iOS");
  EXPECT_EQ(first.at("tt"), "phone");
  const auto once = params.getCommonOnceParamDic();
  EXPECT_EQ(once.at("ci"), "unSupport");
  EXPECT_EQ(once.at("dma"), "Apple");
  EXPECT_EQ(params.getCyclistEventId(), 6002);
  EXPECT_EQ(params.getPelmorAppIdKey(), "qiv_app_id");
}

TEST(QivLiveEventReportCommonParamsTest, ZoneKeepsTwoCharactersAfterGmt) {
  EXPECT_EQ(QivLiveEventReportCommonParams::TimeZoneText(8 * 3600), "UTC+8");
  // Ten hours read "GMT+10", and two characters after "GMT" leave "+1". The half hour in the next
  // case is lost in the same way.
  EXPECT_EQ(QivLiveEventReportCommonParams::TimeZoneText(10 * 3600), "UTC+1");
  EXPECT_EQ(QivLiveEventReportCommonParams::TimeZoneText(-(3 * 3600 + 1800)), "UTC-3");
  EXPECT_EQ(QivLiveEventReportCommonParams::TimeZoneText(0), "UTC");
}

TEST(QivLiveEventReportInfoUtilsTest, DeviceIdPersistsInAPrivateFile) {
  // Copied into a string because the setenv below may invalidate the pointer that getenv returns,
  // and the value is needed again to restore the variable.
  const std::string outer = getenv("MORVO_APP_DIR");
  // A directory of its own makes the first call start without a stored identifier, whatever other
  // tests have written to the outer one.
  const std::filesystem::path dir = std::filesystem::path(outer) / "device";
  setenv("MORVO_APP_DIR", dir.c_str(), 1);
  const std::string id = QivLiveEventReportInfoUtils::getPhoneUUID();
  EXPECT_TRUE(HasForm(id, std::string(32, 'x'))) << id;
  EXPECT_EQ(QivLiveEventReportInfoUtils::getPhoneUUID(), id);
  struct stat info;
  ASSERT_EQ(stat((dir / kDeviceIdFileName).c_str(), &info), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A damaged file is replaced by a new identifier.
  std::ofstream(dir / kDeviceIdFileName) << "not an id";
  // The nine characters written above fail the check for 32 hexadecimal digits. The stream was a
  // temporary, so it is flushed and closed before this read.
  const std::string replaced = QivLiveEventReportInfoUtils::getPhoneUUID();
  EXPECT_NE(replaced, id);
  EXPECT_EQ(QivLiveEventReportInfoUtils::getPhoneUUID(), replaced);
  setenv("MORVO_APP_DIR", outer.c_str(), 1);
}

TEST(QivLiveEventReportInfoUtilsTest, ApplicationFactsFallBackInOrder) {
  // The fields are identifier, name, display name, short version and version. With the third and
  // fourth empty, the name and the version must step in.
  platform::SetApplicationInfoForTesting({"org.example.host", "Host", "", "", "42"});
  EXPECT_EQ(QivLiveEventReportInfoUtils::getBundleId(), "org.example.host");
  EXPECT_EQ(QivLiveEventReportInfoUtils::getAppDisplayName(), "Host");
  EXPECT_EQ(QivLiveEventReportInfoUtils::getAppVersion(), "42");
  platform::SetApplicationInfoForTesting({"id", "Host", "Shown", "1.2", "42"});
  EXPECT_EQ(QivLiveEventReportInfoUtils::getAppDisplayName(), "Shown");
  EXPECT_EQ(QivLiveEventReportInfoUtils::getAppVersion(), "1.2");
  const auto properties = QivLiveEventReportInfoUtils::getCommomProperties();
  EXPECT_EQ(properties.at("app_n"), "Shown");
  EXPECT_EQ(properties.at("unique_id").size(), 32u);
  // Ends the override, so the next check and later tests see the real program's information.
  platform::ClearApplicationInfoForTesting();
  EXPECT_FALSE(QivLiveEventReportInfoUtils::getBundleId().empty());  // the program's name
  EXPECT_EQ(QivLiveEventReportInfoUtils::TerminalTypeOf("iPad8,1"), "pad");
  EXPECT_EQ(QivLiveEventReportInfoUtils::TerminalTypeOf("iPhone12,1"), "phone");
  EXPECT_EQ(QivLiveEventReportInfoUtils::TerminalTypeOf("x86_64"), "phone");
}

TEST(QivLiveStringUtilsTest, Base64CheckIgnoresLineBreaksOnly) {
  EXPECT_TRUE(QivLiveStringUtils::isBase64Data("QUJD\nRA=="));
  // Seven characters are not a multiple of four; the case above has eight once its line break is
  // dropped. The next case has the right length but a character outside the alphabet.
  EXPECT_FALSE(QivLiveStringUtils::isBase64Data("QUJDRA="));
  EXPECT_FALSE(QivLiveStringUtils::isBase64Data("QUJD*A=="));
  EXPECT_TRUE(QivLiveStringUtils::stringA("abcdef", "cde"));
  const std::string now = QivLiveEventReportStringTools::getCurrentTimeFormat();
  EXPECT_TRUE(HasForm(now, "dddd-dd-dd dd:dd:dd ddd")) << now;
  // The date and the space after it take 11 characters, so the hour's two digits start at index
  // 11.
  const int hour = std::stoi(now.substr(11, 2));
  EXPECT_TRUE(hour >= 1 && hour <= 12) << now;  // a 12-hour clock
}

}  // namespace
