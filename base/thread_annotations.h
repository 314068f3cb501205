// Thin macros over clang's thread-safety attributes. With clang
// (-Wthread-safety) they let the compiler check lock discipline; elsewhere
// they expand to nothing and serve as documentation.
#pragma once

#if defined(__clang__)
#define BASE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BASE_THREAD_ANNOTATION(x)
#endif

#define BASE_GUARDED_BY(x) BASE_THREAD_ANNOTATION(guarded_by(x))
#define BASE_PT_GUARDED_BY(x) BASE_THREAD_ANNOTATION(pt_guarded_by(x))
#define BASE_REQUIRES(...) BASE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BASE_EXCLUDES(...) BASE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define BASE_ACQUIRE(...) BASE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BASE_RELEASE(...) BASE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
