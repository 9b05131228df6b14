// The worker pool and the processor count, natively, with the thread library
// made to refuse: this program's own pthread_create stands in front of the C
// library's, and refuses the call that a test names.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "batch/common/worker_pool.h"
#include "batch/render/cli.h"
#include "batch/render/images/image_io.h"
#include "tests/support/test_consoles.h"

namespace {

/// The pthread_create call to refuse, counted from 1 since the test armed it; 0: none.
std::atomic<int> gRefuseCall{0};
std::atomic<int> gCalls{0};
/// Threads started through this program's pthread_create while a test armed
/// it that have not returned yet: the pool's, and no library's.
std::atomic<int> gArmedLive{0};
std::atomic<bool> gArmed{false};

void RefuseCall(int n)
{
    gCalls = 0;
    gRefuseCall = n;
    gArmed = n > 0;
}

/// A thread started while armed: counted while it runs.
struct Counted {
    void* (*start)(void*);
    void* arg;
};

void* RunCounted(void* p)
{
    const Counted c = *static_cast<Counted*>(p);
    delete static_cast<Counted*>(p);
    void* result = c.start(c.arg);
    --gArmedLive;
    return result;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) noexcept
{
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!gArmed)
        return real(thread, attr, start, arg);
    if (gRefuseCall > 0 && ++gCalls == gRefuseCall)
        return EAGAIN;
    Counted* c = new (std::nothrow) Counted{start, arg};
    if (!c)
        return EAGAIN;
    ++gArmedLive;
    const int rc = real(thread, attr, RunCounted, c);
    if (rc != 0) {
        --gArmedLive;
        delete c;
    }
    return rc;
}

namespace {

TEST(WorkerPool, AThreadThatCannotStartEndsThePoolCleanly)
{
    for (int refused = 1; refused <= 4; ++refused) {
        RefuseCall(refused);
        try {
            WorkerPool pool(4);
            ADD_FAILURE() << "the pool started with thread " << refused << " refused";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EAGAIN) << "thread " << refused;
        }
        RefuseCall(0);
        // The pool's threads it started are joined: each has returned (a
        // library's own threads, started meanwhile, do not count).
        EXPECT_EQ(gArmedLive.load(), 0) << "threads left running after thread " << refused << " was refused";
    }
    // And the next pool works.
    std::atomic<int> done{0};
    {
        WorkerPool pool(3);
        for (int i = 0; i < 10; ++i)
            pool.Submit([&done] { ++done; });
    }
    EXPECT_EQ(done, 10);
}

TEST(WorkerPool, ARenderWhoseThreadsCannotStartIsOneLineAndStatus2)
{
    char pattern[] = "/tmp/vmpool-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::vector<Pixel64> pixels(4 * 3, Pixel64{1, 2, 3, 65535});
    std::vector<uint8_t> png;
    std::string problem;
    ASSERT_TRUE(EncodePng(pixels.data(), 4, 3, 16, 6, png, problem)) << problem;
    std::ofstream(dir + "/in.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    CapturingConsole console;
    RefuseCall(2);
    const int status =
        RunNativeCommandLine({"render", "--in", dir + "/in.png", "--out", dir + "/out.png", "--jobs", "3"}, console);
    RefuseCall(0);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(console.Text(), "vellumark: cannot start 3 worker threads (Resource temporarily unavailable)\n");
    EXPECT_EQ(access((dir + "/out.png").c_str(), F_OK), -1) << "an output was written";
    unlink((dir + "/in.png").c_str());
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "something was left in " << dir;
}

/// Runs the test's thread on the first `n` processors of its affinity mask, and back.
class NarrowedAffinity {
public:
    explicit NarrowedAffinity(int n)
    {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (int cpu = 0; cpu < CPU_SETSIZE && count_ < n; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &narrow);
                ++count_;
            }
        }
        ok_ = sched_setaffinity(0, sizeof narrow, &narrow) == 0;
    }
    ~NarrowedAffinity() { sched_setaffinity(0, sizeof saved_, &saved_); }
    bool ok() const { return ok_; }
    int count() const { return count_; }

private:
    cpu_set_t saved_;
    int count_ = 0;
    bool ok_ = false;
};

TEST(MachineCores, CountsTheProcessorsOfTheAffinityMask)
{
    for (const int n : {1, 2}) {
        NarrowedAffinity narrowed(n);
        ASSERT_TRUE(narrowed.ok());
        EXPECT_EQ(MachineCores(), narrowed.count());
    }
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(MachineCores(), CPU_COUNT(&all));
}

}  // namespace
