#include "common/rtcore/rtc_base/stream_url.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

TEST(StreamUrlTest, SchemeNamesTheTransportInAnyCase) {
  const struct {
    const char* url;
    StreamScheme scheme;
  } cases[] = {
      {"lumo://h/live/s", StreamScheme::kLumo},
      {"LUMO://h/live/s", StreamScheme::kLumo},
      {"Lumo://h/live/s@sfu_ip=127.0.0.1&sfu_port=9", StreamScheme::kLumo},
      {"rtmp://h/live/s", StreamScheme::kRtmp},
      {"RTMP://h/live/s", StreamScheme::kRtmp},
      {"rtmps://h/live/s", StreamScheme::kRtmpVariant},
      {"RtmpTE://h/live/s", StreamScheme::kRtmpVariant},
      {"rtmpx://h/live/s", StreamScheme::kRtmpVariant},
      {"lumos://h/live/s", StreamScheme::kOther},
      {"lumo:h/live/s", StreamScheme::kOther},
      {"rtmp:/h/live/s", StreamScheme::kOther},
      {"rtsp://h/live/s", StreamScheme::kOther},
      {" lumo://h/live/s", StreamScheme::kOther},
      {"://h", StreamScheme::kOther},
      {"", StreamScheme::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamUrlScheme(c.url), c.scheme) << c.url;
  EXPECT_TRUE(IsLumoUrl("LUMO://h/a/s"));
  EXPECT_FALSE(IsRtmpUrl("LUMO://h/a/s"));
  EXPECT_TRUE(IsRtmpUrl("Rtmp://h/a/s"));
  EXPECT_TRUE(IsRtmpUrl("rtmps://h/a/s"));
}

// What logs and printed lines may show of a URL: never a user part, stream name, query or
// option, whatever the URL's form, including forms no parser takes.
TEST(StreamUrlTest, LogFormKeepsSchemeHostPortAndApplicationOnly) {
  const struct {
    const char* url;
    const char* logged;
    const char* server;
    bool user_part;
  } cases[] = {
      {"", "", "", false},
      {"lumo://h:1935/app", "lumo://h:1935/app", "lumo://h:1935", false},
      {"lumo://h/app/stream?key=1", "lumo://h/app/***", "lumo://h", false},
      {"lumo://127.0.0.1:9/live/KEY@sfu_ip=127.0.0.1&sfu_port=9", "lumo://127.0.0.1:9/live/***",
       "lumo://127.0.0.1:9", false},
      {"ws://user:pw@h:80/app/s", "ws://h:80/app/***", "ws://h:80", true},
      {"wss://h?token=x", "wss://h/***", "wss://h", false},
      {"rtmp://h/app?sign=1", "rtmp://h:1935/app/***", "rtmp://h:1935", false},
      {"rtmp://host:1940/live?token=abc/secretkey?sign=def pubPasswd=pw",
       "rtmp://host:1940/live/***", "rtmp://host:1940", false},
      {"rtmp://h/live pubPasswd=pw", "rtmp://h:1935/live/***", "rtmp://h:1935", false},
      {"rtsp://x", "rtsp://x", "rtsp://x", false},
      {"rtsp://cam.example:554/live/key", "rtsp://cam.example:554/live/***",
       "rtsp://cam.example:554", false},
      {"lumo://edge/app/secret", "lumo://edge/app/***", "lumo://edge", false},
      {"RTMP://h/app/secret", "RTMP://h:1935/app/***", "RTMP://h:1935", false},
      {"rtmpt://h/app/k", "rtmpt://h:80/app/***", "rtmpt://h:80", false},
      {"rtmps://h/app/k", "rtmps://h:443/app/***", "rtmps://h:443", false},
      {"rtmpx://h/app/k", "rtmpx://h/app/***", "rtmpx://h", false},
      {"RTMP://[::1]/live/s", "RTMP://[::1]:1935/live/***", "RTMP://[::1]:1935", false},
      {"rtmp://[::1]:1936/live/s", "rtmp://[::1]:1936/live/***", "rtmp://[::1]:1936", false},
      {"rtmp://h/", "rtmp://h:1935", "rtmp://h:1935", false},
      // User parts, with and without a password, and with characters a parser trips on.
      {"rtmp://user:SECRET@127.0.0.1:1935/live/KEY", "rtmp://127.0.0.1:1935/live/***",
       "rtmp://127.0.0.1:1935", true},
      {"lumo://user:SECRET@127.0.0.1:9/live/KEY@sfu_ip=127.0.0.1&sfu_port=9",
       "lumo://127.0.0.1:9/live/***", "lumo://127.0.0.1:9", true},
      {"rtmp://user@h/live/s", "rtmp://h:1935/live/***", "rtmp://h:1935", true},
      {"rtmp://us:p@ss@h/live/s", "rtmp://h:1935/live/***", "rtmp://h:1935", true},
      {"rtmp://user:SE/CRET@h/live/s", "rtmp://***", "", false},
      {"rtmp://user:SE?CRET@h/live/s", "rtmp://***", "", false},
      {"rtmp://user:SECRET@/live/s", "rtmp://***", "", true},
      {"rtmp://h:SECRET/live/s", "rtmp://***", "", false},
      {"lumo://@/x", "lumo://***", "", true},
      // What a split at the first '@' leaves of a user part.
      {"lumo://user:SECRET", "lumo://***", "", false},
      // No scheme: nothing of it is shown.
      {"no scheme", "<invalid url>", "", false},
      {"user:SECRET@h/live/s", "<invalid url>", "", false},
      {"us er://h/live/s", "<invalid url>", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoggableUrl(c.url), c.logged) << c.url;
    EXPECT_EQ(StreamUrlServer(c.url), c.server) << c.url;
    EXPECT_EQ(StreamUrlHasUserPart(c.url), c.user_part) << c.url;
  }
}

}  // namespace
}  // namespace rtc
