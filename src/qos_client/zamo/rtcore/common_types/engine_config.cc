/*
 * Combines the engine's health flags into one network verdict and keeps a process-wide table of
 * text options. The verdict reads relaxed atomics without a lock, whereas each table operation
 * takes the table's mutex, so both can be used from several threads.
 */
#include "qos_client/zamo/rtcore/common_types/engine_config.h"

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

bool IsNetworkOk(const EngineConfig* config) {
  if (config == nullptr) return true;
  // Each flag is loaded once, so the log line shows the very values behind the verdict. The loads
  // are independent and do not form a snapshot of one instant.
  const bool small = config->small_ok.load(std::memory_order_relaxed);
  const bool large = config->large_ok.load(std::memory_order_relaxed);
  const bool super = config->super_ok.load(std::memory_order_relaxed);
  const bool screen = config->screen_ok.load(std::memory_order_relaxed);
  const bool network = config->network_ok.load(std::memory_order_relaxed);
  const bool downlink = config->downlink_ok.load(std::memory_order_relaxed);
  const bool ok = small && large && super && screen && network && downlink;
  ZAMO_LOG(kLogVerbose) << "IsNetworkOk. ret=" << ok << " small " << small << " large " << large
                        << " super " << super << " screen " << screen << " networl " << network
                        << " downlink " << downlink;
  return ok;
}

namespace {

struct Options {
  std::mutex mutex;
  std::map<std::string, std::string> values;
};

// The function-local static is initialised once, even when several threads make the first call
// together.
Options& GetOptions() {
  // Never destroyed: threads still running at exit may look an option up.
  static Options* const options = new Options();
  return *options;
}

}  // namespace

bool OptionTable::Lookup(const std::string& name, const std::string& expected) {
  Options& options = GetOptions();
  std::lock_guard<std::mutex> lock(options.mutex);
  auto it = options.values.find(name);
  // A name that was not stored answers false whatever value is expected; a stored one must match
  // exactly, including case.
  return it != options.values.end() && it->second == expected;
}

void OptionTable::Set(const std::string& name, const std::string& value) {
  Options& options = GetOptions();
  std::lock_guard<std::mutex> lock(options.mutex);
  // Adds the option or replaces its earlier value.
  options.values[name] = value;
}

void OptionTable::Clear() {
  Options& options = GetOptions();
  std::lock_guard<std::mutex> lock(options.mutex);
  options.values.clear();
}

}  // namespace rtcore_qos
