/*
 * Backs the histogram hooks with a process-wide map from name to sample list, gated by one atomic
 * flag. Both getters go through Find, which tests the flag before it touches the map, and Add
 * accepts Find's null. The registry mutex guards the map and each histogram's mutex guards its
 * samples; where both are needed, the registry's is taken first.
 */
#include "common/rtcore/rtc_base/metrics.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace rtcore {
namespace histograms {

class Histogram {
 public:
  void Add(int sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(sample);
  }
  // Returns a copy made under the lock, so the caller can read it while other threads add samples.
  std::vector<int> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<int> samples_;
};

namespace {

std::atomic<bool> g_recording{false};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Histogram>> histograms;
};

Registry& GetRegistry() {
  // Never destroyed: histograms handed out stay valid for the whole process.
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace

Histogram* ScopedHistogramRecorderForTest::Find(const std::string& name) {
  if (!g_recording.load()) return nullptr;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // For a new name operator[] inserts an empty pointer, which the next line fills.
  std::unique_ptr<Histogram>& histogram = registry.histograms[name];
  if (!histogram) histogram = std::make_unique<Histogram>();
  return histogram.get();
}

// The range and bucket count are ignored because samples are kept as raw values.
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
  if (g_recording.exchange(true)) abort();  // one at a time
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Histograms are emptied in place, not erased, so pointers cached under an earlier recorder stay
  // valid.
  for (auto& [name, histogram] : registry.histograms) histogram->Clear();
}

// Samples stay in the registry until the next recorder's constructor clears them.
ScopedHistogramRecorderForTest::~ScopedHistogramRecorderForTest() { g_recording.store(false); }

std::vector<int> ScopedHistogramRecorderForTest::Samples(const std::string& name) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Uses find and not operator[], so asking for an unknown name creates no entry.
  auto it = registry.histograms.find(name);
  return it == registry.histograms.end() ? std::vector<int>() : it->second->samples();
}

}  // namespace histograms
}  // namespace rtcore
