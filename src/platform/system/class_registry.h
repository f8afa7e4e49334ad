// Classes looked up by name at run time, standing in for the class-by-name and
// selector-by-name lookups of the mobile runtime: an optional framework that the host may
// link registers its classes here, and the kit drives them only through message names. The
// registry is empty by default; tests register fakes. Objects answer messages on the calling
// thread.
#ifndef PLATFORM_SYSTEM_CLASS_REGISTRY_H_
#define PLATFORM_SYSTEM_CLASS_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class RuntimeObject;

// An argument or result of a message: the member that the message's signature names.
struct RuntimeValue {
  int64_t integer = 0;
  std::string text;
  const void* pointer = nullptr;
  std::shared_ptr<RuntimeObject> object;
};
using RuntimeArgs = std::vector<RuntimeValue>;

// Whether an object has a method for a message, and whether that method returns a value.
enum class MethodKind { kNone, kNoResult, kResult };

class RuntimeObject {
 public:
  virtual ~RuntimeObject() = default;
  virtual MethodKind Method(const std::string& selector) const = 0;
  // Sends a message the object has a method for; the result is empty for kNoResult methods.
  virtual RuntimeValue Send(const std::string& selector, const RuntimeArgs& args) = 0;

  bool RespondsTo(const std::string& selector) const {
    return Method(selector) != MethodKind::kNone;
  }
};

// A class object: answers class messages and makes initialised instances.
class RuntimeClass : public RuntimeObject {
 public:
  virtual std::shared_ptr<RuntimeObject> NewInstance() = 0;
};

// Null when no class of that name is registered.
std::shared_ptr<RuntimeClass> LookupClass(const std::string& name);
// A null class removes the name.
void RegisterClass(const std::string& name, std::shared_ptr<RuntimeClass> runtime_class);
void ResetClassRegistryForTesting();

}  // namespace platform

#endif  // PLATFORM_SYSTEM_CLASS_REGISTRY_H_
