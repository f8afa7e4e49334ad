// The application-state notifier that stands in for the mobile OS's application object and
// default notification centre: the current state and observers of the did-become-active and
// will-resign-active notifications. The host program starts active; a test (or a host that
// wants to model backgrounding) moves it with SetApplicationStateForTesting, which posts the
// notifications on the calling thread.
#ifndef PLATFORM_SYSTEM_APPLICATION_STATE_H_
#define PLATFORM_SYSTEM_APPLICATION_STATE_H_

#include <cstdint>
#include <functional>

namespace platform {

enum class ApplicationState { kActive, kInactive, kBackground };
enum class ApplicationEvent { kDidBecomeActive, kWillResignActive };

using ApplicationObserverId = int64_t;

ApplicationState CurrentApplicationState();

// Returns an id for RemoveApplicationObserver. Observers run on the thread that posts.
ApplicationObserverId AddApplicationObserver(ApplicationEvent event,
                                             std::function<void()> callback);
// Once this returns, the observer is not running and will not run again (unless called from
// inside that observer, which may remove itself).
void RemoveApplicationObserver(ApplicationObserverId id);

// Test control: moves the application to `state`. Leaving the active state posts
// will-resign-active; entering it posts did-become-active.
void SetApplicationStateForTesting(ApplicationState state);

}  // namespace platform

#endif  // PLATFORM_SYSTEM_APPLICATION_STATE_H_
