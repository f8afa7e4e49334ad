/*
 * Runs the reporter against a local HTTP server and a fake pusher, and checks the query it builds,
 * its retries, its timer and its silence without a host. Most tests commit a report, call
 * WaitIdleForTesting and then read what the server recorded; the wait is needed because sending
 * happens on the reporter's queue. Tests of the parameters alone call parseParam on a reporter
 * without a host. Each test makes its own reporter instead of using sharedInstance, so failure
 * counts do not carry over.
 */
#include "report/qiv_live_event_report_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/pusher_support/event_monitor.h"
#include "report/qiv_live_event_report_info_utils.h"
#include "report/report_query.h"
#include "testing/test_http_server.h"

namespace {

// The query parameters of a recorded request, in the order they were sent.
std::vector<std::pair<std::string, std::string>> QueryOf(const avcore::TestHttpServer::Request& r,
                                                         std::string* path) {
  // In "GET /p?a=1 HTTP/1.1" the target lies between the first and second space, here from index
  // 4.
  const size_t start = r.head.find(' ') + 1;
  const std::string target = r.head.substr(start, r.head.find(' ', start) - start);
  const size_t question = target.find('?');
  *path = target.substr(0, question);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string query = target.substr(question + 1);
  size_t from = 0;
  // With <= an empty piece after a final '&' still becomes a pair and would show up in a test. For
  // "a=1&b" (size 5) from takes the values 0, 4 and 6, and "b" gets an empty value. Texts stay
  // percent-encoded.
  while (from <= query.size()) {
    size_t end = query.find('&', from);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(from, end - from);
    const size_t equals = pair.find('=');
    pairs.emplace_back(pair.substr(0, equals),
                       equals == std::string::npos ? "" : pair.substr(equals + 1));
    from = end + 1;
  }
  return pairs;
}

// Keeps the scheme, host and port of the server's URL, the form the reporter expects, by cutting
// it where "/configservice" starts.
std::string HostOf(const avcore::TestHttpServer& server) {
  const std::string url = server.Url();
  return url.substr(0, url.find("/configservice"));
}

// The state is read without a lock of its own, so tests change it only while the reporter's queue
// is not building a report.
class FakePusher : public EventReportPusher {
 public:
  ReportedPushState GetReportedPushState() override { return state; }
  ReportedPushState state;
};

TEST(QivLiveEventReportUtilTest, ReportCarriesCommonParametersAndPushStateSortedByKey) {
  avcore::TestHttpServer server;
  // The added slash must be stripped by the constructor; otherwise the path checked below would
  // begin with two.
  QivLiveEventReportUtil reporter(HostOf(server) + "/");
  FakePusher pusher;
  pusher.state.push_url = "rtmp://live.example/app/key-4711?auth_key=1700000000-0-0-secret";
  pusher.state.pushing = true;
  pusher.state.has_config = true;
  pusher.state.audio_only = true;
  pusher.state.business_trace_id = "biz-1";
  reporter.setLivePusher(&pusher);
  reporter.setPushId("PUSH-1");
  reporter.setBeautyStatus(true);
  reporter.setLivePusherMode(1);
  // Each parameter tries one rule: "time" collides with a common parameter, "empty" must vanish,
  // and "count" must stay because "0" is a text, not an empty one.
  reporter.commitMonitorWithGroupType(
      kQivLiveEventGroupAction,
      {{"value", "playBGM"}, {"time", "caller"}, {"empty", ""}, {"count", "0"}});
  reporter.WaitIdleForTesting();

  ASSERT_EQ(server.requests().size(), 1u);
  const avcore::TestHttpServer::Request request = server.requests()[0];
  EXPECT_EQ(request.head.compare(0, 4, "GET "), 0);
  std::string path;
  const auto pairs = QueryOf(request, &path);
  EXPECT_EQ(path, "/logstores/live_pusher/track");
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>("APIVersion", "0.6.0")));
  std::map<std::string, std::string> values;
  // Starts at 1 because sendLog writes APIVersion itself, ahead of the sorted parameters.
  for (size_t i = 1; i < pairs.size(); ++i) {
    if (i > 1) {
      EXPECT_LT(pairs[i - 1].first, pairs[i].first);  // sorted, no duplicates
    }
    values[pairs[i].first] = pairs[i].second;
  }
  EXPECT_EQ(values["topic"], "action");
  EXPECT_EQ(values["value"], "playBGM");
  EXPECT_EQ(values["count"], "0");
  EXPECT_EQ(values.count("empty"), 0u);  // empty texts are dropped
  EXPECT_NE(values["time"], "caller");   // the common time wins
  for (const char* key : {"livesdkv", "lv", "tt", "den", "osn", "osv", "duuid", "app_id", "sesid",
                          "zone", "module", "time"}) {
    // Indexing makes an empty entry for a missing key, so an absent parameter fails here as well
    // as an empty one.
    EXPECT_FALSE(values[key].empty()) << key;
  }
  EXPECT_EQ(values["livesdkv"], "4.4.8");
  // The push URL as the log shows it: the stream key and the signature masked.
  EXPECT_EQ(values["pushurl"], PercentEncode("rtmp://live.example:1935/app/***", "-._~/?"));
  // The whole request head is searched, so the key would be found in any parameter or header, not
  // just in "pushurl".
  EXPECT_EQ(request.head.find("key-4711"), std::string::npos);
  EXPECT_EQ(request.head.find("secret"), std::string::npos);
  EXPECT_EQ(values["pushprotocol"], "rtmp");
  EXPECT_EQ(values["pushid"], "PUSH-1");
  EXPECT_EQ(values["isPush"], "true");
  EXPECT_EQ(values["audioonly"], "true");
  EXPECT_EQ(values["videoonly"], "false");
  EXPECT_EQ(values["extern"], "false");
  // Beauty was opened but no level set, and the level starts as not advanced.
  EXPECT_EQ(values["openbeauty"], "Basic");
  EXPECT_EQ(values["liveMode"], "interactive");
  EXPECT_EQ(values["extra"], "biz-1");
  EXPECT_EQ(values.count("traceid"), 0u);  // an RTMP push has no trace id

  // Once cleared, the pusher is not read any more; the flags read "false".
  reporter.clearLivePusher(&pusher);
  // If the cleared pusher were still read, this URL would bring "pushurl" back into the second
  // report.
  pusher.state.push_url = "lumo://x";
  reporter.commitMonitorWithGroupType(kQivLiveEventGroupError, {{"value", "e"}});
  reporter.WaitIdleForTesting();
  ASSERT_EQ(server.requests().size(), 2u);
  const auto second = QueryOf(server.requests()[1], &path);
  std::map<std::string, std::string> second_values(second.begin(), second.end());
  EXPECT_EQ(second_values.count("pushurl"), 0u);
  EXPECT_EQ(second_values["isPush"], "false");
  EXPECT_EQ(second_values["audioonly"], "false");
  EXPECT_EQ(second_values["topic"], "error");
}

// A report quoting a document of megabytes (a fetched configuration) sends a request of a few
// kilobytes: each text is cut, at a character boundary, with its whole length named.
TEST(QivLiveEventReportUtilTest, LongTextsAreCutSoTheRequestStaysSmall) {
  avcore::TestHttpServer server;
  QivLiveEventReportUtil reporter(HostOf(server) + "/");
  // A two-byte character straddles the cut.
  std::string document(avcore::kMaxReportTextBytes - 1, 'x');
  // These two bytes fill positions N-1 and N, where N is kMaxReportTextBytes. A cut after N bytes
  // would keep half the character, so the text must end after N-1.
  document += "\xC3\xA9";
  document += std::string(2 * 1024 * 1024, 'y');
  reporter.commitMonitorWithGroupType(kQivLiveEventGroupEvent,
                                      {{"value", "cloudConfig"}, {"data", document}});
  reporter.WaitIdleForTesting();
  ASSERT_EQ(server.requests().size(), 1u);
  const avcore::TestHttpServer::Request request = server.requests()[0];
  // Percent-encoding turns one byte into at most three, hence the factor; the 4096 leaves room for
  // the other parameters and the headers.
  EXPECT_LT(request.head.size(), 3 * avcore::kMaxReportTextBytes + 4096);
  std::string path;
  std::map<std::string, std::string> values;
  for (const auto& pair : QueryOf(request, &path)) values[pair.first] = pair.second;
  // The length named is that of the text before the cut: N-1 plus 2 plus 2097152 bytes.
  EXPECT_EQ(values["data"],
            std::string(avcore::kMaxReportTextBytes - 1, 'x') +
                PercentEncode("...(cut, " + std::to_string(document.size()) + " bytes)", "-._~/?"));
  EXPECT_EQ(values["value"], "cloudConfig");
}

#if !defined(NDEBUG)
// Building and sending belong to the reporter's queue: a report sent from any other thread stops
// the process instead of racing the queue over the request lists.
TEST(QivLiveEventReportUtilDeathTest, SendingOffTheQueueFires) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // fork, which matters because the reporter owns a queue thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QivLiveEventReportUtil reporter("");
  // The queue check comes before the test for an empty host, so it fires although this reporter
  // would send nothing.
  EXPECT_DEATH(reporter.sendLog({}), "called off the thread or queue that owns it");
}
#endif

TEST(QivLiveEventReportUtilTest, RealTimeUrlIsReportedAsVyx) {
  QivLiveEventReportUtil reporter("");
  FakePusher pusher;
  pusher.state.push_url = "lumo://host/push/channel?token=t";
  pusher.state.trace_id = "trace-9";
  reporter.setLivePusher(&pusher);
  // parseParam has no queue check and takes the locks it needs, so the test may call it on its own
  // thread.
  const auto params = reporter.parseParam({});
  EXPECT_EQ(params.at("pushprotocol"), "vyx");
  // The query with its token disappears together with the last path part.
  EXPECT_EQ(params.at("pushurl"), "lumo://host/push/***");
  EXPECT_EQ(params.at("traceid"), "trace-9");
  EXPECT_EQ(params.at("openbeauty"), "Off");
  EXPECT_EQ(params.at("liveMode"), "basic");
}

// The protocol follows the scheme in any case, as the push does, and the URL shows no user part.
TEST(QivLiveEventReportUtilTest, ProtocolAndUrlFollowTheSchemeInAnyCase) {
  // In the first case the '@' stands in the path, so "host" must not be taken for a user part. The
  // others show that user and password go, a given port stays, and only RTMP gets a default port,
  // 1935. The scheme keeps its spelling.
  const struct {
    const char* url;
    const char* protocol;
    const char* shown;
  } cases[] = {
      {"LUMO://host/live/s@sfu_ip=1.2.3.4&sfu_port=9", "vyx", "LUMO://host/live/***"},
      {"Lumo://user:pw@host:9/live/s", "vyx", "Lumo://host:9/live/***"},
      {"RTMP://host/live/s", "rtmp", "RTMP://host:1935/live/***"},
      {"rtmp://user:pw@host/live/s", "rtmp", "rtmp://host:1935/live/***"},
  };
  QivLiveEventReportUtil reporter("");
  FakePusher pusher;
  reporter.setLivePusher(&pusher);
  for (const auto& c : cases) {
    // The reporter holds a pointer to the pusher, so the next parseParam sees the new URL without
    // another setLivePusher.
    pusher.state.push_url = c.url;
    const auto params = reporter.parseParam({});
    EXPECT_EQ(params.at("pushprotocol"), c.protocol) << c.url;
    EXPECT_EQ(params.at("pushurl"), c.shown) << c.url;
  }
}

TEST(QivLiveEventReportUtilTest, WithoutAReportHostNothingIsSent) {
  avcore::TestHttpServer server;
  QivLiveEventReportUtil reporter("");
  reporter.commitMonitorWithGroupType(kQivLiveEventGroupAction, {{"value", "x"}});
  reporter.sendEvent(6001, "once", {{"value", "y"}});
  // Without the wait the empty lists below would prove nothing, as the two reports might still be
  // queued.
  reporter.WaitIdleForTesting();
  EXPECT_TRUE(server.requests().empty());
  // A missing host is not a failure: sendLog returns before GET, so nothing is kept for a retry.
  EXPECT_TRUE(reporter.CachedRequestsForTesting().empty());
}

TEST(QivLiveEventReportUtilTest, FailedReportIsRetriedTwiceAfterSuccessesThenDropped) {
  avcore::TestHttpServer server;
  // Any status but 200 counts as a failure.
  server.SetReply(500, "{}");
  QivLiveEventReportUtil reporter(HostOf(server));
  reporter.commitMonitorWithGroupType(kQivLiveEventGroupAction, {{"value", "a"}});
  reporter.WaitIdleForTesting();
  auto cached = reporter.CachedRequestsForTesting();
  ASSERT_EQ(cached.size(), 1u);
  const std::string key = cached.begin()->first;
  EXPECT_EQ(cached.begin()->second, 1);
  // 11 is the length of "&cache=true".
  EXPECT_EQ(key.substr(key.size() - 11), "&cache=true");

  // Two later successes each start one retry, which fails again.
  reporter.checkCacheRequestWithSuccessUrl("http://elsewhere/ok");
  reporter.WaitIdleForTesting();
  EXPECT_EQ(reporter.CachedRequestsForTesting()[key], 2);
  reporter.checkCacheRequestWithSuccessUrl("http://elsewhere/ok");
  reporter.WaitIdleForTesting();
  EXPECT_TRUE(reporter.CachedRequestsForTesting().empty());  // third failure: dropped

  const auto requests = server.requests();
  // One first send and two retries; the first send, at index 0, carries no mark and is left out of
  // the loop.
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    const std::string& head = requests[i].head;
    // The space in the searched text shows that the mark ends the target.
    EXPECT_NE(head.find("&cache=true "), std::string::npos) << head;
    EXPECT_EQ(head.find("cache=true"), head.rfind("cache=true")) << head;  // marked once
  }
}

// Reports carry push URLs: a failed one waits for its retry in memory only, never on disk.
TEST(QivLiveEventReportUtilTest, FailedReportsAreKeptInMemoryOnly) {
  const std::string outer_app = getenv("MORVO_APP_DIR") ? getenv("MORVO_APP_DIR") : "";
  const char* outer_cache = getenv("MORVO_CACHE_DIR");
  // The text is copied because setenv below may invalidate the pointer from getenv. Afterwards
  // outer_cache only tells whether the variable was set.
  const std::string saved_cache = outer_cache ? outer_cache : "";
  const std::filesystem::path root = std::filesystem::path(outer_app) / "no_disk_cache";
  setenv("MORVO_APP_DIR", (root / "app").c_str(), 1);
  setenv("MORVO_CACHE_DIR", (root / "cache").c_str(), 1);
  {
    // The inner block destroys the reporters, and with them their queues, before the directory is
    // searched, so nothing is written during the search.
    avcore::TestHttpServer server;
    server.SetReply(500, "");
    QivLiveEventReportUtil reporter(HostOf(server));
    reporter.commitMonitorWithGroupType(kQivLiveEventGroupAction, {{"value", "kept"}});
    reporter.WaitIdleForTesting();
    ASSERT_EQ(reporter.CachedRequestsForTesting().size(), 1u);
    // A second reporter on the same directories stands for a restart: a failed report stored on
    // disk could turn up in it.
    QivLiveEventReportUtil later(HostOf(server));
    EXPECT_TRUE(later.CachedRequestsForTesting().empty());
  }
  // At most the device identifier was written.
  std::error_code error;
  // With an error code the iterator does not throw when root was never created; the loop then has
  // no entries.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().filename(), kDeviceIdFileName);
    }
  }
  std::filesystem::remove_all(root);
  setenv("MORVO_APP_DIR", outer_app.c_str(), 1);
  if (outer_cache) {
    // Set again only if it was set before, since an empty variable is not the same to getenv as an
    // unset one.
    setenv("MORVO_CACHE_DIR", saved_cache.c_str(), 1);
  } else {
    unsetenv("MORVO_CACHE_DIR");
  }
}

TEST(QivLiveEventReportUtilTest, SuccessStartsNoRetryOfARequestInFlight) {
  avcore::TestHttpServer server;
  server.SetReply(500, "");
  QivLiveEventReportUtil reporter(HostOf(server));
  reporter.commitMonitorWithGroupType(kQivLiveEventGroupAction, {{"value", "c"}});
  reporter.WaitIdleForTesting();
  ASSERT_EQ(reporter.CachedRequestsForTesting().size(), 1u);

  // The held server keeps the retry from finishing before the second success is reported.
  server.Hold();
  reporter.checkCacheRequestWithSuccessUrl("http://elsewhere/1");  // the retry is now in flight
  reporter.checkCacheRequestWithSuccessUrl("http://elsewhere/2");  // ... so no second one
  server.Release();
  reporter.WaitIdleForTesting();
  // The first send and one retry. A second retry would make three requests, and its failure would
  // remove the entry whose count is read next.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(reporter.CachedRequestsForTesting().begin()->second, 2);

  // A success of the cached URL itself removes it.
  server.SetReply(200, "");
  // The retry is now answered with 200, so RunRequest passes its marked URL to
  // checkCacheRequestWithSuccessUrl, which erases the entry.
  reporter.checkCacheRequestWithSuccessUrl("http://elsewhere/3");
  reporter.WaitIdleForTesting();
  EXPECT_TRUE(reporter.CachedRequestsForTesting().empty());
}

TEST(QivLiveEventReportUtilTest, HardwareEventReportsResourceFigures) {
  avcore::TestHttpServer server;
  QivLiveEventReportUtil reporter(HostOf(server));
  reporter.cyclistHarewareInfoEvent();
  reporter.WaitIdleForTesting();
  reporter.stopHarewareInfoEvent();
  // The first wait can end with the timer's report still queued behind its marker and no request
  // listed yet; this one covers that report. The stop keeps the step due after 10000 ms from
  // sending another.
  reporter.WaitIdleForTesting();
  ASSERT_EQ(server.requests().size(), 1u);
  std::string path;
  const auto pairs = QueryOf(server.requests()[0], &path);
  const std::map<std::string, std::string> values(pairs.begin(), pairs.end());
  EXPECT_EQ(values.at("value"), "hardwareInfo");
  EXPECT_EQ(values.at("topic"), "event");
  EXPECT_EQ(values.at("ele"), "-1.000000");
  EXPECT_NE(values.at("mem"), "0.000000");
  // Only the presence of "cpu" is checked, because the load may be zero, unlike the memory in use.
  EXPECT_EQ(values.count("cpu"), 1u);
}

TEST(ReportQueryTest, PercentEncodesAllButUnreservedSlashAndQuestionMark) {
  // The keys go in as b, a, c and come out sorted. A space becomes %20, not '+', a literal '%'
  // becomes %25, and the two-byte character is encoded byte by byte.
  EXPECT_EQ(BuildQueryString({{"b", "x y"}, {"a", "1:2#[]@!$&'()*+,;=%"}, {"c", "-._~/?\xC3\xA9"}}),
            "a=1%3A2%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25&b=x%20y&c=-._~/?%C3%A9");
}

}  // namespace
