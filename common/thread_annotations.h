// Clang thread-safety annotations. They let the compiler check that shared
// fields are only touched with their mutex held. Empty on other compilers.
#pragma once

#include <mutex>

#if defined(__clang__)
#define MV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) MV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS MV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace mv {

// std::mutex with the capability annotation, so GUARDED_BY can name it.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

// Scoped holder of a Mutex that the analysis understands.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

}  // namespace mv
