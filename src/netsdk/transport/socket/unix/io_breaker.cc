/*
 * Lets one thread wake another that waits on a file descriptor, by means of a pipe. Break writes a
 * byte and sets `broken_`, so further calls add nothing until Clear drains the pipe and resets the
 * flag. The mutex keeps flag and pipe in step. Create must succeed before the others are of use.
 */
#include "netsdk/transport/socket/unix/io_breaker.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "netsdk/common/netsdk_logger.h"

namespace qivnet {
namespace {
constexpr char kSource[] = "io_breaker.cc";
}  // namespace

IOBreaker::~IOBreaker() { Destroy(); }

void IOBreaker::CloseLocked() {
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool IOBreaker::Create() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated Create replaces the pipe, so a descriptor obtained earlier from read_fd no longer
  // applies.
  CloseLocked();
  broken_ = false;
  int ret = pipe(fds_);
  if (ret != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "pipe fail, ret=%d, errno=%d", ret, errno);
    fds_[0] = fds_[1] = -1;
    return false;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "pipe ok, readfd=%d, writefd=%d", fds_[0], fds_[1]);
  int f0 = fcntl(fds_[0], F_GETFL);
  int f1 = fcntl(fds_[1], F_GETFL);
  if (f0 < 0 || f1 < 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "pipe get status fail, f0=%d, f1=%d", f0, f1);
    CloseLocked();
    return false;
  }
  // Clear may find the pipe empty; a blocking read would then hang while holding `mutex_`, and
  // Break could not get in to write.
  int r0 = fcntl(fds_[0], F_SETFL, f0 | O_NONBLOCK);
  int r1 = fcntl(fds_[1], F_SETFL, f1 | O_NONBLOCK);
  if (r0 < 0 || r1 < 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "pipe fcntl error, r0=%d, r1=%d", r0, r1);
    CloseLocked();
    return false;
  }
  return true;
}

bool IOBreaker::Break() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fds_[0] < 0 || fds_[1] < 0) return false;
  if (!broken_) {
    const char byte = '1';
    ssize_t ret = write(fds_[1], &byte, 1);
    broken_ = true;
    if (ret != 1) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "break fail, ret=%zd, errno=%d", ret, errno);
      broken_ = false;
      return false;
    }
  }
  return true;
}

bool IOBreaker::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fds_[0] < 0 || fds_[1] < 0) return false;
  char bytes[128];
  ssize_t ret = read(fds_[0], bytes, sizeof(bytes));
  // EAGAIN means the pipe is already empty, which is the state wanted. On other errors the flag
  // stays as it was.
  if (ret >= 0 || errno == EAGAIN) {
    broken_ = false;
    return true;
  }
  NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr, "clear fail, Ret=%zd, errno=%d", ret, errno);
  return false;
}

void IOBreaker::Destroy() {
  std::lock_guard<std::mutex> lock(mutex_);
  broken_ = false;
  CloseLocked();
}

int IOBreaker::read_fd() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fds_[0];
}

}  // namespace qivnet
