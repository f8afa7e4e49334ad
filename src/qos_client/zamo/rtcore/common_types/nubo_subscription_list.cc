/*
 * Keeps one entry per stream that is pushed by subscription and decides from it whether the stream
 * should be pushed. Publish updates create and remove entries, server notifications set the flags
 * of the existing ones, and a key-frame request can switch one on in between. The queries only
 * read what these left behind.
 */
#include "qos_client/zamo/rtcore/common_types/nubo_subscription_list.h"

#include <algorithm>
#include <set>

#include "common/rtcore/rtc_base/time_utils.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

void NuboSubscriptionList::OnPublishUpdate(const std::vector<PublishStreamInfo>& streams) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::string> published;
  for (const PublishStreamInfo& stream : streams) published.insert(stream.name);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Erasing yields the next valid iterator; advancing an erased one would be undefined.
    it = published.count(it->first) ? std::next(it) : entries_.erase(it);
  }
  std::string text;
  for (const PublishStreamInfo& stream : streams) {
    if (stream.push_by_sub == 0) continue;
    // Indexing creates a missing entry with its defaults and leaves an existing one alone, so
    // publishing again does not reset its flags.
    const Entry& entry = entries_[stream.name];
    text += stream.name + ":" + (entry.push ? "1" : "0") + " ";
  }
  ZAMO_LOG(kLogInfo) << "NuboSubscriptionList::OnPublishUpdate, " << text;
}

bool NuboSubscriptionList::OnNotifyPushBySub(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool changed = false;
  std::string text;
  for (auto& [name, entry] : entries_) {
    const bool listed = std::find(names.begin(), names.end(), name) != names.end();
    if (entry.push != listed) {
      // Stamped only on a flip, so repeating the same list does not prolong the time a dropped
      // stream keeps pushing.
      entry.change_time_ms = rtc::MonotonicMillis();
      changed = true;
    }
    entry.push = listed;
    entry.allowed = !listed;
    text += name + ":" + (listed ? "1" : "0") + "  ";
  }
  if (changed) ZAMO_LOG(kLogInfo) << "noti push_by_sub chg: " << text;
  return changed;
}

bool NuboSubscriptionList::StartPushByFir(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  const bool started = !it->second.push;
  if (started) ZAMO_LOG(kLogError) << "nubo push_by_sub: start pushing by fir " << name;
  // The change time stays as it was: it is read only while push is off, and the notification that
  // turns push off stamps it.
  it->second.push = true;
  it->second.allowed = false;
  ZAMO_LOG(kLogInfo) << "fir push_by_sub: " << name;
  return started;
}

bool NuboSubscriptionList::ShouldPush(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  if (it->second.push) return true;
  // A stream dropped at 1000 ms is still pushed at 1499 and no longer at 1500.
  return rtc::MonotonicMillis() < it->second.change_time_ms + kKeepPushingMs;
}

bool NuboSubscriptionList::IsStreamAllowed(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(name);
  return it == entries_.end() || it->second.allowed;
}

}  // namespace rtcore_qos
