#include "batch/common/worker_pool.h"


WorkerPool::WorkerPool(int threads)
{
    for (int i = 0; i < (threads < 1 ? 1 : threads); ++i)
        threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool()
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return urgent_.empty() && normal_.empty() && running_ == 0; });
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void WorkerPool::Submit(std::function<void()> task, bool urgent)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (urgent ? urgent_ : normal_).push_back(std::move(task));
    }
    wake_.notify_one();
}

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
        ++running_;
        lock.unlock();
        task();
        lock.lock();
        --running_;
        if (urgent_.empty() && normal_.empty() && running_ == 0)
            idle_.notify_all();
    }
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
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}
