/*
 * Checks how the caches and application directories are resolved and created, and which paths
 * OpenRegularFile accepts, against a real directory tree. The fixture names a root under the
 * temporary directory and removes it before and after a test, so a test starts with the root
 * absent and creates what it needs. ScopedEnv points HOME and the directory settings into that
 * root, which keeps the user's own directories out of the checks. Modes are read back with stat
 * under a fixed umask.
 */
#include "platform/system/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace {

// Sets or clears environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    // Unset and set-but-empty are different states, so this flag, not an empty old_, decides what
    // the destructor does.
    had_ = old != nullptr;
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer getenv
    // returned.
    if (old) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the object, as the literals passed by the tests do.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tree.
    root_ = (std::filesystem::temp_directory_path() / ("morvo_paths_" + std::to_string(getpid())))
                .string();
    std::filesystem::remove_all(root_);
    old_umask_ = umask(022);  // the modes below assume the usual mask
  }
  void TearDown() override {
    umask(old_umask_);
    std::filesystem::remove_all(root_);
  }

  static unsigned ModeOf(const std::string& path) {
    struct stat st;
    // A path that cannot be examined gives 0, so a missing directory fails a comparison with 0700
    // instead of passing unnoticed.
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  std::string root_;
  mode_t old_umask_ = 022;
};

TEST_F(PathsTest, CachesDirectoryFollowsTheSettingsInOrder) {
  struct Case {
    const char* own;
    const char* xdg;  // "%" stands for the test root
    const char* expected;
  };
  const Case cases[] = {
      {"%/own/", "%/xdg", "%/own"},       // MORVO_CACHE_DIR first, without a trailing '/'
      {nullptr, "%/xdg", "%/xdg/morvo"},  // then $XDG_CACHE_HOME/morvo
      {"", "%/xdg", "%/xdg/morvo"},       // an empty setting counts as none
      {nullptr, "relative", "%/home/.cache/morvo"},  // relative XDG values are ignored
      {nullptr, nullptr, "%/home/.cache/morvo"},
  };
  // Replaces a leading '%' with the root: "%/own/" becomes root_ + "/own/". Null becomes an empty
  // string, so callers must test the original pointer to tell unset from empty.
  auto expand = [this](const char* s) -> std::string {
    if (!s) return std::string();
    std::string out = s;
    if (!out.empty() && out[0] == '%') out = root_ + out.substr(1);
    return out;
  };
  ScopedEnv home("HOME", (root_ + "/home").c_str());
  for (const Case& c : cases) {
    const std::string own = expand(c.own), xdg = expand(c.xdg);
    // The raw case value decides between clearing the variable and setting it to an empty string,
    // which are separate cases in the table.
    ScopedEnv env_own("MORVO_CACHE_DIR", c.own ? own.c_str() : nullptr);
    ScopedEnv env_xdg("XDG_CACHE_HOME", c.xdg ? xdg.c_str() : nullptr);
    const std::string dir = CachesDirectory();
    EXPECT_EQ(dir, expand(c.expected)) << "own=" << (c.own ? c.own : "-");
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  }
}

TEST_F(PathsTest, CachesDirectoryIsPrivateAndMadeWithItsParents) {
  ScopedEnv own("MORVO_CACHE_DIR", (root_ + "/a/b/c").c_str());
  EXPECT_EQ(CachesDirectory(), root_ + "/a/b/c");
  EXPECT_EQ(ModeOf(root_ + "/a/b/c"), 0700u);
  // The mode applies to created parents as well as to the last component.
  EXPECT_EQ(ModeOf(root_ + "/a/b"), 0700u);
}

TEST_F(PathsTest, ApplicationDirectoryIsTheSettingElsePrivateUnderHome) {
  ScopedEnv home("HOME", (root_ + "/home").c_str());
  {
    ScopedEnv own("MORVO_APP_DIR", (root_ + "/app/").c_str());
    EXPECT_EQ(ApplicationDirectory(), root_ + "/app");
    EXPECT_EQ(ModeOf(root_ + "/app"), 0700u);
  }
  // An empty setting counts as none here too, so the path falls back to the one under HOME.
  ScopedEnv own("MORVO_APP_DIR", "");
  EXPECT_EQ(ApplicationDirectory(), root_ + "/home/.local/share/morvo");
  EXPECT_EQ(ModeOf(root_ + "/home/.local/share/morvo"), 0700u);
}

TEST_F(PathsTest, MakeDirectoriesCreatesMissingComponentsOnly) {
  // Made first with a narrower mode, so the next call meets one existing component and two missing
  // ones.
  ASSERT_TRUE(MakeDirectories(root_ + "/x", 0700));
  EXPECT_TRUE(MakeDirectories(root_ + "/x/y/z/", 0755));
  EXPECT_EQ(ModeOf(root_ + "/x"), 0700u);  // existing components keep their mode
  EXPECT_EQ(ModeOf(root_ + "/x/y"), 0755u);
  EXPECT_EQ(ModeOf(root_ + "/x/y/z"), 0755u);
  EXPECT_TRUE(MakeDirectories(root_ + "/x/y/z", 0755));  // already there
  EXPECT_TRUE(IsWritable(root_ + "/x/y/z"));
  EXPECT_FALSE(IsWritable(root_ + "/missing"));
  EXPECT_FALSE(IsWritable(""));
  EXPECT_FALSE(MakeDirectories("", 0755));
}

TEST_F(PathsTest, OpenRegularFileOpensNothingElse) {
  ASSERT_TRUE(MakeDirectories(root_, kPrivateDirMode));
  const std::string file = root_ + "/file";
  const std::string pipe = root_ + "/pipe";
  const std::string link = root_ + "/link";
  { std::ofstream(file) << "text"; }
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The link is followed: what counts is that its target is a regular file.
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const struct {
    std::string path;
    bool opened;
  } kCases[] = {
      {file, true},   {link, true},         {pipe, false},
      {root_, false}, {"/dev/zero", false}, {root_ + "/missing", false},
  };
  for (const auto& c : kCases) {
    FILE* opened = OpenRegularFile(c.path);
    EXPECT_EQ(opened != nullptr, c.opened) << c.path;
    if (opened) {
      char text[8] = {};
      // Eight bytes are asked for and four arrive; the zeroed rest of the array ends the string
      // for the comparison below.
      EXPECT_EQ(fread(text, 1, sizeof(text), opened), 4u);
      EXPECT_STREQ(text, "text");
      fclose(opened);
    }
  }
}

TEST_F(PathsTest, MakeDirectoriesFailsUnderAFile) {
  ASSERT_TRUE(MakeDirectories(root_, 0700));
  FILE* f = fopen((root_ + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_FALSE(MakeDirectories(root_ + "/file/sub", 0755));
}

}  // namespace
}  // namespace platform
