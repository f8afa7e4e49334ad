#include "rtmp/rtmp_chunk_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/amf.h"
#include "rtmp/log_capture_for_test.h"
#include "rtmp/rtmp_client.h"
#include "rtmp/rtmp_io_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A client whose socket is one end of a local stream pair; the test holds the other end.
class Link {
 public:
  // SOCK_SEQPACKET keeps each write apart, so a test can count them.
  explicit Link(int type = SOCK_STREAM) : client_(RTMP_NewClient()) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, type, 0, fds), 0);
    client_->sb.socket = fds[0];
    peer_ = fds[1];
  }
  ~Link() {
    if (peer_ >= 0) close(peer_);
    RTMP_Free(std::move(client_));
  }
  RtmpClient* client() { return client_.get(); }
  int peer() const { return peer_; }
  void ClosePeer() {
    close(peer_);
    peer_ = -1;
  }
  // Everything the client has written so far.
  Bytes Drain() {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  void Feed(const Bytes& bytes) {
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

 private:
  RtmpClientPtr client_;
  int peer_ = -1;
};

RTMP_Message Message(int channel, uint8_t header_type, uint8_t type, uint32_t timestamp,
                     uint32_t size, int stream_id = 1) {
  RTMP_Message msg;
  RTMP_AllocMessage(&msg, size);
  for (uint32_t i = 0; i < size; ++i) msg.body()[i] = static_cast<char>(i * 7 + 1);
  msg.channel = channel;
  msg.header_type = header_type;
  msg.type = type;
  msg.timestamp = timestamp;
  msg.stream_id = stream_id;
  return msg;
}

TEST(ChunkWriter, SplitsA300ByteMessageIntoThreeChunks) {
  Link link;
  RTMP_Message msg = Message(4, kRtmpHeaderLarge, kRtmpMsgVideo, 1000, 300, 1);
  const std::vector<char> body(msg.body(), msg.body() + 300);
  ASSERT_TRUE(RTMP_SendPacket(link.client(), &msg, false));
  Bytes out = link.Drain();
  ASSERT_EQ(out.size(), 12u + 128 + 1 + 128 + 1 + 44);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12),
            (Bytes{0x04, 0x00, 0x03, 0xE8, 0x00, 0x01, 0x2C, 0x09, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(out[12 + 128], 0xC4);
  EXPECT_EQ(out[12 + 128 + 1 + 128], 0xC4);
  EXPECT_EQ(0, memcmp(&out[12], body.data(), 128));
  EXPECT_EQ(0, memcmp(&out[12 + 129], body.data() + 128, 128));
  EXPECT_EQ(0, memcmp(&out[12 + 258], body.data() + 256, 44));
  // The continuation headers went in front of the body and were taken out again.
  EXPECT_EQ(std::vector<char>(msg.body(), msg.body() + 300), body);
}

// Every chunk of a message leaves in one write, whatever the message before it held; the
// bytes are those of the chunk layout above.
TEST(ChunkWriter, AMessageOfManyChunksLeavesInOneWrite) {
  Link link(SOCK_SEQPACKET);
  uint32_t timestamp = 1000;
  // Sizes differ from one to the next, so each keeps its 8-byte header.
  for (uint32_t size : {300u, 100u, 5000u, 129u, 128u}) {
    SCOPED_TRACE(size);
    RTMP_Message msg = Message(4, kRtmpHeaderMedium, kRtmpMsgVideo, timestamp += 40, size, 1);
    const std::vector<char> body(msg.body(), msg.body() + size);
    ASSERT_TRUE(RTMP_SendPacket(link.client(), &msg, false));
    const size_t wire = 8 + size + (size - 1) / 128;  // one 1-byte header per further chunk
    Bytes record(wire + 64);
    ASSERT_EQ(recv(link.peer(), record.data(), record.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(wire));
    EXPECT_EQ(link.Drain().size(), 0u) << "a second write";
    for (uint32_t chunk = 0; chunk * 128 < size; ++chunk) {
      const size_t at = 8 + chunk * 129;
      if (chunk > 0) {
        EXPECT_EQ(record[at - 1], 0xC4) << "chunk " << chunk;
      }
      const size_t piece = std::min<size_t>(128, size - chunk * 128);
      EXPECT_EQ(0, memcmp(&record[at], body.data() + chunk * 128, piece)) << "chunk " << chunk;
    }
    EXPECT_EQ(std::vector<char>(msg.body(), msg.body() + size), body);
  }
}

TEST(ChunkWriter, ExtendedTimestampGoesInEveryChunk) {
  for (uint32_t ts : {0xFFFFFFu, 1u << 24, 0xFFFFFFFFu}) {
    Link link;
    RTMP_Message msg = Message(4, kRtmpHeaderLarge, kRtmpMsgVideo, ts, 300, 1);
    ASSERT_TRUE(RTMP_SendPacket(link.client(), &msg, false));
    Bytes out = link.Drain();
    ASSERT_EQ(out.size(), 16u + 128 + 5 + 128 + 5 + 44);
    const Bytes ext = {static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                       static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts)};
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), ext);
    size_t second = 16 + 128;
    EXPECT_EQ(out[second], 0xC4);
    EXPECT_EQ(Bytes(out.begin() + second + 1, out.begin() + second + 5), ext);
    size_t third = second + 5 + 128;
    EXPECT_EQ(out[third], 0xC4);
    EXPECT_EQ(Bytes(out.begin() + third + 1, out.begin() + third + 5), ext);
  }
}

TEST(ChunkWriter, BasicHeaderGrowsWithTheChunkStreamId) {
  struct Case {
    int channel;
    Bytes basic;
  } cases[] = {
      {63, {0x3F}},
      {64, {0x00, 0x00}},
      {319, {0x00, 0xFF}},
      {320, {0x01, 0x00, 0x01}},
      {65599, {0x01, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Link link;
    RTMP_Message msg = Message(c.channel, kRtmpHeaderLarge, kRtmpMsgAudio, 0, 10);
    ASSERT_TRUE(RTMP_SendPacket(link.client(), &msg, false));
    Bytes out = link.Drain();
    ASSERT_EQ(out.size(), c.basic.size() + 11 + 10) << c.channel;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.basic.size()), c.basic) << c.channel;
  }
}

TEST(ChunkWriter, CompressesHeadersOnlyWhereThePeerKeepsTheTimestamp) {
  Link link;
  RtmpClient* r = link.client();
  // First message full; an identical one requested with type 1 needs no header at all.
  RTMP_Message a = Message(3, kRtmpHeaderLarge, kRtmpMsgInvoke, 0, 20, 0);
  RTMP_Message b = Message(3, kRtmpHeaderMedium, kRtmpMsgInvoke, 0, 20, 0);
  ASSERT_TRUE(RTMP_SendPacket(r, &a, false));
  ASSERT_TRUE(RTMP_SendPacket(r, &b, false));
  Bytes out = link.Drain();
  ASSERT_EQ(out.size(), 12u + 20 + 1 + 20);
  EXPECT_EQ(out[32], 0xC3);

  // Timestamps 0, 40, 80, 80: the second carries its delta (type 2), the third repeats that
  // delta (type 3), the fourth has delta 0, which differs from the last one (type 2 again).
  Link link2;
  r = link2.client();
  const uint32_t times[] = {0, 40, 80, 80};
  const Bytes expect_first = {0x05, 0x85, 0xC5, 0x85};
  Bytes firsts;
  for (int i = 0; i < 4; ++i) {
    RTMP_Message m =
        Message(5, i == 0 ? kRtmpHeaderLarge : kRtmpHeaderMedium, kRtmpMsgAudio, times[i], 8);
    ASSERT_TRUE(RTMP_SendPacket(r, &m, false));
    Bytes chunk = link2.Drain();
    firsts.push_back(chunk[0]);
  }
  EXPECT_EQ(firsts, expect_first);
}

// What one client writes, another reads back unchanged.
// Turns the chunk hex dumps on for one scope.
struct ScopedHexDump {
  ScopedHexDump() { RTMP_LogSetHexDump(true); }
  ~ScopedHexDump() { RTMP_LogSetHexDump(false); }
};

TEST(ChunkWriter, HexDumpsAreOffByDefaultAndShowHeaderAndBody) {
  Link link;
  LogCapture log;
  RTMP_Message first = Message(4, kRtmpHeaderLarge, kRtmpMsgVideo, 1000, 20, 1);
  ASSERT_TRUE(RTMP_SendPacket(link.client(), &first, false));
  EXPECT_FALSE(log.Contains("0000: ")) << log.All();

  ScopedHexDump dump;
  RTMP_Message msg = Message(5, kRtmpHeaderLarge, kRtmpMsgVideo, 1000, 20, 1);
  memcpy(msg.body(), "0123456789", 10);
  ASSERT_TRUE(RTMP_SendPacket(link.client(), &msg, false));
  const std::string all = log.All();
  EXPECT_TRUE(log.Contains("5 0000: 05 00 03 e8 00 00 14 09 01 00 00 00  ")) << all;
  EXPECT_TRUE(
      log.Contains("5 0000: 30 31 32 33 34 35 36 37 38 39 47 4e 55 5c 63 6a  "
                   "0123456789GNU\\cj"))
      << all;
  EXPECT_TRUE(log.Contains("5 0010: 71 78 7f 86 ")) << all;  // the last four bytes
  EXPECT_EQ(link.Drain().size(), 2 * (12u + 20));            // what is sent does not change
}

TEST(ChunkWriter, HexDumpsLeaveCommandBodiesOut) {
  Link link;
  LogCapture log;
  ScopedHexDump dump;
  // connect with a tcUrl whose query holds a key, then publish with the stream key.
  const struct {
    const char* method;
    const char* secret;
  } kCommands[] = {{"connect", "rtmp://host/live?auth=SECRET-A"}, {"publish", "SECRET-B"}};
  for (const auto& c : kCommands) {
    std::string body;
    body += '\x02';
    body += static_cast<char>(0);
    body += static_cast<char>(strlen(c.method));
    body += c.method;
    body += std::string("\x00\x3f\xf0\x00\x00\x00\x00\x00\x00\x02", 10);
    body += static_cast<char>(0);
    body += static_cast<char>(strlen(c.secret));
    body += c.secret;
    RTMP_Message msg =
        Message(3, kRtmpHeaderLarge, kRtmpMsgInvoke, 0, static_cast<uint32_t>(body.size()), 0);
    memcpy(msg.body(), body.data(), body.size());
    ASSERT_TRUE(RTMP_SendPacket(link.client(), &msg, false));
    EXPECT_TRUE(log.Contains(std::string("Invoking ") + c.method));
  }
  const std::string all = log.All();
  EXPECT_EQ(2, log.Count("bytes of a command, not dumped")) << all;
  EXPECT_EQ(2, log.Count("5 0000: 03 00 00 00 00 00 ")) << all;  // the headers only
  EXPECT_FALSE(log.Contains("5 0010: ")) << all;
  EXPECT_FALSE(log.Contains("SECRET")) << all;
}

TEST(ChunkReader, ReadsBackWhatTheWriterWrote) {
  struct Case {
    int channel;
    uint8_t header_type;
    uint32_t timestamp;
    uint32_t size;
  } cases[] = {
      {3, kRtmpHeaderLarge, 0, 0},
      {4, kRtmpHeaderLarge, 5, 1},
      {4, kRtmpHeaderMedium, 45, 128},
      {4, kRtmpHeaderMedium, 85, 128},
      {4, kRtmpHeaderMedium, 125, 128},
      {64, kRtmpHeaderLarge, 1u << 24, 300},
      {64, kRtmpHeaderMedium, 0xFFFFFFF0, 300},
      {320, kRtmpHeaderLarge, 0xFFFFFE, 129},
      {65599, kRtmpHeaderLarge, 7, 257},
  };
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  RtmpClientPtr writer = RTMP_NewClient();
  RtmpClientPtr reader = RTMP_NewClient();
  writer->sb.socket = fds[0];
  reader->sb.socket = fds[1];
  for (const Case& c : cases) {
    RTMP_Message out = Message(c.channel, c.header_type, kRtmpMsgVideo, c.timestamp, c.size, 1);
    ASSERT_TRUE(RTMP_SendPacket(writer.get(), &out, false));
    RTMP_Message in;
    do {
      ASSERT_TRUE(RTMP_ReadPacket(reader.get(), &in)) << c.channel;
    } while (!in.complete());
    EXPECT_EQ(in.channel, c.channel);
    EXPECT_EQ(in.timestamp, c.timestamp) << c.channel << " " << c.timestamp;
    EXPECT_EQ(in.body_size, c.size);
    EXPECT_EQ(in.type, kRtmpMsgVideo);
    EXPECT_EQ(in.stream_id, 1);
    if (c.size > 0) {
      EXPECT_EQ(0, memcmp(in.body(), out.body(), c.size));
    }
  }
  RTMP_Free(std::move(writer));
  RTMP_Free(std::move(reader));
}

TEST(ChunkReader, ReassemblesInterleavedChunkStreams) {
  Link link;
  // 200 bytes on stream 4 split at 128, with a 2-byte message on stream 5 between the halves.
  Bytes in = {0x04, 0, 0, 10, 0, 0, 200, 0x09, 1, 0, 0, 0};
  for (int i = 0; i < 128; ++i) in.push_back(static_cast<uint8_t>(i));
  in.insert(in.end(), {0x05, 0, 0, 20, 0, 0, 2, 0x08, 1, 0, 0, 0, 0xAA, 0xBB});
  in.push_back(0xC4);
  for (int i = 128; i < 200; ++i) in.push_back(static_cast<uint8_t>(i));
  link.Feed(in);
  RtmpClient* r = link.client();
  RTMP_Message msg;
  ASSERT_TRUE(RTMP_ReadPacket(r, &msg));
  EXPECT_FALSE(msg.complete());
  ASSERT_TRUE(RTMP_ReadPacket(r, &msg));
  ASSERT_TRUE(msg.complete());
  EXPECT_EQ(msg.channel, 5);
  EXPECT_EQ(msg.timestamp, 20u);
  ASSERT_TRUE(RTMP_ReadPacket(r, &msg));
  ASSERT_TRUE(msg.complete());
  EXPECT_EQ(msg.channel, 4);
  EXPECT_EQ(msg.timestamp, 10u);
  ASSERT_EQ(msg.body_size, 200u);
  EXPECT_EQ(static_cast<uint8_t>(msg.body()[199]), 199);
}

TEST(ChunkReader, FollowsTheServerChunkSizeAndRefusesAbsurdOnes) {
  struct Case {
    uint32_t size;
    bool accepted;
  } cases[] = {{1, true}, {4096, true}, {0x7FFFFFFF, true}, {0, false}, {0x80000000, false}};
  for (const Case& c : cases) {
    Link link;
    RtmpClient* r = link.client();
    RTMP_Message msg;
    RTMP_AllocMessage(&msg, 4);
    msg.type = kRtmpMsgChunkSize;
    AMF_EncodeInt32(msg.body(), msg.body() + 4, c.size);
    LogCapture log;
    RTMP_ClientPacket(r, &msg);
    EXPECT_EQ(RTMP_HasSocket(r), c.accepted) << c.size;
    EXPECT_EQ(r->in_chunk_size, c.accepted ? static_cast<int>(c.size) : kRtmpDefaultChunkSize);
    if (!c.accepted) {
      EXPECT_TRUE(log.Contains("invalid chunk size")) << c.size;
    }
  }
}

TEST(ChunkReader, AcknowledgesReceivedBytesEveryTenthOfTheWindow) {
  Link link;
  RtmpClient* r = link.client();
  r->send_acks = true;
  r->client_bw = 100;
  link.Feed(Bytes(11, 0x42));
  char buf[11];
  ASSERT_EQ(ReadN(r, buf, 11), 11);
  EXPECT_EQ(link.Drain(), (Bytes{0x42, 0, 0, 0, 0, 0, 4, 0x03, 0, 0, 0, 11}));
}

// The server's peer bandwidth sets the window; 0 and values of 2^31 and above (negative as
// an int) would have every read acknowledged.
TEST(ChunkReader, ClampsTheAcknowledgementWindowTheServerSets) {
  struct Case {
    uint32_t window, stored;
  };
  const Case kCases[] = {{0, kRtmpMinClientWindow},
                         {100, kRtmpMinClientWindow},
                         {5000000, 5000000},
                         {0x80000000u, kRtmpMaxClientWindow},
                         {0xFFFFFFFFu, kRtmpMaxClientWindow}};
  for (const Case& c : kCases) {
    Link link;
    RtmpClient* r = link.client();
    r->send_acks = true;
    RTMP_Message msg;
    RTMP_AllocMessage(&msg, 5);
    msg.type = kRtmpMsgClientBw;
    AMF_EncodeInt32(msg.body(), msg.body() + 4, c.window);
    msg.body()[4] = 2;
    RTMP_ClientPacket(r, &msg);
    EXPECT_EQ(r->client_bw, static_cast<int>(c.stored)) << c.window;
    EXPECT_EQ(r->client_bw2, 2);
    link.Feed(Bytes(64, 0x42));
    char buf[64];
    ASSERT_EQ(ReadN(r, buf, 64), 64);
    EXPECT_TRUE(link.Drain().empty()) << c.window;
  }
}

int StopOnSecondCall(void* user) {
  int* calls = static_cast<int*>(user);
  return ++*calls >= 2 ? 1 : 0;
}

TEST(SocketInput, InterruptAbandonsTheWaitAndClosesTheClient) {
  Link link;
  RtmpClient* r = link.client();
  int calls = 0;
  RTMP_Interrupt interrupt;
  interrupt.callback = &StopOnSecondCall;
  interrupt.user = &calls;
  EXPECT_EQ(RTMP_WaitSocket(r->sb.socket, interrupt), -1);
  EXPECT_EQ(calls, 2);  // consulted before each poll

  calls = 1;
  RTMP_SetInterruptCallback(r, interrupt);
  char byte;
  EXPECT_EQ(ReadN(r, &byte, 1), 0);
  EXPECT_FALSE(RTMP_HasSocket(r));
}

TEST(SocketInput, PeerCloseFailsTheRead) {
  Link link;
  RtmpClient* r = link.client();
  link.Feed(Bytes{1, 2});
  link.ClosePeer();
  char buf[4];
  EXPECT_EQ(ReadN(r, buf, 4), 2);
  EXPECT_FALSE(RTMP_HasSocket(r));
}

TEST(SocketOutput, WriteToAClosedPeerFailsWithoutSignal) {
  Link link;
  RtmpClient* r = link.client();
  link.ClosePeer();
  LogCapture log;
  const char data[16] = {};
  EXPECT_FALSE(WriteN(r, data, sizeof(data)));  // SIGPIPE would end the test binary
  EXPECT_FALSE(RTMP_HasSocket(r));
  EXPECT_TRUE(log.Contains("RTMP send error 32"));
}

int64_t g_fake_now = 0;
int64_t FakeClock() { return g_fake_now += 10; }

TEST(SendStats, AveragesCloseWithTheWindow) {
  RTMP_SetSendStatsClock(&FakeClock);
  RTMP_ResetSendStats(100);
  Link link;
  RtmpClient* r = link.client();
  const char data[8] = {};
  // Each send takes 10 µs on the fake clock, sends start 20 µs apart: the sixth closes the
  // 100 µs window.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tcp_write(&r->sb, data, sizeof(data)), 8);
  EXPECT_EQ(RTMP_GetAvgSendTime(), 0);
  ASSERT_EQ(tcp_write(&r->sb, data, sizeof(data)), 8);
  EXPECT_EQ(RTMP_GetAvgSendTime(), 10);
  EXPECT_GE(RTMP_GetAvgQueuedBytes(), 0);
  EXPECT_EQ(RTMP_GetSendBufferSize(), 0xC000);
  RTMP_SetSendStatsClock(nullptr);
  RTMP_ResetSendStats(kRtmpStatsWindowUs);
}

TEST(SendStats, UnsentBytesAreWhatThePeerHasNotTaken) {
  RTMP_SetSendStatsClock(&FakeClock);
  RTMP_ResetSendStats(100);
  Link link;
  RtmpClient* r = link.client();
  const std::vector<char> first(1000, 'x');
  const char data[8] = {};
  // The peer reads nothing: the first send finds nothing queued, the next five find at least
  // the 1000 bytes of the first.
  ASSERT_EQ(tcp_write(&r->sb, first.data(), 1000), 1000);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tcp_write(&r->sb, data, sizeof(data)), 8);
  EXPECT_GE(RTMP_GetAvgQueuedBytes(), 5 * 1000 / 6);
  link.Drain();
  RTMP_SetSendStatsClock(nullptr);
  RTMP_ResetSendStats(kRtmpStatsWindowUs);
}

// A TCP peer that takes nothing: once its window is full the client's sends stop when the
// socket holds the low-water mark of unsent data, not when the whole send buffer is full.
TEST(SocketOutput, SendsWaitWhileTheSocketHoldsItsLowWaterMarkOfUnsentData) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  int small = 4096;
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  RtmpClientPtr client = RTMP_NewClient();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  RTMP_SetSendBuffering(fd);
  timeval wait{0, 200000};  // as the connect sets it from the send time-out
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  client->sb.socket = fd;
  const int timeout = RTMP_GetSendTimeout();
  RTMP_SetSendTimeout(200);
  const std::vector<char> chunk(1000, 'x');
  int writes = 0;
  while (writes < 1000 && tcp_write(&client->sb, chunk.data(), 1000) == 1000) ++writes;
  EXPECT_EQ(errno, EAGAIN);
  int queued = 0;
  ASSERT_EQ(ioctl(fd, SIOCOUTQ, &queued), 0);
  // Not yet sent: at most the mark and the write that crossed it.
  EXPECT_LE(queued, kRtmpNotSentLowWater + 1000) << writes << " writes";
  // A stop ends the wait for room, long before the send time-out.
  RTMP_SetSendTimeout(20000);
  std::atomic<bool> stop{false};
  RTMP_Interrupt interrupt;
  interrupt.callback = [](void*) { return 1; };  // input waits only: not asked here
  interrupt.stopped = [](void* user) {
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
  };
  interrupt.user = &stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(tcp_write(&client->sb, chunk.data(), 1000, &interrupt), -1);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  stopper.join();
  // Once the peer takes the data, a socket with room is written even after the stop: the
  // close's own messages go out that way.
  std::thread reader([peer] {
    std::vector<char> sink(65536);
    while (recv(peer, sink.data(), sink.size(), 0) > 0) {
    }
  });
  pollfd room{fd, POLLOUT, 0};
  ASSERT_EQ(poll(&room, 1, 30000), 1);
  EXPECT_EQ(tcp_write(&client->sb, chunk.data(), 1000, &interrupt), 1000);
  shutdown(peer, SHUT_RDWR);
  reader.join();
  RTMP_SetSendTimeout(timeout);
  close(peer);
  close(listener);
  RTMP_Free(std::move(client));
}

#if !defined(NDEBUG)
TEST(RtmpClientDeathTest, ASecondThreadInsideTheClientIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Link link;
        std::thread reader([&] {
          RTMP_Message msg;
          RTMP_ReadPacket(link.client(), &msg);  // waits: the peer sends nothing
        });
        // Calls from this thread pass until the reader is inside, then the check fires.
        for (int i = 0; i < 5000; ++i) {
          RTMP_SendUserControl(link.client(), 3, 0, 0);
          usleep(1000);
        }
        reader.detach();
      },
      "two callers at once");
}
#endif

}  // namespace
