#include "batch/render/posix/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace {

/// Every temporary output in progress: its directory (held by its owner for
/// as long as it is here) and its name there.
std::mutex gTempMutex;
std::map<const void*, std::pair<int, std::string>> gTemps;

std::string ReadProblem(int code)
{
    if (code == ENOENT || code == ENOTDIR)
        return "missing";
    if (code == EISDIR)
        return "is a directory";
    return "unreadable (" + ErrorText(code) + ")";
}

std::string RandomSuffix()
{
    thread_local std::mt19937_64 random{std::random_device{}() ^ uint64_t(getpid()) << 32};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < 10; ++i)
        s += digits[random() % 36];
    return s;
}

}  // namespace

PathKind ProbePath(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return PathKind::Missing;
    return S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::File;
}

std::string ParentDirectory(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string JoinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

std::string ErrorText(int code)
{
    std::string text = std::strerror(code);
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

bool ReadFileBytes(const std::string& path, size_t limit, std::vector<uint8_t>& data, std::string& problem)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        problem = ReadProblem(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) {
        problem = ReadProblem(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        problem = "is a directory";
        return false;
    }
    const size_t expected = S_ISREG(st.st_mode) ? size_t(st.st_size) : size_t(1) << 16;
    data.resize(expected < limit ? expected : limit);
    size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (got >= limit || S_ISREG(st.st_mode))
                break;
            data.resize(got * 2 < limit ? got * 2 : limit);
        }
        const ssize_t n = read(fd.Get(), data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            problem = ReadProblem(errno);
            return false;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    data.resize(got);
    return true;
}

namespace {

/// Bytes of a file written between flushes: each band goes to the disk and
/// leaves the page cache before the next is written, so that writing a frame
/// takes a band's pages over and over rather than fresh ones for the whole
/// file (which the kernel clears first).
constexpr size_t kWriteBand = size_t(8) << 20;

/// Writes bytes [from, from + bytes) of `fd` to the disk and lets their pages
/// go. Advice alone: an error of the write-back is the final flush's to report.
void ReleaseBand(int fd, off_t from, off_t bytes)
{
    sync_file_range(fd, from, bytes, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    posix_fadvise(fd, from, bytes, POSIX_FADV_DONTNEED);
}

/// Flushes a written file to the disk and closes it; its pages then leave
/// the page cache (advice: a failure changes nothing). A run writes each
/// frame once and does not read it again, and a long run would otherwise
/// fill the cache with its frames, each page one the kernel must clear anew
/// for the next frame instead of reusing. False with `problem` set.
bool FlushAndClose(UniqueFd& fd, std::string& problem)
{
    if (fdatasync(fd.Get()) != 0) {
        problem = "cannot write (" + ErrorText(errno) + ")";
        return false;
    }
    posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_DONTNEED);
    if (!fd.Close()) {
        problem = "cannot write (" + ErrorText(errno) + ")";
        return false;
    }
    return true;
}

}  // namespace

bool WriteWholeFile(const std::string& path, const void* data, size_t size, std::string& problem)
{
    return WriteWholeFilePieces(path, {WritePiece{data, size}}, problem);
}

const char kInputChanged[] = "cannot write (the input changed while the frame was rendered)";

namespace {

/// Copies `bytes` from `from` at `offset` to the end of what `to` holds,
/// which its position marks: by the kernel, or read and written through a
/// buffer of this thread's where the kernel does not copy between these
/// files. False with `problem` set.
bool CopyFromFile(int from, uint64_t offset, size_t bytes, int to, std::string& problem)
{
    bool byKernel = true;
    while (bytes > 0) {
        if (byKernel) {
            loff_t at = loff_t(offset);
            const ssize_t n = copy_file_range(from, &at, to, nullptr, bytes, 0);
            if (n > 0) {
                offset += uint64_t(n);
                bytes -= size_t(n);
                continue;
            }
            if (n == 0) {
                problem = kInputChanged;
                return false;
            }
            if (errno == EINTR)
                continue;
            // Files on two file systems, or of a kind it does not copy.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
                problem = "cannot write (" + ErrorText(errno) + ")";
                return false;
            }
            byKernel = false;
        }
        constexpr size_t kBuffer = size_t(1) << 20;
        thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBuffer]);
        const ssize_t got = pread(from, buffer.get(), std::min(bytes, kBuffer), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            problem = got == 0 ? kInputChanged : "cannot write (" + ErrorText(errno) + ")";
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = write(to, buffer.get() + done, size_t(got - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                problem = "cannot write (" + ErrorText(n < 0 ? errno : ENOSPC) + ")";
                return false;
            }
            done += n;
        }
        offset += uint64_t(got);
        bytes -= size_t(got);
    }
    return true;
}

}  // namespace

bool WriteWholeFilePieces(const std::string& path, const std::vector<WritePiece>& pieces, std::string& problem)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.Get() < 0) {
        problem = "cannot write (" + ErrorText(errno) + ")";
        return false;
    }
    // In bands: no piece is longer than one. Kept between files: growing a
    // heap takes the lock of the whole address space.
    thread_local std::vector<WritePiece> left;
    thread_local std::vector<iovec> vectors;
    left.clear();
    for (const WritePiece& piece : pieces)
        for (size_t at = 0; at < piece.size; at += kWriteBand) {
            WritePiece part = piece;
            part.size = std::min(kWriteBand, piece.size - at);
            if (piece.fd >= 0)
                part.offset += at;
            else
                part.data = static_cast<const uint8_t*>(piece.data) + at;
            left.push_back(part);
        }
    size_t at = 0;
    off_t written = 0, released = 0;
    while (at < left.size()) {
        if (left[at].fd >= 0) {
            if (!CopyFromFile(left[at].fd, left[at].offset, left[at].size, fd.Get(), problem))
                return false;
            written += off_t(left[at++].size);
        } else {
            // The memory pieces of the next band, at least one.
            vectors.clear();
            size_t bytes = 0;
            while (at + vectors.size() < left.size() && left[at + vectors.size()].fd < 0 &&
                   vectors.size() < size_t(IOV_MAX) &&
                   (vectors.empty() || bytes + left[at + vectors.size()].size <= kWriteBand)) {
                const WritePiece& piece = left[at + vectors.size()];
                vectors.push_back(iovec{const_cast<void*>(piece.data), piece.size});
                bytes += piece.size;
            }
            const ssize_t n = writev(fd.Get(), vectors.data(), int(vectors.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                problem = "cannot write (" + ErrorText(n < 0 ? errno : ENOSPC) + ")";
                return false;
            }
            written += off_t(n);
            // Past the pieces written whole, into the one written in part.
            for (size_t done = size_t(n); done > 0;) {
                if (done >= left[at].size) {
                    done -= left[at].size;
                    ++at;
                } else {
                    left[at].data = static_cast<const uint8_t*>(left[at].data) + done;
                    left[at].size -= done;
                    done = 0;
                }
            }
        }
        if (written - released >= off_t(kWriteBand)) {
            ReleaseBand(fd.Get(), released, written - released);
            released = written;
        }
    }
    return FlushAndClose(fd, problem);
}

bool SyncFile(const std::string& path, std::string& problem)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0 || fdatasync(fd.Get()) != 0) {
        problem = "cannot write (" + ErrorText(errno) + ")";
        return false;
    }
    return true;
}

bool IdentityOf(const std::string& path, FileId& id)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    return true;
}

std::string PathKey(const std::string& path)
{
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        full = (getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()) + "/" + path;
    }
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= full.size()) {
        size_t slash = full.find('/', at);
        if (slash == std::string::npos)
            slash = full.size();
        const std::string part = full.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string key;
    for (const std::string& p : parts)
        key += "/" + p;
    return key.empty() ? "/" : key;
}

TempOutput::~TempOutput() { Remove(); }

bool TempOutput::Create(const std::string& target, std::string& problem)
{
    Remove();
    const std::string parent = ParentDirectory(target);
    dirPath_ = parent.empty() ? "." : parent;
    targetName_ = target.substr(parent.empty() ? 0 : target.find_last_of('/') + 1);
    if (targetName_.empty()) {
        problem = "cannot write: is a directory";
        return false;
    }
    dir_.Reset(open(dirPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_.Valid()) {
        const int code = errno;
        problem =
            code == ENOENT ? "cannot write: its directory does not exist" : "cannot write (" + ErrorText(code) + ")";
        return false;
    }
    // Writers that open the file by name reach it through the directory held.
    static const bool viaProc = access("/proc/self/fd", X_OK) == 0;
    // A stale file of a killed run may hold any one name: take another.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = targetName_ + "." + std::to_string(getpid()) + "-" + RandomSuffix() + ".tmp";
        {
            std::lock_guard<std::mutex> lock(gTempMutex);
            gTemps[this] = {dir_.Get(), name};
        }
        UniqueFd file(openat(dir_.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file.Valid()) {
            file.Reset();
            name_ = name;
            path_ = viaProc ? "/proc/self/fd/" + std::to_string(dir_.Get()) + "/" + name : JoinPath(parent, name);
            return true;
        }
        const int code = errno;
        {
            std::lock_guard<std::mutex> lock(gTempMutex);
            gTemps.erase(this);
        }
        if (code != EEXIST) {
            problem = code == ENOENT ? "cannot write: its directory does not exist"
                                     : "cannot write (" + ErrorText(code) + ")";
            dir_.Reset();
            return false;
        }
    }
    problem = "cannot write: no free temporary name beside it";
    dir_.Reset();
    return false;
}

bool TempOutput::Commit(std::string& problem)
{
    // Renamed into the directory held only while that is still the one at its path.
    struct stat held, now;
    if (fstat(dir_.Get(), &held) != 0 || stat(dirPath_.c_str(), &now) != 0 || held.st_dev != now.st_dev ||
        held.st_ino != now.st_ino) {
        problem = "cannot write: its directory was moved or removed during the run";
        Remove();
        return false;
    }
    struct stat st;
    if (fstatat(dir_.Get(), targetName_.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
        problem = "cannot write: is a directory";
        Remove();
        return false;
    }
    if (renameat(dir_.Get(), name_.c_str(), dir_.Get(), targetName_.c_str()) != 0) {
        problem = "cannot write (" + ErrorText(errno) + ")";
        Remove();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(gTempMutex);
        gTemps.erase(this);
    }
    name_.clear();
    path_.clear();
    dir_.Reset();
    return true;
}

void TempOutput::Remove()
{
    if (!name_.empty()) {
        unlinkat(dir_.Get(), name_.c_str(), 0);
        std::lock_guard<std::mutex> lock(gTempMutex);
        gTemps.erase(this);
    }
    name_.clear();
    path_.clear();
    dir_.Reset();
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t size, std::string& problem)
{
    TempOutput temp;
    return temp.Create(path, problem) && WriteWholeFile(temp.Path(), data, size, problem) && temp.Commit(problem);
}

bool ListDirectory(const std::string& path, std::vector<std::string>& names, std::string& problem)
{
    names.clear();
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
    if (!dir) {
        problem = "unreadable (" + ErrorText(errno) + ")";
        return false;
    }
    while (const dirent* e = readdir(dir.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    return true;
}

bool MakeDirectories(const std::string& path, std::string& problem)
{
    std::string at;
    size_t from = 0;
    while (from <= path.size()) {
        const size_t slash = path.find('/', from);
        at = path.substr(0, slash == std::string::npos ? path.size() : slash);
        from = slash == std::string::npos ? path.size() + 1 : slash + 1;
        if (at.empty())
            continue;
        if (mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) {
            problem = "cannot make the directory " + at + " (" + ErrorText(errno) + ")";
            return false;
        }
    }
    if (ProbePath(path) != PathKind::Directory) {
        problem = "cannot make the directory: a file is in the way";
        return false;
    }
    return true;
}

void RemoveAllTempOutputs()
{
    std::lock_guard<std::mutex> lock(gTempMutex);
    for (const auto& temp : gTemps)
        unlinkat(temp.second.first, temp.second.second.c_str(), 0);
    gTemps.clear();
}
