#include "batch/render/run/slot_file.h"

#include <fcntl.h>
#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/common/worker_pool.h"
#include "batch/render/posix/posix_files.h"

SlotFile::SlotFile(int count, uint64_t slotBytes) : slotBytes_(slotBytes), bytes_(uint64_t(count) * slotBytes)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = ProbePath("/dev/shm") == PathKind::Directory && access("/dev/shm", W_OK) == 0
                                ? std::string("/dev/shm")
                                : std::string(tmp && *tmp ? tmp : "/tmp");
    for (int attempt = 0; attempt < 16 && !fd_.Valid(); ++attempt) {
        path_ = dir + "/vellumark-frames-" + std::to_string(getpid()) + "-" + std::to_string(attempt) + "-" +
                std::to_string(uint64_t(std::rand()));
        fd_.Reset(open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd_.Valid() && errno != EEXIST)
            break;
    }
    if (!fd_.Valid())
        throw BatchError(dir + ": cannot make the file of frame slots (" + ErrorText(errno) + ")");
    dir_ = dir;
    if (ftruncate(fd_.Get(), off_t(bytes_)) != 0) {
        const int code = errno;
        Release();
        throw BatchError(dir + ": cannot make the file of frame slots (" + ErrorText(code) + ")");
    }
    void* base = mmap(nullptr, size_t(bytes_), PROT_READ | PROT_WRITE, MAP_SHARED, fd_.Get(), 0);
    if (base == MAP_FAILED) {
        const int code = errno;
        Release();
        throw BatchError("cannot map the frame slots (" + ErrorText(code) + ")");
    }
    base_ = static_cast<uint8_t*>(base);
}

SlotFile::~SlotFile() { Release(); }

bool SlotFile::Reserve(int slot, std::string& problem, WorkerPool* pool, int helpers)
{
    // Faulting the pages in through the mapping takes no lock of the whole
    // file, so that slots (and parts of one) are reserved on several threads
    // at once, and leaves them mapped; a kernel without it (before Linux
    // 5.14) allocates them.
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const int parts = pool ? int(std::clamp<uint64_t>(slotBytes_ / (uint64_t(4) << 20), 1, uint64_t(helpers) + 1)) : 1;
    const uint64_t part = (slotBytes_ / uint64_t(parts) + page - 1) / page * page;
    std::vector<int> codes(size_t(parts), 0);
    ParallelFor(pool, parts, helpers, [&](int k) {
        const uint64_t from = uint64_t(k) * part;
        const uint64_t bytes = std::min(part, slotBytes_ - std::min(from, slotBytes_));
        if (bytes == 0)
            return;
        int rc = 0;
        if (madvise(base_ + Offset(slot) + from, size_t(bytes), MADV_POPULATE_WRITE) != 0) {
            rc = errno;
            if (rc == EINVAL)
                rc = posix_fallocate(fd_.Get(), off_t(Offset(slot) + from), off_t(bytes));
            else if (rc == EFAULT)
                rc = ENOSPC;  // the page would have faulted: no memory left for the file
        }
        codes[size_t(k)] = rc;
    });
    int rc = 0;
    for (const int code : codes)
        rc = rc ? rc : code;
    if (rc == 0)
        return true;
    const std::string size = slotBytes_ >= (uint64_t(1) << 20) ? std::to_string(slotBytes_ >> 20) + " MiB"
                                                               : std::to_string(slotBytes_ >> 10) + " KiB";
    problem = dir_ + ": no room for a frame in flight (" + size + ": " + ErrorText(rc) + ")";
    return false;
}

void SlotFile::Discard(int slot)
{
    fallocate(fd_.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(Offset(slot)), off_t(slotBytes_));
}

void SlotFile::Unlink()
{
    if (!path_.empty())
        unlink(path_.c_str());
    path_.clear();
}

void SlotFile::Release()
{
    if (base_)
        munmap(base_, size_t(bytes_));
    base_ = nullptr;
    fd_.Reset();
    Unlink();
}
