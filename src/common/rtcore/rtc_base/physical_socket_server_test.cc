/*
 * Runs a real PhysicalSocketServer against Unix socket pairs, threads and raised signals, and
 * checks which events its waits deliver. Wait(0, ...) serves as a pass that does not block, so
 * most tests need no second thread. The signal pipe and g_usr1_count are shared by the whole
 * process, so the signal tests compare with an earlier count, drain what they queued and restore
 * the default action. The tests, not PairDispatcher, close the descriptors.
 */
#include "common/rtcore/rtc_base/physical_socket_server.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/logging.h"

namespace rtc {
namespace {

// A dispatcher over one end of a socket pair that records the events it is handed.
class PairDispatcher : public Dispatcher {
 public:
  PairDispatcher(PhysicalSocketServer* ss, int fd, uint32_t requested)
      : ss_(ss), fd_(fd), requested_(requested) {
    ss_->Add(this);
  }
  ~PairDispatcher() override { ss_->Remove(this); }
  uint32_t RequestedEvents() override { return requested_; }
  void PrepareEvent(uint32_t) override {}
  // Called with the server's lock held during an I/O wait, so the Update at the end depends on the
  // same thread being able to take that lock again.
  void HandleEvent(uint32_t ff, int err) override {
    handled.push_back(ff);
    errors.push_back(err);
    // As a socket does: a delivered read waits for the next receive, a close ends all.
    if (ff & DE_READ) requested_ &= ~DE_READ;
    if (ff & DE_CLOSE) requested_ = 0;
    ss_->Update(this);
  }
  void EnableRead() {
    requested_ |= DE_READ;
    ss_->Update(this);
  }
  int Descriptor() override { return fd_; }
  bool PeerClosed() override {
    char c;
    // Only 0 means end of stream; no data yet gives -1 and counts as open. MSG_PEEK leaves a
    // waiting byte for the test to read.
    return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  std::vector<uint32_t> handled;
  std::vector<int> errors;

 private:
  PhysicalSocketServer* ss_;
  int fd_;
  uint32_t requested_;
};

TEST(PhysicalSocketServerTest, WakeUpFromAnotherThreadEndsAnUnlimitedWait) {
  PhysicalSocketServer ss;
  // The wake-up may come before or during the wait. Both orders must pass, as an early one leaves
  // its byte in the pipe.
  std::thread waker([&ss] { ss.WakeUp(); });
  EXPECT_TRUE(ss.Wait(SocketServer::kForever, true));
  waker.join();
}

TEST(PhysicalSocketServerTest, ManyWakeUpsCollapseIntoOneByteAndOneWait) {
  PhysicalSocketServer ss;
  // The first call writes the byte; the other 99 find it pending and write nothing.
  for (int i = 0; i < 100; ++i) ss.WakeUp();
  EXPECT_EQ(ss.PendingWakeupBytesForTesting(), 1);
  EXPECT_TRUE(ss.Wait(SocketServer::kForever, false));
  EXPECT_EQ(ss.PendingWakeupBytesForTesting(), 0);
  EXPECT_TRUE(ss.Wait(0, true));  // nothing ready: returns at once
}

TEST(PhysicalSocketServerTest, IoWaitDeliversReadAndCloseButWakeUpOnlyWaitIgnoresSockets) {
  PhysicalSocketServer ss;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PairDispatcher d(&ss, fds[0], DE_READ);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // Times out with the byte still unread in the socket, since this form of wait polls just the
  // wake-up pipe.
  EXPECT_TRUE(ss.Wait(0, false));
  EXPECT_TRUE(d.handled.empty());
  EXPECT_TRUE(ss.Wait(0, true));
  ASSERT_EQ(d.handled.size(), 1u);
  EXPECT_EQ(d.handled[0], DE_READ);
  char c;
  // The byte has to be read before the peer closes; otherwise PeerClosed would peek at it and the
  // second event would be DE_READ again.
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  d.EnableRead();
  close(fds[1]);
  EXPECT_TRUE(ss.Wait(0, true));
  ASSERT_EQ(d.handled.size(), 2u);
  EXPECT_EQ(d.handled[1], DE_CLOSE);
  close(fds[0]);
}

TEST(PhysicalSocketServerTest, ClosedPeerWithNothingRequestedDoesNotSpinTheWait) {
  PhysicalSocketServer ss;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PairDispatcher d(&ss, fds[0], DE_READ);
  close(fds[1]);
  EXPECT_TRUE(ss.Wait(0, true));
  // HandleEvent has now set the requested events to 0, which is the state the rest of the test
  // needs.
  ASSERT_EQ(d.handled, (std::vector<uint32_t>{DE_CLOSE}));

  const uint32_t before = ss.ModuleForTesting()->WaitCountForTesting();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(ss.Wait(SocketServer::kForever, true));
    done = true;
  });
  // Let the waiter sit in its wait for a moment; a spinning wait would go round thousands
  // of times meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ss.WakeUp();
  waiter.join();
  EXPECT_TRUE(done);
  // On Linux epoll reports a hang-up even for an empty event mask, so a descriptor left registered
  // would end each wait at once and push this count far above 2.
  EXPECT_LE(ss.ModuleForTesting()->WaitCountForTesting() - before, 2u);
  close(fds[0]);
}

TEST(PhysicalSocketServerTest, RemovingADispatcherTwiceWarnsOnce) {
  PhysicalSocketServer ss;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  LogCaptureForTest sink(0, kLogWarning);
  {
    PairDispatcher d(&ss, fds[0], DE_READ);
    // This first removal finds the dispatcher and logs nothing, so the one warning counted below
    // comes from the destructor.
    ss.Remove(&d);
  }  // the destructor removes it a second time
  sink.Stop();
  EXPECT_EQ(sink.Count("PhysicalSocketServer asked to remove a unknown dispatcher, potentially "
                       "from a duplicate call to Add."),
            1);
  close(fds[0]);
  close(fds[1]);
}

std::atomic<int> g_usr1_count{0};
void OnUsr1(int) { ++g_usr1_count; }

TEST(PhysicalSocketServerTest, SignalHandlerRunsInTheWaitAndDefaultActionRemovesIt) {
  PhysicalSocketServer ss;
  ASSERT_TRUE(ss.SetSignalHandler(SIGUSR1, &OnUsr1));
  EXPECT_TRUE(ss.HasSignalDispatcherForTesting());
  const int before = g_usr1_count.load();
  // raise returns after the signal routine has run on this thread, so the flag and the byte are in
  // place before the wait that does not block.
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(g_usr1_count.load(), before);  // not in signal context
  EXPECT_TRUE(ss.Wait(0, true));
  EXPECT_EQ(g_usr1_count.load(), before + 1);
  // SIGUSR1 was the only routed signal, so clearing its handler must also destroy the dispatcher.
  ASSERT_TRUE(ss.SetSignalHandler(SIGUSR1, SIG_IGN));
  EXPECT_FALSE(ss.HasSignalDispatcherForTesting());
  ASSERT_TRUE(ss.SetSignalHandler(SIGUSR1, SIG_DFL));
}

TEST(PhysicalSocketServerTest, SignalRoutineLeavesErrnoAloneEvenWithTheSignalPipeFull) {
  PhysicalSocketServer ss;
  ASSERT_TRUE(ss.SetSignalHandler(SIGUSR2, &OnUsr1));
  // More signals than the pipe holds: the last writes fail with EAGAIN.
  constexpr int kMoreThanThePipeHolds = 70000;
  bool errno_kept = true;
  for (int i = 0; i < kMoreThanThePipeHolds; ++i) {
    // EDOM is a marker that a pipe write does not set, so a leaked EAGAIN would show. With the
    // usual Linux pipe size of 65536 bytes, 4464 of the 70000 writes fail.
    errno = EDOM;
    ASSERT_EQ(raise(SIGUSR2), 0);
    errno_kept = errno_kept && errno == EDOM;
  }
  EXPECT_TRUE(errno_kept);
  // Drain the process-wide pipe (16 bytes per readiness) for the tests after this one.
  for (int i = 0; i < kMoreThanThePipeHolds / 16 + 16; ++i) ss.Wait(0, true);
  // Has to follow the drain, because it drops the dispatcher that reads the pipe. The loop above
  // makes 70000 / 16 + 16 = 4391 waits, enough for 70256 bytes.
  ASSERT_TRUE(ss.SetSignalHandler(SIGUSR2, SIG_DFL));
}

}  // namespace
}  // namespace rtc
