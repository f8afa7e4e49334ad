/*
 * Runs TCP and UDP sockets and the asynchronous name resolver over the loopback interface.
 * Listener and ResolverListener append each signal they receive to vectors, and a test calls
 * PumpUntil to run the current thread's message loop until the entry it expects has appeared.
 * Direct results are checked through return values and GetError, later ones through those vectors.
 * FailingUdpSocket replaces the sending step, so the error paths run without a real network fault.
 */
#include "common/rtcore/rtc_base/physical_socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/async_resolver.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/thread.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "platform/system/monotonic_clock.h"

namespace rtc {
namespace {

// A name the resolver refuses without asking any server (not a valid host name).
constexpr char kInvalidHostName[] = "no such host!.invalid";

// Records the events of the sockets it listens to.
class Listener : public sigslot::has_slots<> {
 public:
  // One listener can watch several sockets; entries are told apart by the socket pointer. Call
  // this before the step whose event the test waits for, as an event fired earlier leaves no
  // entry.
  void Watch(AsyncSocket* socket) {
    socket->SignalReadEvent.connect(this, &Listener::OnRead);
    socket->SignalWriteEvent.connect(this, &Listener::OnWrite);
    socket->SignalConnectEvent.connect(this, &Listener::OnConnect);
    socket->SignalCloseEvent.connect(this, &Listener::OnClose);
  }
  void OnRead(AsyncSocket* s) { reads.push_back(s); }
  void OnWrite(AsyncSocket* s) { writes.push_back(s); }
  void OnConnect(AsyncSocket* s) { connects.push_back(s); }
  // Both vectors grow together, so the same index in closes and close_errors is the same event and
  // back() is the latest one.
  void OnClose(AsyncSocket* s, int err) {
    closes.push_back(s);
    close_errors.push_back(err);
  }
  // The vectors mix the events of all watched sockets, so waiting for one socket means counting
  // its pointer: {a, b, a} gives 2 for a and 1 for b.
  template <class Vec>
  static int CountOf(const Vec& v, AsyncSocket* s) {
    int n = 0;
    for (AsyncSocket* x : v) n += x == s;
    return n;
  }

  // Not owned, and only compared by address, so an entry may outlast its socket.
  std::vector<AsyncSocket*> reads, writes, connects, closes;
  std::vector<int> close_errors;
};

// Sockets live on the main thread's Thread; the test pumps its loop until a condition holds.
class PhysicalSocketTest : public ::testing::Test {
 protected:
  // The cast is unchecked: the thread running the tests must already have a Thread whose socket
  // server is a PhysicalSocketServer.
  PhysicalSocketTest()
      : thread_(Thread::Current()),
        ss_(static_cast<PhysicalSocketServer*>(thread_->socketserver())) {}

  // Tests the condition before the first round, so one that already holds returns true without
  // handling any message. After ten seconds it gives up with false, which turns a lost event into
  // a test failure instead of a hang.
  bool PumpUntil(const std::function<bool()>& done) {
    const int64_t deadline = MillisFromNow(10000);
    while (!done()) {
      if (MonotonicMillis() > deadline) return false;
      // Short rounds let the condition be tested again soon after an event was delivered.
      thread_->ProcessMessages(5);
    }
    return true;
  }

  // ASSERT macros need a function returning void, so a failed creation is recorded here while the
  // test itself goes on.
  std::unique_ptr<AsyncSocket> Make(int type) {
    std::unique_ptr<AsyncSocket> s = ss_->CreateNonBlockingSocket(AF_INET, type);
    EXPECT_NE(s, nullptr);
    return s;
  }

  // Port 0 makes the kernel pick a free port, so tests do not collide; callers learn it from
  // GetLocalAddress. The server is watched before it is returned, so no client can connect ahead
  // of the listener.
  std::unique_ptr<AsyncSocket> Listening() {
    auto server = Make(SOCK_STREAM);
    EXPECT_EQ(server->Bind(SocketAddress("127.0.0.1", 0)), 0);
    EXPECT_EQ(server->Listen(5), 0);
    listener_.Watch(server.get());
    return server;
  }

  // Must stay declared before ss_, whose initializer reads it: members are initialized in
  // declaration order.
  Thread* thread_;
  PhysicalSocketServer* ss_;
  // A fixture member, so it outlives the sockets held as locals of the test body. Each test gets a
  // new fixture and so starts with empty vectors.
  Listener listener_;
};

// Walks one connection through its whole life: connecting, accepting, an echo in both directions,
// and the end of the stream.
TEST_F(PhysicalSocketTest, TcpEchoWithDeferredCloseOnEndOfStream) {
  auto server = Listening();
  auto client = Make(SOCK_STREAM);
  listener_.Watch(client.get());
  ASSERT_EQ(client->Connect(server->GetLocalAddress()), 0);
  // The loop has not run since the first call, so the socket still counts as connecting and a
  // second attempt is refused without disturbing the first.
  EXPECT_EQ(client->Connect(server->GetLocalAddress()), -1);
  EXPECT_EQ(client->GetError(), EALREADY);

  // On a listening socket a read event means that a connection is waiting to be accepted.
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.reads, server.get()) > 0; }));
  SocketAddress peer;
  std::unique_ptr<AsyncSocket> accepted = server->Accept(&peer);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(peer.ipaddr().ToString(), "127.0.0.1");
  // Watched before the client sends anything, so the read event for "hello" cannot be missed.
  listener_.Watch(accepted.get());
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.connects, client.get()) > 0; }));
  EXPECT_EQ(client->GetState(), Socket::CS_CONNECTED);

  ASSERT_EQ(client->Send("hello", 5), 5);
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.reads, accepted.get()) > 0; }));
  char buf[16] = {};
  ASSERT_EQ(accepted->Recv(buf, sizeof(buf), nullptr), 5);
  ASSERT_EQ(accepted->Send(buf, 5), 5);
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.reads, client.get()) > 0; }));
  // A separate, zeroed buffer: "hello" can get into it only through the client socket.
  char echo[16] = {};
  ASSERT_EQ(client->Recv(echo, sizeof(echo), nullptr), 5);
  EXPECT_EQ(std::string(echo, 5), "hello");

  // End of stream read directly: a would-block error now, the close event from the loop.
  LogCaptureForTest sink(0, kLogWarning);
  client->Close();
  char rest[4];
  // A value that is neither a byte count nor the error result, so the loop runs at least once and
  // a final -1 must come from Recv.
  int got = -2;
  // The message loop is not pumped here, so the end of the stream is met by Recv itself. The 1000
  // tries bound the wait.
  for (int i = 0; i < 1000 && got != -1; ++i) got = accepted->Recv(rest, sizeof(rest), nullptr);
  sink.Stop();
  EXPECT_EQ(got, -1);
  EXPECT_EQ(accepted->GetError(), EWOULDBLOCK);
  // An empty receive buffer gives the same -1 and EWOULDBLOCK; the warning is what shows that the
  // end of the stream was seen.
  EXPECT_GE(sink.Count("EOF from socket; deferring close event"), 1);
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.closes, accepted.get()) > 0; }));
  EXPECT_EQ(accepted->GetState(), Socket::CS_CLOSED);
}

// Fills the connection until Send blocks, then reads at the other end until the client is told
// that it can write again.
TEST_F(PhysicalSocketTest, FullSendBufferBlocksThenAWriteEventFollowsTheDrain) {
  auto server = Listening();
  auto client = Make(SOCK_STREAM);
  listener_.Watch(client.get());
  ASSERT_EQ(client->Connect(server->GetLocalAddress()), 0);
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.reads, server.get()) > 0; }));
  std::unique_ptr<AsyncSocket> accepted = server->Accept(nullptr);
  ASSERT_NE(accepted, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.connects, client.get()) > 0; }));
  // Connecting brings a write event of its own. It has to be recorded before the count is taken
  // below, or it could pass for the one that follows the drain.
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.writes, client.get()) > 0; }));

  std::vector<char> chunk(64 * 1024, 'x');
  size_t queued = 0;
  int sent = 0;
  // Nobody reads from accepted yet, so the buffers on both sides fill up. A partial send is still
  // positive and keeps the loop going; the limit of 10000 rounds caps the total at 655,360,000
  // bytes.
  for (int i = 0; i < 10000 && (sent = client->Send(chunk.data(), chunk.size())) > 0; ++i) {
    queued += static_cast<size_t>(sent);
  }
  // Also proves that the loop ended because Send blocked and not because it ran out of rounds.
  ASSERT_EQ(sent, -1);
  EXPECT_EQ(client->GetError(), EWOULDBLOCK);
  // The total is enough here: accepted is not watched, so its write events do not count.
  const size_t writes_before = listener_.writes.size();
  std::vector<char> sink(256 * 1024);
  size_t drained = 0;
  // The condition does the draining. PumpUntil calls it before each round, so every pass frees
  // some buffer space and then lets the loop notice that the client can write. A result of zero or
  // less just means trying again.
  ASSERT_TRUE(PumpUntil([&] {
    const int got = accepted->Recv(sink.data(), sink.size(), nullptr);
    if (got > 0) drained += static_cast<size_t>(got);
    return listener_.writes.size() > writes_before;
  }));
  // The totals are not compared with each other, since pumping ends at the first new write event
  // and bytes may still be unread.
  EXPECT_GT(drained, 0u);
  EXPECT_GT(queued, 0u);
}

// Covers both CreateSocket overloads. These sockets block, so the test needs neither the listener
// nor the message loop.
TEST_F(PhysicalSocketTest, BlockingUdpSocketsFromTheFactory) {
  std::unique_ptr<Socket> a = ss_->CreateSocket(SOCK_DGRAM);
  std::unique_ptr<Socket> b = ss_->CreateSocket(AF_INET, SOCK_DGRAM);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Bind(SocketAddress("127.0.0.1", 0)), 0);
  // Socket a was never bound; the kernel gives an unbound UDP socket a port when it first sends.
  ASSERT_EQ(a->SendTo("abc", 3, b->GetLocalAddress()), 3);
  // One byte larger than the datagram, so a result of 3 is the datagram's length and not the
  // buffer's limit.
  char buf[4];
  EXPECT_EQ(b->RecvFrom(buf, sizeof(buf), nullptr, nullptr), 3);  // blocks until it arrives
  // An unknown socket type yields null instead of an unusable object.
  EXPECT_EQ(ss_->CreateSocket(AF_INET, 12345), nullptr);
}

TEST_F(PhysicalSocketTest, UdpRoundTripReportsTheSender) {
  auto a = Make(SOCK_DGRAM);
  auto b = Make(SOCK_DGRAM);
  listener_.Watch(a.get());
  listener_.Watch(b.get());
  // Binding a to the loopback address fixes its local address in full, so it can be compared with
  // the sender that b reports.
  ASSERT_EQ(a->Bind(SocketAddress("127.0.0.1", 0)), 0);
  ASSERT_EQ(b->Bind(SocketAddress("127.0.0.1", 0)), 0);
  ASSERT_EQ(a->SendTo("ping", 4, b->GetLocalAddress()), 4);
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.reads, b.get()) > 0; }));
  char buf[8];
  SocketAddress from;
  // Starts at 0, so the -1 expected below must have been written by RecvFrom.
  int64_t timestamp = 0;
  ASSERT_EQ(b->RecvFrom(buf, sizeof(buf), &from, &timestamp), 4);
  EXPECT_EQ(from.ToString(), a->GetLocalAddress().ToString());
  EXPECT_EQ(timestamp, -1);
  // Answering to the reported address shows that it is usable, not just equal as text.
  ASSERT_EQ(b->SendTo("pong", 4, from), 4);
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.reads, a.get()) > 0; }));
  ASSERT_EQ(a->RecvFrom(buf, sizeof(buf), nullptr, nullptr), 4);
  // The buffer held "ping" from the first read and has no terminator, hence the explicit length.
  EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST_F(PhysicalSocketTest, RefusedConnectionSurfacesAsACloseEventWithItsError) {
  SocketAddress dead;
  {
    // Binding to port 0 and closing again yields a port number that was free a moment ago.
    auto probe = Make(SOCK_STREAM);
    ASSERT_EQ(probe->Bind(SocketAddress("127.0.0.1", 0)), 0);
    dead = probe->GetLocalAddress();
  }  // closed: nothing listens on that port now
  auto client = Make(SOCK_STREAM);
  listener_.Watch(client.get());
  // A refusal may come back from Connect itself or later through the loop; both outcomes are
  // accepted.
  const int rc = client->Connect(dead);
  if (rc == -1) {
    EXPECT_EQ(client->GetError(), ECONNREFUSED);  // refused at once
    return;
  }
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.closes, client.get()) > 0; }));
  EXPECT_EQ(listener_.close_errors.back(), ECONNREFUSED);
  // Only the client is watched, so an entry here would mean that it reported a connection before
  // the refusal.
  EXPECT_TRUE(listener_.connects.empty());
  EXPECT_EQ(client->GetState(), Socket::CS_CLOSED);
}

// Connecting by name returns 0 at once; how the lookup and the connection turned out arrives
// later, as a connect or a close event.
TEST_F(PhysicalSocketTest, ConnectByNameResolvesFirstAndFailedResolutionCloses) {
  auto server = Listening();
  auto client = Make(SOCK_STREAM);
  listener_.Watch(client.get());
  ASSERT_EQ(client->Connect(SocketAddress("localhost", server->GetLocalAddress().port())), 0);
  EXPECT_EQ(client->GetState(), Socket::CS_CONNECTING);
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.connects, client.get()) > 0; }));

  auto doomed = Make(SOCK_STREAM);
  listener_.Watch(doomed.get());
  ASSERT_EQ(doomed->Connect(SocketAddress(kInvalidHostName, 80)), 0);
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.closes, doomed.get()) > 0; }));
  // The resolver's error code is not fixed here; it only has to differ from 0, the value for
  // success.
  EXPECT_NE(listener_.close_errors.back(), 0);
  EXPECT_EQ(doomed->GetState(), Socket::CS_CLOSED);
}

// Takes the failure path while the socket holds no descriptor: the close event and the closed
// state must still come.
TEST_F(PhysicalSocketTest, FailedResolutionWithoutADescriptorLeavesTheSocketClosed) {
  auto s = Make(SOCK_STREAM);
  listener_.Watch(s.get());
  ASSERT_EQ(s->Close(), 0);  // no descriptor until the name is resolved
  ASSERT_EQ(s->Connect(SocketAddress(kInvalidHostName, 80)), 0);
  EXPECT_EQ(s->GetState(), Socket::CS_CONNECTING);
  ASSERT_TRUE(PumpUntil([&] { return Listener::CountOf(listener_.closes, s.get()) > 0; }));
  EXPECT_NE(listener_.close_errors.back(), 0);
  EXPECT_EQ(s->GetState(), Socket::CS_CLOSED);
  // Closed, so it may connect again; destroying it mid-resolution releases the resolver.
  EXPECT_EQ(s->Connect(SocketAddress(kInvalidHostName, 81)), 0);
  s.reset();
}

TEST_F(PhysicalSocketTest, OptionsTranslateOrFail) {
  auto s = Make(SOCK_STREAM);
  LogCaptureForTest sink(0, kLogWarning);
  // An IPv4 socket cannot take this option. It fails without a warning, which is why the log is
  // checked before the next two options, each of which adds one line.
  EXPECT_EQ(s->SetOption(Socket::OPT_IPV6_V6ONLY, 1), -1);
  EXPECT_TRUE(sink.lines().empty());
  EXPECT_EQ(s->SetOption(Socket::OPT_DONTFRAGMENT, 1), -1);
  EXPECT_EQ(s->SetOption(Socket::OPT_DSCP, 1), -1);
  sink.Stop();
  EXPECT_EQ(sink.Count("Socket::OPT_DONTFRAGMENT not supported."), 1);
  EXPECT_EQ(sink.Count("Socket::OPT_DSCP not supported."), 1);
  EXPECT_EQ(s->SetOption(Socket::OPT_NODELAY, 1), 0);
  int value = 0;
  EXPECT_EQ(s->GetOption(Socket::OPT_NODELAY, &value), 0);
  // A flag that is on may be reported as any non-zero number.
  EXPECT_NE(value, 0);
  // Only success is checked, since Linux reports a larger receive buffer than was asked for.
  EXPECT_EQ(s->SetOption(Socket::OPT_RCVBUF, 65536), 0);
}

// A UDP socket whose sends fail with a chosen error.
class FailingUdpSocket : public SocketDispatcher {
 public:
  explicit FailingUdpSocket(PhysicalSocketServer* ss) : SocketDispatcher(ss) {}
  // Read at each send, so a test can change the error between two calls.
  int fail_with = EPIPE;
  int descriptors_seen = 0;

 protected:
  // Sets errno and returns -1 as the system call would, so the base class runs its real error
  // handling while no packet leaves.
  ssize_t DoSendTo(int, const char*, int, int, const sockaddr*, socklen_t) override {
    errno = fail_with;
    return -1;
  }
};

// A broken pipe makes the socket replace itself up to five times in a row, keeping its address;
// after that the error is only passed on.
TEST_F(PhysicalSocketTest, BrokenPipeRecreatesTheUdpSocketOnItsPortFiveTimesInARow) {
  FailingUdpSocket s(ss_);
  ASSERT_TRUE(s.Create(AF_INET, SOCK_DGRAM));
  ASSERT_EQ(s.Bind(SocketAddress("127.0.0.1", 0)), 0);
  const std::string local = s.GetLocalAddress().ToString();
  // The destination does not matter, because DoSendTo never reaches the network.
  const SocketAddress to("127.0.0.1", 9);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(s.SendTo("x", 1, to), -1);
    EXPECT_EQ(s.broken_pipe_count(), i);
    EXPECT_EQ(s.GetLocalAddress().ToString(), local);  // re-bound to the same port
  }
  const int fd = s.descriptor();
  EXPECT_EQ(s.SendTo("x", 1, to), -1);  // the sixth is only reported
  EXPECT_EQ(s.descriptor(), fd);
  // The five sends that recreated the socket and the one that did not all count as errors.
  EXPECT_EQ(s.send_error_count(), 6);
  EXPECT_EQ(s.GetError(), EPIPE);
}

// With the error unchanged, the sends at 0 to 3100 ms log twice: at the first one and again once
// about three seconds have passed.
TEST_F(PhysicalSocketTest, RepeatedSendErrorsAreLoggedAboutEveryThreeSeconds) {
  // Replaces the monotonic clock for this scope, so the seconds pass without waiting.
  platform::ScopedFakeMonotonicClock clock;
  FailingUdpSocket s(ss_);
  s.fail_with = EHOSTUNREACH;
  ASSERT_TRUE(s.Create(AF_INET, SOCK_DGRAM));
  LogCaptureForTest sink(0, kLogWarning);
  const SocketAddress to("127.0.0.1", 9);
  for (int i = 0; i <= 31; ++i) {  // every 100 ms for 3.1 s
    s.SendTo("x", 1, to);
    clock.AdvanceMillis(100);
  }
  const int same = sink.Count("sendto(");
  // The clock now stands at 3200 ms, soon after the second line, so a third line can only come
  // from the changed error.
  s.fail_with = ENETUNREACH;
  s.SendTo("x", 1, to);
  const int after_change = sink.Count("sendto(");
  sink.Stop();
  EXPECT_EQ(same, 2);
  EXPECT_EQ(after_change, 3);  // a different error is logged at once
}

// Reports its own destruction through a flag, which must outlive it, as the resolver decides when
// it is deleted.
class ObservedResolver : public AsyncResolver {
 public:
  explicit ObservedResolver(bool* deleted) : deleted_(deleted) {}
  ~ObservedResolver() override { *deleted_ = true; }

 private:
  bool* deleted_;
};

// Keeps the resolvers that signalled completion, without owning them.
class ResolverListener : public sigslot::has_slots<> {
 public:
  void OnDone(AsyncResolverInterface* r) { done.push_back(r); }
  std::vector<AsyncResolverInterface*> done;
};

TEST_F(PhysicalSocketTest, ResolverFindsLocalhostAndKeepsNameAndPort) {
  ResolverListener listener;
  auto* resolver = std::make_unique<AsyncResolver>().release();  // ends through Destroy
  resolver->SignalDone.connect(&listener, &ResolverListener::OnDone);
  resolver->Start(SocketAddress("localhost", 5000));
  // -1 stands for a lookup whose result has not been delivered; 0 replaces it on success.
  EXPECT_EQ(resolver->GetError(), -1);
  ASSERT_TRUE(PumpUntil([&] { return !listener.done.empty(); }));
  EXPECT_EQ(resolver->GetError(), 0);
  SocketAddress out;
  // localhost may also have an IPv6 address, so the family selects the result. The name and port
  // come from the address given to Start.
  ASSERT_TRUE(resolver->GetResolvedAddress(AF_INET, &out));
  EXPECT_EQ(out.ipaddr().ToString(), "127.0.0.1");
  EXPECT_EQ(out.hostname(), "localhost");
  EXPECT_EQ(out.port(), 5000);
  resolver->Destroy(false);
}

// A failed lookup signals just like a successful one; the error, the empty address list and the
// false result tell them apart.
TEST_F(PhysicalSocketTest, ResolverReportsAnInvalidNameAndFiresItsSignal) {
  ResolverListener listener;
  auto* resolver = std::make_unique<AsyncResolver>().release();  // ends through Destroy
  resolver->SignalDone.connect(&listener, &ResolverListener::OnDone);
  resolver->Start(SocketAddress(kInvalidHostName, 80));
  ASSERT_TRUE(PumpUntil([&] { return !listener.done.empty(); }));
  EXPECT_NE(resolver->GetError(), 0);
  EXPECT_TRUE(resolver->addresses().empty());
  SocketAddress out;
  EXPECT_FALSE(resolver->GetResolvedAddress(AF_INET, &out));
  resolver->Destroy(true);
}

TEST_F(PhysicalSocketTest, ResolverDestroyedWhilePendingDeletesItselfSilently) {
  ResolverListener listener;
  bool deleted = false;
  auto* resolver = std::make_unique<ObservedResolver>(&deleted).release();
  resolver->SignalDone.connect(&listener, &ResolverListener::OnDone);
  resolver->Start(SocketAddress("localhost", 1));
  resolver->Destroy(false);
  // Destroy returned with the lookup still pending. The object has to stay alive until the loop
  // handles the end of that lookup, so the pointer must not be used from here on.
  EXPECT_FALSE(deleted);
  ASSERT_TRUE(PumpUntil([&] { return deleted; }));
  // The signal was connected, yet Destroy keeps it from firing.
  EXPECT_TRUE(listener.done.empty());
}

}  // namespace
}  // namespace rtc
