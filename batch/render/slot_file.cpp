#include "batch/render/slot_file.h"

#include <fcntl.h>
#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "batch/common/batch_error.h"
#include "batch/render/posix_files.h"

SlotFile::SlotFile(int count, uint64_t slotBytes) : slotBytes_(slotBytes), bytes_(uint64_t(count) * slotBytes)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = ProbePath("/dev/shm") == PathKind::Directory && access("/dev/shm", W_OK) == 0
                                ? std::string("/dev/shm")
                                : std::string(tmp && *tmp ? tmp : "/tmp");
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        path_ = dir + "/vellumark-frames-" + std::to_string(getpid()) + "-" + std::to_string(attempt) + "-" +
                std::to_string(uint64_t(std::rand()));
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0)
        throw BatchError(dir + ": cannot make the file of frame slots (" + ErrorText(errno) + ")");
    dir_ = dir;
    if (ftruncate(fd_, off_t(bytes_)) != 0) {
        const int code = errno;
        Release();
        throw BatchError(dir + ": cannot make the file of frame slots (" + ErrorText(code) + ")");
    }
    void* base = mmap(nullptr, size_t(bytes_), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (base == MAP_FAILED) {
        const int code = errno;
        Release();
        throw BatchError("cannot map the frame slots (" + ErrorText(code) + ")");
    }
    base_ = static_cast<uint8_t*>(base);
}

SlotFile::~SlotFile() { Release(); }

bool SlotFile::Reserve(int slot, std::string& problem)
{
    // Faulting the pages in through the mapping takes no lock of the whole
    // file, so that slots are reserved on several threads at once, and leaves
    // them mapped; a kernel without it (before Linux 5.14) allocates them.
    int rc = 0;
    if (madvise(base_ + Offset(slot), size_t(slotBytes_), MADV_POPULATE_WRITE) != 0) {
        rc = errno;
        if (rc == EINVAL)
            rc = posix_fallocate(fd_, off_t(Offset(slot)), off_t(slotBytes_));
        else if (rc == EFAULT)
            rc = ENOSPC;  // the page would have faulted: no memory left for the file
    }
    if (rc == 0)
        return true;
    const std::string size = slotBytes_ >= (uint64_t(1) << 20) ? std::to_string(slotBytes_ >> 20) + " MiB"
                                                                : std::to_string(slotBytes_ >> 10) + " KiB";
    problem = dir_ + ": no room for a frame in flight (" + size + ": " + ErrorText(rc) + ")";
    return false;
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
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    Unlink();
}
