// The radio access technology of the cellular connection, the stand-in for the mobile OS's
// telephony network information. A Linux host has no telephony service, so the answer is the
// empty text (none) unless a test sets one, by the platform's names
// ("CTRadioAccessTechnologyLTE" ...).
#ifndef PLATFORM_NETWORK_RADIO_ACCESS_H_
#define PLATFORM_NETWORK_RADIO_ACCESS_H_

#include <string>

namespace platform {

std::string CurrentRadioAccessTechnology();

// Test control: the technology reported afterwards; the empty text restores none.
void SetRadioAccessTechnologyForTesting(const std::string& technology);

}  // namespace platform

#endif  // PLATFORM_NETWORK_RADIO_ACCESS_H_
