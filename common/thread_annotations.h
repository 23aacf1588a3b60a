// Clang thread-safety annotations. They let the compiler check that shared
// fields are only touched with their mutex held. Empty on other compilers.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define MV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MV_THREAD_ANNOTATION(scoped_lockable)
// Reading the field needs at least a shared hold, writing an exclusive one.
#define GUARDED_BY(x) MV_THREAD_ANNOTATION(guarded_by(x))
// Guards what the pointer points to, not the pointer itself.
#define PT_GUARDED_BY(x) MV_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller must hold the lock on entry, and still holds it on return.
#define REQUIRES(...) MV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock: a function that takes it itself would lock it twice, which
// std::mutex does not allow one thread to do.
#define EXCLUDES(...) MV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) MV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Turns the check off inside one function's body.
#define NO_THREAD_SAFETY_ANALYSIS MV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace mv {

// std::mutex with the capability annotation, so GUARDED_BY can name it.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // The analysis does not see locking done through this reference.
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

// Scoped holder of a Mutex that the analysis understands.
class SCOPED_CAPABILITY MutexLock {
public:
    // Only a reference is kept, so the mutex must outlive the holder.
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

// std::shared_mutex with the capability annotation: many readers or one
// writer.
class CAPABILITY("mutex") SharedMutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

// Exclusive hold for writers; a thread that already holds the same mutex, even shared, must not
// take it.
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~WriterLock() RELEASE() { m_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& m_;
};

// Shared hold: several threads can have one at once, so use it only to read guarded fields.
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    // On a scoped holder, plain RELEASE() also covers a shared hold.
    ~ReaderLock() RELEASE() { m_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& m_;
};

}  // namespace mv
