// A one-thread HTTP/1.1 server on 127.0.0.1 for tests: answers every request with the set
// status and body, records what it received, and can hold its answers until released.
#ifndef TESTING_TEST_HTTP_SERVER_H_
#define TESTING_TEST_HTTP_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace avcore {

// The constructor listens on a port the system picks and starts a thread that takes one connection
// at a time, reads a request, records it and sends the reply. One mutex guards the flags, the
// reply and the recorded requests, and one condition variable announces changes of both flags. A
// held request is already recorded while its answer waits, so a test can inspect it before calling
// Release. The destructor releases first, so that a waiting answer can finish, then shuts the
// socket down to end the accept, and joins the thread before closing the descriptor.
class TestHttpServer {
 public:
  struct Request {
    std::string head;  // request line and header fields
    std::string body;
  };

  TestHttpServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port was left at 0, which lets the system choose a free one; getsockname then writes the
    // chosen port into address.
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      abort();
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is listening and all members are initialised.
    thread_ = std::thread([this] { Serve(); });
  }

  ~TestHttpServer() {
    Release();
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }

  std::string Url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/configservice";
  }

  // Status and body change together under the lock. The reply is built after the hold ends, so a
  // call made during a hold also decides the answer to the held request.
  void SetReply(int status, const std::string& body) {
    std::lock_guard<std::mutex> hold(lock_);
    status_ = status;
    reply_ = body;
  }

  // Requests are answered only after Release().
  void Hold() {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = false;
    changed_.notify_all();
  }

  // Blocks until the server thread waits for a connection, holding no lock: a test that forks
  // calls it first, so that the child inherits no lock (the allocator's included) that this
  // thread held mid-request.
  void WaitUntilIdle() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return idle_; });
  }

  // Returns a copy, since the server thread may append while the caller reads.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      SetIdle(true);
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      SetIdle(false);
      // A failed accept ends the thread; this is how the destructor's shutdown stops it.
      if (fd < 0) return;
      Handle(fd);
      close(fd);
    }
  }

  void SetIdle(bool idle) {
    std::lock_guard<std::mutex> hold(lock_);
    idle_ = idle;
    changed_.notify_all();
  }

  void Handle(int fd) {
    std::string data;
    char buffer[65536];
    size_t head_end;
    // The head may arrive in pieces. Searching all the data gathered so far also finds a blank
    // line split between two reads. A client that closes early is dropped without being recorded.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      data.append(buffer, n);
    }
    // The 4 skips the blank line's own bytes; whatever was read beyond it is already the start of
    // the body.
    Request request{data.substr(0, head_end), data.substr(head_end + 4)};
    size_t content_length = 0;
    // The name is matched in exactly this spelling, and 16 is its length with the colon and space.
    // Without the field the length stays 0 and nothing more is read.
    const size_t field = request.head.find("Content-Length: ");
    if (field != std::string::npos)
      content_length = strtoul(request.head.c_str() + field + 16, nullptr, 10);
    while (request.body.size() < content_length) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      request.body.append(buffer, n);
    }
    std::string reply;
    {
      std::unique_lock<std::mutex> hold(lock_);
      requests_.push_back(request);
      // The wait gives up the lock, so Release, SetReply and requests() can run meanwhile.
      changed_.wait(hold, [this] { return !held_; });
      reply = "HTTP/1.1 " + std::to_string(status_) +
              " Status\r\nContent-Length: " + std::to_string(reply_.size()) +
              "\r\nConnection: close\r\n\r\n" + reply_;
    }
    for (size_t sent = 0; sent < reply.size();) {
      // One send may take only part of the reply, so the loop goes on from the bytes sent.
      // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
      // would end the test process.
      const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += n;
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  bool idle_ = false;
  int status_ = 200;
  std::string reply_;
  std::vector<Request> requests_;
};

}  // namespace avcore

#endif  // TESTING_TEST_HTTP_SERVER_H_
