// A small pool of threads for the codec work of a batch run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/// A fixed set of threads running submitted tasks, urgent ones first, each
/// queue in submission order. Tasks must not throw. The destructor waits for
/// every submitted task to finish.
class WorkerPool {
public:
    /// Starts `threads` threads (at least 1). Throws std::system_error when one
    /// cannot be started, after stopping and joining those already started.
    explicit WorkerPool(int threads);
    ~WorkerPool();

    void Submit(std::function<void()> task, bool urgent = false);
    /// Returns when no task is queued or running.
    void WaitIdle();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

private:
    void Run();
    /// Ends every thread once the queues are empty, and joins it.
    void Stop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> urgent_;
    std::deque<std::function<void()>> normal_;
    int running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

/// Runs body(0) ... body(n - 1), each once, on the calling thread and on up to
/// `helpers` threads of `pool` (none when it is null), and returns when every
/// call has returned. The calling thread takes calls too, so it never waits
/// for a call that no thread would run: safe from inside the pool's own tasks.
/// `body` must not throw.
void ParallelFor(WorkerPool* pool, int n, int helpers, const std::function<void(int)>& body);

/// A counting semaphore.
class Permits {
public:
    explicit Permits(int count) : count_(count) {}
    void Acquire();
    bool TryAcquire();
    void Release();

private:
    std::mutex mutex_;
    std::condition_variable available_;
    int count_;
};

/// The number of processors this process may run on, at least 1: natively the
/// processors of its CPU affinity mask (which taskset or a batch scheduler may
/// narrow); under Windows what the platform answers.
int MachineCores();
