// The debug overlay's clock: absolute wall-clock time in seconds, and local-time labels of it.
// Tests replace it to step the overlay's dimming and labels by hand.
#ifndef API_MORVO_PUSH_OVERLAY_CLOCK_H_
#define API_MORVO_PUSH_OVERLAY_CLOCK_H_

#include <functional>
#include <string>

double MorvoOverlayNow();
// The time formatted in local time with a strftime format ("%H:%M:%S", "%M:%S").
std::string MorvoOverlayTimeLabel(double seconds, const char* format);
// Null restores the wall clock.
void MorvoOverlaySetClockForTesting(std::function<double()> clock);

#endif  // API_MORVO_PUSH_OVERLAY_CLOCK_H_
