#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/thread.h"
#include "screenshare/qiv_async_socket.h"
#include "screenshare/qiv_broadcast_packet.h"
#include "screenshare/qiv_packet_framer.h"
#include "screenshare/qiv_socket_client.h"
#include "screenshare/qiv_socket_server.h"

namespace {

// Keeps what the host receives and what the extension hears, from the work threads.
class Recorder : public QivSocketServerDelegate, public QivSocketClientDelegate {
 public:
  void socketServer(QivSocketServer*, const QivBroadcastPacket& packet) override {
    std::lock_guard<std::mutex> hold(mutex_);
    packets_.push_back(packet);
    changed_.notify_all();
  }
  void socketClient(QivSocketClient*, const QivError* error) override {
    std::lock_guard<std::mutex> hold(mutex_);
    errors_.push_back(error ? *error : QivError{"none", -1, ""});
    changed_.notify_all();
  }
  bool WaitForPackets(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [&] { return packets_.size() >= count; });
  }
  bool WaitForErrors(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [&] { return errors_.size() >= count; });
  }
  std::vector<QivBroadcastPacket> Packets() {
    std::lock_guard<std::mutex> hold(mutex_);
    return packets_;
  }
  std::vector<QivError> Errors() {
    std::lock_guard<std::mutex> hold(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<QivBroadcastPacket> packets_;
  std::vector<QivError> errors_;
};

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

QivBroadcastPacket PacketWithPayload(size_t size, uint8_t fill) {
  QivBroadcastPacket packet;
  packet.header = QivEmptyPacketHeader();
  packet.header.dataType = kQivDataTypeAppAudio;
  packet.header.dataLenght = static_cast<uint32_t>(size);
  packet.data.assign(size, fill);
  return packet;
}

#if !defined(NDEBUG)
// A channel socket belongs to its work thread: read or write requests from any other thread
// stop the process instead of racing the thread's socket events over the buffers.
TEST(QivAsyncSocketDeathTest, RequestsOffItsThreadFire) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rtc::Thread thread;
  ASSERT_TRUE(thread.Start());
  {
    QivAsyncSocket socket(&thread, nullptr);
    EXPECT_DEATH(socket.ReadDataToLength(4, 1), "called off the thread or queue that owns it");
    EXPECT_DEATH(socket.WriteData({1, 2}, 2), "called off the thread or queue that owns it");
  }
  thread.Stop();
}
#endif

TEST(BroadcastPacketTest, HandshakeWireFormAndParsing) {
  const std::vector<uint8_t> wire =
      QivBroadcastPacket::packetToNSData(QivSocketServer::makeHandshakePacket());
  ASSERT_EQ(wire.size(), 64u);
  EXPECT_EQ(wire[0], 0xFF);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(wire[i], 0) << i;
  EXPECT_EQ(wire[8], 1);
  for (size_t i = 9; i < 64; ++i) EXPECT_EQ(wire[i], 0) << i;

  // Field offsets of the packed header, unaligned ones included.
  QivBroadcastPacket packet = PacketWithPayload(3, 7);
  packet.header.pts = 0x0102030405060708ull;
  packet.header.videoEncoding = 1;
  packet.header.videoEncodeCostMs = 9;
  const std::vector<uint8_t> bytes = QivBroadcastPacket::packetToNSData(packet);
  ASSERT_EQ(bytes.size(), 67u);
  EXPECT_EQ(bytes[36], 3);  // dataLenght
  EXPECT_EQ(bytes[50], 8);  // pts, little-endian
  EXPECT_EQ(bytes[57], 1);
  EXPECT_EQ(bytes[58], 1);  // videoEncoding
  EXPECT_EQ(bytes[60], 9);  // videoEncodeCostMs
  EXPECT_EQ(bytes[66], 7);
  auto parsed = QivBroadcastPacket::packetWithNSData(bytes.data(), bytes.size());
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->data, packet.data);
  const uint64_t parsed_pts = parsed->header.pts, sent_pts = packet.header.pts;
  EXPECT_EQ(parsed_pts, sent_pts);
  EXPECT_TRUE(parsed->isMatchedVersion());
  EXPECT_EQ(parsed->packetSize(), 67u);
  // The whole 64-bit magic counts.
  parsed->header.magic = 0x1FF;
  EXPECT_FALSE(parsed->isMatchedVersion());
  EXPECT_EQ(QivBroadcastPacket::packetWithNSData(bytes.data(), 63), nullptr);
}

TEST(PacketFramerTest, ReadsHeaderThenPayloadAndRefusesBadLengths) {
  QivPacketFramer framer;
  QivBroadcastPacket packet = PacketWithPayload(10, 5);
  std::vector<uint8_t> wire = QivBroadcastPacket::packetToNSData(packet);
  EXPECT_EQ(framer.Wanted(), 64u);
  EXPECT_EQ(framer.OnData(std::vector<uint8_t>(wire.begin(), wire.begin() + 64), -2),
            QivPacketFramer::Result::kNeedMore);
  EXPECT_EQ(framer.Wanted(), 10u);
  EXPECT_EQ(framer.WantedTag(), -1);
  EXPECT_EQ(framer.OnData(std::vector<uint8_t>(wire.begin() + 64, wire.end()), -1),
            QivPacketFramer::Result::kPacket);
  EXPECT_EQ(framer.TakePacket()->data, packet.data);
  EXPECT_EQ(framer.Wanted(), 64u);  // waits for the next header

  struct Case {
    uint32_t announced;
    size_t header_bytes;
    QivPacketFramer::Result result;
  };
  const Case cases[] = {
      {10, 63, QivPacketFramer::Result::kBadLength},
      {kQivMaxPayloadBytes + 1, 64, QivPacketFramer::Result::kTooLarge},
      {0xFFFFFFFFu, 64, QivPacketFramer::Result::kTooLarge},
      {kQivMaxPayloadBytes, 64, QivPacketFramer::Result::kNeedMore},
      {0, 64, QivPacketFramer::Result::kPacket},
  };
  for (const Case& c : cases) {
    QivPacketFramer fresh;
    QivBroadcastPacket header;
    header.header = QivEmptyPacketHeader();
    header.header.dataLenght = c.announced;
    std::vector<uint8_t> bytes(64);
    memcpy(bytes.data(), &header.header, 64);
    bytes.resize(c.header_bytes);
    EXPECT_EQ(fresh.OnData(bytes, -2), c.result) << c.announced;
  }
}

// Port 9898 is fixed; CTest serialises the tests that take it.
class ChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.setDelegate(&recorder_);
    ASSERT_TRUE(server_.start()) << "port 9898 on 127.0.0.1 is held by another process";
  }
  Recorder recorder_;
  QivSocketServer server_;
};

TEST_F(ChannelTest, PacketsArriveWholeAndInOrder) {
  QivSocketClient client;
  client.setDelegate(&recorder_);
  client.connect();
  ASSERT_TRUE(WaitUntil([&] { return client.isConnected(); }));
  const size_t sizes[] = {10, 0, 1, 200000, 64};
  for (size_t i = 0; i < 5; ++i) {
    QivBroadcastPacket packet = PacketWithPayload(sizes[i], static_cast<uint8_t>(i + 1));
    // Keep the window open: wait for the previous writes to complete.
    ASSERT_TRUE(WaitUntil([&] { return client.sendTag() - client.sendedTag() <= 1; }));
    client.sendPacket(&packet);
  }
  ASSERT_TRUE(recorder_.WaitForPackets(5));
  const auto packets = recorder_.Packets();
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(packets[i].data.size(), sizes[i]);
    EXPECT_EQ(packets[i].header.dataLenght, sizes[i]);
    if (sizes[i]) {
      EXPECT_EQ(packets[i].data.back(), i + 1);
    }
  }
  EXPECT_TRUE(recorder_.Errors().empty());
}

TEST_F(ChannelTest, TheSendWindowDropsPastItsLimit) {
  QivSocketClient client;
  client.setDelegate(&recorder_);
  client.connect();
  ASSERT_TRUE(WaitUntil([&] { return client.isConnected(); }));
  QivBroadcastPacket packet = PacketWithPayload(4, 1);
  client.SetTagsForTesting(19, 0);  // 19 writes outstanding: the next one goes
  client.sendPacket(&packet);
  EXPECT_EQ(client.sendTag(), 20);
  ASSERT_TRUE(recorder_.WaitForPackets(1));
  ASSERT_TRUE(WaitUntil([&] { return client.sendedTag() == 19; }));
  client.SetTagsForTesting(20, 0);  // 20 outstanding: dropped
  client.sendPacket(&packet);
  EXPECT_EQ(client.sendTag(), 20);
}

// A coded picture in Annex B form: a slice of NAL unit type 1, or an IDR slice (type 5) behind
// SPS and PPS; `mark` is its last byte.
QivBroadcastPacket CodedPicture(bool key, uint8_t mark) {
  QivBroadcastPacket packet;
  packet.header = QivEmptyPacketHeader();
  packet.header.dataType = kQivDataTypeVideo;
  packet.header.format = kQivFormatH264;
  packet.header.videoEncoding = 1;
  packet.data =
      key ? std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, mark}
          : std::vector<uint8_t>{0, 0, 0, 1, 0x41, mark};
  packet.header.dataLenght = static_cast<uint32_t>(packet.data.size());
  return packet;
}

// A coded picture dropped at the window leaves the host unable to decode the pictures after
// it: they are dropped as well, up to the next key frame. Sound is not held back.
TEST_F(ChannelTest, CodedVideoAfterADroppedPictureWaitsForAKeyFrame) {
  QivSocketClient client;
  client.setDelegate(&recorder_);
  client.connect();
  ASSERT_TRUE(WaitUntil([&] { return client.isConnected(); }));
  const QivBroadcastPacket sound = PacketWithPayload(4, 9);
  struct Step {
    bool key;
    bool window_full;
    bool sent;
  };
  const Step kSteps[] = {
      {false, false, true},  // 1
      {false, true, false},  // 2: dropped at the window
      {false, false, false},  // 3: would not decode
      {true, true, false},   // 4: a key frame dropped at the window
      {false, false, false},  // 5
      {true, false, true},   // 6
      {false, false, true},  // 7
  };
  size_t written = 0;
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE(i + 1);
    // Every earlier write has completed: a late completion would move the window.
    ASSERT_TRUE(WaitUntil([&] { return client.sendedTag() >= client.sendTag() - 1; }));
    const int64_t sent_before = client.sendTag();
    if (kSteps[i].window_full) client.SetTagsForTesting(sent_before, sent_before - 20);
    QivBroadcastPacket packet = CodedPicture(kSteps[i].key, static_cast<uint8_t>(i + 1));
    EXPECT_EQ(client.sendPacket(&packet), kSteps[i].sent);
    if (kSteps[i].sent) ++written;
    // Sound goes whenever the window allows.
    if (kSteps[i].window_full) client.SetTagsForTesting(sent_before, sent_before - 1);
    ASSERT_TRUE(WaitUntil([&] { return client.sendedTag() >= client.sendTag() - 1; }));
    EXPECT_TRUE(client.sendPacket(&sound));
    ++written;
    ASSERT_TRUE(recorder_.WaitForPackets(written));
  }
  std::vector<uint8_t> marks;
  for (const QivBroadcastPacket& packet : recorder_.Packets()) {
    if (packet.header.dataType == kQivDataTypeVideo) marks.push_back(packet.data.back());
  }
  EXPECT_EQ(marks, (std::vector<uint8_t>{1, 6, 7}));
}

// Connecting again drops what was queued for the old connection: the new one starts with an
// empty window (a full one would never drain) and its coded video with a key frame.
TEST_F(ChannelTest, AReconnectionStartsAnEmptyWindowAndWaitsForAKeyFrame) {
  size_t received = 0;
  for (const bool writes_stuck : {false, true}) {
    SCOPED_TRACE(writes_stuck);
    QivSocketClient client;
    client.setDelegate(&recorder_);
    client.connect();
    ASSERT_TRUE(WaitUntil([&] { return client.isConnected(); }));
    QivBroadcastPacket first = CodedPicture(true, 1);
    ASSERT_TRUE(client.sendPacket(&first));
    ASSERT_TRUE(recorder_.WaitForPackets(++received));
    ASSERT_TRUE(WaitUntil([&] { return client.sendedTag() == 0; }));
    if (writes_stuck) client.SetTagsForTesting(40, 20);  // 20 writes lost with the connection
    client.connect();
    ASSERT_TRUE(WaitUntil([&] { return client.isConnected() && server_.isServingForTesting(); }));
    const bool kKeys[] = {false, true, false};
    const bool kSent[] = {false, true, true};
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      QivBroadcastPacket packet = CodedPicture(kKeys[i], static_cast<uint8_t>(i + 2));
      EXPECT_EQ(client.sendPacket(&packet), kSent[i]) << i;
    }
    received += 2;
    ASSERT_TRUE(recorder_.WaitForPackets(received));
    const auto packets = recorder_.Packets();
    EXPECT_EQ(packets[received - 2].data.back(), 3);
    EXPECT_EQ(packets[received - 1].data.back(), 4);
  }
}

TEST_F(ChannelTest, ANewConnectionReplacesTheServedOneAndGetsItsHandshake) {
  QivSocketClient first, second;
  first.setDelegate(&recorder_);
  second.setDelegate(&recorder_);
  first.connect();
  ASSERT_TRUE(WaitUntil([&] { return first.isConnected() && server_.isServingForTesting(); }));
  second.connect();
  // The first hears the end of its stream; the second is served.
  ASSERT_TRUE(recorder_.WaitForErrors(1));
  EXPECT_EQ(recorder_.Errors()[0].domain, "none");
  EXPECT_FALSE(first.isConnected());
  ASSERT_TRUE(WaitUntil([&] { return second.isConnected(); }));
  QivBroadcastPacket packet = PacketWithPayload(10, 3);
  ASSERT_TRUE(WaitUntil([&] { return second.sendTag() - second.sendedTag() <= 1; }));
  second.sendPacket(&packet);
  ASSERT_TRUE(recorder_.WaitForPackets(1));
  EXPECT_EQ(recorder_.Packets()[0].data, packet.data);
}

// A plain socket to the host's port on `address`; -1 when refused.
int ConnectRaw(const char* address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kQivScreenSharePort);
  inet_pton(AF_INET, address, &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// A raw connection to the host past its handshake; -1 when refused.
int ConnectPastHandshake() {
  const int fd = ConnectRaw("127.0.0.1");
  uint8_t handshake[64];
  if (fd >= 0 && recv(fd, handshake, sizeof(handshake), MSG_WAITALL) != 64) {
    close(fd);
    return -1;
  }
  return fd;
}

// A header announcing `announced` payload bytes and the first `sent` of them.
std::vector<uint8_t> AnnouncedPayload(uint32_t announced, size_t sent) {
  qiv_broadcast_packet_t header = QivEmptyPacketHeader();
  header.dataLenght = announced;
  std::vector<uint8_t> wire(sizeof(header) + sent, 7);
  memcpy(wire.data(), &header, sizeof(header));
  return wire;
}

TEST_F(ChannelTest, AHeaderAnnouncingMoreThanTheLimitClosesTheConnection) {
  const int fd = ConnectRaw("127.0.0.1");
  ASSERT_GE(fd, 0);
  uint8_t handshake[64];
  ASSERT_EQ(recv(fd, handshake, sizeof(handshake), MSG_WAITALL), 64);
  qiv_broadcast_packet_t header = QivEmptyPacketHeader();
  header.dataLenght = 0xFFFFFFF0u;
  ASSERT_EQ(send(fd, &header, sizeof(header), MSG_NOSIGNAL), 64);
  uint8_t byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed by the host, not left waiting for 4 GiB
  close(fd);
  EXPECT_TRUE(recorder_.Packets().empty());
}

// A header may announce up to the limit; the host holds memory for what has arrived only.
TEST_F(ChannelTest, AnAnnouncedLengthCommitsNoMemoryBeforeItsBytesArrive) {
  const int fd = ConnectPastHandshake();
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> wire = AnnouncedPayload(60u << 20, 100);
  ASSERT_EQ(send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  ASSERT_TRUE(WaitUntil([&] { return server_.heldReadBytesForTesting() >= 100; }));
  EXPECT_LT(server_.heldReadBytesForTesting(), size_t{1} << 20);
  EXPECT_TRUE(server_.isServingForTesting());  // still waiting for the rest
  close(fd);
  EXPECT_TRUE(recorder_.Packets().empty());
}

// While a long payload arrives, the host's buffer stays close to what has come so far instead
// of running ahead of it.
TEST_F(ChannelTest, TheReadBufferStaysCloseToWhatHasArrived) {
  const int fd = ConnectPastHandshake();
  ASSERT_GE(fd, 0);
  constexpr size_t kSent = 8u << 20;
  const std::vector<uint8_t> wire = AnnouncedPayload(60u << 20, kSent);
  ASSERT_EQ(send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  ASSERT_TRUE(WaitUntil([&] { return server_.arrivedReadBytesForTesting() == kSent; }));
  EXPECT_LE(server_.heldReadBytesForTesting(), kSent + kSent / 4);
  close(fd);
}

#if !defined(MORVO_WITH_ASAN) && !defined(MORVO_WITH_TSAN)
// A field of /proc/self/status in bytes, or -1.
int64_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// While a long payload arrives, the host's peak memory stays near what has come so far: growing
// the buffer never holds its bytes twice. Release builds only: the sanitizers' allocators and
// shadow memory move the peak.
TEST_F(ChannelTest, ThePeakMemoryWhileAPayloadArrivesStaysNearWhatHasArrived) {
  const int fd = ConnectPastHandshake();
  ASSERT_GE(fd, 0);
  constexpr size_t kSent = 31u << 20;
  const std::vector<uint8_t> wire = AnnouncedPayload(60u << 20, kSent);
  // The peak starts again from what is resident now.
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.close();
  ASSERT_TRUE(clear_refs) << "the peak memory cannot be reset";
  const int64_t start = StatusBytes("VmRSS");
  ASSERT_EQ(send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  ASSERT_TRUE(WaitUntil([&] { return server_.arrivedReadBytesForTesting() == kSent; }));
  EXPECT_LE(StatusBytes("VmHWM") - start, static_cast<int64_t>(kSent + kSent / 4));
  close(fd);
}
#endif

TEST_F(ChannelTest, OnlyTheLoopbackAddressIsServed) {
  // Another address of the loopback network reaches every interface a wildcard listener has.
  const int fd = ConnectRaw("127.0.0.2");
  if (fd >= 0) close(fd);
  EXPECT_LT(fd, 0);
}

TEST_F(ChannelTest, SamplesWhileTheConnectionIsMadeAreDroppedWithoutAReport) {
  QivSocketClient client;
  client.setDelegate(&recorder_);
  QivBroadcastPacket packet = PacketWithPayload(4, 1);
  client.connect();
  client.sendPacket(&packet);  // the connected event has not been handled yet
  ASSERT_TRUE(WaitUntil([&] { return client.isConnected(); }));
  client.sendPacket(&packet);
  ASSERT_TRUE(recorder_.WaitForPackets(1));
  EXPECT_TRUE(recorder_.Errors().empty());
}

TEST(ChannelTestNoHost, ConnectingWithoutAHostReportsCodeOne) {
  Recorder recorder;
  QivSocketClient client;
  client.setDelegate(&recorder);
  client.connect();
  ASSERT_TRUE(recorder.WaitForErrors(1));
  EXPECT_EQ(recorder.Errors()[0].domain, "QivSocketClient");
  EXPECT_EQ(recorder.Errors()[0].code, 1);
  EXPECT_EQ(recorder.Errors()[0].reason, "无法连接host server");
  // Sending while not connected reports the same.
  QivBroadcastPacket packet = PacketWithPayload(1, 1);
  client.sendPacket(&packet);
  ASSERT_TRUE(recorder.WaitForErrors(2));
  EXPECT_EQ(recorder.Errors()[1].code, 1);
}

}  // namespace
