/*
 * Stores settings as text in two tables, picked by first_table. DataDiction converts numbers and
 * flags to text on writing and back on reading, so a value may be read as another type than it was
 * written. It does no locking itself: PropertyDatabase takes the chosen table's lock around each
 * call.
 */
#include "common/rtcore/rtc_base/property_database.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace rtc {

void DataDiction::SetInt(const std::string& key, int value) {
  // The longest 32-bit value, -2147483648, needs 11 characters and a terminator.
  char text[16];
  snprintf(text, sizeof(text), "%d", value);
  values_[key] = text;
}

void DataDiction::SetBool(const std::string& key, bool value) {
  values_[key] = value ? "true" : "false";
}

void DataDiction::SetString(const std::string& key, const std::string& value) {
  values_[key] = value;
}

int DataDiction::GetInt(const std::string& key, int default_value) const {
  auto it = values_.find(key);
  if (it == values_.end()) return default_value;
  // Reads leading digits only: "12ab" gives 12 and "true" gives 0. The default is used for a
  // missing key, not for text that is no number.
  const long value = strtol(it->second.c_str(), nullptr, 10);
  // Out-of-range text clamps instead of wrapping into an unrelated int.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool DataDiction::GetBool(const std::string& key, bool default_value) const {
  auto it = values_.find(key);
  if (it == values_.end()) return default_value;
  // Anything except the exact text "false" is true, even the "0" that SetInt stores.
  return it->second != "false";
}

std::string DataDiction::GetString(const std::string& key, const std::string& default_value) const {
  auto it = values_.find(key);
  return it == values_.end() ? default_value : it->second;
}

PropertyDatabase& PropertyDatabase::Instance() {
  // Never destroyed: device threads may still write while the process exits.
  static PropertyDatabase* const instance = [] {
    // Placement new into static storage registers no destructor, and C++ runs this initializer
    // once even if several threads arrive together.
    alignas(PropertyDatabase) static unsigned char storage[sizeof(PropertyDatabase)];
    return new (storage) PropertyDatabase();
  }();
  return *instance;
}

int PropertyDatabase::SetInt(bool first_table, const std::string& key, int value) {
  std::lock_guard<std::mutex> lock(Lock(first_table));
  Table(first_table).SetInt(key, value);
  return 0;
}

int PropertyDatabase::SetBool(bool first_table, const std::string& key, bool value) {
  std::lock_guard<std::mutex> lock(Lock(first_table));
  Table(first_table).SetBool(key, value);
  return 0;
}

int PropertyDatabase::SetString(bool first_table, const std::string& key,
                                const std::string& value) {
  std::lock_guard<std::mutex> lock(Lock(first_table));
  Table(first_table).SetString(key, value);
  return 0;
}

int PropertyDatabase::GetInt(bool first_table, const std::string& key, int default_value) {
  std::lock_guard<std::mutex> lock(Lock(first_table));
  return Table(first_table).GetInt(key, default_value);
}

bool PropertyDatabase::GetBool(bool first_table, const std::string& key, bool default_value) {
  std::lock_guard<std::mutex> lock(Lock(first_table));
  return Table(first_table).GetBool(key, default_value);
}

std::string PropertyDatabase::GetString(bool first_table, const std::string& key,
                                        const std::string& default_value) {
  std::lock_guard<std::mutex> lock(Lock(first_table));
  // Returned by value, so the caller's string stays valid after the lock is released and the entry
  // changes.
  return Table(first_table).GetString(key, default_value);
}

void PropertyDatabase::ClearForTesting() {
  for (bool first : {true, false}) {
    // Each lock is released before the next is taken, so another thread may see one table cleared
    // and the other still full.
    std::lock_guard<std::mutex> lock(Lock(first));
    Table(first).Clear();
  }
}

}  // namespace rtc
