/*
 * Threads share two queues under one mutex: Submit adds a task and wakes a thread, Run takes tasks
 * out and runs them with the mutex released, and WaitIdle sleeps until the queues are empty and no
 * task is running. ParallelFor builds on Submit: the caller and its helpers draw indexes from one
 * atomic counter until it passes n. Permits and MachineCores use no pool.
 */
#include "batch/common/worker_pool.h"

#include <atomic>
#include <memory>

#ifndef _WIN32
#include <sched.h>

#include <cerrno>
#endif

WorkerPool::WorkerPool(int threads)
{
    const int count = threads < 1 ? 1 : threads;
    threads_.reserve(size_t(count));
    try {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] { Run(); });
    } catch (...) {
        // A joinable thread left in threads_ would end the process in its
        // destructor: the caller gets the error instead.
        Stop();
        throw;
    }
}

WorkerPool::~WorkerPool()
{
    WaitIdle();
    Stop();
}

void WorkerPool::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so a thread that has just found its wait condition false is already
        // asleep when the notify comes and cannot miss it.
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
    threads_.clear();
}

void WorkerPool::Submit(std::function<void()> task, bool urgent)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (urgent ? urgent_ : normal_).push_back(std::move(task));
    }
    wake_.notify_one();
}

// Must not be called from a task of this pool: running_ counts that task, so the wait could not
// end.
void WorkerPool::WaitIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return urgent_.empty() && normal_.empty() && running_ == 0; });
}

void WorkerPool::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !urgent_.empty() || !normal_.empty(); });
        if (urgent_.empty() && normal_.empty())
            return;  // stopping, nothing left
        std::deque<std::function<void()>>& queue = urgent_.empty() ? normal_ : urgent_;
        std::function<void()> task = std::move(queue.front());
        queue.pop_front();
        // Raised in the same locked stretch as the pop. Otherwise WaitIdle could find empty queues
        // and a zero count while this thread holds a task it has not started.
        ++running_;
        lock.unlock();
        task();
        lock.lock();
        --running_;
        if (urgent_.empty() && normal_.empty() && running_ == 0)
            idle_.notify_all();
    }
}

void ParallelFor(WorkerPool* pool, int n, int helpers, const std::function<void(int)>& body)
{
    if (n <= 0)
        return;
    if (!pool || helpers <= 0 || n == 1) {
        for (int i = 0; i < n; ++i)
            body(i);
        return;
    }
    // Shared with helpers that may start after the last call is done: they
    // find nothing left and touch nothing else.
    struct Shared {
        std::atomic<int> next{0};
        int n = 0;
        const std::function<void(int)>* body = nullptr;
        std::mutex mutex;
        std::condition_variable done;
        int busy = 0;  ///< threads inside a call
    };
    auto shared = std::make_shared<Shared>();
    shared->n = n;
    shared->body = &body;
    auto work = [](Shared& s) {
        {
            // The test and ++busy share one lock. Once the caller has seen busy at 0 with the
            // indexes used up, a late helper returns here and does not touch body, which may be
            // gone by then.
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.next.load() >= s.n)
                return;
            ++s.busy;
        }
        for (int i; (i = s.next.fetch_add(1)) < s.n;)
            (*s.body)(i);
        std::lock_guard<std::mutex> lock(s.mutex);
        if (--s.busy == 0)
            s.done.notify_all();
    };
    // One call is left for the calling thread: n = 4 with 8 helpers submits 3 tasks. They go in as
    // urgent, ahead of waiting normal tasks.
    for (int h = 0; h < helpers && h < n - 1; ++h)
        pool->Submit([shared, work] { work(*shared); }, true);
    work(*shared);
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->done.wait(lock, [&] { return shared->busy == 0; });
}

void Permits::Acquire()
{
    std::unique_lock<std::mutex> lock(mutex_);
    available_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

bool Permits::TryAcquire()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ <= 0)
        return false;
    --count_;
    return true;
}

void Permits::Release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
    }
    available_.notify_one();
}

int MachineCores()
{
#ifndef _WIN32
    // hardware_concurrency() counts the machine's processors, not those the
    // affinity mask leaves this process. The mask may be wider than a
    // cpu_set_t on a large machine: EINVAL asks for a larger one.
    for (size_t cpus = 1024; cpus <= (size_t(1) << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set)
            break;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        const bool got = sched_getaffinity(0, bytes, set) == 0;
        // errno is read before CPU_FREE, or any other call, can change it.
        const bool tooSmall = !got && errno == EINVAL;
        const int count = got ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (count > 0)
            return count;
        if (!tooSmall)
            break;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}
