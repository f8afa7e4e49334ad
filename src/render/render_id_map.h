// Finds views and animations by the integer id a render operation names, without owning
// them. Callers lock the weak pointer and treat an expired one like an absent id. Runs on
// the render thread.
#ifndef RENDER_RENDER_ID_MAP_H_
#define RENDER_RENDER_ID_MAP_H_

#include <cstdint>
#include <map>
#include <memory>

#include "logging/log_printf.h"

template <typename T>
class RenderIdMap {
 public:
  // An id already present keeps its first object.
  void Add(int32_t id, std::weak_ptr<T> object) {
    if (map_.count(id)) {
      VYX_LOG(rtc::kLogWarning, "VideoRender", "video render vid has id %d", id);
      return;
    }
    map_.emplace(id, std::move(object));
  }
  void Remove(int32_t id) {
    if (map_.erase(id))
      VYX_LOG(rtc::kLogWarning, "VideoRender", "video render vid erase id %d", id);
  }
  std::weak_ptr<T> Find(int32_t id) const {
    auto it = map_.find(id);
    return it == map_.end() ? std::weak_ptr<T>() : it->second;
  }
  void Clear() { map_.clear(); }
  size_t size() const { return map_.size(); }

 private:
  std::map<int32_t, std::weak_ptr<T>> map_;
};

#endif  // RENDER_RENDER_ID_MAP_H_
