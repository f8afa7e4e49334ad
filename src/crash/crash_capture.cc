/*
 * Gives the capture its provider, file descriptor and callback, and sets the flag without which
 * Install and Uninstall do nothing.
 */
#include "crash/crash_capture.h"

#include "crash/crash_file_descriptor.h"

namespace avbase {
namespace crash {

void CrashCapture::Setup(CrashDumpInfoProvider* provider, std::shared_ptr<CrashFileDescriptor> file,
                         CrashCallback callback) {
  if (setup_) return;
  provider_ = provider;
  file_ = std::move(file);
  callback_ = std::move(callback);
  setup_ = true;
}

}  // namespace crash
}  // namespace avbase
