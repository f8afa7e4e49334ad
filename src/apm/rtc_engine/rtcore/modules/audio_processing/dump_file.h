// Process-wide registry of diagnostic dump files of raw samples, named on the fly: 50 slots
// of a name and an open file, and caches of names found present or missing on disk. Used
// from the processing thread only (unguarded). Files are created owner-only.
//
// Dumps that a file's presence would switch on (types -1 and -2) are written only while the
// explicit switch dump_set_enabled(1) is on; it is off by default.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_DUMP_FILE_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_DUMP_FILE_H_

#include <cstddef>
#include <cstdint>

namespace pelmor_apm {

constexpr int kDumpSlots = 50;
constexpr int kDumpNameSize = 512;
constexpr int kDumpMaxFill = 2112;
constexpr int kDumpUnknownType = -321;

// Writes `count` items of `size` bytes to the file registered under `name` (opened on first
// use, "wb", with the local time "%02d-%02d-%02d" and ".pcm" appended when `dated` is 1).
// Null data writes `count` (at most 2112) copies of `fill`; size must then be 2. Returns the
// number of items written (0 when no slot is free or the file cannot be opened).
size_t fwrite_t_dg(const void* data, size_t size, size_t count, const char* name, int16_t fill,
                   int dated);
// Type 1 undated and 2 dated always; -1 undated and -2 dated only while the switch is on and a
// file of that name existed at the first check; other types nothing. Returns 0, or -321 for
// type 0.
int dump_write(const void* data, size_t size, size_t count, const char* name, int16_t fill,
               int type);
// 1 when a file of that name was present at the first check, else 0 (cached for good).
int dump_exists(const char* name);
// Flushes and closes every open file and frees its slot.
void dump_close_all();
// Switch for the presence-triggered dump types; 0 (off) at start.
void dump_set_enabled(int on);
int dump_enabled();

// Clock for dated names (tests); null restores the local time.
typedef void (*DumpClock)(int* hour, int* minute, int* second);
void dump_set_clock(DumpClock clock);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_DUMP_FILE_H_
