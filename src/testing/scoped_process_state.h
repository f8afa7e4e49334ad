// Puts the process-wide state that the kit's stores and platform stand-ins keep back to how a
// new process starts: the log file (closed), the property database, the kit's audio session
// wrapper and its shared configurations, the platform audio session and the virtual audio I/O,
// the camera device list, device orientation and manual-frames flag, the process camera
// override, the application state, the compression-session test controls, the main run loop
// and the class registry. A test fixture holds one as its first member, so no test inherits
// state from the one before or leaves any to the one after.
#ifndef TESTING_SCOPED_PROCESS_STATE_H_
#define TESTING_SCOPED_PROCESS_STATE_H_

namespace morvo_testing {

class ScopedProcessStateForTest {
 public:
  ScopedProcessStateForTest() { ResetAll(); }
  ~ScopedProcessStateForTest() { ResetAll(); }
  ScopedProcessStateForTest(const ScopedProcessStateForTest&) = delete;
  ScopedProcessStateForTest& operator=(const ScopedProcessStateForTest&) = delete;

  static void ResetAll();
};

}  // namespace morvo_testing

#endif  // TESTING_SCOPED_PROCESS_STATE_H_
