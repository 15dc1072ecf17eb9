// SPDX-License-Identifier: GPL-3.0-or-later
// Tells ThreadSanitizer about hand-overs that oneTBB and OpenCV make inside
// their own (uninstrumented) libraries: work handed to a pool, and the join
// after it. Compiles to nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TILVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TILVANE_TSAN 1
#endif
#endif

#ifdef TILVANE_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace tilvane {

// Everything before this on one thread happens before what follows a
// matching `synced_after` on another.
inline void synced_before([[maybe_unused]] const void* token) {
#ifdef TILVANE_TSAN
    __tsan_release(const_cast<void*>(token));
#endif
}
inline void synced_after([[maybe_unused]] const void* token) {
#ifdef TILVANE_TSAN
    __tsan_acquire(const_cast<void*>(token));
#endif
}

}  // namespace tilvane
