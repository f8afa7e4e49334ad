/*
 * Appends raw samples to files chosen by name at each call, so callers hold no handle. dump_write
 * turns a type into a call of fwrite_t_dg, which finds the open slot for the name or opens a file
 * in a free one; types -1 and -2 must first pass the switch and dump_exists. Slots, name caches
 * and clock are plain globals, and only the switch is atomic. Output may sit in stdio buffers
 * until dump_close_all, which empties the slots but keeps the caches.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/dump_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

struct DumpSlot {
  char name[kDumpNameSize];
  FILE* file;
};

struct NameCache {
  char names[kDumpSlots][kDumpNameSize];
  bool used[kDumpSlots];
};

DumpSlot g_slots[kDumpSlots];
NameCache g_missing;
NameCache g_present;
std::atomic<int> g_enabled{0};
DumpClock g_clock = nullptr;

void LocalClock(int* hour, int* minute, int* second) {
  const time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  *hour = tm_now.tm_hour;
  *minute = tm_now.tm_min;
  *second = tm_now.tm_sec;
}

bool CacheHas(const NameCache& cache, const char* name) {
  for (int i = 0; i < kDumpSlots; ++i) {
    if (cache.used[i] && std::strncmp(cache.names[i], name, kDumpNameSize) == 0) return true;
  }
  return false;
}

void CacheAdd(NameCache* cache, const char* name) {
  for (int i = 0; i < kDumpSlots; ++i) {
    if (!cache->used[i]) {
      std::snprintf(cache->names[i], kDumpNameSize, "%s", name);
      cache->used[i] = true;
      return;
    }
  }
}

// Dumps hold microphone audio: created for the owner only.
FILE* OpenOwnerOnly(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  // A failed fdopen leaves the descriptor with us; after success fclose releases it.
  if (f == nullptr) close(fd);
  return f;
}

}  // namespace

size_t fwrite_t_dg(const void* data, size_t size, size_t count, const char* name, int16_t fill,
                   int dated) {
  if (name == nullptr) return 0;
  int16_t fill_buf[kDumpMaxFill];
  if (data == nullptr) {
    // The fill buffer holds int16_t values, so another item size would misread it.
    RTC_CHECK(size == 2) << "fwrite_t_dg: size == 2";
    if (count > static_cast<size_t>(kDumpMaxFill)) count = kDumpMaxFill;
    for (size_t i = 0; i < count; ++i) fill_buf[i] = fill;
    data = fill_buf;
  }
  DumpSlot* slot = nullptr;
  for (DumpSlot& s : g_slots) {
    // The key is the name without its time suffix, so `dated` matters only on opening: later calls
    // append to whichever file the slot holds.
    if (s.file != nullptr && std::strncmp(s.name, name, kDumpNameSize) == 0) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    for (DumpSlot& s : g_slots) {
      if (s.file == nullptr) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) return 0;
    // The suffix, such as 12-05-09.pcm, takes 12 characters and the terminator one more, so 16
    // extra bytes hold it.
    char path[kDumpNameSize + 16];
    if (dated == 1) {
      int h = 0, m = 0, sec = 0;
      (g_clock != nullptr ? g_clock : LocalClock)(&h, &m, &sec);
      std::snprintf(path, sizeof(path), "%s%02d-%02d-%02d.pcm", name, h, m, sec);
    } else {
      std::snprintf(path, sizeof(path), "%s", name);
    }
    FILE* f = OpenOwnerOnly(path);
    if (f == nullptr) return 0;
    // The slot is filled only after a successful open, so a failure leaves it free and the next
    // call tries again.
    std::snprintf(slot->name, kDumpNameSize, "%s", name);
    slot->file = f;
  }
  return std::fwrite(data, size, count, slot->file);
}

int dump_exists(const char* name) {
  if (CacheHas(g_present, name)) return 1;
  if (CacheHas(g_missing, name)) return 0;
  FILE* f = std::fopen(name, "rb");
  if (f != nullptr) {
    std::fclose(f);
    CacheAdd(&g_present, name);
    return 1;
  }
  CacheAdd(&g_missing, name);
  return 0;
}

int dump_write(const void* data, size_t size, size_t count, const char* name, int16_t fill,
               int type) {
  switch (type) {
    case 0:
      return kDumpUnknownType;
    case 1:
      fwrite_t_dg(data, size, count, name, fill, 0);
      return 0;
    case 2:
      fwrite_t_dg(data, size, count, name, fill, 1);
      return 0;
    case -1:
    case -2:
      // A file's presence alone must not switch on recording of microphone audio.
      if (g_enabled.load(std::memory_order_relaxed) && dump_exists(name)) {
        // When no slot is open for the name, type -1 empties the trigger file and records into it,
        // while type -2 leaves it alone and records into a file with the time appended.
        fwrite_t_dg(data, size, count, name, fill, type == -2 ? 1 : 0);
      }
      return 0;
    default:
      return 0;
  }
}

void dump_close_all() {
  for (DumpSlot& s : g_slots) {
    if (s.file != nullptr) {
      std::fflush(s.file);
      std::fclose(s.file);
    }
    // A null file marks the slot free. A later undated write to the same name opens the file anew
    // and truncates it.
    std::memset(&s, 0, sizeof(s));
  }
}

void dump_set_enabled(int on) { g_enabled.store(on ? 1 : 0, std::memory_order_relaxed); }
int dump_enabled() { return g_enabled.load(std::memory_order_relaxed); }
void dump_set_clock(DumpClock clock) { g_clock = clock; }

}  // namespace pelmor_apm
