// Runs a function on a thread with a stack of a given size, for the tests
// that check that the deepest compile allowed fits a small thread stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace kym::testing {

/// Whether this build instruments the code with a sanitizer: the compilers'
/// own macros (g++ names AddressSanitizer and ThreadSanitizer, clang names
/// none and answers `__has_feature` instead), or the build's flags when they
/// name `-fsanitize` (UndefinedBehaviorSanitizer has no macro in either).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(__SANITIZE_HWADDRESS__) || defined(KYM_TEST_SANITIZED_BUILD)
#define KYM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer) || __has_feature(hwaddress_sanitizer)
#define KYM_TEST_SANITIZED 1
#endif
#endif

/// The stack the nesting budget is sized for: a 512 KB thread stack in the
/// plain build. A sanitizer's frames are several times larger, so its runs
/// get what they need.
#if defined(KYM_TEST_SANITIZED)
inline constexpr std::size_t kSmallThreadStack = std::size_t{4} << 20;
#else
inline constexpr std::size_t kSmallThreadStack = std::size_t{512} << 10;
#endif

/// Runs `body` on a new thread whose stack is `stack_bytes` and waits for it.
inline void run_on_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("pthread_attr_init");
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    throw std::runtime_error("pthread_attr_setstacksize");
  }
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread;
  const int created =
      pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (created != 0) throw std::runtime_error("pthread_create");
  pthread_join(thread, nullptr);
}

}  // namespace kym::testing
