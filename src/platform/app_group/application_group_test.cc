/*
 * Tests the application group layer from outside: container paths, shared defaults, notifications
 * and whole-file reads and writes. The fixture points MORVO_APP_DIR at a fresh temporary directory
 * before a test body runs, so nothing carries over from one test to the next. Two objects opened
 * on the same group name play the two sides of a group, and their observers record into Seen,
 * which lets the test thread wait for deliveries instead of sleeping.
 */
#include "platform/app_group/application_group.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

// Values seen by observers, waited for with a cap.
class Seen {
 public:
  void Add(const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    values_.push_back(value);
    cv_.notify_all();
  }
  // True as soon as at least `count` values are in, including those added before the call; false
  // after five seconds, so a lost delivery fails the test instead of hanging it.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return values_.size() >= count; });
  }
  // Returns a copy, so assertions can compare it without holding the lock against observers still
  // adding.
  std::vector<std::string> values() {
    std::lock_guard<std::mutex> lock(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> values_;
};

class ApplicationGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/morvo_app_group_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("MORVO_APP_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("MORVO_APP_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// Runs the same names through the validator, the container lookup and the defaults, which must
// agree on what they refuse. "..hidden" is valid because it merely starts with dots.
TEST_F(ApplicationGroupTest, IdentifiersAreOnePathComponent) {
  const struct {
    const char* name;
    bool valid;
  } kCases[] = {{"group.morvo.demo", true},
                {"", false},
                {".", false},
                {"..", false},
                {"a/b", false},
                {"../x", false},
                {"/abs", false},
                {"..hidden", true}};
  for (const auto& c : kCases) {
    EXPECT_EQ(IsValidGroupName(c.name), c.valid) << c.name;
    EXPECT_EQ(ApplicationGroupContainer(c.name).empty(), !c.valid) << c.name;
    EXPECT_EQ(GroupUserDefaults::Open(c.name) != nullptr, c.valid) << c.name;
  }
  // The explicit length keeps the embedded null; built from a plain C string the name would be
  // just "a" and prove nothing.
  EXPECT_FALSE(IsValidGroupName(std::string("a\0b", 3)));
  const std::string container = ApplicationGroupContainer("group.morvo.demo");
  EXPECT_EQ(container, dir_ + "/groups/group.morvo.demo");
  struct stat st {};
  ASSERT_EQ(stat(container.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ApplicationGroupTest, DefaultsKeepEachKeyAndTellItsObserversOnly) {
  auto pusher_side = GroupUserDefaults::Open("g");
  auto extension_side = GroupUserDefaults::Open("g");
  ASSERT_TRUE(pusher_side && extension_side);
  Seen package, finish;
  pusher_side->AddObserver("VideoPackage", [&](const std::string& v) { package.Add(v); });
  const GroupObserverId finish_id =
      pusher_side->AddObserver("FinishBroadcast", [&](const std::string& v) { finish.Add(v); });

  EXPECT_TRUE(pusher_side->SetValue("VideoFrameInfo", "{\"VideoFrameRate\":25}"));
  EXPECT_TRUE(extension_side->SetValue("VideoPackage", "{\"length\":1}"));
  EXPECT_TRUE(extension_side->SetValue("VideoPackage", "{\"length\":2}"));
  // Both writes must have arrived before back() is known to be the second one.
  ASSERT_TRUE(package.WaitFor(2));
  EXPECT_EQ(package.values().back(), "{\"length\":2}");
  EXPECT_EQ(extension_side->ValueForKey("VideoFrameInfo"), "{\"VideoFrameRate\":25}");
  EXPECT_EQ(pusher_side->ValueForKey("absent"), "");
  EXPECT_FALSE(pusher_side->SetValue("../escape", "1"));

  pusher_side->RemoveObserver(finish_id);
  // An absent delivery cannot be waited for, so the VideoPackage write that follows gives the test
  // a later event to wait on before it checks that `finish` stayed empty.
  extension_side->SetValue("FinishBroadcast", "true");
  extension_side->SetValue("VideoPackage", "{\"length\":3}");
  ASSERT_TRUE(package.WaitFor(3));
  EXPECT_TRUE(finish.values().empty());
}

TEST_F(ApplicationGroupTest, NotificationsReachOtherCentresAndMayDropTheirOwnerFromAnObserver) {
  auto sender = GroupNotificationCenter::Open("g");
  auto receiver = GroupNotificationCenter::Open("g");
  ASSERT_TRUE(sender && receiver);
  Seen seen;
  GroupNotificationCenter* raw = receiver.get();
  receiver->AddObserver("VideoFrameChange", [&] { seen.Add("video"); });
  // Captures `receiver` by reference so that the callback can destroy the centre running it; the
  // "dropped" entry requires the callback to carry on after that.
  receiver->AddObserver("StopScreenEncoder", [&, raw] {
    seen.Add("stop");
    EXPECT_EQ(raw, receiver.get());
    receiver.reset();  // dropped from its own observer thread
    seen.Add("dropped");
  });
  receiver->AddObserver("StopScreenEncoder", [&] { seen.Add("never: removed by the reset"); });
  EXPECT_FALSE(sender->Post("a/b"));
  EXPECT_TRUE(sender->Post("VideoFrameChange"));
  // Waiting here before the next post fixes the order of the entries compared at the end.
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_TRUE(sender->Post("StopScreenEncoder"));
  ASSERT_TRUE(seen.WaitFor(3));
  EXPECT_EQ(seen.values(), (std::vector<std::string>{"video", "stop", "dropped"}));
}

TEST_F(ApplicationGroupTest, AtomicWritesReplaceAndReadsAreBounded) {
  const std::string path = ApplicationGroupContainer("g") + "/videoFrame.package";
  ASSERT_TRUE(WriteFileAtomically(path, "first"));
  ASSERT_TRUE(WriteFileAtomically(path, "second"));
  std::string contents;
  // The limit is inclusive: "second" is 6 bytes, so 6 succeeds, while 5 fails and must also clear
  // the string left by this read.
  ASSERT_TRUE(ReadWholeFile(path, 6, &contents));
  EXPECT_EQ(contents, "second");
  EXPECT_FALSE(ReadWholeFile(path, 5, &contents));
  EXPECT_TRUE(contents.empty());
  EXPECT_FALSE(ReadWholeFile(path + ".missing", 100, &contents));
  EXPECT_FALSE(WriteFileAtomically(dir_ + "/no/such/dir/file", "x"));
  // Only the file itself remains: no temporary is left behind.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ApplicationGroupContainer("g"))) {
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace platform
