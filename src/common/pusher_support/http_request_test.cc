/*
 * Runs the HTTP helper against a local test server that answers with a preset status and body and
 * keeps the requests it received, so a test can check both what was sent and what came back.
 * Refused URLs and failed connections are expected as status 400 with a fixed text in the body, so
 * a 400 may carry a local message instead of a server reply.
 */
#include "common/pusher_support/http_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/test_http_server.h"

namespace avcore {
namespace {

TEST(HttpRequestTest, PostsTheBodyAndReturnsStatusAndBody) {
  TestHttpServer server;
  server.SetReply(200, "{\"code\":0}");
  const HttpResult result = HttpPost(server.Url(), {{"X-Test", "1"}}, "{\"a\":\"b\"}");
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "{\"code\":0}");
  ASSERT_EQ(server.requests().size(), 1u);
  // A backward search from position 0 can match only there, so this tests how the request starts.
  EXPECT_EQ(server.requests()[0].head.rfind("POST /configservice HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(server.requests()[0].head.find("X-Test: 1\r\n"), std::string::npos);
  EXPECT_EQ(server.requests()[0].body, "{\"a\":\"b\"}");
}

TEST(HttpRequestTest, SchemeCheckIsCaseInsensitiveAndAnchoredAtTheStart) {
  TestHttpServer server;
  server.SetReply(200, "ok");
  EXPECT_EQ(HttpPost(server.Url("HTTP"), {}, "x").body, "ok");
  EXPECT_EQ(HttpPost(server.Url("HtTp"), {}, "x").status, 200);
  ASSERT_EQ(server.requests().size(), 2u);

  // The last two hold an accepted scheme further in, which a search over the whole string would
  // let through.
  const std::string refused[] = {
      "127.0.0.1/configservice",
      "",
      "ftp://127.0.0.1/?x=http://127.0.0.1/",
      "file:///etc/passwd#https://",
  };
  for (const std::string& url : refused) {
    const HttpResult result = HttpPost(url, {}, "x");
    EXPECT_EQ(result.status, 400) << url;
    EXPECT_EQ(result.body, "bad request, invalid url") << url;
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpRequestTest, BodyOnlyForStatus200AndValidUtf8) {
  TestHttpServer server;
  server.SetReply(503, "busy");
  HttpResult result = HttpRequestSync(server.Url(), kHttpMethodGet, {}, "");
  EXPECT_EQ(result.status, 503);
  EXPECT_EQ(result.body, "");
  EXPECT_EQ(server.requests()[0].head.rfind("GET ", 0), 0u);

  // C0 80 is an overlong form of NUL that UTF-8 forbids, so the body is dropped while the status
  // stays 200.
  server.SetReply(200, "bad \xc0\x80 text");
  result = HttpPost(server.Url(), {}, "");
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "");
}

TEST(HttpRequestTest, TransportErrorIsALocalFailure) {
  // A port held bound but not listening refuses connections; a port merely closed again could
  // be taken by another process in the meantime.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  // Binding with port 0 lets the system choose a free port, so the chosen one has to be read back.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const HttpResult result = HttpPost(
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/configservice", {}, "x");
  close(fd);
  EXPECT_EQ(result.status, 400);
  EXPECT_EQ(result.body, "callfailed, error != nil");
}

}  // namespace
}  // namespace avcore
