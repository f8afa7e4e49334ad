#include "common/rtcore/rtc_base/metrics.h"

#include <atomic>
#include <cstdlib>

namespace rtcore {
namespace histograms {

class Histogram {
 public:
  void Add(int sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(sample);
  }
  std::vector<int> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> samples_;
};

namespace {

std::atomic<ScopedHistogramRecorderForTest*> g_recorder{nullptr};

}  // namespace

Histogram* ScopedHistogramRecorderForTest::Find(const std::string& name) {
  ScopedHistogramRecorderForTest* recorder = g_recorder.load();
  if (recorder == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(recorder->mutex_);
  std::unique_ptr<Histogram>& histogram = recorder->histograms_[name];
  if (!histogram) histogram = std::make_unique<Histogram>();
  return histogram.get();
}

Histogram* GetCounts(const std::string& name, int, int, int) {
  return ScopedHistogramRecorderForTest::Find(name);
}
Histogram* GetEnumeration(const std::string& name, int) {
  return ScopedHistogramRecorderForTest::Find(name);
}

void Add(Histogram* histogram, int sample) {
  if (histogram) histogram->Add(sample);
}

ScopedHistogramRecorderForTest::ScopedHistogramRecorderForTest() {
  ScopedHistogramRecorderForTest* expected = nullptr;
  if (!g_recorder.compare_exchange_strong(expected, this)) abort();  // one at a time
}

ScopedHistogramRecorderForTest::~ScopedHistogramRecorderForTest() { g_recorder.store(nullptr); }

std::vector<int> ScopedHistogramRecorderForTest::Samples(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = histograms_.find(name);
  return it == histograms_.end() ? std::vector<int>() : it->second->samples();
}

}  // namespace histograms
}  // namespace rtcore
