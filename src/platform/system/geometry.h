// Stand-in for the platform's geometry value: a size in points or pixels, as doubles. It is the
// public interface's size record, so sizes pass between the kit and the host unconverted.
#ifndef PLATFORM_SYSTEM_GEOMETRY_H_
#define PLATFORM_SYSTEM_GEOMETRY_H_

#include "morvo/morvo_geometry.h"

namespace platform {

using Size = ::MorvoSize;

}  // namespace platform

#endif  // PLATFORM_SYSTEM_GEOMETRY_H_
