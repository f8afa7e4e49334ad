/*
 * Keeps process-wide tallies of GL work in independent atomics that any thread may bump. Relaxed
 * order is enough because the numbers guard no other data.
 */
#include "platform/gl/gl_work.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<int64_t> g_draws{0};
std::atomic<int64_t> g_read_backs{0};
std::atomic<int64_t> g_uploads{0};
std::atomic<int64_t> g_uploaded_texels{0};

}  // namespace

void CountGlDraw() { g_draws.fetch_add(1, std::memory_order_relaxed); }

void CountGlReadBack() { g_read_backs.fetch_add(1, std::memory_order_relaxed); }

void CountGlUpload(int64_t texels) {
  g_uploads.fetch_add(1, std::memory_order_relaxed);
  g_uploaded_texels.fetch_add(texels, std::memory_order_relaxed);
}

// Each counter is loaded separately, so a snapshot taken during an upload may include the upload
// but not yet its texels.
GlWorkCounts GlWork() {
  GlWorkCounts counts;
  counts.draws = g_draws.load(std::memory_order_relaxed);
  counts.read_backs = g_read_backs.load(std::memory_order_relaxed);
  counts.uploads = g_uploads.load(std::memory_order_relaxed);
  counts.uploaded_texels = g_uploaded_texels.load(std::memory_order_relaxed);
  return counts;
}

}  // namespace platform
