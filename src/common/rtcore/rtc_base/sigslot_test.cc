/*
 * Exercises connecting, emitting and detaching with a receiver that writes its name and the
 * emitted value to a shared log. The log therefore shows which slots ran and in which order.
 * Signals and receivers are destroyed in either order, and sender_count and is_empty show that the
 * surviving side dropped the link.
 */
#include "common/rtcore/rtc_base/sigslot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class Receiver : public sigslot::has_slots<> {
 public:
  explicit Receiver(std::vector<std::string>* log, const char* name) : log_(log), name_(name) {}
  void OnValue(int v) { log_->push_back(name_ + std::to_string(v)); }
  void OnValueDestroying(int v) {
    log_->push_back(name_ + std::to_string(v));
    // Destroys another receiver while the emission is still inside this slot.
    victim.reset();
  }
  std::unique_ptr<Receiver> victim;

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

TEST(SigslotTest, EmitsInConnectionOrderAndTwiceForADoubleConnect) {
  std::vector<std::string> log;
  Receiver a(&log, "a"), b(&log, "b");
  sigslot::signal1<int> signal;
  signal.connect(&a, &Receiver::OnValue);
  signal.connect(&b, &Receiver::OnValue);
  signal.connect(&a, &Receiver::OnValue);
  signal(7);
  EXPECT_EQ(log, (std::vector<std::string>{"a7", "b7", "a7"}));
  // Two connections to one signal leave a single entry in the receiver's set.
  EXPECT_EQ(a.sender_count(), 1u);
  signal.disconnect(&a);
  log.clear();
  signal(8);
  EXPECT_EQ(log, (std::vector<std::string>{"b8"}));
  EXPECT_EQ(a.sender_count(), 0u);
}

TEST(SigslotTest, ReceiverDestroyedDuringEmissionIsSkippedOthersStillCalled) {
  std::vector<std::string> log;
  Receiver first(&log, "first");
  first.victim = std::make_unique<Receiver>(&log, "victim");
  Receiver last(&log, "last");
  sigslot::signal1<int> signal;
  signal.connect(&first, &Receiver::OnValueDestroying);
  signal.connect(first.victim.get(), &Receiver::OnValue);
  signal.connect(&last, &Receiver::OnValue);
  // While first runs, the cursor stands on victim's connection; victim's destructor erases it and
  // moves the cursor on to last.
  signal(1);
  EXPECT_EQ(log, (std::vector<std::string>{"first1", "last1"}));
}

TEST(SigslotTest, DestroyedSignalLeavesReceiversWithoutIt) {
  std::vector<std::string> log;
  Receiver a(&log, "a");
  {
    sigslot::signal1<int> one;
    sigslot::signal1<int, sigslot::multi_threaded_local> two;
    one.connect(&a, &Receiver::OnValue);
    // The signal's policy need not match the receiver's single-threaded one.
    two.connect(&a, &Receiver::OnValue);
    EXPECT_EQ(a.sender_count(), 2u);
  }
  EXPECT_EQ(a.sender_count(), 0u);
}

TEST(SigslotTest, DestroyedReceiverLeavesTheSignal) {
  std::vector<std::string> log;
  sigslot::signal1<int> signal;
  {
    Receiver a(&log, "a");
    signal.connect(&a, &Receiver::OnValue);
  }
  EXPECT_TRUE(signal.is_empty());
  signal(1);
  EXPECT_TRUE(log.empty());
}

}  // namespace
