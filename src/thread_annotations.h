#ifndef OLV_PIRK_THREAD_ANNOTATIONS_H
#define OLV_PIRK_THREAD_ANNOTATIONS_H

// Which lock guards what, written so that clang's -Wthread-safety checks it at
// compile time: a member read or written without its mutex, a function called
// without the lock it needs, or a lock taken twice or not given back is then a
// compile error. Other compilers see empty macros.
//
// The analysis only follows lock types that carry these attributes, so the
// library's mutexes are pirk::Mutex (a std::mutex underneath, which
// ThreadSanitizer follows as before) taken with pirk::MutexLock, and waits on a
// condition go through pirk::ConditionVariable.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define PIRK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PIRK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define PIRK_CAPABILITY(name) PIRK_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define PIRK_SCOPED_CAPABILITY PIRK_THREAD_ANNOTATION(scoped_lockable)
// A member that may be read or written only while the lock is held.
#define PIRK_GUARDED_BY(lock) PIRK_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose target may be used only while the lock is held.
#define PIRK_PT_GUARDED_BY(lock) PIRK_THREAD_ANNOTATION(pt_guarded_by(lock))
// Lock order: this lock is taken before (after) the ones named.
#define PIRK_ACQUIRED_BEFORE(...) PIRK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define PIRK_ACQUIRED_AFTER(...) PIRK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold (must not hold) the locks named.
#define PIRK_REQUIRES(...) PIRK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PIRK_EXCLUDES(...) PIRK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes (gives back) the locks named, or its own object.
#define PIRK_ACQUIRE(...) PIRK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PIRK_RELEASE(...) PIRK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns `result`.
#define PIRK_TRY_ACQUIRE(...) PIRK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the lock named.
#define PIRK_RETURN_CAPABILITY(lock) PIRK_THREAD_ANNOTATION(lock_returned(lock))
// Tells the analysis that the lock is held here, which it cannot see.
#define PIRK_ASSERT_CAPABILITY(lock) PIRK_THREAD_ANNOTATION(assert_capability(lock))
// The escape hatch: the function is not checked. Each use says why.
#define PIRK_NO_THREAD_SAFETY_ANALYSIS PIRK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace pirk {

// std::mutex, visible to the analysis.
class PIRK_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() PIRK_ACQUIRE() { mutex.lock(); }
    void unlock() PIRK_RELEASE() { mutex.unlock(); }
    bool try_lock() PIRK_TRY_ACQUIRE(true) { return mutex.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mutex;
};

// Holds a Mutex for its scope, like std::unique_lock: it may give the lock
// back early with unlock() and take it again with lock(), and a
// ConditionVariable waits with it.
class PIRK_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) PIRK_ACQUIRE(mutex) : lock_(mutex.mutex) {}
    ~MutexLock() PIRK_RELEASE() {}

    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    void lock() PIRK_ACQUIRE() { lock_.lock(); }
    void unlock() PIRK_RELEASE() { lock_.unlock(); }

private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> lock_;
};

// std::condition_variable waited on with a MutexLock. The lock is held when a
// wait returns, as it was when it began, so the analysis treats it as held
// throughout. A predicate runs with the lock held, which the analysis cannot
// see: one that reads guarded members says so itself, as a lambda marked
// PIRK_REQUIRES(the mutex), and is then checked like any other code under the
// lock (unmarked, its reads do not compile).
class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable &) = delete;
    ConditionVariable &operator=(const ConditionVariable &) = delete;

    void wait(MutexLock &lock) { condition.wait(lock.lock_); }
    template <typename Predicate>
    void wait(MutexLock &lock, Predicate done)
    {
        condition.wait(lock.lock_, std::move(done));
    }
    // The two without a predicate give false once the time has passed (the
    // caller tests its condition again either way).
    template <typename Clock, typename Duration>
    bool wait_until(MutexLock &lock, const std::chrono::time_point<Clock, Duration> &deadline)
    {
        return condition.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
    }
    template <typename Rep, typename Period>
    bool wait_for(MutexLock &lock, const std::chrono::duration<Rep, Period> &timeout)
    {
        return condition.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
    }
    // These two return what the predicate last returned.
    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(MutexLock &lock, const std::chrono::time_point<Clock, Duration> &deadline,
                    Predicate done)
    {
        return condition.wait_until(lock.lock_, deadline, std::move(done));
    }
    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(MutexLock &lock, const std::chrono::duration<Rep, Period> &timeout, Predicate done)
    {
        return condition.wait_for(lock.lock_, timeout, std::move(done));
    }
    void notify_one() noexcept { condition.notify_one(); }
    void notify_all() noexcept { condition.notify_all(); }

private:
    std::condition_variable condition;
};

}  // namespace pirk

#endif
