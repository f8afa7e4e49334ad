// Test helper: keeps the software encoder's reconstruction of every frame it codes, so a test can
// check that a decoder's picture equals what the encoder meant, frame by frame.
//
// While a ReconstructionRecorder lives, every software encoder adapter created without a creator
// of its own wraps its library encoder. The wrapper sets the reconstruction dump switch
// (bEncToolSwitch[7]) in the record before initialisation, since a running encoder does not take
// that switch alone, and names the dump file in the recorder's temporary directory: a new file
// after initialisation and after each option that may rebuild the coding context (a rebuilt
// context forgets the name, or re-opens a kept one from its start). After each coded frame it
// notes where the frame's bytes landed, with the source picture's timestamp and size.
//
// Any thread: the encoders run on theirs, the test reads on its own. Adapters that outlive the
// recorder keep working; their dumps then go nowhere.
#ifndef TESTING_RECONSTRUCTION_RECORDER_RECONSTRUCTION_RECORDER_H_
#define TESTING_RECONSTRUCTION_RECORDER_RECONSTRUCTION_RECORDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/scoped_temp_dir.h"

namespace morvo_testing {

// One coded frame's reconstruction in a dump file: I420, planes packed, cropped to the picture.
struct ReconstructedFrame {
  int64_t timestamp_ms = 0;  // of the source picture
  int32_t width = 0;
  int32_t height = 0;
  int32_t encoder = 0;  // the library encoder's number, in creation order from 0
  std::string file;
  int64_t offset = 0;
  int64_t size = 0;
};

class ReconstructionRecorder {
 public:
  struct State;

  ReconstructionRecorder();
  ~ReconstructionRecorder();
  ReconstructionRecorder(const ReconstructionRecorder&) = delete;
  ReconstructionRecorder& operator=(const ReconstructionRecorder&) = delete;

  // Every frame coded so far, in output order.
  std::vector<ReconstructedFrame> Frames() const;
  // The samples of `frame`; empty when the dump is short or unreadable.
  std::vector<uint8_t> Read(const ReconstructedFrame& frame) const;
  // The reconstruction of the last frame coded from the picture with `timestamp_ms`; false when
  // no such frame was coded.
  bool Find(int64_t timestamp_ms, std::vector<uint8_t>* samples) const;
  // Each SetOption the adapters made, in call order: (option id, the library's answer).
  std::vector<std::pair<int32_t, int32_t>> OptionAnswers() const;

  const std::string& directory() const { return dir_.path(); }

 private:
  logtest::ScopedTempDir dir_;
  std::shared_ptr<State> state_;
};

}  // namespace morvo_testing

#endif  // TESTING_RECONSTRUCTION_RECORDER_RECONSTRUCTION_RECORDER_H_
