#include "crash/crash_uploader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "crash/linux_network_client.h"
#include "logging/scoped_temp_dir.h"
#include "testing/test_http_server.h"

namespace avbase {
namespace crash {
namespace {

using Response = CrashUploader::ResponseData;

// A client that never answers.
class SilentClient : public INetworkClient {
 public:
  void PostFile(const std::string&, const std::string&, const std::string&,
                const Callback& callback) override {
    kept = callback;
  }
  Callback kept;
};

TEST(TaskThreadTest, RunsInOrderAndDropsWhatIsQueuedAtDestruction) {
  std::vector<int> ran;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    TaskThreadImpl loop;
    loop.PostTask([gate] { gate.wait(); });
    loop.PostTask(nullptr);
    for (int i = 0; i < 3; ++i) loop.PostTask([&ran, i] { ran.push_back(i); });
    std::promise<void> done;
    loop.PostTask([&done] { done.set_value(); });
    release.set_value();
    done.get_future().wait();
    loop.PostTask([gate] { gate.wait(); });
    loop.PostTask([&ran] { ran.push_back(99); });  // may be dropped, never run out of order
  }
  ASSERT_GE(ran.size(), 3u);
  EXPECT_EQ((std::vector<int>(ran.begin(), ran.begin() + 3)), (std::vector<int>{0, 1, 2}));
}

#if !defined(NDEBUG)
// Destroying the task thread joins its worker; from one of its own tasks that join would wait
// for itself. The check names the fault instead of a bare termination.
TEST(TaskThreadDeathTest, DestructionFromItsOwnTaskFires) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* loop = new TaskThreadImpl();
        std::promise<void> never;
        loop->PostTask([loop] { delete loop; });
        never.get_future().wait();
      },
      "a task thread is destroyed by one of its own tasks");
}
#endif

// A destruction that comes while the worker is between two tasks stops it all the same.
TEST(TaskThreadTest, DestructionStopsAWorkerBetweenTasks) {
#if defined(MORVO_WITH_TSAN)
  constexpr int kLoops = 200;  // a thread's start costs a hundred times more there
#elif defined(MORVO_WITH_ASAN)
  constexpr int kLoops = 2000;  // a thread's start costs ten times more there
#else
  constexpr int kLoops = 20000;
#endif
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done] {
    for (int i = 0; i < kLoops; ++i) {
      TaskThreadImpl loop;
      loop.PostTask([] {});
    }
    done->set_value();
  }).detach();  // left behind when a destruction hangs
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(CrashUploaderTest, LocalFailuresAndTimeOut) {
  logtest::ScopedTempDir dir;
  const std::string empty = dir.path() + "/empty.crash";
  std::ofstream(empty).close();
  auto client = std::make_shared<SilentClient>();
  CrashUploader uploader(client, nullptr);
  for (const std::string& path : {dir.path() + "/missing.crash", empty}) {
    const Response r = uploader.UploadFileSync("http://127.0.0.1/upload", "f", path, 5000);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.message, "inner error! read file failed!!");
  }
  const std::string file = dir.path() + "/a.crash";
  std::ofstream(file) << "report";
  const Response late = uploader.UploadFileSync("http://127.0.0.1/upload", "f", file, 50);
  EXPECT_EQ(late.code, 408);
  EXPECT_EQ(late.message, "Request Timeout");
  client->kept(200, "");  // a late answer is dropped safely
}

TEST(LinuxNetworkClientTest, PostsOneMultipartPartAndPassesTheStatusOn) {
  avcore::TestHttpServer server;
  LinuxNetworkClient client;
  auto post = [&client](const std::string& url, const std::string& name,
                        const std::string& content) {
    std::promise<Response> result;
    client.PostFile(url, name, content, [&result](int64_t code, const std::string& message) {
      result.set_value(Response{code, message});
    });
    return result.get_future().get();
  };
  EXPECT_EQ(post(server.Url(), "", "x").message, "Param error");
  EXPECT_EQ(post(server.Url(), "f", std::string("\0abc", 4)).code, 400);
  EXPECT_EQ(post("ftp://127.0.0.1/upload", "f", "x").code, 404);
  EXPECT_EQ(post("http://[bad", "f", "x").message, "Url error");
  EXPECT_TRUE(server.requests().empty());

  server.SetReply(500, "no");
  const Response failed = post(server.Url(), "a_b.crash", std::string("text\0tail", 9));
  EXPECT_EQ(failed.code, 500);
  EXPECT_EQ(failed.message, "");
  server.SetReply(200, "ok");
  EXPECT_EQ(post(server.Url(), "b\"\r\n.crash", "second").code, 200);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> boundaries;
  for (const auto& request : requests) {
    EXPECT_EQ(request.head.rfind("POST /configservice HTTP/1.1\r\n", 0), 0u);
    const std::string field = "\r\nContent-Type: multipart/form-data; boundary=";
    const size_t at = request.head.find(field);
    ASSERT_NE(at, std::string::npos) << request.head;
    boundaries.push_back(request.head.substr(at + field.size(), 30));
    EXPECT_EQ(boundaries.back().rfind("MorvoBoundary+", 0), 0u) << boundaries.back();
    EXPECT_EQ(boundaries.back().find_first_not_of("0123456789ABCDEF", 14), std::string::npos)
        << boundaries.back();
  }
  EXPECT_NE(boundaries[0], boundaries[1]);
  // The one part, its content up to the first zero byte.
  const std::string part = "\r\nContent-Disposition: form-data; name=\"file\"; filename=";
  const std::string text = "\r\nContent-Type: text/plain\r\n\r\n";
  EXPECT_EQ(requests[0].body, "--" + boundaries[0] + part + "\"a_b.crash\"" + text + "text\r\n--" +
                                  boundaries[0] + "--\r\n");
  // A quote or line break in a name cannot end the header line early.
  EXPECT_EQ(requests[1].body.find(part + "\"b%22%0D%0A.crash\"" + text), boundaries[1].size() + 2);
}

}  // namespace
}  // namespace crash
}  // namespace avbase
