/*
 * Checks the dump functions against real files in a temporary directory made for each test. A
 * fixed clock makes dated names end in 12-05-09.pcm. The state under test is global, so TearDown
 * closes the files and restores switch and clock. The name caches cannot be cleared, but fresh
 * directory names keep one test's cached answers from another.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/dump_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"

namespace pelmor_apm {
namespace {

class DumpFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morvo_dump_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    dump_set_clock([](int* h, int* m, int* s) {
      *h = 12;
      *m = 5;
      *s = 9;
    });
  }
  void TearDown() override {
    dump_close_all();
    dump_set_enabled(0);
    dump_set_clock(nullptr);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static long Size(const std::string& path) {
    // Returns -1 for an absent file, which keeps it distinct from an empty one of size 0.
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }

  std::string dir_;
};

TEST_F(DumpFileTest, NamesDatedAndUndatedFilesAndCreatesThemOwnerOnly) {
  const int16_t samples[4] = {1, 2, 3, 4};
  const std::string plain = Path("near");
  const std::string dated = Path("far");
  EXPECT_EQ(0, dump_write(samples, 2, 4, plain.c_str(), 0, 1));
  EXPECT_EQ(0, dump_write(samples, 2, 4, dated.c_str(), 0, 2));
  // The name is still open from the type 1 call, so this appends: 4 * 2 + 3 * 2 = 14 bytes.
  EXPECT_EQ(3u, fwrite_t_dg(nullptr, 2, 3, plain.c_str(), 7, 0));
  dump_close_all();
  EXPECT_EQ(14, Size(plain));
  EXPECT_EQ(8, Size(dated + "12-05-09.pcm"));
  struct stat st;
  ASSERT_EQ(0, stat(plain.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(kDumpUnknownType, dump_write(samples, 2, 4, plain.c_str(), 0, 0));
}

TEST_F(DumpFileTest, PresenceTriggeredDumpsNeedTheSwitch) {
  const int16_t samples[2] = {1, 2};
  const std::string name = Path("mic");
  std::fclose(std::fopen(name.c_str(), "wb"));
  // Off by default: an existing file alone does not start a recording.
  EXPECT_EQ(0, dump_write(samples, 2, 2, name.c_str(), 0, -1));
  // Closing flushes buffered samples, so the size read next would reveal a recording.
  dump_close_all();
  EXPECT_EQ(0, Size(name));
  dump_set_enabled(1);
  EXPECT_EQ(0, dump_write(samples, 2, 2, name.c_str(), 0, -1));
  dump_close_all();
  EXPECT_EQ(4, Size(name));
}

TEST_F(DumpFileTest, AMissingFileStaysMissingForGood) {
  dump_set_enabled(1);
  const int16_t samples[2] = {1, 2};
  const std::string name = Path("late");
  // This first check caches the name as missing, before the file is created.
  EXPECT_EQ(0, dump_exists(name.c_str()));
  std::fclose(std::fopen(name.c_str(), "wb"));
  EXPECT_EQ(0, dump_exists(name.c_str()));
  EXPECT_EQ(0, dump_write(samples, 2, 2, name.c_str(), 0, -2));
  dump_close_all();
  EXPECT_EQ(-1, Size(name + "12-05-09.pcm"));
}

TEST_F(DumpFileTest, AFileThatCannotOpenWritesNothing) {
  const int16_t samples[2] = {1, 2};
  // O_CREAT makes a file but not its parent directories, so the open fails.
  const std::string name = Path("no/such/dir");
  EXPECT_EQ(0u, fwrite_t_dg(samples, 2, 2, name.c_str(), 0, 0));
}

}  // namespace
}  // namespace pelmor_apm
