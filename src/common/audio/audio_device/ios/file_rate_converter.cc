#include "common/audio/audio_device/ios/file_rate_converter.h"

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/general_resampler.h"

namespace rtcore {
namespace {

class FileRateConverter : public platform::RateConverter {
 public:
  bool Configure(int from_hz, int to_hz) {
    if (pelmor_apm::general_resample_cfg(&state_, from_hz, to_hz) != 0) return false;
    // Rates above 48 kHz go through a halving or doubling stage in batches of their own.
    const int32_t batch =
        state_.n_pre + state_.n_post > 0 ? state_.batch_size_prepost : state_.batch_size;
    if (batch <= 0 || int64_t{batch} * to_hz % from_hz != 0) return false;
    block_in_ = static_cast<size_t>(batch);
    block_out_ = static_cast<size_t>(int64_t{batch} * to_hz / from_hz);
    return true;
  }

  size_t block_in() const override { return block_in_; }
  size_t block_out() const override { return block_out_; }
  void Convert(const int16_t* in, int16_t* out) override {
    pelmor_apm::general_resample_proc(&state_, out, in, static_cast<int32_t>(block_in_));
  }

 private:
  pelmor_apm::GeneralResampleState state_;
  size_t block_in_ = 0;
  size_t block_out_ = 0;
};

}  // namespace

std::unique_ptr<platform::RateConverter> NewFileRateConverter(int from_hz, int to_hz) {
  auto converter = std::make_unique<FileRateConverter>();
  if (!converter->Configure(from_hz, to_hz)) return nullptr;
  return converter;
}

}  // namespace rtcore
