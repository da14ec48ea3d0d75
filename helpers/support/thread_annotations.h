// Which lock guards what, said so that clang can check it.
//
// Built with clang and -Wthread-safety (the clang preset), the compiler
// rejects a read or write of a GUARDED_BY field without its mutex held, a
// call of a REQUIRES function without the lock, and a call of an EXCLUDES
// function with it. Other compilers see the macros as nothing.
//
// The analysis sees only annotated locks: libstdc++'s std::mutex carries no
// annotations, so a field is guarded by a support::Mutex, taken with a
// support::MutexLock. A condition variable waits on it through
// support::CondVar (cond_var.h), which takes the Mutex itself:
//
//   support::MutexLock lock(mu_);
//   while (free_ == 0) freed_.wait(mu_);  // freed_: support::CondVar
//
// The wait releases and retakes mu_ inside, so to the analysis mu_ stays
// held. A predicate lambda would be analysed as a function of its own that
// holds nothing: write the loop out instead.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VEXLOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEXLOR_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks ("mutex" in the compiler's messages).
#define CAPABILITY(x) VEXLOR_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY VEXLOR_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the lock held.
#define GUARDED_BY(x) VEXLOR_THREAD_ANNOTATION(guarded_by(x))
// What the pointer field points to is used only with the lock held.
#define PT_GUARDED_BY(x) VEXLOR_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock ordering: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) VEXLOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VEXLOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the locks (exclusively / shared).
#define REQUIRES(...) VEXLOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VEXLOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes / gives back the locks (no argument: the object itself).
#define ACQUIRE(...) VEXLOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VEXLOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VEXLOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VEXLOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns `x` (true or false).
#define TRY_ACQUIRE(...) VEXLOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) VEXLOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) VEXLOR_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock `x`.
#define RETURN_CAPABILITY(x) VEXLOR_THREAD_ANNOTATION(lock_returned(x))
// Leaves the function out of the analysis; say why next to it.
#define NO_THREAD_SAFETY_ANALYSIS VEXLOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace support {

// A std::mutex the analysis can see. Meets BasicLockable and Lockable, so
// std::condition_variable_any can wait on it too.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The system's mutex underneath, for CondVar's waits.
  std::mutex::native_handle_type nativeHandle() { return mu_.native_handle(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace support
