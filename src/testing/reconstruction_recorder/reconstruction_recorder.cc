/*
 * Installs a creator that puts a forwarding wrapper around each library encoder, and learns where
 * each picture's reconstruction lies by measuring the dump file before and after the encode call.
 * The wrappers add their records to a State they share with the recorder, guarded by its mutex.
 * Frames and OptionAnswers copy those records out under the same mutex. Read then fetches the
 * bytes from the file a record names, and Find combines the two by timestamp.
 */
#include "testing/reconstruction_recorder/reconstruction_recorder.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "codec/h264/encoder/isvc_encoder.h"
#include "common/video/video_encoder/component/virod264/virod264_encoder_impl.h"

namespace morvo_testing {

constexpr int32_t kDumpSwitch = 7;  // bEncToolSwitch entry of the reconstruction dump

// Held through shared_ptr by the recorder and by each wrapper, so a wrapper that outlives the
// recorder still has a valid mutex and lists. The directory is set before the creator is installed
// and not changed here afterwards, so it is read without the lock; the other fields need it.
struct ReconstructionRecorder::State {
  std::string directory;
  std::mutex mutex;
  int32_t encoders = 0;
  std::vector<ReconstructedFrame> frames;
  std::vector<std::pair<int32_t, int32_t>> answers;
};

namespace {

// A file that cannot be examined counts as 0 bytes. Before the first dump file is named the path
// is empty, so both measurements around an encode give 0 and no frame is recorded.
int64_t FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

// Options after which the library may have rebuilt its coding context.
bool MayRebuild(int32_t id) {
  return id == ENCODER_OPTION_SVC_ENCODE_PARAM_BASE || id == ENCODER_OPTION_SVC_ENCODE_PARAM_EXT ||
         id == ENCODER_OPTION_LTR || id == ENCODER_OPTION_SPS_PPS_ID_STRATEGY ||
         id == ENCODER_OPTION_PRESET || id == ENCODER_OPTION_RESOLUTION_CHANGE;
}

// The library encoder with the dump switched on and named, forwarding everything else.
class DumpingEncoder : public ISVCEncoder {
 public:
  // Takes over the inner encoder, which the destructor destroys.
  DumpingEncoder(std::shared_ptr<ReconstructionRecorder::State> state, ISVCEncoder* inner)
      : state_(std::move(state)), inner_(inner) {
    // Encoders may be created on different threads, so each draws its number under the lock; the
    // number also keeps their dump file names apart.
    std::lock_guard<std::mutex> lock(state_->mutex);
    number_ = state_->encoders++;
  }
  ~DumpingEncoder() override { PikeDestroySVCEncoder(inner_); }

  int32_t Initialize(const SEncoderParamBase* param) override { return inner_->Initialize(param); }
  int32_t InitializeExt(const SEncoderParamExt* param) override {
    if (param == nullptr) return inner_->InitializeExt(param);
    // The caller's record is const, so the switch is set in a copy. The dump file is named only
    // after a successful initialisation.
    SEncoderParamExt dumping = *param;
    dumping.bEncToolSwitch[kDumpSwitch] = true;
    const int32_t result = inner_->InitializeExt(&dumping);
    if (result == cmResultSuccess) NameNewFile();
    return result;
  }
  int32_t GetDefaultParams(SEncoderParamExt* param) override {
    return inner_->GetDefaultParams(param);
  }
  int32_t Uninitialize() override { return inner_->Uninitialize(); }
  int32_t EncodeFrame(const SSourcePicture* picture, SFrameBitstreamInfo* info) override {
    // The growth of the file during the call is taken as this picture's reconstruction. For
    // example, a second 320x180 picture that takes the file from 86400 to 172800 bytes is recorded
    // with offset 86400 and size 86400. A call that adds no bytes leaves no record.
    const int64_t before = FileSize(file_);
    const int32_t result = inner_->EncodeFrame(picture, info);
    const int64_t after = FileSize(file_);
    if (picture != nullptr && after > before) {
      ReconstructedFrame frame;
      frame.timestamp_ms = picture->uiTimeStamp;
      frame.width = picture->iPicWidth;
      frame.height = picture->iPicHeight;
      frame.encoder = number_;
      frame.file = file_;
      frame.offset = before;
      frame.size = after - before;
      // Locked only for the append, so a test reading the records does not wait for an encode to
      // finish.
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->frames.push_back(std::move(frame));
    }
    return result;
  }
  int32_t EncodeParameterSets(SFrameBitstreamInfo* info) override {
    return inner_->EncodeParameterSets(info);
  }
  int32_t ForceIntraFrame(bool idr, int32_t layer_id) override {
    return inner_->ForceIntraFrame(idr, layer_id);
  }
  // The adapter gets the library's own answer, which is also kept for OptionAnswers. A new file
  // follows an option that may rebuild, whatever that answer was.
  int32_t SetOption(int32_t id, void* value) override {
    int32_t result;
    if (id == ENCODER_OPTION_SVC_ENCODE_PARAM_EXT && value != nullptr) {
      // A record without the switch would drop the dump at the next rebuild.
      SEncoderParamExt dumping = *static_cast<const SEncoderParamExt*>(value);
      dumping.bEncToolSwitch[kDumpSwitch] = true;
      result = inner_->SetOption(id, &dumping);
    } else {
      result = inner_->SetOption(id, value);
    }
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->answers.emplace_back(id, result);
    }
    if (MayRebuild(id)) NameNewFile();
    return result;
  }
  int32_t GetOption(int32_t id, void* value) override { return inner_->GetOption(id, value); }

 private:
  // The file exists before the library sees its name: a context that was not rebuilt appends
  // to it, a rebuilt one starts it.
  void NameNewFile() {
    // The counter gives each file a fresh name, such as encoder0_0.yuv and then encoder0_1.yuv.
    // Earlier files stay untouched, so the offsets already recorded in them remain valid.
    file_ = state_->directory + "/encoder" + std::to_string(number_) + "_" +
            std::to_string(files_++) + ".yuv";
    if (FILE* f = std::fopen(file_.c_str(), "wb")) std::fclose(f);
    SDumpLayer dump;
    dump.iLayer = 0;
    dump.pFileName = file_.c_str();
    // Goes straight to the inner encoder, so this option does not appear among the recorded
    // answers.
    inner_->SetOption(ENCODER_OPTION_DUMP_FILE_NAME, &dump);
  }

  std::shared_ptr<ReconstructionRecorder::State> state_;
  ISVCEncoder* inner_;
  int32_t number_ = 0;
  int32_t files_ = 0;
  std::string file_;
};

}  // namespace

ReconstructionRecorder::ReconstructionRecorder() : state_(std::make_shared<State>()) {
  state_->directory = dir_.path();
  // The creator holds the state weakly, so being installed does not keep it alive. When lock()
  // finds nothing left, the caller gets the plain library encoder.
  std::weak_ptr<State> weak = state_;
  avbase::ViroD264EncoderImpl::SetProcessCreatorForTesting([weak](ISVCEncoder** out) -> int32_t {
    ISVCEncoder* inner = nullptr;
    const int32_t result = PikeCreateSVCEncoder(&inner);
    // On failure the caller's pointer is left as it was and the library's result is passed on.
    if (result != cmResultSuccess || inner == nullptr) return result;
    std::shared_ptr<State> state = weak.lock();
    *out = state ? new DumpingEncoder(std::move(state), inner) : inner;
    return cmResultSuccess;
  });
}

ReconstructionRecorder::~ReconstructionRecorder() {
  // Encoders created from here on no longer go through this recorder.
  avbase::ViroD264EncoderImpl::SetProcessCreatorForTesting(nullptr);
}

// Returns a copy, so the caller can walk it without the lock while encoders go on appending.
std::vector<ReconstructedFrame> ReconstructionRecorder::Frames() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->frames;
}

std::vector<std::pair<int32_t, int32_t>> ReconstructionRecorder::OptionAnswers() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->answers;
}

// Needs no lock, because the record itself holds the file name, offset and size. A failed seek or
// a short read gives an empty vector, not a partial picture. The file lies in the recorder's
// temporary directory, so read it while the recorder lives.
std::vector<uint8_t> ReconstructionRecorder::Read(const ReconstructedFrame& frame) const {
  std::vector<uint8_t> samples(static_cast<size_t>(frame.size));
  FILE* f = std::fopen(frame.file.c_str(), "rb");
  if (f == nullptr) return {};
  const bool ok = std::fseek(f, static_cast<long>(frame.offset), SEEK_SET) == 0 &&
                  std::fread(samples.data(), 1, samples.size(), f) == samples.size();
  std::fclose(f);
  return ok ? samples : std::vector<uint8_t>();
}

bool ReconstructionRecorder::Find(int64_t timestamp_ms, std::vector<uint8_t>* samples) const {
  const std::vector<ReconstructedFrame> frames = Frames();
  // Searches from the newest record back, so with timestamps 1000, 1040, 1000 a search for 1000
  // returns the third. True means a record was found; the samples are still empty if its bytes
  // cannot be read.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->timestamp_ms == timestamp_ms) {
      *samples = Read(*it);
      return true;
    }
  }
  return false;
}

}  // namespace morvo_testing
