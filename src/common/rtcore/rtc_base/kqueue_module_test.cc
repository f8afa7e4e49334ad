/*
 * Exercises the module against real pipes and the real kernel, with handlers that record each
 * callback. Most cases share a fixture that creates the module and polls without blocking; the
 * descriptor reuse case builds its own, because its handler must alter registrations in the middle
 * of a batch. Log capture checks the warnings, and the spare and registered counts expose how
 * records are pooled.
 */
#include "common/rtcore/rtc_base/kqueue_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/logging.h"

namespace rtc {
namespace {

// A copy of the record's fields at callback time, since the module rewrites and reuses its records
// afterwards.
struct Event {
  char kind;
  int fd;
  bool error;
  void* user;
};

class RecordingEvents : public kQueueModuleEvent {
 public:
  void OnReadEvent(KqueueHandle* h) override {
    events.push_back({'r', h->fd, h->error_pending, h->user});
  }
  void OnWriteEvent(KqueueHandle* h) override {
    events.push_back({'w', h->fd, h->error_pending, h->user});
  }
  void OnErrorEvent(KqueueHandle* h) override { events.push_back({'e', h->fd, true, h->user}); }
  std::vector<Event> events;
};

// Owns both ends of a pipe. A closed end becomes -1, so the destructor does not close its number
// again after it may have passed to another descriptor.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  void Write() { ASSERT_EQ(write(fds_[1], "x", 1), 1); }
  void CloseRead() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The module is declared after the handler it points to and is therefore destroyed first. Capacity
// 4 means four spare records at the start.
class KqueueModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(module_.Create(&events_, 4), kKqueueOk); }

  // One non-blocking round of waiting and processing.
  int Poll() {
    // The result is the number of events the kernel returned, which can differ from the number of
    // callbacks made.
    const int n = module_.Wait(0);
    if (n > 0) module_.ProcessEvents(n);
    return n;
  }

  RecordingEvents events_;
  kQueueModule module_;
  int user_a_ = 0, user_b_ = 0;
};

TEST_F(KqueueModuleTest, RefusesBadDescriptorsAndASecondCreate) {
  EXPECT_EQ(module_.Create(&events_, 4), kKqueueErrInvalid);
  EXPECT_EQ(module_.Add(0, kKqueueRead, nullptr), kKqueueErrInvalid);
  EXPECT_EQ(module_.Add(-3, kKqueueRead, nullptr), kKqueueErrInvalid);
  EXPECT_EQ(module_.Update(0, kKqueueRead, nullptr), kKqueueErrInvalid);
  EXPECT_EQ(module_.Remove(12345), kKqueueErrInvalid);
  // Without Create there is no epoll descriptor, so even a plausible number is refused before any
  // kernel call.
  kQueueModule never_created;
  EXPECT_EQ(never_created.Add(5, kKqueueRead, nullptr), kKqueueErrInvalid);
  // A descriptor that is not open fails in the kernel and stays unregistered.
  EXPECT_EQ(module_.Add(19999, kKqueueRead, nullptr), kKqueueErrKernel);
  // The failed add left its record among the spares and never reached the map.
  EXPECT_EQ(module_.RegisteredCountForTesting(), 0);
}

TEST_F(KqueueModuleTest, ReadinessIsLevelTriggeredAndCarriesTheUserObject) {
  Pipe p;
  ASSERT_EQ(module_.Add(p.read_fd(), kKqueueRead, &user_a_), kKqueueOk);
  EXPECT_EQ(Poll(), 0);
  p.Write();
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(Poll(), 1);  // still readable: reported again
  // The single byte is never read, so both polls find it and each makes one callback.
  ASSERT_EQ(events_.events.size(), 2u);
  EXPECT_EQ(events_.events[0].kind, 'r');
  EXPECT_EQ(events_.events[0].user, &user_a_);
  EXPECT_FALSE(events_.events[0].error);
}

TEST_F(KqueueModuleTest, UpdateSwitchesDirectionsAndSameMaskOnlyReplacesTheObject) {
  Pipe p;
  p.Write();
  // The write end is registered for reading on purpose: it stays silent until the mask changes,
  // which isolates the effect of each Update.
  ASSERT_EQ(module_.Add(p.write_fd(), kKqueueRead, &user_a_), kKqueueOk);
  EXPECT_EQ(Poll(), 0);  // the write end never becomes readable
  ASSERT_EQ(module_.Update(p.write_fd(), kKqueueRead, &user_b_), kKqueueOk);
  // The mask changes here while the object is null, so the kernel registration is modified and
  // user_b_ stays in place.
  ASSERT_EQ(module_.Update(p.write_fd(), kKqueueWrite, nullptr), kKqueueOk);
  EXPECT_EQ(Poll(), 1);
  ASSERT_EQ(events_.events.size(), 1u);
  EXPECT_EQ(events_.events[0].kind, 'w');
  EXPECT_EQ(events_.events[0].user, &user_b_);  // kept, since null replaces nothing
  EXPECT_EQ(module_.Remove(p.write_fd()), kKqueueOk);
  EXPECT_EQ(Poll(), 0);
}

TEST_F(KqueueModuleTest, HangUpCountsAsReadinessWithTheErrorFlag) {
  Pipe p;
  ASSERT_EQ(module_.Add(p.read_fd(), kKqueueRead, &user_a_), kKqueueOk);
  p.CloseWrite();
  EXPECT_EQ(Poll(), 1);
  ASSERT_EQ(events_.events.size(), 1u);
  EXPECT_EQ(events_.events[0].kind, 'r');
  EXPECT_TRUE(events_.events[0].error);
  // With nothing requested the descriptor leaves epoll, so the hang-up stops repeating.
  ASSERT_EQ(module_.Update(p.read_fd(), 0, nullptr), kKqueueOk);
  EXPECT_EQ(Poll(), 0);
  // The record outlived its empty mask, so this adds the descriptor to epoll again, and the
  // lasting hang-up is reported at once.
  ASSERT_EQ(module_.Update(p.read_fd(), kKqueueRead, nullptr), kKqueueOk);
  EXPECT_EQ(Poll(), 1);
}

// On its first event, closes the other pipe and registers an empty one under its number.
class ReplacingEvents : public RecordingEvents {
 public:
  void OnReadEvent(KqueueHandle* h) override {
    RecordingEvents::OnReadEvent(h);
    // One replacement is enough; a repeat would remove and register descriptors again.
    if (replaced) return;
    replaced = true;
    // Each pipe is registered with itself as user object, so the test works whichever of the two
    // events epoll lists first.
    Pipe* other = h->user == pipes[0] ? pipes[1] : pipes[0];
    const int number = other->read_fd();
    // The removed record goes on top of the spares and the Add below takes it straight back,
    // raising its generation from 1 to 2. The event already fetched still carries 1, so
    // ProcessEvents skips it.
    ASSERT_EQ(module->Remove(number), kKqueueOk);
    other->CloseRead();
    // Puts the empty pipe under exactly the number just closed, which a plain dup would not
    // guarantee.
    ASSERT_EQ(dup2(fresh->read_fd(), number), number);
    replaced_number = number;
    ASSERT_EQ(module->Add(number, kKqueueRead, &fresh_user), kKqueueOk);
  }
  kQueueModule* module = nullptr;
  Pipe* pipes[2] = {nullptr, nullptr};
  Pipe* fresh = nullptr;
  bool replaced = false;
  int replaced_number = -1;
  int fresh_user = 0;
};

TEST(KqueueModuleReuseTest, EventOfAClosedDescriptorIsNotDeliveredToItsSuccessor) {
  Pipe a, b, fresh;
  ReplacingEvents events;
  kQueueModule module;
  ASSERT_EQ(module.Create(&events, 4), kKqueueOk);
  events.module = &module;
  events.pipes[0] = &a;
  events.pipes[1] = &b;
  events.fresh = &fresh;
  a.Write();
  b.Write();
  ASSERT_EQ(module.Add(a.read_fd(), kKqueueRead, &a), kKqueueOk);
  ASSERT_EQ(module.Add(b.read_fd(), kKqueueRead, &b), kKqueueOk);
  const int n = module.Wait(0);
  ASSERT_EQ(n, 2);  // both ready, fetched in one batch
  module.ProcessEvents(n);
  ASSERT_TRUE(events.replaced);
  // The fresh pipe is empty: the old descriptor's readiness must not reach it.
  for (const Event& e : events.events) EXPECT_NE(e.user, &events.fresh_user);
  // Two events were fetched but one was delivered; the other belonged to the replaced
  // registration.
  EXPECT_EQ(events.events.size(), 1u);
  module.Destroy();
  // No Pipe owns this duplicate, as CloseRead had already forgotten the number, so the test closes
  // it itself.
  close(events.replaced_number);
}

TEST_F(KqueueModuleTest, RemovingAnAlreadyClosedDescriptorSucceeds) {
  Pipe p;
  const int fd = p.read_fd();
  ASSERT_EQ(module_.Add(fd, kKqueueRead, nullptr), kKqueueOk);
  p.CloseRead();
  // The kernel dropped the registration at close, so the delete fails with EBADF, which
  // InternalRemove counts as success.
  EXPECT_EQ(module_.Remove(fd), kKqueueOk);
  EXPECT_EQ(module_.RegisteredCountForTesting(), 0);
}

TEST_F(KqueueModuleTest, SpareRecordsGrowByHalfTheCapacity) {
  std::vector<Pipe> pipes(5);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(module_.Add(pipes[i].read_fd(), kKqueueRead, nullptr), 0);
  EXPECT_EQ(module_.SpareCountForTesting(), 0);
  // The four initial records are used up, so this add makes min(8192 - 4, 4 / 2) = 2 more.
  ASSERT_EQ(module_.Add(pipes[4].read_fd(), kKqueueRead, nullptr), kKqueueOk);
  EXPECT_EQ(module_.SpareCountForTesting(), 1);  // two made, one taken
  EXPECT_EQ(module_.Remove(pipes[0].read_fd()), kKqueueOk);
  EXPECT_EQ(module_.SpareCountForTesting(), 2);
}

TEST_F(KqueueModuleTest, HighDescriptorIsReportedAndStillRegistered) {
  Pipe p;
  // 1025 is the lowest number that triggers the warning. dup2 fails when the process's descriptor
  // limit does not reach it, hence the skip.
  const int high = dup2(p.read_fd(), 1025);
  if (high != 1025) GTEST_SKIP() << "descriptor 1025 not available";
  LogCaptureForTest sink(0, kLogWarning);
  const int rc = module_.Add(high, kKqueueRead, nullptr);
  sink.Stop();
  EXPECT_EQ(rc, kKqueueOk);
  ASSERT_EQ(sink.lines().size(), 1u);
  // The count is 0 because the line is written before the new record enters the map.
  EXPECT_NE(sink.lines()[0].find("kqueue alloc handle over 1024:1025  event_count:0"),
            std::string::npos);
  module_.Remove(high);
  close(high);
}

TEST_F(KqueueModuleTest, DestroyReportsWhatIsStillRegistered) {
  Pipe p;
  ASSERT_EQ(module_.Add(p.read_fd(), kKqueueRead, nullptr), kKqueueOk);
  LogCaptureForTest sink(0, kLogWarning);
  module_.Destroy();
  // The second call returns early, so the warning appears just once.
  module_.Destroy();
  sink.Stop();
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_NE(sink.lines()[0].find("kqueue free event count:1"), std::string::npos);
  // Runs after the capture has stopped, so the warning from this refused add does not disturb the
  // line count.
  EXPECT_EQ(module_.Add(p.read_fd(), kKqueueRead, nullptr), kKqueueErrInvalid);
}

}  // namespace
}  // namespace rtc
