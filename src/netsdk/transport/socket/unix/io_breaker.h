// A non-blocking self-pipe that wakes a thread out of its wait on the read end. Break writes one
// byte unless one is already waiting, so wake-ups coalesce; Clear drains the pipe. Every
// operation takes the breaker's mutex, so any thread may call them.
#ifndef NETSDK_TRANSPORT_SOCKET_UNIX_IO_BREAKER_H_
#define NETSDK_TRANSPORT_SOCKET_UNIX_IO_BREAKER_H_

#include <mutex>

namespace qivnet {

class IOBreaker {
 public:
  IOBreaker() = default;
  virtual ~IOBreaker();

  IOBreaker(const IOBreaker&) = delete;
  IOBreaker& operator=(const IOBreaker&) = delete;

  // Opens a fresh pipe with both ends non-blocking (closing any previous one); false on failure.
  bool Create();
  // Makes the read end readable; false without a pipe or when the byte could not be written.
  bool Break();
  // Reads the waiting bytes; false without a pipe or on a read error other than EAGAIN.
  bool Clear();
  // Closes both ends.
  void Destroy();

  // The end to wait on, -1 without a pipe.
  int read_fd();

 private:
  void CloseLocked();

  std::mutex mutex_;
  int fds_[2] = {-1, -1};
  bool broken_ = false;
};

}  // namespace qivnet

#endif  // NETSDK_TRANSPORT_SOCKET_UNIX_IO_BREAKER_H_
