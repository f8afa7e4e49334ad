// Where the kit keeps its files on this platform. The caches directory stands in for the
// mobile OS's per-application caches folder: MORVO_CACHE_DIR, else $XDG_CACHE_HOME/morvo,
// else $HOME/.cache/morvo. The application directory stands in for its documents and
// application-support folders: MORVO_APP_DIR, else $HOME/.local/share/morvo.
#ifndef PLATFORM_SYSTEM_PATHS_H_
#define PLATFORM_SYSTEM_PATHS_H_

#include <cstdio>
#include <string>

namespace platform {

// Mode of the directories the kit makes, for its private data or where the host asked.
constexpr unsigned kPrivateDirMode = 0700;

// The caches directory, without a trailing '/'. It and its missing parents are created
// (owner-only) when absent; the path is returned even when that fails.
std::string CachesDirectory();

// The application directory, without a trailing '/', created (owner-only) like the caches
// directory.
std::string ApplicationDirectory();

// Creates `path` and every missing component with `mode`. True when it is a directory
// afterwards (also when it existed already).
bool MakeDirectories(const std::string& path, unsigned mode);

// True when `path` exists and the process may write into it.
bool IsWritable(const std::string& path);

// Opens `path` for reading ("rb") when it is a regular file; null otherwise. Files named by
// outside data go through it: a pipe would block the reader, a device would never end.
FILE* OpenRegularFile(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_SYSTEM_PATHS_H_
