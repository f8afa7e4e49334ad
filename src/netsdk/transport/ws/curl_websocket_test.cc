/*
 * Checks the websocket client in two ways. The fixture tests open a client without driving its
 * multi handle, pass server bytes and header lines straight to the libcurl callbacks, and read the
 * answers back out of the client's send buffer. The loopback tests drive the multi handle against
 * a real server thread, so upgrade, sending and receiving run together. In both, the client's
 * callbacks reach an Events record through the `data` pointer, and the assertions compare that
 * record with the bytes sent. Callbacks and `data` are set before cws_open, and cws_release ends
 * the client.
 */
#include "netsdk/transport/ws/curl_websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/base64.h"
#include "common/rtcore/rtc_base/message_digest.h"
#include "netsdk/transport/ws/test_websocket_server.h"

namespace qivnet {
namespace {

using Bytes = std::vector<uint8_t>;

// One client frame as it stood on the wire, except for the unmasked payload. `first` holds FIN and
// the opcode (0x82 is a final binary frame), `second` the mask bit and the 7-bit length.
// `extended` keeps the 0, 2 or 8 raw length bytes, so a test can check which length form was
// chosen and not just the resulting number.
struct Frame {
  uint8_t first;
  uint8_t second;
  Bytes extended;
  Bytes payload;  // unmasked
};

// What the callbacks reported, in order of arrival within each list. The strings and vectors are
// copies, so they can be compared after the callback has returned.
struct Events {
  std::vector<std::string> texts;
  std::vector<Bytes> binaries;
  std::vector<std::string> pings;
  std::vector<std::pair<int, std::string>> closes;
  int connects = 0;
};

// An opened client (nothing is sent until the multi handle is driven) recording callbacks.
class CwsTest : public ::testing::Test {
 protected:
  // The lambdas capture nothing, because the client stores plain function pointers; `data` is
  // their only way to the record. on_pong stays null.
  void SetUp() override {
    client_.data = &events_;
    client_.on_connect = [](void* d, CURL*, const char*) { ++static_cast<Events*>(d)->connects; };
    client_.on_text = [](void* d, CURL*, const char* text, size_t len) {
      static_cast<Events*>(d)->texts.emplace_back(text, len);
    };
    client_.on_binary = [](void* d, CURL*, const void* mem, size_t len) {
      auto* bytes = static_cast<const uint8_t*>(mem);
      static_cast<Events*>(d)->binaries.emplace_back(bytes, bytes + len);
    };
    client_.on_ping = [](void* d, CURL*, const char* text, size_t len) {
      static_cast<Events*>(d)->pings.emplace_back(text, len);
    };
    client_.on_close = [](void* d, CURL*, int code, const char* reason, size_t len) {
      static_cast<Events*>(d)->closes.emplace_back(code, std::string(reason, len));
    };
    ASSERT_TRUE(cws_open("ws://media.test:8080/app/key", "127.0.0.1", 8080, nullptr, &client_));
  }
  void TearDown() override { cws_release(&client_); }

  void Feed(const Bytes& bytes) {
    Bytes copy = bytes;
    // Checks that the callback reports the whole delivery as consumed: libcurl takes a different
    // count as a write error and ends the transfer.
    EXPECT_EQ(copy.size(),
              cws_receive_data(reinterpret_cast<char*>(copy.data()), 1, copy.size(), &client_));
  }
  // Builds an unmasked frame with the one-byte length form, so the payload must be at most 125
  // bytes; 126 and 127 would announce an extended length.
  static Bytes ServerFrame(uint8_t first, const std::string& payload) {
    Bytes out(2 + payload.size());
    out[0] = first;
    out[1] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    return out;
  }
  // Passes one header line, with its CRLF, in a writable copy. The callback's result is not
  // checked here; the tests judge the response by EndOfHeaders.
  std::string Header(const std::string& line) {
    std::string copy = line;
    cws_on_header(copy.data(), 1, copy.size(), &client_);
    return copy;
  }
  // Delivers the empty line, at which the client decides about the response. The result is 2 (both
  // bytes consumed) when the transfer may go on, and 0 when the client refuses, which makes
  // libcurl abort.
  size_t EndOfHeaders() {
    char end[] = "\r\n";
    return cws_on_header(end, 1, 2, &client_);
  }
  // Takes every frame out of the send buffer, unmasking the payloads.
  std::vector<Frame> SentFrames() {
    std::vector<Frame> frames;
    // Parsing starts at the front of the buffer and leaves the buffer as it was. A test that sends
    // again on the same client has to free and reset it first, or the earlier frames show up
    // again.
    const uint8_t* p = client_.send_buffer;
    size_t left = client_.send_len;
    while (left >= 2) {
      Frame f{p[0], p[1], {}, {}};
      EXPECT_TRUE(f.second & 0x80);  // masked
      // For 0xFE the low seven bits are 126, so two length bytes follow; for 0xFF they are 127 and
      // eight follow; a smaller value is the length itself.
      size_t ext = (f.second & 0x7f) == 126 ? 2 : (f.second & 0x7f) == 127 ? 8 : 0;
      uint64_t len = f.second & 0x7f;
      f.extended.assign(p + 2, p + 2 + ext);
      if (ext) {
        len = 0;
        // Big-endian: {0x00, 0x7E} gives 126, and {0, 0, 0, 0, 0, 1, 0, 0} gives 65536.
        for (uint8_t b : f.extended) len = (len << 8) | b;
      }
      const uint8_t* key = p + 2 + ext;
      const uint8_t* data = key + 4;
      for (uint64_t i = 0; i < len; ++i) f.payload.push_back(data[i] ^ key[i & 3]);
      // Two fixed bytes, the extended length, the four key bytes and the payload: 2 + 2 + 4 + 126
      // = 134 for a 126-byte message.
      const size_t frame_len = 2 + ext + 4 + static_cast<size_t>(len);
      p += frame_len;
      left -= frame_len;
      frames.push_back(f);
    }
    // A leftover would mean a cut-off frame or a wrong length field.
    EXPECT_EQ(0u, left);
    return frames;
  }

  // Value-initialised, so that a callback the fixture does not set is null.
  cws_client client_{};
  Events events_;
};

// The sizes sit on the borders of the length forms: 125 is the last that fits in seven bits (0x80
// | 125 = 0xFD), 126 the first to need 16 bits, and 65536 the first to need 64 bits. The last is
// also exactly kCwsMaxMessage.
TEST_F(CwsTest, FramesLengthsInTheirThreeForms) {
  const struct {
    size_t size;
    uint8_t second;
    Bytes extended;
  } kCases[] = {
      {125, 0xFD, {}},
      {126, 0xFE, {0x00, 0x7E}},
      {65536, 0xFF, {0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : kCases) {
    Bytes payload(c.size);
    // The pattern repeats only after 256 bytes, so a payload that was shifted or unmasked with the
    // wrong key byte would not compare equal.
    for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(cws_send(client_.easy, false, payload.data(), payload.size()));
    auto frames = SentFrames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0x82, frames[0].first);
    EXPECT_EQ(c.second, frames[0].second);
    EXPECT_EQ(c.extended, frames[0].extended);
    EXPECT_EQ(payload, frames[0].payload);
    // Pointer and length are reset together, so that SentFrames finds just the next case's frame
    // at the front.
    free(client_.send_buffer);
    client_.send_buffer = nullptr;
    client_.send_len = 0;
  }
  ASSERT_TRUE(cws_send_ping(client_.easy, "abc", -1));  // NUL-terminated: no terminator sent
  auto frames = SentFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(0x89, frames[0].first);
  EXPECT_EQ(Bytes({'a', 'b', 'c'}), frames[0].payload);
}

// The stream is a text frame without FIN (0x01), a ping (0x89), a continuation (0x00), the final
// continuation (0x80) and a whole binary frame (0x82). A control frame may stand between
// fragments, and must neither end up in the text nor lose the part already collected.
TEST_F(CwsTest, AssemblesFragmentsAroundAPing) {
  Bytes stream = ServerFrame(0x01, "Hel");
  for (const Bytes& part : {ServerFrame(0x89, "p"), ServerFrame(0x00, "lo "),
                            ServerFrame(0x80, "you"), ServerFrame(0x82, "\x01\x02")}) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  // Byte by byte first half, the rest in one go.
  for (size_t i = 0; i < 4; ++i) Feed({stream[i]});
  // The first four bytes were the two header bytes and "He", so this delivery begins in the middle
  // of a payload and then carries several frames at once.
  Feed(Bytes(stream.begin() + 4, stream.end()));
  EXPECT_EQ(std::vector<std::string>({"Hello you"}), events_.texts);
  EXPECT_EQ(std::vector<std::string>({"p"}), events_.pings);
  EXPECT_EQ(std::vector<Bytes>({{1, 2}}), events_.binaries);
  EXPECT_TRUE(events_.closes.empty());
  // With on_ping set, the client has queued no pong by itself.
  EXPECT_EQ(0u, client_.send_len);
}

// The first two payload bytes are the code, big-endian: 0x03E8 is 1000, 0x03EC is 1004 and 0x0DAC
// is 3500. An invalid code is reported and echoed as 1002. An empty payload is reported as 1005,
// which stands for "no code given" and must not be sent, so that echo is empty.
TEST_F(CwsTest, ReportsAndEchoesClose) {
  const struct {
    std::string payload;
    int code;
    std::string reason;
    int sent_code;  // of the echoed close frame (after any protocol-error close)
  } kCases[] = {
      {std::string("\x03\xE8"
                   "bye",
                   5),
       1000, "bye", 1000},
      {std::string("\x03\xEC", 2), 1002, "", 1002},  // 1004 is not a valid code
      {std::string("\x0D\xAC", 2), 3500, "", 3500},
      {"", 1005, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    events_.closes.clear();
    Feed(ServerFrame(0x88, c.payload));
    ASSERT_EQ(1u, events_.closes.size());
    EXPECT_EQ(c.code, events_.closes[0].first);
    EXPECT_EQ(c.reason, events_.closes[0].second);
    auto frames = SentFrames();
    ASSERT_FALSE(frames.empty());
    // The echo is the last frame queued; a protocol-error close may come before it.
    const Frame& echo = frames.back();
    EXPECT_EQ(0x88, echo.first);
    if (c.sent_code == 0) {
      EXPECT_TRUE(echo.payload.empty());
    } else {
      ASSERT_GE(echo.payload.size(), 2u);
      EXPECT_EQ(c.sent_code, echo.payload[0] << 8 | echo.payload[1]);
      EXPECT_EQ(c.reason, std::string(echo.payload.begin() + 2, echo.payload.end()));
    }
    free(client_.send_buffer);
    client_.send_buffer = nullptr;
    client_.send_len = 0;
  }
}

// A server must not mask its frames. Such a frame is reported and answered with CLOSE 1002,
// and its key is still taken as part of the header, so this and the next frames keep their bytes.
TEST_F(CwsTest, AMaskedServerFrameIsReportedAndStillFramedByItsKey) {
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  const std::string text(130, 'm');  // with the 16-bit length form
  // The second byte is the mask bit plus 126, then come the length bytes 0 and 130, then the key.
  Bytes masked = {0x81, 0x80 | 126, 0, static_cast<uint8_t>(text.size())};
  masked.insert(masked.end(), key, key + 4);
  for (size_t i = 0; i < text.size(); ++i) masked.push_back(text[i] ^ key[i & 3]);
  Bytes stream = masked;
  // The second masked frame carries 0x09 under key byte 1, which gives 0x08; the third is unmasked
  // and carries 0x05. Had the client taken a key for payload, both would be read from the wrong
  // place.
  for (const Bytes& part : {Bytes({0x82, 0x81, 1, 2, 3, 4, 0x09}), Bytes({0x82, 0x01, 0x05})}) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  Feed(Bytes(stream.begin(), stream.begin() + 3));  // the header split inside its length
  Feed(Bytes(stream.begin() + 3, stream.end()));
  EXPECT_EQ(std::vector<std::string>({text}), events_.texts);
  EXPECT_EQ(std::vector<Bytes>({{0x08}, {0x05}}), events_.binaries);
  // One report and one CLOSE for each of the two masked frames. The code -2 goes to the callback
  // only; the wire carries 0x03EA, which is 1002.
  ASSERT_EQ(2u, events_.closes.size());
  EXPECT_EQ(-2, events_.closes[0].first);
  const auto frames = SentFrames();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(Bytes({0x03, 0xEA}), frames[0].payload);
}

// A frame announcing more than the cap is refused with CLOSE 1009, and nothing after it is read.
TEST_F(CwsTest, RefusesAMessageOverTheCap) {
  // The last length bytes 1, 0, 1 give 65536 + 1, one more than the cap. The header alone is
  // enough for the refusal, as just one payload byte follows.
  Bytes frame = {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 1};  // 65537 bytes
  frame.push_back(0xAA);
  Feed(frame);
  // Feed still expects the full count, so a stopped client discards what arrives and does not fail
  // the write. 0x03F1 below is 1009.
  Feed(ServerFrame(0x81, "late"));
  EXPECT_TRUE(events_.texts.empty());
  ASSERT_EQ(1u, events_.closes.size());
  EXPECT_EQ(1009, events_.closes[0].first);
  auto frames = SentFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Bytes({0x03, 0xF1}), frames[0].payload);
}

// The expected value is computed here independently: SHA-1 over the key and the fixed protocol
// GUID, then base64. The 20 digest bytes become 28 characters, which with the NUL fill accept_key.
TEST_F(CwsTest, ChecksTheAcceptValue) {
  std::string key;
  for (curl_slist* h = client_.headers; h; h = h->next) {
    if (strncmp(h->data, "Sec-WebSocket-Key: ", 19) == 0) key = h->data + 19;
    EXPECT_EQ(nullptr, strstr(h->data, "permessage-deflate"));
  }
  // Base64 of 16 bytes is 24 characters long.
  ASSERT_EQ(24u, key.size());
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[20];
  rtc::ComputeDigest("sha-1", input.data(), input.size(), digest, sizeof(digest));
  const std::string accept = rtc::Base64::Encode(digest, sizeof(digest));
  EXPECT_EQ(accept, client_.accept_key);

  Header("HTTP/1.1 101 Switching Protocols\r\n");
  // A lower-case name and blanks around the value must not matter.
  Header("sec-websocket-accept:   " + accept + "  \r\n");
  Header("Sec-WebSocket-Protocol: dumb-increment-protocol\r\n");
  EXPECT_EQ(2u, EndOfHeaders());
  EXPECT_EQ(1, events_.connects);

  Header("HTTP/1.1 101 Switching Protocols\r\n");  // a new response forgets the acceptance
  EXPECT_EQ(0u, EndOfHeaders());
  Header("HTTP/1.1 101 Switching Protocols\r\n");
  // The first 27 of 28 characters: a matching prefix is not enough.
  Header("Sec-WebSocket-Accept: " + accept.substr(0, 27) + "\r\n");
  EXPECT_EQ(0u, EndOfHeaders());
  ASSERT_EQ(2u, events_.closes.size());
  EXPECT_EQ(1011, events_.closes[1].first);
  EXPECT_EQ("server didn't accept the websocket upgrade", events_.closes[1].second);
}

// Interim 1xx answers are skipped; only a 101 with the right accept value opens the connection.
TEST_F(CwsTest, OnlyASwitchOfProtocolsIsAccepted) {
  const std::string accept = client_.accept_key;
  const struct {
    std::vector<std::string> statuses;  // each followed by the accept header and an empty line
    int connects;
  } kCases[] = {
      {{"HTTP/1.1 101 Switching Protocols"}, 1},
      {{"HTTP/1.1 100 Continue", "HTTP/1.1 101 Switching Protocols"}, 1},
      {{"HTTP/1.1 403 Forbidden"}, 0},
      {{"HTTP/1.1 200 OK"}, 0},
      {{"HTTP/1.1 302 Found"}, 0},
      {{"HTTP/1.1 101"}, 1},
      {{"http/1.1 101 switching protocols"}, 1},
      {{"HTTP/1.1 abc"}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.statuses.back());
    // Assigned in place, so client_.data still points to the record.
    events_ = Events();
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      Header(c.statuses[i] + "\r\n");
      Header("Sec-WebSocket-Accept: " + accept + "\r\n");
      const bool last = i + 1 == c.statuses.size();
      // An interim response returns 2 without connecting; only a refused final one returns 0.
      EXPECT_EQ(last && !c.connects ? 0u : 2u, EndOfHeaders());
    }
    EXPECT_EQ(c.connects, events_.connects);
    EXPECT_EQ(c.connects ? 0u : 1u, events_.closes.size());
  }
}

// Drives the transfer (bounded) until `done` holds.
bool Drive(cws_client* client, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // `done` is checked before each step, and the poll waits at most 10 ms, so a condition met by
  // another thread is noticed soon. On timeout the final check gives false.
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    int running = 0;
    curl_multi_perform(client->multi, &running);
    curl_multi_poll(client->multi, nullptr, 0, 10, nullptr);
  }
  return done();
}

TEST(CwsLoopbackTest, UpgradesAndExchangesBinaryMessages) {
  TestWebsocketServer server;
  cws_client client{};
  Events events;
  client.data = &events;
  client.on_connect = [](void* d, CURL*, const char*) { ++static_cast<Events*>(d)->connects; };
  client.on_binary = [](void* d, CURL*, const void* mem, size_t len) {
    auto* bytes = static_cast<const uint8_t*>(mem);
    static_cast<Events*>(d)->binaries.emplace_back(bytes, bytes + len);
  };
  // The host name is pinned to the address: it is never looked up.
  ASSERT_TRUE(cws_open("ws://media.invalid/app", "127.0.0.1", server.port(), nullptr, &client));
  ASSERT_TRUE(Drive(&client, [&] { return events.connects == 1; }));
  // 3000 bytes need the 16-bit length form in both directions; the server, in its default echo
  // mode, returns the message to its sender.
  const Bytes message(3000, 0x5A);
  ASSERT_TRUE(cws_send(client.easy, false, message.data(), message.size()));
  ASSERT_TRUE(Drive(&client, [&] { return events.binaries.size() == 1; }));
  EXPECT_EQ(message, events.binaries[0]);
  cws_release(&client);
}

// Here the refusal travels through libcurl as a real 403, and not as header lines passed by hand.
TEST(CwsLoopbackTest, ARefusedUpgradeReports1011) {
  TestWebsocketServer server;
  server.set_refuse_upgrade(true);
  cws_client client{};
  Events events;
  client.data = &events;
  client.on_close = [](void* d, CURL*, int code, const char* reason, size_t len) {
    static_cast<Events*>(d)->closes.emplace_back(code, std::string(reason, len));
  };
  ASSERT_TRUE(cws_open("ws://media.invalid/app", "127.0.0.1", server.port(), nullptr, &client));
  ASSERT_TRUE(Drive(&client, [&] { return !events.closes.empty(); }));
  EXPECT_EQ(1011, events.closes[0].first);
  cws_release(&client);
}

}  // namespace
}  // namespace qivnet
