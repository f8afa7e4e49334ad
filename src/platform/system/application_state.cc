/*
 * Keeps the application state and a list of observers in one process-wide Center, and calls
 * observers when the state moves into or out of active. The public functions take the Center's
 * recursive lock. A change stores the new state before it posts, so a callback that asks for the
 * current state already sees the new one.
 */
#include "platform/system/application_state.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace platform {
namespace {

struct Observer {
  ApplicationObserverId id;
  ApplicationEvent event;
  std::function<void()> callback;
};

struct Center {
  // Recursive: observers may add or remove observers while being notified. Held during
  // delivery so that removal waits for a running callback.
  std::recursive_mutex lock;
  ApplicationState state = ApplicationState::kActive;
  ApplicationObserverId next_id = 1;
  std::vector<Observer> observers;
};

// Built by placement new in static storage and never destroyed, so calls made from other static
// objects' destructors at exit still find a live Center.
Center& GetCenter() {
  static Center* const center = [] {
    alignas(Center) static unsigned char storage[sizeof(Center)];
    return new (storage) Center();
  }();
  return *center;
}

// The caller holds center.lock; callbacks run under it, in the order they were added.
void Post(Center& center, ApplicationEvent event) {
  // Ids first: the list may change while callbacks run.
  std::vector<ApplicationObserverId> ids;
  for (const Observer& o : center.observers) {
    if (o.event == event) ids.push_back(o.id);
  }
  // Looking each id up afresh skips an observer that an earlier callback removed, and one added
  // meanwhile is not in ids and waits for the next event. The break matters too: the callback may
  // have changed the vector, which leaves the inner loop's iterators invalid.
  for (ApplicationObserverId id : ids) {
    for (const Observer& o : center.observers) {
      if (o.id != id) continue;
      std::function<void()> callback = o.callback;  // survives the observer's removal
      callback();
      break;
    }
  }
}

}  // namespace

ApplicationState CurrentApplicationState() {
  Center& center = GetCenter();
  std::lock_guard<std::recursive_mutex> lock(center.lock);
  return center.state;
}

ApplicationObserverId AddApplicationObserver(ApplicationEvent event,
                                             std::function<void()> callback) {
  Center& center = GetCenter();
  std::lock_guard<std::recursive_mutex> lock(center.lock);
  const ApplicationObserverId id = center.next_id++;
  center.observers.push_back(Observer{id, event, std::move(callback)});
  return id;
}

void RemoveApplicationObserver(ApplicationObserverId id) {
  Center& center = GetCenter();
  std::lock_guard<std::recursive_mutex> lock(center.lock);
  for (auto it = center.observers.begin(); it != center.observers.end(); ++it) {
    if (it->id == id) {
      center.observers.erase(it);
      return;
    }
  }
}

void SetApplicationStateForTesting(ApplicationState state) {
  Center& center = GetCenter();
  std::lock_guard<std::recursive_mutex> lock(center.lock);
  const ApplicationState old_state = center.state;
  if (old_state == state) return;
  center.state = state;
  // The two states differ here, so at most one line posts: kActive to kInactive posts the first
  // event, kBackground to kActive the second, kInactive to kBackground neither.
  if (old_state == ApplicationState::kActive) Post(center, ApplicationEvent::kWillResignActive);
  if (state == ApplicationState::kActive) Post(center, ApplicationEvent::kDidBecomeActive);
}

}  // namespace platform
