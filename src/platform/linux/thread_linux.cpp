/*
 * Runs a callable to completion on a POSIX thread, handing over its name and body through a struct
 * on the caller's stack, which stays valid because the caller joins before returning.
 */
#include <pthread.h>

#include "common/text.h"
#include "platform/thread.h"

namespace qvl::platform {

namespace {
struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  // Linux keeps at most 15 characters of a thread name.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}
}  // namespace

Result<void> run_on_new_thread(std::size_t stack_bytes, const std::string& name,
                               std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  ThreadStart start{name, std::move(body)};
  pthread_t thread{};
  // Pthread calls return their error number, so a refused stack size, such as one below
  // PTHREAD_STACK_MIN, skips creation and reaches the same error return.
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  pthread_join(thread, nullptr);
  return success();
}

}  // namespace qvl::platform
