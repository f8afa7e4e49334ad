/*
 * Exercises the adornment package reader on real files. Each JSON text is written as config.json
 * into a temporary directory and the directory is given to LoadAdornmentPackage, so parsing,
 * conversion of seconds to microseconds and building of image paths are tested together. Accepted
 * packages are compared with the expected values, while refused ones must come back as a null
 * pointer. The PNG images need not exist, because the reader only composes their paths.
 */
#include "render/adornment_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "logging/scoped_temp_dir.h"

namespace {

class AdornmentPackageTest : public testing::Test {
 protected:
  std::unique_ptr<AdornmentPackage> Load(const std::string& json) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it. A later call in the same test truncates and replaces the
    // earlier text.
    std::ofstream(dir_.path() + "/config.json") << json;
    return LoadAdornmentPackage(dir_.path());
  }
  logtest::ScopedTempDir dir_;
};

TEST_F(AdornmentPackageTest, ReadsEveryField) {
  const auto package = Load(R"({"pid": 7, "fid": -3, "du": 2.5, "type": 2,
      "x": 0.25, "y": 0.5, "w": 320, "h": 240, "a": 1.5,
      "fx": 1, "fy": 2, "fw": 3, "fh": 4, "n": "heart_", "c": 0.75,
      "pExtend": 1, "extendSection": 2,
      "frameArry": [{"time": 0, "pic": 0}, {"time": 0.04, "pic": 1}, {"time": 0.08, "pic": 2},
                    {"time": 0.12, "pic": 1}, {"time": 1, "pic": 0}],
      "timeArry": [{"beginTime": 0.5, "endTime": 1.25, "shrink": 1, "minTime": 0.1,
                    "maxTime": 0}]})");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->pid, 7);
  EXPECT_EQ(package->fid, -3);
  EXPECT_EQ(package->duration, 2500000);
  EXPECT_EQ(package->type, 2);
  EXPECT_FLOAT_EQ(package->w, 320);
  EXPECT_FLOAT_EQ(package->h, 240);
  EXPECT_FLOAT_EQ(package->fh, 4);
  EXPECT_FLOAT_EQ(package->c, 0.75f);
  EXPECT_EQ(package->name, "heart_");
  EXPECT_EQ(package->extendSection, 2);
  // Times are multiplied by 1000 twice in single precision and then truncated, so exact values
  // show that rounding costs no microsecond: 0.04 becomes 40, then 40000.
  EXPECT_EQ(package->frameTimes, (std::vector<int64_t>{0, 40000, 80000, 120000, 1000000}));
  EXPECT_EQ(package->framePics, (std::vector<int32_t>{0, 1, 2, 1, 0}));
  const std::string base = dir_.path() + "/heart_";
  // Five frames share three images: the numbers 0, 1, 2, 1, 0 are sorted and stripped of
  // duplicates, leaving one path each for 0, 1 and 2.
  EXPECT_EQ(package->imagePaths,
            (std::vector<std::string>{base + "0.png", base + "1.png", base + "2.png"}));
  ASSERT_EQ(package->timeRanges.size(), 1u);
  EXPECT_EQ(package->timeRanges[0].begin, 500000);
  EXPECT_EQ(package->timeRanges[0].end, 1250000);
  EXPECT_TRUE(package->timeRanges[0].shrink);
  EXPECT_EQ(package->timeRanges[0].min, 100000);
  EXPECT_EQ(package->timeRanges[0].max, 0);
}

TEST_F(AdornmentPackageTest, MissingNumbersReadAsZeroAndEmptyListsAreAccepted) {
  const auto package = Load(R"({"n": "a", "frameArry": [], "timeArry": []})");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->pid, 0);
  // With no "du" and no range to borrow an end from, the duration stays 0 and the package is still
  // accepted.
  EXPECT_EQ(package->duration, 0);
  EXPECT_FLOAT_EQ(package->w, 0);
  EXPECT_TRUE(package->framePics.empty());
  EXPECT_TRUE(package->imagePaths.empty());
  EXPECT_TRUE(package->timeRanges.empty());
}

TEST_F(AdornmentPackageTest, DurationFallsBackToTheLastRangesEnd) {
  const auto package = Load(R"({"n": "a", "du": 0, "frameArry": [],
      "timeArry": [{"beginTime": 0, "endTime": 1, "shrink": 0, "minTime": 0, "maxTime": 1},
                   {"beginTime": 1, "endTime": 3, "shrink": 0, "minTime": 0, "maxTime": 0}]})");
  ASSERT_TRUE(package);
  // The end of the last range is taken as it stands, 3 s x 1000000, not a sum of the range
  // lengths.
  EXPECT_EQ(package->duration, 3000000);
}

TEST_F(AdornmentPackageTest, RefusesPackagesOutsideTheFormat) {
  // Image numbers must equal their index once sorted and made unique: 0, 2 fails at index 1, and
  // -1, 0 fails at index 0. The "du" of 1e30 is still finite after scaling, so it is the
  // microsecond limit that refuses it.
  const struct {
    const char* what;
    const char* json;
  } kCases[] = {
      {"invalid JSON", R"({"n": "a", "frameArry": [], "timeArry": [],})"},
      {"root not an object", R"([])"},
      {"no timeArry", R"({"n": "a", "frameArry": []})"},
      {"timeArry not an array", R"({"n": "a", "frameArry": [], "timeArry": {}})"},
      {"no frameArry", R"({"n": "a", "timeArry": []})"},
      {"no name", R"({"frameArry": [], "timeArry": []})"},
      {"name not a string", R"({"n": 5, "frameArry": [], "timeArry": []})"},
      {"name leaving the directory", R"({"n": "../x", "frameArry": [], "timeArry": []})"},
      {"integer field holding a real",
       R"({"n": "a", "pid": 1.5, "frameArry": [], "timeArry": []})"},
      {"integer beyond 32 bits",
       R"({"n": "a", "type": 4294967296, "frameArry": [], "timeArry": []})"},
      {"real field holding a string", R"({"n": "a", "x": "1", "frameArry": [], "timeArry": []})"},
      {"time beyond any duration", R"({"n": "a", "du": 1e30, "frameArry": [], "timeArry": []})"},
      {"frame not an object", R"({"n": "a", "frameArry": [3], "timeArry": []})"},
      {"frame without pic", R"({"n": "a", "frameArry": [{"time": 0}], "timeArry": []})"},
      {"image numbers with a gap",
       R"({"n": "a", "frameArry": [{"time": 0, "pic": 0}, {"time": 1, "pic": 2}],
           "timeArry": []})"},
      {"negative image number",
       R"({"n": "a", "frameArry": [{"time": 0, "pic": -1}, {"time": 1, "pic": 0}],
           "timeArry": []})"},
      {"range without maxTime",
       R"({"n": "a", "frameArry": [],
           "timeArry": [{"beginTime": 0, "endTime": 1, "shrink": 0, "minTime": 0}]})"},
  };
  // The label is printed on failure, since the loop shares one assertion among the cases.
  for (const auto& c : kCases) EXPECT_FALSE(Load(c.json)) << c.what;
  EXPECT_FALSE(LoadAdornmentPackage(dir_.path() + "/none"));
  // A description that is a pipe would block the reader until something wrote into it.
  const std::string piped = dir_.path() + "/piped";
  ASSERT_EQ(mkdir(piped.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((piped + "/config.json").c_str(), 0600), 0);
  EXPECT_FALSE(LoadAdornmentPackage(piped));
}

}  // namespace
