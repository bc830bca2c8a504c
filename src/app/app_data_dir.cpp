/*
 * Keeps one path for the whole process, written once and then read without a lock; a second write
 * or an early read ends the process.
 */
#include "app/app_data_dir.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "common/console.h"

namespace qvl {

namespace {
std::once_flag g_once;
std::atomic<bool> g_set{false};
std::filesystem::path g_dir;
}  // namespace

void fatal(std::string_view text) {
  console::err(text);
  std::_Exit(101);
}

void set_app_data_dir(std::filesystem::path dir) {
  bool stored = false;
  std::call_once(g_once, [&] {
    g_dir = std::move(dir);
    // Set after the path, with release order, so a reader that acquires true sees the finished
    // path.
    g_set.store(true, std::memory_order_release);
    stored = true;
  });
  if (!stored) fatal("APP_DATA_DIR already initialized");
}

const std::filesystem::path& app_data_dir() {
  if (!g_set.load(std::memory_order_acquire)) fatal("APP_DATA_DIR not initialized");
  return g_dir;
}

}  // namespace qvl
