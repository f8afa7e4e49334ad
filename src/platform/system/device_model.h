// The hardware model identifier and operating-system version text, read from uname: the
// machine field ("x86_64") stands in for the mobile OS's model identifier and the release
// field ("6.1.0-13-amd64") for its system version; the brand is the platform's name. Tests can
// inject the first two.
#ifndef PLATFORM_SYSTEM_DEVICE_MODEL_H_
#define PLATFORM_SYSTEM_DEVICE_MODEL_H_

#include <string>

namespace platform {

std::string HardwareModel();
// The maker's name that platform descriptions carry beside the model: "linux" on this
// platform, where the machine's maker is not known.
std::string DeviceBrand();
std::string SystemVersionText();

// Test controls: while set, the functions above return the injected text. An empty text
// removes the injection.
void SetHardwareModelForTesting(const std::string& model);
void SetSystemVersionForTesting(const std::string& version);

}  // namespace platform

#endif  // PLATFORM_SYSTEM_DEVICE_MODEL_H_
