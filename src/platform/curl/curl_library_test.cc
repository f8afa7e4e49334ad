#include "platform/curl/curl_library.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/ci_skip/ci_skip.h"

namespace platform {
namespace {

// Set in a forked child that checks, at its exit, whether the TLS library is still usable.
bool check_tls_at_exit = false;

// Registered before anything loads the TLS library, so it runs after any exit handler that
// library registers. Ends the child with 0 when TLS still works, 3 when it was torn down.
void CheckTlsAtExit() {
  if (!check_tls_at_exit) return;
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  auto init =
      crypto
          ? reinterpret_cast<int (*)(uint64_t, const void*)>(dlsym(crypto, "OPENSSL_init_crypto"))
          : nullptr;
  _exit(init && init(0, nullptr) == 1 ? 0 : 3);
}
const int kCheckRegistered = atexit(CheckTlsAtExit);

// Transfers run on threads that may still be at work when the process exits: TLS must not be
// torn down under them.
TEST(CurlLibraryExitTest, TlsOutlivesTheExitOfTheProcess) {
  ASSERT_EQ(kCheckRegistered, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    check_tls_at_exit = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD) != nullptr;
    exit(check_tls_at_exit ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 4) MORVO_SKIP_OR_FAIL_IN_CI() << "libcurl does not use this TLS library";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

class CurlLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CurlAvailable());
    char path[] = "/tmp/curl_library_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    content_.resize(1000);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(fd, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
    close(fd);
    path_ = path;
    easy_ = curl_easy_init();
    ASSERT_NE(easy_, nullptr);
    ASSERT_EQ(curl_easy_setopt(easy_, CURLOPT_URL, ("file://" + path_).c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Collect), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &received_), CURLE_OK);
  }
  void TearDown() override {
    if (easy_) curl_easy_cleanup(easy_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  std::string path_;
  std::string content_;
  std::string received_;
  CURL* easy_ = nullptr;
};

// Every kind of option argument (pointer, function pointer, long, curl_off_t) reaches the
// library intact, and so do the result pointers of curl_easy_getinfo.
TEST_F(CurlLibraryTest, OptionsAndInformationOfEveryArgumentKindArePassedThrough) {
  ASSERT_EQ(curl_easy_setopt(easy_, CURLOPT_PRIVATE, &received_), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(990)),
            CURLE_OK);
  ASSERT_EQ(curl_easy_perform(easy_), CURLE_OK);
  EXPECT_EQ(received_, content_.substr(990));

  char* kept = nullptr;
  ASSERT_EQ(curl_easy_getinfo(easy_, CURLINFO_PRIVATE, &kept), CURLE_OK);
  EXPECT_EQ(kept, reinterpret_cast<char*>(&received_));
  curl_off_t downloaded = 0;
  ASSERT_EQ(curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &downloaded), CURLE_OK);
  EXPECT_EQ(downloaded, 10);

  // A long: without the body nothing is written.
  received_.clear();
  ASSERT_EQ(curl_easy_setopt(easy_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0)),
            CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(easy_), CURLE_OK);
  EXPECT_TRUE(received_.empty());
}

TEST_F(CurlLibraryTest, ErrorsComeBackWithTheLibrarysText) {
  ASSERT_EQ(curl_easy_setopt(easy_, CURLOPT_URL, ("file://" + path_ + ".missing").c_str()),
            CURLE_OK);
  const CURLcode result = curl_easy_perform(easy_);
  EXPECT_EQ(result, CURLE_FILE_COULDNT_READ_FILE);
  EXPECT_STREQ(curl_easy_strerror(result), "Couldn't read a file:// file");
  EXPECT_GT(curl_version_info(CURLVERSION_NOW)->version_num, 0x070000u);
}

// The multi interface drives the same transfer to its end.
TEST_F(CurlLibraryTest, MultiInterfaceRunsATransfer) {
  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(curl_multi_add_handle(multi, easy_), CURLM_OK);
  int running = 1;
  for (int i = 0; i < 1000 && running > 0; ++i) {
    ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
    if (running > 0) {
      ASSERT_EQ(curl_multi_poll(multi, nullptr, 0, 10, nullptr), CURLM_OK);
    }
  }
  int left = 0;
  CURLMsg* message = curl_multi_info_read(multi, &left);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->msg, CURLMSG_DONE);
  EXPECT_EQ(message->data.result, CURLE_OK);
  EXPECT_EQ(received_, content_);
  EXPECT_EQ(curl_multi_remove_handle(multi, easy_), CURLM_OK);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
}

}  // namespace
}  // namespace platform
