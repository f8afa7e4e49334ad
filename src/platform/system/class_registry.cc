/*
 * Maps names to shared class objects in one process-wide table under a mutex. Lookup hands out a
 * shared_ptr, so a class stays alive for its holder after the name is replaced or erased.
 */
#include "platform/system/class_registry.h"

#include <map>
#include <mutex>

namespace platform {
namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<RuntimeClass>> classes;
};

Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

std::shared_ptr<RuntimeClass> LookupClass(const std::string& name) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  auto it = registry.classes.find(name);
  return it == registry.classes.end() ? nullptr : it->second;
}

void RegisterClass(const std::string& name, std::shared_ptr<RuntimeClass> runtime_class) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  if (runtime_class) {
    registry.classes[name] = std::move(runtime_class);
  } else {
    registry.classes.erase(name);
  }
}

void ResetClassRegistryForTesting() {
  // Declared before the lock guard, so it is destroyed after the mutex is released; class
  // destructors run by the reset can then call the registry without deadlock.
  std::map<std::string, std::shared_ptr<RuntimeClass>> dropped;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  dropped.swap(registry.classes);
}

}  // namespace platform
