#pragma once

// Counts, on threads that set countThisThread, every lock and condition-variable call
// and every sleep. The pthread functions below come before the C library's for every
// module, as malloc does in AllocationCounter.h, so std::mutex and
// std::condition_variable are seen wherever they are used, inside libstdc++ too.
// Include it in exactly one source file of a program, and not under sanitizers, which
// intercept these functions themselves.

#include "CountedThread.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

inline std::atomic<uint64_t> audioThreadSyncCalls { 0 };

namespace syncCallCounter
{
inline void noteSyncCall() noexcept
{
    if (countThisThread)
        audioThreadSyncCalls.fetch_add (1, std::memory_order_relaxed);
}

// The C library's own function, found once (dlsym takes no lock of ours).
template <typename Function>
Function next (std::atomic<void*>& cache, const char* name) noexcept
{
    void* f = cache.load (std::memory_order_relaxed);
    if (f == nullptr)
    {
        f = dlsym (RTLD_NEXT, name);
        cache.store (f, std::memory_order_relaxed);
    }
    return reinterpret_cast<Function> (f);
}
} // namespace syncCallCounter

#define PARTIVA_FORWARD(name, ret, params, args)                                        \
    extern "C" ret name params                                                          \
    {                                                                                   \
        static std::atomic<void*> cache { nullptr };                                    \
        syncCallCounter::noteSyncCall();                                                \
        return syncCallCounter::next<ret (*) params> (cache, #name) args;               \
    }

PARTIVA_FORWARD (pthread_mutex_lock, int, (pthread_mutex_t * m), (m))
PARTIVA_FORWARD (pthread_mutex_trylock, int, (pthread_mutex_t * m), (m))
PARTIVA_FORWARD (pthread_mutex_timedlock, int, (pthread_mutex_t * m, const timespec* t), (m, t))
PARTIVA_FORWARD (pthread_mutex_clocklock, int, (pthread_mutex_t * m, clockid_t c, const timespec* t), (m, c, t))
PARTIVA_FORWARD (pthread_rwlock_rdlock, int, (pthread_rwlock_t * l), (l))
PARTIVA_FORWARD (pthread_rwlock_wrlock, int, (pthread_rwlock_t * l), (l))
PARTIVA_FORWARD (pthread_cond_wait, int, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
PARTIVA_FORWARD (pthread_cond_timedwait, int, (pthread_cond_t * c, pthread_mutex_t* m, const timespec* t), (c, m, t))
PARTIVA_FORWARD (pthread_cond_clockwait, int, (pthread_cond_t * c, pthread_mutex_t* m, clockid_t k, const timespec* t), (c, m, k, t))
PARTIVA_FORWARD (pthread_cond_signal, int, (pthread_cond_t * c), (c))
PARTIVA_FORWARD (pthread_cond_broadcast, int, (pthread_cond_t * c), (c))
PARTIVA_FORWARD (nanosleep, int, (const timespec* t, timespec* r), (t, r))
PARTIVA_FORWARD (clock_nanosleep, int, (clockid_t c, int f, const timespec* t, timespec* r), (c, f, t, r))
PARTIVA_FORWARD (sched_yield, int, (), ())

#undef PARTIVA_FORWARD

// The calling thread's voluntary context switches: the kernel counts one whenever the
// thread blocks, whatever it blocked in.
inline long voluntarySwitches()
{
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}
