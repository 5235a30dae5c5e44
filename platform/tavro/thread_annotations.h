// Lock rules the compiler checks. Under clang with -Wthread-safety (the
// build-tsa/ build of ./run test) a field marked GUARDED_BY(mu_) read or
// written without mu_ held, or a function marked REQUIRES(mu_) called
// without it, is an error; other compilers see nothing. std::mutex carries
// no capability in libstdc++, so guarded state uses tavro::Mutex
// (platform/tavro/mutex.h), which does.
#ifndef TAVRO_THREAD_ANNOTATIONS_H
#define TAVRO_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define TAVRO_TSA(x) __attribute__((x))
#else
#define TAVRO_TSA(x)
#endif

#define CAPABILITY(x) TAVRO_TSA(capability(x))
#define SCOPED_CAPABILITY TAVRO_TSA(scoped_lockable)
#define GUARDED_BY(x) TAVRO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TAVRO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TAVRO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAVRO_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TAVRO_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TAVRO_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TAVRO_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TAVRO_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TAVRO_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TAVRO_TSA(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVRO_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVRO_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TAVRO_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) TAVRO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TAVRO_TSA(no_thread_safety_analysis)

#endif
