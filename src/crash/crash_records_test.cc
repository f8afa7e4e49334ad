// The description line, file names and crash times, stack lines and image records.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <vector>

#include "crash/crash_desc_info.h"
#include "crash/crash_file_descriptor.h"
#include "crash/crash_info.h"
#include "crash/crash_report.h"
#include "crash/crash_types.h"
#include "crash/raw_crash_record.h"
#include "logging/scoped_temp_dir.h"

namespace avbase {
namespace crash {
namespace {

using namespace LinuxCrashInfo;

// Checks the digest on two well-known MD5 inputs first, so that a wrong stack id below points to
// the text being hashed and not to the hash.
TEST(CrashDescTest, DigestsAndStackId) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  CrashStackInfo stack;
  stack.moduleFirstIndex = 3;
  stack.stackDeep = 12;
  stack.crashTag = "T";
  stack.crashMsg = "M";
  // The index left unset counts as -1, and every field is followed by a comma, the last one too. A
  // change to this text would change the id of every known stack.
  EXPECT_EQ(ComputeStackId(stack), Md5Hex("-1,3,12,T,M,"));
}

TEST(CrashDescTest, FullLineReadsBackEqual) {
  CrashDescInfo desc;
  desc.crashModule = "M";
  desc.crashTime = "167";
  desc.crashType = 0;
  desc.crashFileName = "f.crash";
  desc.crashFilePath = "/d//f.crash";
  desc.captureResult = 0;
  desc.crashId = Md5Hex("uid/d//f.crash");
  desc.appFirstIndex = 2;
  desc.moduleFirstIndex = 2;
  desc.stackDeep = 9;
  desc.crashTag = "00000000000012ab";
  desc.crashMsg = "libmorvo.so";
  desc.stackId = "abc";
  // The formatted line has no newline of its own; one is added for the parser, which must accept
  // it at the end.
  const std::string line = FormatCrashDescLine(desc);
  CrashDescInfo read;
  ASSERT_TRUE(ParseCrashDescLine(line + "\n", &read));
  EXPECT_EQ(read, desc);
  // "|" inside a field would shift every later field.
  desc.crashMsg = "a|b";
  // The bar is replaced by a space when the line is written, so "a|b" comes back as "a b" and the
  // fields after it keep their places.
  ASSERT_TRUE(ParseCrashDescLine(FormatCrashDescLine(desc), &read));
  EXPECT_EQ(read.crashMsg, "a b");
}

TEST(CrashDescTest, LineFormsAndRejections) {
  // Thirteen fields, each closed by its own bar. Without the last bar the thirteenth field is not
  // closed, which leaves twelve, a count that is refused; the accepted counts are six, seven and
  // thirteen. Among the refused values, 99999999999 is above 2147483647, the largest 32-bit index.
  const std::string full = "M|167|1|f.crash|/d/f.crash|0|id|-1|3|12|T|X|S|";
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {full, true},
      {full.substr(0, full.size() - 1), false},    // twelve fields
      {"M|167|1|f.crash|/d/f.crash|0|", true},     // six fields
      {"M|167|1|f.crash|/d/f.crash|0|id|", true},  // seven fields
      {"M|167|1|f.crash|/d/f.crash|0|id", true},   // read as six fields
      {"M|167|5|f.crash|/d/f.crash|0|", false},
      {"M|167|-1|f.crash|/d/f.crash|0|", false},
      {"M|167|1|f.crash|/d/f.crash|2|", false},
      {"M|x67|1|f.crash|/d/f.crash|0|", false},
      {"M|-|1|f.crash|/d/f.crash|0|", false},
      {"M|167|1|f.crash|/d/f.crash|0|id|99999999999|3|12|T|X|S|", false},
      {"M||1|f.crash|/d/f.crash|0|", false},
      {full + "extra|", false},
      {"M|167|1|f.crash|/d/f.crash|0|id|-1|3|12|||", false},  // failed capture: empty tag
      {"", false},
  };
  for (const Case& c : cases) {
    CrashDescInfo out;
    // A marker value: a refused line must leave the output as it was, not half filled.
    out.crashModule = "untouched";
    EXPECT_EQ(ParseCrashDescLine(c.text, &out), c.accepted) << c.text;
    if (!c.accepted) {
      EXPECT_EQ(out.crashModule, "untouched") << c.text;
    }
  }
  CrashDescInfo six;
  // The final "id" has no closing bar, so it is dropped and the line counts as six fields. The id
  // is then computed from the file path, and the stack fields keep their defaults, -1 and empty.
  ASSERT_TRUE(ParseCrashDescLine("M|167|1|f.crash|/d/f.crash|0|id", &six));
  EXPECT_EQ(six.crashId, Md5Hex("/d/f.crash"));
  EXPECT_EQ(six.appFirstIndex, -1);
  EXPECT_TRUE(six.crashTag.empty());
}

// Hands out its members by reference, so a test can change `info` between calls, and a value the
// SDK info computes and keeps survives from one call to the next.
class FakeProvider : public CrashDumpInfoProvider {
 public:
  CrashSDKInfo& GetSDKInfo() override { return info; }
  const std::string& GetCrashDir() override { return dir; }
  std::vector<std::string> GetFilterModules() override { return {}; }
  std::map<std::string, std::string> GetBusinessInfo() override { return {}; }
  std::string GetSDKStartTime() override { return ""; }
  CrashSDKInfo info;
  std::string dir;
};

TEST(CrashFileDescriptorTest, ParsesTheTimeField) {
  // The time field is read as local time, so the zone is fixed; in UTC, 20221202105848 is
  // 1669978728.
  logtest::ScopedTimeZone utc("UTC");
  CrashFileDescriptor file("/d/");
  EXPECT_TRUE(file.ParseFileName("a_b_c_d_20221202105848_0_x.crash"));
  EXPECT_EQ(file.GetCrashTime(), 1669978728);
  // The directory was given with a slash and another is added, hence the double slash.
  EXPECT_EQ(file.GetFilePath(), "/d//a_b_c_d_20221202105848_0_x.crash");
  // Counting from 0, the time is field 4; field 6 is "x.crash", which is no time.
  EXPECT_FALSE(file.parseCrashTime("a_b_c_d_20221202105848_0_x.crash", "_", 6));
  // Thirteen digits instead of fourteen.
  EXPECT_FALSE(file.ParseFileName("a_b_c_d_2022120210584_0_x.crash"));
  EXPECT_FALSE(file.ParseFileName("notes.txt"));
  EXPECT_FALSE(file.parseCrashTime("", "_", 0));
}

// The underscore separates the fields of a name, so underscores, slashes and spaces inside a value
// become hyphens: "dev_1/x" turns into "dev-1-x". Otherwise the time would not be the fifth field
// when the name is read back, and a slash would point to another directory.
TEST(CrashFileDescriptorTest, MakesTheNameAndReadsItBack) {
  logtest::ScopedTimeZone utc("UTC");
  FakeProvider provider;
  provider.info.brisalId = "app";
  provider.info.sdkVersion = "1.6.0";
  provider.info.sdkType = "std";
  provider.info.sdkBuildTime = "221202105848";
  provider.info.uid = "dev_1/x";
  provider.info.sdkSubVer = "live pusher_rtc";
  CrashFileDescriptor file("/d");
  file.MakeFileName(1669978728, &provider);
  EXPECT_EQ(file.GetFileName(),
            "app_1.6.0-std_221202105848_dev-1-x_20221202105848_0_live-pusher-rtc.crash");
  provider.info.sdkType = "changed";
  // MakeFileName already asked for the upload version, so the later change of the type no longer
  // shows in it.
  EXPECT_EQ(provider.info.getUploadVersion(), "1.6.0-std");  // computed once
  CrashFileDescriptor back("/d");
  EXPECT_TRUE(back.ParseFileName(file.GetFileName()));
  EXPECT_EQ(back.GetCrashTime(), 1669978728);
}

TEST(CrashInfoTest, StackLinesParseAndFormat) {
  const std::string line = FormatBacktraceLine(3, "libmorvo.so", 0x7f0000001234, "f + 4");
  const FramePtr frame = ParseBacktraceLine(line);
  EXPECT_EQ(frame->imageName, "libmorvo.so");
  EXPECT_EQ(frame->address, 0x7f0000001234u);
  // A line that does not follow the column layout is still accepted: its address is 0, and
  // everything after the index is taken as the image name.
  const FramePtr short_line = ParseBacktraceLine("0   libx.so  0x12");
  EXPECT_EQ(short_line->address, 0u);
  EXPECT_EQ(short_line->imageName, "libx.so  0x12");

  auto image = std::make_shared<BinaryImageInfo>();
  image->start = 0x7f0000000000;
  image->end = 0x7f0000ffffff;
  // One character more than the 35-wide name column, to show that a long name is printed whole
  // with a single space after it.
  image->name = std::string(36, 'n');
  image->path = "/opt/app/" + image->name;
  const std::vector<ImagePtr> images = {image};
  EXPECT_EQ(FindImage(images, 0x7f0000001234), image);
  // One below the image's first address, so it belongs to no image.
  EXPECT_EQ(FindImage(images, 0x7effffffffff), nullptr);
  auto thread = MakeThreadFromLines({line});
  AttachImages(thread, images);
  // The attached image replaces what the line said: its name stands in for libmorvo.so, and "f +
  // 4" gives way to the offset from the image start, 0x1234, which is 4660.
  EXPECT_EQ(FormatFrameLine(thread->frames[0]), "3   " + image->name + " 0x00007f0000001234 4660");
  // A filter matches as a part of the image name: "zzz" occurs nowhere in it, "nnn" does.
  EXPECT_EQ(FindFilterModule(thread, {"zzz", "nnn"}), "nnn");
  // The frame is inside when its image is the executable itself, and outside when the executable
  // lies in another directory.
  EXPECT_FALSE(IsOutsideApp(thread->frames[0], "/opt/app/" + image->name));
  EXPECT_TRUE(IsOutsideApp(thread->frames[0], "/usr/bin/other"));
}

// Finds the image holding one function in two ways, from the loaded program and from the text of
// the address map, and expects the same name, start and build id. A report built at the next start
// has only the map, so the two must agree. The test program must be linked with a SHA-1 build id:
// 20 bytes, 40 hexadecimal digits.
TEST(CrashInfoTest, OwnImagesCarryTheirBuildIdsFromMemoryAndFromMaps) {
  const auto loaded = CollectBinaryImages();
  const auto mapped = ImagesFromMaps(logtest::ReadFile("/proc/self/maps"));
  ASSERT_FALSE(loaded.empty());
  const auto here = FindImage(loaded, reinterpret_cast<uint64_t>(&CollectBinaryImages));
  const auto there = FindImage(mapped, reinterpret_cast<uint64_t>(&CollectBinaryImages));
  ASSERT_TRUE(here && there);
  EXPECT_EQ(here->name, there->name);
  EXPECT_EQ(here->start, there->start);
  EXPECT_EQ(here->uuid, there->uuid);
  EXPECT_EQ(here->uuid.size(), 40u);  // SHA-1 build id
  EXPECT_NE(FormatBinaryImageLine(*here).find("<" + here->uuid + "> " + here->path),
            std::string::npos);
}

TEST(CrashInfoTest, BuildIdNotesWithBadSizesAreRefused) {
  // The header announces 0xffff bytes of data, but the buffer ends right after the name; reading
  // on would leave the array.
  const uint8_t truncated[] = {4, 0, 0, 0, 0xff, 0xff, 0, 0, 3, 0, 0, 0, 'G', 'N', 'U', 0};
  EXPECT_EQ(ParseBuildIdNotes(truncated, sizeof(truncated)), "");
  // Two bytes of data, 0xab and 0x01, then two of padding to a multiple of four; the padding must
  // not appear in the id.
  const uint8_t good[] = {4, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 'G', 'N', 'U', 0, 0xab, 0x01, 0, 0};
  EXPECT_EQ(ParseBuildIdNotes(good, sizeof(good)), "AB01");
}

// Other threads' frames follow their thread's line; anything else makes no record.
TEST(RawCrashRecordTest, ThreadFramesBelongToTheThreadBefore) {
  const std::string head = "morvo_raw_crash 1\ntype 0\ntime 5\nmodule m\n";
  std::string many;
  // 52 frames for a single thread are over the limit the parser accepts.
  for (int i = 0; i < 52; ++i) many += "tframe 7 10\n";
  struct Case {
    const char* name;
    std::string lines;
    bool ok;
    std::vector<std::vector<uint64_t>> frames;  // per thread
  } const kCases[] = {
      {"frames of two threads",
       "thread 7 0 a\ntframe 7 4005d0\ntframe 7 ffff\nthread 8 1 b\n",
       true,
       {{0x4005d0, 0xffff}, {}}},
      {"no frames", "thread 7 0 a\n", true, {{}}},
      {"before any thread", "tframe 7 10\nthread 7 0 a\n", false, {}},
      {"of another thread", "thread 7 0 a\nthread 8 0 b\ntframe 7 10\n", false, {}},
      {"not hexadecimal", "thread 7 0 a\ntframe 7 xyz\n", false, {}},
      {"longer than an address", "thread 7 0 a\ntframe 7 10000000000000000\n", false, {}},
      {"without an address", "thread 7 0 a\ntframe 7\n", false, {}},
      {"more than a walk gives", "thread 7 0 a\n" + many, false, {}},
  };
  for (const Case& c : kCases) {
    RawCrashRecord record;
    // Each case is completed by the "maps" line, so a refusal comes from the thread lines and not
    // from a missing end.
    ASSERT_EQ(ParseRawCrashRecord(head + c.lines + "maps\n", &record), c.ok) << c.name;
    if (!c.ok) continue;
    ASSERT_EQ(record.threads.size(), c.frames.size()) << c.name;
    for (size_t t = 0; t < c.frames.size(); ++t) {
      EXPECT_EQ(record.threads[t].frames, c.frames[t]) << c.name;
    }
  }
}

// The crash time is seconds since 1970 up to the end of the year 9999.
TEST(RawCrashRecordTest, RefusesATimeOutsideTheCalendar) {
  // Both sides of the upper edge: 253402300799 is 23:59:59 UTC on 31 December 9999, and the next
  // second would need a year of five digits. The range also keeps the report's multiplication by
  // 1000000 within 64 bits.
  const struct {
    const char* time;
    bool ok;
  } kCases[] = {{"0", true},
                {"253402300799", true},
                {"253402300800", false},
                {"9223372036854775807", false},
                {"-1", false}};
  for (const auto& c : kCases) {
    RawCrashRecord record;
    EXPECT_EQ(ParseRawCrashRecord(
                  std::string("morvo_raw_crash 1\ntype 0\ntime ") + c.time + "\nmodule m\nmaps\n",
                  &record),
              c.ok)
        << c.time;
  }
}

TEST(CrashReportTest, BlocksAndExceptionText) {
  // The longest key has 19 characters, so values start at column 21, after its colon and one
  // space; "UDID:" is filled up with 16 spaces.
  EXPECT_EQ(FormatKeyValueBlock({{"Incident Identifier", "x"}, {"UDID", "u"}}),
            "Incident Identifier: x\nUDID:                u\n");
  const KeyValueList exception = MakeExceptionInfo(1, 11, 1);
  EXPECT_EQ(exception[0].second, "EXC_BAD_ACCESS (SIGSEGV)");
  EXPECT_EQ(exception[1].second, "0x000000000000000b, 0x0000000000000001");
  // Neither type 99 nor signal 64 has a name in the tables. The backslashes keep the question
  // marks from forming a trigraph with the bracket after them.
  EXPECT_EQ(MakeExceptionInfo(99, 64, 0)[0].second, "?\?? (?\?\?)");
  EXPECT_EQ(FormatDictionary({{"b", "2"}, {"a", "1"}}, true),
            "{\n    \"a\": \"1\",\n    \"b\": \"2\"\n}\n");
}

TEST(CrashReportTest, ReportOfAKitLibraryInstalledApartFromTheHost) {
  logtest::ScopedTempDir dir;
  FakeProvider provider;
  provider.dir = dir.path();
  provider.info.sdkVersion = "1.6.0";
  RawCrashRecord record;
  record.module = "libmorvo.so";
  record.filterModules = {"libmorvo.so", "MorvoLivePusher"};
  // The business value "9.9" must win over the SDK's "1.6.0" in the user information, where both
  // use the key trv_sdkVersion.
  record.businessInfo = {{"sdkVersion", "9.9"}, {"none_build_id", "27322521"}};
  record.executablePath = "/usr/bin/host";
  record.processName = "host";
  record.exceptionType = 1;
  record.signal = 11;
  record.threads = {{10, false, "main", {}}, {11, true, "", {}}};

  auto host = std::make_shared<BinaryImageInfo>();
  host->start = 0x1000;
  host->end = 0x1fff;
  host->name = "host";
  host->path = "/usr/bin/host";
  auto kit = std::make_shared<BinaryImageInfo>();
  kit->start = 0x8000;
  kit->end = 0x8fff;
  kit->name = "libmorvo.so";
  kit->path = "/usr/lib/libmorvo.so";
  const std::vector<ImagePtr> images = {host, kit};
  auto thread = MakeThreadFromLines(SymbolizeAddresses({0x9999, 0x8010, 0x1010}, images));
  AttachImages(thread, images);

  const std::string path = dir.path() + "/r.crash";
  const auto stack = WriteCrashReport(record, images, thread, &provider, path);
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->stackDeep, 3);
  EXPECT_EQ(stack->appFirstIndex, 1);  // the kit counts as the application's own code
  EXPECT_EQ(stack->moduleFirstIndex, 1);
  EXPECT_EQ(stack->crashTag, "0000000000000010");
  EXPECT_EQ(stack->crashMsg, "libmorvo.so");

  const std::string report = logtest::ReadFile(path);
  // The crashed thread is the second in the list, so it is number 1, whatever its system id of 11.
  for (const char* part :
       {"Process:             host [0]\n", "Exception Type:  EXC_BAD_ACCESS (SIGSEGV)\n",
        "Crashed Thread:  1\n", "Thread 0 name:  main\nThread 0:\n", "\nThread 1 Crashed:\n0   ???",
        "1   libmorvo.so                         0x0000000000008010 16\n",
        "\"trv_sdkVersion\": \"9.9\"", "\"trv_none_build_id\": \"27322521\"",
        "\"trv_crashTag\": \"0000000000000010\""}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }
  // The record has neither an exception name nor a reason, so that block is left out.
  EXPECT_EQ(report.find("Application Specific Information:"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  record.threads.clear();  // no thread list: no report
  EXPECT_FALSE(WriteCrashReport(record, images, thread, &provider, path));
}

}  // namespace
}  // namespace crash
}  // namespace avbase
