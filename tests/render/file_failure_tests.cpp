// The native file helpers with the C library made to fail: this program's own
// rename and fdatasync stand in front of the C library's and fail when a test
// arms them (rename and renameat alike), so a write that fails half-way is seen
// to leave nothing behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/render/posix/posix_files.h"

namespace {

/// The errno the armed call fails with; 0: the call goes through.
std::atomic<int> gRenameFails{0};
std::atomic<int> gSyncFails{0};

template <class F>
F Real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept
{
    static const auto real = Real<int (*)(const char*, const char*)>("rename");
    if (const int code = gRenameFails) {
        errno = code;
        return -1;
    }
    return real(from, to);
}

// Temporary outputs are renamed within the directory they hold.
extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept
{
    static const auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
    if (const int code = gRenameFails) {
        errno = code;
        return -1;
    }
    return real(fromDir, from, toDir, to);
}

extern "C" int fdatasync(int fd)
{
    static const auto real = Real<int (*)(int)>("fdatasync");
    if (const int code = gSyncFails) {
        errno = code;
        return -1;
    }
    return real(fd);
}

namespace {

/// The names in `dir` but . and ..
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::string Content(const std::string& path)
{
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadFileBytes(path, 1000, data, problem))
        return "(" + problem + ")";
    return std::string(data.begin(), data.end());
}

TEST(AtomicWrites, AFailedWriteLeavesTheOldFileAndNoTemporaryFile)
{
    struct Case {
        const char* what;
        std::atomic<int>& call;
        int code;
        const char* problem;
    };
    const Case cases[] = {
        {"the flush fails", gSyncFails, EIO, "cannot write (Input/output error)"},
        {"the rename fails", gRenameFails, EXDEV, "cannot write (Invalid cross-device link)"},
    };
    for (const Case& c : cases) {
        char pattern[] = "/tmp/vmfiles-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string dir = pattern;
        const std::string existing = dir + "/old.png", fresh = dir + "/new.png";
        std::string problem;
        ASSERT_TRUE(WriteFileAtomically(existing, "old", 3, problem)) << problem;

        c.call = c.code;
        for (const std::string& target : {existing, fresh}) {
            problem.clear();
            EXPECT_FALSE(WriteFileAtomically(target, "new content", 11, problem)) << c.what;
            EXPECT_EQ(problem, c.problem) << c.what;
        }
        // The same through a temporary output held open, as the frame pipeline holds one.
        {
            TempOutput temp;
            ASSERT_TRUE(temp.Create(fresh, problem)) << problem;
            if (WriteWholeFile(temp.Path(), "new", 3, problem)) {
                EXPECT_FALSE(temp.Commit(problem)) << c.what;
            }
        }
        c.call = 0;

        EXPECT_EQ(Names(dir), std::vector<std::string>{"old.png"}) << c.what;
        EXPECT_EQ(Content(existing), "old") << c.what;
        unlink(existing.c_str());
        EXPECT_EQ(rmdir(dir.c_str()), 0) << c.what;
    }
}

}  // namespace
