#include "rtmp/rtmp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/log_capture_for_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- URL and options ----

struct UrlCase {
  const char* url;
  const char* app;
  const char* playpath;
  int port;
  const char* tc_url;
  int protocol;
};

TEST(RtmpUrl, SplitsIntoAppPlaypathPortAndTcUrl) {
  const UrlCase cases[] = {
      {"rtmp://host/live/stream", "live", "stream", 1935, "rtmp://host/live", 0},
      {"rtmp://host:1936/a/b/c/d", "a/b/c", "d", 1936, "rtmp://host:1936/a/b/c", 0},
      {"rtmp://host/a/b/c", "a/b", "c", 1935, "rtmp://host/a/b", 0},
      {"rtmp://host/live/stream?key=s3cr3t", "live", "stream?key=s3cr3t", 1935, "rtmp://host/live",
       0},
      {"rtmp://host/vod/clip.mp4", "vod", "mp4:clip", 1935, "rtmp://host/vod", 0},
      {"rtmp://host/vod/mp4:clip.mp4", "vod", "mp4:clip.mp4", 1935, "rtmp://host/vod", 0},
      {"rtmp://host/vod/song.mp3?x=1", "vod", "mp3:song?x=1", 1935, "rtmp://host/vod", 0},
      {"rtmp://host/vod/a%20b.flv", "vod", "a b", 1935, "rtmp://host/vod", 0},
      {"rtmp://host/ondemand/x/y", "ondemand", "x/y", 1935, "rtmp://host/ondemand", 0},
      {"rtmp://host/app/?slist=one&two", "app/", "one", 1935, "rtmp://host/app/", 0},
      {"RTMPT://host/app/s", "app", "s", 80, "RTMPT://host/app", 1},
      {"rtmps://host/app/s", "app", "s", 443, "rtmps://host/app", 4},
      {"weird://host/app/s", "app", "s", 1935, "weird://host/app", 0},
      {"rtmp://host:99999/app/s", "app", "s", 1935, "rtmp://host:99999/app", 0},
      {"rtmp://host", "", "", 1935, "rtmp://host:1935/", 0},
  };
  for (const UrlCase& c : cases) {
    RtmpClientPtr r = RTMP_NewClient();
    RTMP_SetDefaults(r.get());
    LogCapture log;
    ASSERT_TRUE(RTMP_ApplyUrl(r.get(), c.url)) << c.url;
    EXPECT_EQ(r->link.hostname, "host") << c.url;
    EXPECT_EQ(r->link.app, c.app) << c.url;
    EXPECT_EQ(r->link.playpath, c.playpath) << c.url;
    EXPECT_EQ(r->link.port, c.port) << c.url;
    EXPECT_EQ(r->link.tc_url, c.tc_url) << c.url;
    EXPECT_EQ(r->link.protocol, c.protocol) << c.url;
  }
}

TEST(RtmpUrl, RefusesUrlsWithoutSchemeOrHost) {
  for (const char* url : {"host/live/stream", "rtmp:///live/stream", "rtmp://"}) {
    RtmpClientPtr r = RTMP_NewClient();
    LogCapture log;
    EXPECT_FALSE(RTMP_ApplyUrl(r.get(), url)) << url;
  }
}

TEST(RtmpUrl, OptionsAfterASpaceSetTheLink) {
  RtmpClientPtr r = RTMP_NewClient();
  RTMP_SetDefaults(r.get());
  ASSERT_TRUE(RTMP_ApplyUrl(r.get(),
                            "rtmp://host/live/stream live=1 timeout=5  buffer=0x10 swfAge=010 "
                            "flashver=FMLE/3.0\\20(compatible) playlist=no app=other"));
  EXPECT_EQ(r->link.flags, kRtmpLinkLive);
  EXPECT_EQ(r->link.timeout, 5);
  EXPECT_EQ(r->buffer_ms, 16);
  EXPECT_EQ(r->link.swf_age, 8);
  EXPECT_EQ(r->link.flash_ver, "FMLE/3.0 (compatible)");
  EXPECT_EQ(r->link.app, "other");
  // The app no longer lies in the URL: tcUrl is built from its parts.
  EXPECT_EQ(r->link.tc_url, "rtmp://host:1935/other");
  EXPECT_EQ(r->link.playpath, "stream");
}

TEST(RtmpUrl, UnknownOptionFailsWithTheOptionList) {
  RtmpClientPtr r = RTMP_NewClient();
  LogCapture log;
  EXPECT_FALSE(RTMP_ApplyUrl(r.get(), "rtmp://host/live/stream nosuch=1"));
  EXPECT_TRUE(log.Contains("Unknown option nosuch"));
  EXPECT_TRUE(log.Contains("Valid RTMP options are:"));
  EXPECT_TRUE(log.Contains("   timeout integer  "));
  EXPECT_TRUE(log.Contains("      conn AMF      "));
}

TEST(RtmpUrl, ConnOptionsBuildExtraConnectProperties) {
  RtmpClientPtr r = RTMP_NewClient();
  ASSERT_TRUE(RTMP_ApplyUrl(r.get(),
                            "rtmp://h/a/s conn=O:1 conn=NS:code:x\\20y conn=NN:n:2 conn=O:0 "
                            "conn=S:tail conn=B:1 conn=Z:"));
  const AmfObject& extras = r->link.extras;
  ASSERT_EQ(extras.props.size(), 4u);
  ASSERT_EQ(extras.props[0].type, kAmfObject);
  const AmfProperty& code = AMF_GetProp(extras.props[0].object, AmfTextOf("code"), -1);
  EXPECT_EQ(std::string(code.text.data, code.text.len), "x y");
  EXPECT_EQ(AMF_GetProp(extras.props[0].object, AmfTextOf("n"), -1).number, 2.0);
  EXPECT_EQ(extras.props[2].type, kAmfBoolean);
  EXPECT_EQ(extras.props[3].type, kAmfNull);
  LogCapture log;
  EXPECT_FALSE(RTMP_ApplyUrl(r.get(), "rtmp://h/a/s conn=Q:s3cr3t"));
  EXPECT_TRUE(log.Contains("Invalid value for option conn"));
  EXPECT_FALSE(log.Contains("s3cr3t"));
}

TEST(RtmpUrl, ConnNumbersIgnoreTheHostLocale) {
  const char* const kCommaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
  const std::string saved = setlocale(LC_NUMERIC, nullptr);
  const char* chosen = nullptr;
  for (const char* name : kCommaLocales) {
    if (setlocale(LC_NUMERIC, name)) {
      chosen = name;
      break;
    }
  }
  if (!chosen) GTEST_SKIP() << "no locale with a decimal comma is installed";
  RtmpClientPtr r = RTMP_NewClient();
  const bool applied = RTMP_ApplyUrl(r.get(), "rtmp://h/a/s conn=N:2.5");
  setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(applied);
  ASSERT_EQ(r->link.extras.props.size(), 1u);
  EXPECT_EQ(r->link.extras.props[0].number, 2.5) << chosen;
}

TEST(RtmpUrl, ParsingLogsNoStreamKeyQueryOrOption) {
  const std::string url = "rtmp://host:1940/live?token=abc/secretkey?sign=def pubPasswd=pw";
  LogCapture log;
  RtmpClientPtr r = RTMP_NewClient();
  ASSERT_TRUE(RTMP_ApplyUrl(r.get(), url.c_str()));
  for (const char* secret : {"abc", "secretkey", "def", "pw"}) {
    EXPECT_EQ(log.Count(secret), 0) << secret << "\n" << log.All();
  }
}

// A user part is refused with a line that says so, before anything is resolved; none of it is
// logged. Read as the host, it sent the push to a server named after the user.
TEST(RtmpUrl, RefusesAUserPart) {
  for (const char* url : {"rtmp://alice:SECRET@127.0.0.1:1935/live/KEY",
                          "rtmp://alice@127.0.0.1/live/KEY", "RTMP://alice:SE@CRET@h/live/KEY"}) {
    LogCapture log;
    RtmpClientPtr r = RTMP_NewClient();
    EXPECT_FALSE(RTMP_ApplyUrl(r.get(), url)) << url;
    EXPECT_TRUE(r->link.hostname.empty()) << url;
    EXPECT_EQ(log.Count("a user part (user:password@) is not supported"), 1) << log.All();
    for (const char* secret : {"alice", "SECRET", "CRET", "KEY"}) {
      EXPECT_EQ(log.Count(secret), 0) << secret << "\n" << log.All();
    }
  }
  // An '@' after the host is part of the path.
  RtmpClientPtr r = RTMP_NewClient();
  ASSERT_TRUE(RTMP_ApplyUrl(r.get(), "rtmp://host/live/a@b"));
  EXPECT_EQ(r->link.hostname, "host");
  EXPECT_EQ(r->link.playpath, "a@b");
}

// ---- In-process server ----

// Hand-written AMF0 so that the expected bytes do not come from the code under test.
void PutString(Bytes* b, const std::string& s) {
  b->push_back(0x02);
  b->push_back(static_cast<uint8_t>(s.size() >> 8));
  b->push_back(static_cast<uint8_t>(s.size()));
  b->insert(b->end(), s.begin(), s.end());
}
void PutNumber(Bytes* b, double v) {
  uint64_t bits;
  memcpy(&bits, &v, 8);
  b->push_back(0x00);
  for (int i = 7; i >= 0; --i) b->push_back(static_cast<uint8_t>(bits >> (8 * i)));
}
void PutName(Bytes* b, const std::string& s) {
  b->push_back(static_cast<uint8_t>(s.size() >> 8));
  b->push_back(static_cast<uint8_t>(s.size()));
  b->insert(b->end(), s.begin(), s.end());
}
void PutNamedString(Bytes* b, const std::string& name, const std::string& value) {
  PutName(b, name);
  PutString(b, value);
}
void PutObjectEnd(Bytes* b) { b->insert(b->end(), {0, 0, 9}); }

Bytes CommandBody(const std::string& method, double txn, const std::vector<std::string>& args,
                  bool null_first = true) {
  Bytes b;
  PutString(&b, method);
  PutNumber(&b, txn);
  if (null_first) b.push_back(0x05);
  for (const std::string& a : args) PutString(&b, a);
  return b;
}

// Chunks of a message as the client writes them at 128-byte chunks (fmt 0 or 1).
Bytes Chunked(int channel, uint8_t fmt, uint8_t type, int stream_id, const Bytes& body) {
  Bytes out = {static_cast<uint8_t>((fmt << 6) | channel),
               0,
               0,
               0,
               static_cast<uint8_t>(body.size() >> 16),
               static_cast<uint8_t>(body.size() >> 8),
               static_cast<uint8_t>(body.size()),
               type};
  if (fmt == 0) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(stream_id >> (8 * i)));
  }
  for (size_t at = 0; at < body.size(); at += 128) {
    if (at > 0) out.push_back(static_cast<uint8_t>(0xC0 | channel));
    size_t n = std::min<size_t>(128, body.size() - at);
    out.insert(out.end(), body.begin() + at, body.begin() + at + n);
  }
  return out;
}

// Server messages with a full header, in one chunk (the server's chunk size is raised first).
Bytes ServerMessage(int channel, uint8_t type, int stream_id, const Bytes& body) {
  Bytes out = {static_cast<uint8_t>(channel),
               0,
               0,
               0,
               static_cast<uint8_t>(body.size() >> 16),
               static_cast<uint8_t>(body.size() >> 8),
               static_cast<uint8_t>(body.size()),
               type};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(stream_id >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes ResultBody(double txn, double value) {
  Bytes b;
  PutString(&b, "_result");
  PutNumber(&b, txn);
  b.push_back(0x05);
  PutNumber(&b, value);
  return b;
}

Bytes OnStatusBody(const std::string& level, const std::string& code) {
  Bytes b;
  PutString(&b, "onStatus");
  PutNumber(&b, 0);
  b.push_back(0x05);
  b.push_back(0x03);
  PutNamedString(&b, "level", level);
  PutNamedString(&b, "code", code);
  PutNamedString(&b, "description", "x");
  PutObjectEnd(&b);
  return b;
}

Bytes Int32Body(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// One connection on a loopback port, driven by a script in its own thread. Reads are bounded
// so that a client that stops talking fails the test instead of hanging it.
class FakeServer {
 public:
  explicit FakeServer(int family = AF_INET) {
    listener_ = socket(family, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
          listen(listener_, 1) == 0 &&
          getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  ~FakeServer() {
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) close(conn_);
    close(listener_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

  void Run(std::function<void(FakeServer*)> script) {
    thread_ = std::thread([this, script] {
      pollfd pfd{listener_, POLLIN, 0};
      if (poll(&pfd, 1, 10000) != 1) return;
      conn_ = accept(listener_, nullptr, nullptr);
      timeval tv{10, 0};
      setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      script(this);
    });
  }
  void Join() { thread_.join(); }

  Bytes Read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(conn_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += r;
    }
    out.resize(got);
    return out;
  }
  void Write(const Bytes& b) { send(conn_, b.data(), b.size(), MSG_NOSIGNAL); }
  void Hangup() { shutdown(conn_, SHUT_RDWR); }

  // Answers the handshake and records what the client sent.
  void Handshake(uint8_t version) {
    c0c1 = Read(1537);
    Bytes s0s1(1537);
    s0s1[0] = version;
    for (int i = 1; i < 1537; ++i) s0s1[i] = static_cast<uint8_t>(i * 13);
    s1.assign(s0s1.begin() + 1, s0s1.end());
    Write(s0s1);
    if (c0c1.size() == 1537) Write(Bytes(c0c1.begin() + 1, c0c1.end()));  // S2 = C1
    c2 = Read(1536);
  }

  Bytes c0c1, s1, c2;
  std::vector<std::pair<Bytes, Bytes>> checks;  // (expected, received)

  void Expect(const Bytes& expected) { checks.emplace_back(expected, Read(expected.size())); }

 private:
  int listener_ = -1;
  int conn_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

// Aborts client waits once the test has run too long, so that a fault fails, not hangs.
int Deadline(void* user) {
  auto* deadline = static_cast<std::chrono::steady_clock::time_point*>(user);
  return std::chrono::steady_clock::now() > *deadline ? 1 : 0;
}

struct PublishRun {
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  RtmpClientPtr client = RTMP_NewClient();

  bool Connect(const std::string& url) {
    RTMP_SetDefaults(client.get());
    RTMP_Interrupt interrupt;
    interrupt.callback = &Deadline;
    interrupt.user = &deadline;
    RTMP_SetInterruptCallback(client.get(), interrupt);
    if (!RTMP_ApplyUrl(client.get(), url.c_str())) return false;
    RTMP_MarkPublisher(client.get());
    client->link.timeout = 2;
    client->link.flash_ver = "FMLE/3.0";
    return RTMP_ResolveAndConnect(client.get(), nullptr);
  }
};

const char kKey[] = "k3y-secret";

Bytes ExpectedConnect(const std::string& tc_url) {
  Bytes body = CommandBody("connect", 1, {}, false);
  body.push_back(0x03);
  PutNamedString(&body, "app", "live");
  PutNamedString(&body, "type", "nonprivate");
  PutNamedString(&body, "flashVer", "FMLE/3.0");
  PutNamedString(&body, "tcUrl", tc_url);
  PutObjectEnd(&body);
  return Chunked(3, 0, 0x14, 0, body);
}

// The server side of a publish up to the onStatus the client waits for.
void ServePublishUntilStatus(FakeServer* s, const std::string& tc_url, int stream_id,
                             const std::string& level, const std::string& code) {
  s->Handshake(3);
  s->Expect(ExpectedConnect(tc_url));
  Bytes answer = ServerMessage(2, 0x05, 0, Int32Body(5000000));
  Bytes bw = ServerMessage(2, 0x06, 0, {0x00, 0x4C, 0x4B, 0x40, 0x02});
  Bytes chunk = ServerMessage(2, 0x01, 0, Int32Body(4096));
  Bytes result = ServerMessage(3, 0x14, 0, ResultBody(1, 0));
  answer.insert(answer.end(), bw.begin(), bw.end());
  answer.insert(answer.end(), chunk.begin(), chunk.end());
  answer.insert(answer.end(), result.begin(), result.end());
  s->Write(answer);
  s->Expect(Chunked(3, 1, 0x14, 0, CommandBody("releaseStream", 2, {kKey})));
  s->Expect(Chunked(3, 1, 0x14, 0, CommandBody("FCPublish", 3, {kKey})));
  s->Expect(Chunked(3, 1, 0x14, 0, CommandBody("createStream", 4, {})));
  s->Write(ServerMessage(3, 0x14, 0, ResultBody(4, stream_id)));
  s->Expect(Chunked(4, 0, 0x14, stream_id, CommandBody("publish", 5, {kKey, "live"})));
  s->Write(ServerMessage(5, 0x14, stream_id, OnStatusBody(level, code)));
}

void ExpectAllChecks(const FakeServer& server) {
  for (size_t i = 0; i < server.checks.size(); ++i) {
    EXPECT_EQ(server.checks[i].second, server.checks[i].first) << "message " << i;
  }
}

TEST(RtmpPublish, HandshakeAndCommandSequenceAreExact) {
  FakeServer server;
  ASSERT_TRUE(server.ok());
  const std::string tc_url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live";
  const int kStreamId = 7;
  server.Run([&](FakeServer* s) {
    ServePublishUntilStatus(s, tc_url, kStreamId, "status", "NetStream.Publish.Start");
    s->Expect(Chunked(3, 1, 0x14, 0, CommandBody("FCUnpublish", 6, {kKey})));
    Bytes del = CommandBody("deleteStream", 7, {});
    PutNumber(&del, kStreamId);
    s->Expect(Chunked(3, 1, 0x14, 0, del));
  });
  LogCapture log;
  RTMP_LogSetLevel(kRtmpLogAll);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  PublishRun run;
  ASSERT_TRUE(run.Connect(tc_url + "/" + kKey));
  ASSERT_TRUE(RTMP_AwaitPublishing(run.client.get(), 10));
  // The client's lines, the connect's included, go to its logger only.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log.Contains("EINPROGRESS in connect() - selecting")) << log.All();
  EXPECT_EQ(run.client->stream_id, kStreamId);
  EXPECT_EQ(run.client->in_chunk_size, 4096);
  EXPECT_EQ(run.client->server_bw, 5000000);
  EXPECT_EQ(run.client->client_bw, 5000000);
  EXPECT_EQ(run.client->client_bw2, 2);
  EXPECT_TRUE(run.client->pending.empty());
  RTMP_Close(run.client.get());
  EXPECT_FALSE(RTMP_HasSocket(run.client.get()));
  // Everything of the connection is back at its default; the parsed URL parts are gone.
  const RtmpClient fresh{};
  const RtmpClient& closed = *run.client;
  EXPECT_EQ(closed.stream_id, -1);
  EXPECT_EQ(closed.in_chunk_size, fresh.in_chunk_size);
  EXPECT_EQ(closed.server_bw, fresh.server_bw);
  EXPECT_EQ(closed.client_bw, fresh.client_bw);
  EXPECT_EQ(closed.invokes, fresh.invokes);
  EXPECT_EQ(closed.bytes_in, 0);
  EXPECT_FALSE(closed.playing);
  EXPECT_TRUE(closed.in_channels.empty() && closed.out_channels.empty());
  EXPECT_TRUE(closed.link.app.empty() && closed.link.playpath.empty());
  EXPECT_TRUE(closed.link.tc_url.empty());
  EXPECT_FALSE(closed.link.hostname.empty());
  server.Join();
  RTMP_LogSetLevel(kRtmpLogWarning);

  ASSERT_EQ(server.c0c1.size(), 1537u);
  EXPECT_EQ(server.c0c1[0], 3);
  EXPECT_EQ(Bytes(server.c0c1.begin() + 5, server.c0c1.begin() + 9), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(server.c2, server.s1);  // C2 echoes S1
  EXPECT_EQ(server.checks.size(), 7u);
  ExpectAllChecks(server);
  EXPECT_FALSE(log.Contains("signature does not match"));
  EXPECT_EQ(log.Count(kKey), 0) << log.All();  // the stream key is never logged
}

TEST(RtmpPublish, ErrorStatusDuringSetUpFailsAtOnce) {
  FakeServer server;
  ASSERT_TRUE(server.ok());
  const std::string tc_url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live";
  server.Run([&](FakeServer* s) {
    ServePublishUntilStatus(s, tc_url, 1, "error", "NetStream.Publish.BadName");
    s->Read(1);  // until the client hangs up
  });
  LogCapture log;
  PublishRun run;
  ASSERT_TRUE(run.Connect(tc_url + "/" + kKey));
  EXPECT_FALSE(RTMP_AwaitPublishing(run.client.get(), 10));
  EXPECT_FALSE(RTMP_HasSocket(run.client.get()));
  EXPECT_LT(std::chrono::steady_clock::now(), run.deadline);  // not the guard's abort
  EXPECT_TRUE(log.Contains("Closing connection: NetStream.Publish.BadName"));
  server.Join();
}

// The server chooses the code: it reaches the log escaped, on one line, without the terminal
// escapes or line breaks it carried.
TEST(RtmpPublish, ErrorCodeFromTheServerIsLoggedEscaped) {
  FakeServer server;
  ASSERT_TRUE(server.ok());
  const std::string tc_url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live";
  const std::string code =
      "Bad\n12:00:00.000 [1:1] [E] (forged.cc:1): FORGED-BY-PEER \x1b[31mred\x1b[0m\n\xff";
  server.Run([&](FakeServer* s) {
    ServePublishUntilStatus(s, tc_url, 1, "error", code);
    s->Read(1);  // until the client hangs up
  });
  LogCapture log;
  PublishRun run;
  ASSERT_TRUE(run.Connect(tc_url + "/" + kKey));
  EXPECT_FALSE(RTMP_AwaitPublishing(run.client.get(), 10));
  server.Join();
  EXPECT_TRUE(
      log.Contains("Closing connection: Bad\\x0a12:00:00.000 [1:1] [E] (forged.cc:1): "
                   "FORGED-BY-PEER \\x1b[31mred\\x1b[0m\\x0a\\xff"))
      << log.All();
  // No line break, terminal escape or byte outside ASCII in any line (the dumps' tabs are ours).
  for (const std::string& line : log.lines()) {
    for (char c : line) {
      EXPECT_TRUE(c == '\t' || (c >= 0x20 && c < 0x7F))
          << static_cast<int>(static_cast<uint8_t>(c)) << line;
    }
  }
}

TEST(RtmpPublish, RefusedOrBogusSetUpAnswersFailAtOnce) {
  struct Case {
    const char* name;
    std::function<void(FakeServer*, const std::string&)> serve;
    const char* log_line;
  } cases[] = {
      {"connect refused",
       [](FakeServer* s, const std::string& tc_url) {
         s->Handshake(3);
         s->Expect(ExpectedConnect(tc_url));
         Bytes body;
         PutString(&body, "_error");
         PutNumber(&body, 1);
         body.push_back(0x05);
         s->Write(ServerMessage(3, 0x14, 0, body));
         s->Read(1);
       },
       "Closing connection: connect"},
      {"stream id out of range",
       [](FakeServer* s, const std::string& tc_url) {
         s->Handshake(3);
         s->Expect(ExpectedConnect(tc_url));
         // An answer to no request, with a transaction id no int can hold, is ignored.
         s->Write(ServerMessage(3, 0x14, 0, ResultBody(1e300, 0)));
         s->Write(ServerMessage(3, 0x14, 0, ResultBody(1, 0)));
         s->Read(3 * 12);  // releaseStream, FCPublish, createStream: at least their headers
         s->Write(ServerMessage(3, 0x14, 0, ResultBody(4, -5)));
         s->Read(1);
       },
       "createStream result without a stream id"},
  };
  for (const Case& c : cases) {
    FakeServer server;
    ASSERT_TRUE(server.ok());
    const std::string tc_url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live";
    server.Run([&](FakeServer* s) { c.serve(s, tc_url); });
    LogCapture log;
    PublishRun run;
    ASSERT_TRUE(run.Connect(tc_url + "/" + kKey)) << c.name;
    EXPECT_FALSE(RTMP_AwaitPublishing(run.client.get(), 10)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now(), run.deadline) << c.name;
    EXPECT_TRUE(log.Contains(c.log_line)) << c.name << "\n" << log.All();
    server.Join();
  }
}

TEST(RtmpPublish, AnswersServerPingsAndBandwidthChecks) {
  FakeServer server;
  ASSERT_TRUE(server.ok());
  const std::string tc_url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live";
  server.Run([&](FakeServer* s) {
    s->Handshake(3);
    s->Expect(ExpectedConnect(tc_url));
    Bytes ping;
    PutString(&ping, "ping");
    PutNumber(&ping, 9);
    ping.push_back(0x05);
    Bytes bwcheck;
    PutString(&bwcheck, "_onbwcheck");
    PutNumber(&bwcheck, 11);
    bwcheck.push_back(0x05);
    Bytes out = ServerMessage(2, 0x04, 0, {0x00, 0x06, 0x00, 0x00, 0x12, 0x34});
    Bytes m2 = ServerMessage(3, 0x14, 0, ping);
    Bytes m3 = ServerMessage(3, 0x14, 0, bwcheck);
    out.insert(out.end(), m2.begin(), m2.end());
    out.insert(out.end(), m3.begin(), m3.end());
    s->Write(out);
    s->Expect({0x42, 0, 0, 0, 0, 0, 6, 0x04, 0x00, 0x07, 0x00, 0x00, 0x12, 0x34});
    Bytes pong;
    PutString(&pong, "pong");
    PutNumber(&pong, 9);
    pong.push_back(0x05);
    s->Expect(Chunked(3, 1, 0x14, 0, pong));
    Bytes result = ResultBody(11, 0);
    s->Expect(Chunked(3, 1, 0x14, 0, result));
    s->Hangup();
  });
  LogCapture log;
  PublishRun run;
  ASSERT_TRUE(run.Connect(tc_url + "/" + kKey));
  EXPECT_FALSE(RTMP_AwaitPublishing(run.client.get(), 10));  // the server hangs up after
  server.Join();
  EXPECT_EQ(server.checks.size(), 4u);
  ExpectAllChecks(server);
}

TEST(RtmpPublish, HandshakeVersionMismatchOnlyWarns) {
  FakeServer server;
  ASSERT_TRUE(server.ok());
  const std::string tc_url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live";
  server.Run([&](FakeServer* s) {
    s->Handshake(6);
    s->Expect(ExpectedConnect(tc_url));
  });
  LogCapture log;
  PublishRun run;
  EXPECT_TRUE(run.Connect(tc_url + "/" + kKey));
  server.Join();
  EXPECT_EQ(server.checks.size(), 1u);
  ExpectAllChecks(server);
  EXPECT_TRUE(log.Contains("Type mismatch: client sent 3, server answered 6"));
}

TEST(RtmpPublish, InterruptEndsAWaitForAnAnswer) {
  FakeServer server;
  ASSERT_TRUE(server.ok());
  const std::string tc_url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live";
  std::atomic<bool> done{false};
  server.Run([&](FakeServer* s) {
    s->Handshake(3);
    s->Expect(ExpectedConnect(tc_url));
    while (!done) s->Read(1);  // silent until the client gives up
  });
  LogCapture log;
  PublishRun run;
  ASSERT_TRUE(run.Connect(tc_url + "/" + kKey));
  run.deadline = std::chrono::steady_clock::now();  // the owner decides to stop
  EXPECT_FALSE(RTMP_AwaitPublishing(run.client.get(), 10));
  EXPECT_FALSE(RTMP_HasSocket(run.client.get()));
  done = true;
  server.Join();
}

TEST(RtmpPublish, ConnectsOverIPv6WithThePortOfTheUrl) {
  FakeServer server(AF_INET6);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  server.Run([&](FakeServer* s) { s->Handshake(3); });
  RtmpClientPtr r = RTMP_NewClient();
  RTMP_SetDefaults(r.get());
  ASSERT_TRUE(RTMP_ApplyUrl(r.get(), "rtmp://placeholder/live/x"));
  r->link.hostname = "::1";  // the URL syntax has no IPv6 literal form
  r->link.port = server.port();
  LogCapture log;
  // The server ends after the handshake, so the connect command may or may not go out;
  // what matters is that the handshake reached this port.
  RTMP_ResolveAndConnect(r.get(), nullptr);
  server.Join();
  EXPECT_EQ(server.c0c1.size(), 1537u);
  EXPECT_EQ(server.c2.size(), 1536u);
  RTMP_Close(r.get());
}

TEST(RtmpPublish, SocksProxyCarriesTheConnection) {
  FakeServer proxy;
  ASSERT_TRUE(proxy.ok());
  Bytes request;
  proxy.Run([&](FakeServer* s) {
    request = s->Read(9);
    s->Write({0x00, 0x5A, 0, 0, 0, 0, 0, 0});
    s->Handshake(3);
  });
  RtmpClientPtr r = RTMP_NewClient();
  RTMP_SetDefaults(r.get());
  const std::string url =
      "rtmp://127.0.0.2:1940/live/x socks=127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_TRUE(RTMP_ApplyUrl(r.get(), url.c_str()));
  LogCapture log;
  RTMP_ResolveAndConnect(r.get(), nullptr);
  proxy.Join();
  EXPECT_EQ(request, (Bytes{4, 1, 0x07, 0x94, 127, 0, 0, 2, 0}));
  EXPECT_EQ(proxy.c0c1.size(), 1537u);
  RTMP_Close(r.get());
}

TEST(RtmpPublish, ConnectFailsWithoutHostListenerOrPlainScheme) {
  LogCapture log;
  RtmpClientPtr r = RTMP_NewClient();
  RTMP_SetDefaults(r.get());
  EXPECT_FALSE(RTMP_ResolveAndConnect(r.get(), nullptr));  // no URL applied

  // A bound socket that does not listen refuses the connection.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "rtmp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a/b";
  ASSERT_TRUE(RTMP_ApplyUrl(r.get(), url.c_str()));
  EXPECT_FALSE(RTMP_ResolveAndConnect(r.get(), nullptr));
  EXPECT_TRUE(log.Contains("failed to connect socket"));
  close(closed);

  // TLS and encrypted schemes are refused once connected, before any handshake or tunnel
  // byte, with an error line that says why.
  const struct {
    const char* scheme;
    std::string line;
  } kRefused[] = {
      {"rtmps", "1 RTMP_Connect1, no SSL/TLS support"},
      {"rtmpts", "1 RTMP_Connect1, no SSL/TLS support"},
      {"rtmpe", "1 RTMP_Connect1, rtmpe: no encrypted handshake support"},
      {"rtmpte", "1 RTMP_Connect1, rtmpte: no encrypted handshake support"},
      {"RTMPE", "1 RTMP_Connect1, rtmpe: no encrypted handshake support"},
  };
  for (const auto& c : kRefused) {
    FakeServer server;
    ASSERT_TRUE(server.ok());
    server.Run([](FakeServer* s) {
      s->c0c1 = s->Read(1);
      s->Hangup();  // a client that did send fails at once instead of waiting for an answer
    });
    const int before = log.Count(c.line);
    RTMP_SetDefaults(r.get());
    url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/a/b";
    ASSERT_TRUE(RTMP_ApplyUrl(r.get(), url.c_str()));
    EXPECT_FALSE(RTMP_ResolveAndConnect(r.get(), nullptr)) << c.scheme;
    EXPECT_FALSE(RTMP_HasSocket(r.get()));
    server.Join();
    EXPECT_TRUE(server.c0c1.empty()) << c.scheme;
    EXPECT_EQ(log.Count(c.line), before + 1) << c.scheme << "\n" << log.All();
  }
}

struct HttpRequest {
  std::string head;
  Bytes body;
};

HttpRequest ReadRequest(FakeServer* s) {
  HttpRequest req;
  while (req.head.size() < 4 || req.head.compare(req.head.size() - 4, 4, "\r\n\r\n") != 0) {
    Bytes b = s->Read(1);
    if (b.empty()) return req;
    req.head.push_back(static_cast<char>(b[0]));
  }
  size_t at = req.head.find("Content-length: ");
  if (at != std::string::npos) req.body = s->Read(atoi(req.head.c_str() + at + 16));
  return req;
}

void Respond(FakeServer* s, const Bytes& body) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  s->Write(out);
}

TEST(RtmpTunnel, HandshakeAndConnectTravelInHttpRequests) {
  FakeServer server;
  ASSERT_TRUE(server.ok());
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string tc_url = "rtmpt://" + host + "/live";
  std::vector<std::string> heads;
  Bytes inbound;
  server.Run([&](FakeServer* s) {
    Bytes outbound;
    bool answered = false;
    for (;;) {
      HttpRequest req = ReadRequest(s);
      if (req.head.empty()) return;
      heads.push_back(req.head);
      if (req.head.rfind("POST /open/", 0) == 0) {
        Respond(s, {'a', 'b', 'c', '1', '2', '\n'});
        continue;
      }
      inbound.insert(inbound.end(), req.body.begin(), req.body.end());
      if (!answered && inbound.size() >= 1537) {
        outbound.push_back(3);
        for (int i = 0; i < 1536; ++i) outbound.push_back(static_cast<uint8_t>(i));
        outbound.insert(outbound.end(), inbound.begin() + 1, inbound.begin() + 1537);
        answered = true;
      }
      Bytes body = {1};  // polling interval
      body.insert(body.end(), outbound.begin(), outbound.end());
      outbound.clear();
      Respond(s, body);
      if (req.head.rfind("POST /close/", 0) == 0) return;
    }
  });
  LogCapture log;
  PublishRun run;
  ASSERT_TRUE(run.Connect(tc_url + "/" + kKey)) << log.All();
  RTMP_Close(run.client.get());
  server.Join();

  ASSERT_GE(heads.size(), 4u);
  EXPECT_EQ(heads[0],
            "POST /open/1 HTTP/1.1\r\nHost: " + host +
                "\r\nAccept: */*\r\nUser-Agent: Shockwave Flash\r\nConnection: Keep-Alive\r\n"
                "Cache-Control: no-cache\r\nContent-type: application/x-fcs\r\n"
                "Content-length: 1\r\n\r\n");
  EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "POST /send/abc12/2 HTTP/1.1");
  EXPECT_EQ(heads.back().substr(0, 18), "POST /close/abc12/");
  // After C0, C1 and C2 the connect command arrived whole, in one request.
  const Bytes connect = ExpectedConnect(tc_url);
  ASSERT_GE(inbound.size(), 1537u + 1536 + connect.size());
  EXPECT_EQ(Bytes(inbound.begin() + 3073, inbound.begin() + 3073 + connect.size()), connect);
}

// ---- Playing ----

Bytes ServerMessageAt(int channel, uint8_t type, int stream_id, uint32_t ms, const Bytes& body) {
  Bytes out = ServerMessage(channel, type, stream_id, body);
  out[1] = static_cast<uint8_t>(ms >> 16);
  out[2] = static_cast<uint8_t>(ms >> 8);
  out[3] = static_cast<uint8_t>(ms);
  return out;
}

Bytes FlvTagBytes(uint8_t type, uint32_t ms, const Bytes& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  Bytes t = {type,
             static_cast<uint8_t>(n >> 16),
             static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n),
             static_cast<uint8_t>(ms >> 16),
             static_cast<uint8_t>(ms >> 8),
             static_cast<uint8_t>(ms),
             static_cast<uint8_t>(ms >> 24),
             0,
             0,
             0};
  t.insert(t.end(), body.begin(), body.end());
  const Bytes prev = Int32Body(n + 11);
  t.insert(t.end(), prev.begin(), prev.end());
  return t;
}

// A secure token the server would send: `plain` under the key, as the client expects it.
std::string SecureTokenFor(const std::string& plain, const std::string& key) {
  uint32_t k[4] = {};
  for (size_t i = 0; i < key.size() && i < 16; ++i) {
    k[i / 4] |= uint32_t{static_cast<uint8_t>(key[i])} << (8 * (i % 4));
  }
  std::vector<uint32_t> w((plain.size() + 4) / 4 + 1, 0);
  for (size_t i = 0; i < plain.size(); ++i) {
    w[i / 4] |= uint32_t{static_cast<uint8_t>(plain[i])} << (8 * (i % 4));
  }
  RTMP_XxteaEncrypt(w.data(), static_cast<int>(w.size()), k);
  std::string hex;
  char d[3];
  for (uint32_t word : w) {
    for (int b = 0; b < 4; ++b) {
      snprintf(d, sizeof(d), "%02x", (word >> (8 * b)) & 0xFF);
      hex += d;
    }
  }
  return hex;
}

const char kPlayKey[] = "pl4y-k3y-secret";
const char kTokenKey[] = "t0ken-k3y";
const char kUsher[] = "ush3r-t0ken";
const char kSubscribe[] = "subscr1bed-path";
const char kAnswer[] = "s3cure-answer";

// A player with every play-side option: the exact commands from connect to play, and the
// received media, data and aggregate messages read back as tags until the server stops.
TEST(RtmpPlay, CommandSequenceAndReceivedTagsAreExact) {
  FakeServer server;
  ASSERT_TRUE(server.ok());
  const std::string tc_url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live";
  const int kStreamId = 9;
  const Bytes video = {0x17, 0x01, 0, 0, 0, 0x65, 0x88};
  const Bytes audio = {0xAF, 0x01, 0x21, 0x00};
  Bytes meta;
  PutString(&meta, "onMetaData");
  meta.insert(meta.end(), {0x08, 0, 0, 0, 1});
  PutName(&meta, "duration");
  meta.insert(meta.end(), {0x00, 0x40, 0x29, 0, 0, 0, 0, 0, 0});  // 12.5
  PutObjectEnd(&meta);
  Bytes aggregate = FlvTagBytes(8, 7000, audio);
  const Bytes second = FlvTagBytes(9, 7020, video);
  aggregate.insert(aggregate.end(), second.begin(), second.end());
  Bytes corrupt = FlvTagBytes(8, 0, audio);
  corrupt[3] += 1;  // one byte longer than there is

  server.Run([&](FakeServer* s) {
    s->Handshake(3);
    Bytes connect = CommandBody("connect", 1, {}, false);
    connect.push_back(0x03);
    PutNamedString(&connect, "app", "live");
    PutNamedString(&connect, "flashVer", "FMLE/3.0");
    PutNamedString(&connect, "tcUrl", tc_url);
    PutName(&connect, "fpad");
    connect.insert(connect.end(), {0x01, 0x00});
    for (const auto& [name, value] : {std::pair<std::string, double>{"capabilities", 15},
                                      {"audioCodecs", 3191},
                                      {"videoCodecs", 252},
                                      {"videoFunction", 1}}) {
      PutName(&connect, name);
      PutNumber(&connect, value);
    }
    PutObjectEnd(&connect);
    s->Expect(Chunked(3, 0, 0x14, 0, connect));
    Bytes result;
    PutString(&result, "_result");
    PutNumber(&result, 1);
    result.push_back(0x05);
    result.push_back(0x03);
    PutNamedString(&result, "code", "NetConnection.Connect.Success");
    PutNamedString(&result, "secureToken", SecureTokenFor(kAnswer, kTokenKey));
    PutObjectEnd(&result);
    Bytes answer = ServerMessage(2, 0x01, 0, Int32Body(4096));
    const Bytes r1 = ServerMessage(3, 0x14, 0, result);
    answer.insert(answer.end(), r1.begin(), r1.end());
    s->Write(answer);
    s->Expect(Chunked(3, 1, 0x14, 0, CommandBody("secureTokenResponse", 2, {kAnswer})));
    s->Expect(Chunked(2, 0, 0x05, 0, Int32Body(2500000)));
    s->Expect(Chunked(2, 1, 0x04, 0, {0, 3, 0, 0, 0, 0, 0, 0, 0x01, 0x2C}));  // 300 ms
    s->Expect(
        Chunked(3, 1, 0x14, 0, CommandBody("NetStream.Authenticate.UsherToken", 3, {kUsher})));
    s->Expect(Chunked(3, 1, 0x14, 0, CommandBody("FCSubscribe", 4, {kSubscribe})));
    s->Expect(Chunked(3, 1, 0x14, 0, CommandBody("createStream", 5, {})));
    s->Write(ServerMessage(3, 0x14, 0, ResultBody(5, kStreamId)));
    Bytes playlist = CommandBody("set_playlist", 6, {});
    playlist.insert(playlist.end(), {0x08, 0, 0, 0, 1});
    PutNamedString(&playlist, "0", kPlayKey);
    PutObjectEnd(&playlist);
    s->Expect(Chunked(3, 0, 0x14, 0, playlist));
    // Same size and type on chunk stream 2 as before: a one-byte header.
    s->Expect({0xC2, 0, 3, 0, 0, 0, kStreamId, 0, 0, 0x03, 0xE8});  // 1000 ms
    Bytes play = CommandBody("play", 7, {kPlayKey});
    PutNumber(&play, -1000);
    PutNumber(&play, 5000);
    s->Expect(Chunked(8, 0, 0x14, kStreamId, play));
    Bytes media = ServerMessage(5, 0x14, kStreamId, OnStatusBody("status", "NetStream.Play.Start"));
    for (const Bytes& m :
         {ServerMessageAt(6, 0x09, kStreamId, 40, video),
          ServerMessageAt(6, 0x12, kStreamId, 40, meta),
          ServerMessageAt(6, 0x16, kStreamId, 100, aggregate),
          ServerMessageAt(6, 0x16, kStreamId, 200, corrupt),
          ServerMessageAt(7, 0x08, kStreamId, 300, audio),
          ServerMessage(5, 0x14, kStreamId, OnStatusBody("status", "NetStream.Play.Stop"))}) {
      media.insert(media.end(), m.begin(), m.end());
    }
    s->Write(media);
    Bytes del = CommandBody("deleteStream", 8, {});
    PutNumber(&del, kStreamId);
    s->Expect(Chunked(3, 1, 0x14, 0, del));
  });
  LogCapture log;
  RTMP_LogSetLevel(kRtmpLogAll);
  PublishRun run;
  RtmpClient* r = run.client.get();
  RTMP_SetDefaults(r);
  RTMP_Interrupt interrupt;
  interrupt.callback = &Deadline;
  interrupt.user = &run.deadline;
  RTMP_SetInterruptCallback(r, interrupt);
  const std::string url = tc_url + "/" + kPlayKey + " live=1 playlist=1 stop=5000 buffer=1000" +
                          " token=" + kTokenKey + " jtv=" + kUsher + " subscribe=" + kSubscribe;
  ASSERT_TRUE(RTMP_ApplyUrl(r, url.c_str()));
  r->link.flash_ver = "FMLE/3.0";
  ASSERT_TRUE(RTMP_ResolveAndConnect(r, nullptr));
  ASSERT_TRUE(RTMP_AwaitPublishing(r, 0)) << log.All();

  struct Want {
    uint8_t type;
    uint32_t ms;
    Bytes body;
  } const kWant[] = {
      {9, 40, video}, {18, 40, meta}, {8, 100, audio}, {9, 120, video}, {8, 300, audio}};
  RtmpMediaTag tag;
  for (const Want& w : kWant) {
    ASSERT_EQ(RTMP_ReadTag(r, &tag), 1) << log.All();
    EXPECT_EQ(tag.type, w.type);
    EXPECT_EQ(tag.timestamp, w.ms);
    EXPECT_EQ(tag.body, w.body);
    if (tag.type == 18) {
      EXPECT_EQ(r->metadata.duration, 12.5);
    }
  }
  EXPECT_EQ(RTMP_ReadTag(r, &tag), 0);  // stopped by the server
  EXPECT_EQ(RTMP_ReadTag(r, &tag), 0);
  EXPECT_TRUE(r->metadata.received);  // kept after the end
  EXPECT_EQ(r->metadata.duration, 12.5);
  server.Join();
  RTMP_LogSetLevel(kRtmpLogWarning);
  ExpectAllChecks(server);
  EXPECT_TRUE(log.Contains("Stream corrupt?!"));
  EXPECT_TRUE(log.Contains("Metadata:"));
  EXPECT_TRUE(log.Contains("FCSubscribe: ***"));
  EXPECT_TRUE(log.Contains("UsherToken: ***"));
  for (const char* secret : {kPlayKey, kTokenKey, kUsher, kSubscribe, kAnswer}) {
    EXPECT_EQ(log.Count(secret), 0) << secret;  // no secret is logged
  }
}

TEST(RtmpPlay, RefusalsAndMisuseFail) {
  // A publisher reads no tags and pauses nothing; a player without a stream pauses nothing.
  RtmpClientPtr r = RTMP_NewClient();
  RTMP_SetDefaults(r.get());
  LogCapture log;
  RtmpMediaTag tag;
  EXPECT_FALSE(RTMP_SendPause(r.get(), true, 0));
  EXPECT_EQ(RTMP_ReadTag(r.get(), &tag), -1);  // no connection
  RTMP_MarkPublisher(r.get());
  EXPECT_EQ(RTMP_ReadTag(r.get(), &tag), -1);
  EXPECT_FALSE(RTMP_SendPause(r.get(), true, 0));
  EXPECT_TRUE(log.Contains("a publishing client reads no tags"));

  // A server that refuses the played stream fails the wait at once.
  FakeServer server;
  ASSERT_TRUE(server.ok());
  server.Run([&](FakeServer* s) {
    s->Handshake(3);
    // The client's commands stay unread until it hangs up.
    Bytes answer = ServerMessage(2, 0x01, 0, Int32Body(4096));
    for (const Bytes& m :
         {ServerMessage(3, 0x14, 0, ResultBody(1, 0)), ServerMessage(3, 0x14, 0, ResultBody(2, 1)),
          ServerMessage(5, 0x14, 1, OnStatusBody("error", "NetStream.Play.StreamNotFound"))}) {
      answer.insert(answer.end(), m.begin(), m.end());
    }
    s->Write(answer);
    s->Read(1 << 16);
  });
  PublishRun run;
  RTMP_SetDefaults(run.client.get());
  RTMP_Interrupt interrupt;
  interrupt.callback = &Deadline;
  interrupt.user = &run.deadline;
  RTMP_SetInterruptCallback(run.client.get(), interrupt);
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/none";
  ASSERT_TRUE(RTMP_ApplyUrl(run.client.get(), url.c_str()));
  ASSERT_TRUE(RTMP_ResolveAndConnect(run.client.get(), nullptr));
  EXPECT_FALSE(RTMP_AwaitPublishing(run.client.get(), 0));
  EXPECT_LT(std::chrono::steady_clock::now(), run.deadline);
  EXPECT_EQ(RTMP_ReadTag(run.client.get(), &tag), -1);
  EXPECT_TRUE(log.Contains("Closing connection: NetStream.Play.StreamNotFound")) << log.All();
}

// Server messages the publishing client does not act on are logged by kind and dropped.
TEST(RtmpServerMessages, IgnoredKindsAreLoggedByName) {
  struct Case {
    uint8_t type;
    const char* text;
  } const kCases[] = {
      {0x03, "RTMP_ClientPacket, received: bytes read report"},
      {0x0F, "RTMP_ClientPacket, flex stream send, size 4 bytes, not supported, ignoring"},
      {0x10, "RTMP_ClientPacket, flex shared object, size 4 bytes, not supported, ignoring"},
      {0x12, "RTMP_ClientPacket, received: notify 4 bytes"},
      {0x13, "RTMP_ClientPacket, shared object, not supported, ignoring"},
      {0x2A, "RTMP_ClientPacket, unknown packet type received: 0x2a"},
  };
  for (const Case& c : kCases) {
    LogCapture log;
    RtmpClientPtr r = RTMP_NewClient();
    RTMP_SetDefaults(r.get());
    RTMP_Message msg;
    ASSERT_TRUE(RTMP_AllocMessage(&msg, 4));
    msg.type = c.type;
    RTMP_ClientPacket(r.get(), &msg);
    EXPECT_TRUE(log.Contains(c.text)) << c.text << "\n" << log.All();
  }
}

}  // namespace
