// Files as the native batch host needs them: paths as users type them (Linux
// paths, no conversion), whole reads, and outputs that appear whole or not at all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "batch/render/posix/unique_fd.h"

enum class PathKind { Missing, File, Directory };
/// What is at `path`, following links.
PathKind ProbePath(const std::string& path);

/// The directory part of `path` ("" for none: the current directory).
std::string ParentDirectory(const std::string& path);
/// `dir` and `name` joined with a slash ("name" alone for an empty dir).
std::string JoinPath(const std::string& dir, const std::string& name);

/// strerror(code) without a trailing period.
std::string ErrorText(int code);

/// Closes `fd` when it is open, and marks it closed (-1). For a descriptor
/// not yet held by a UniqueFd.
void CloseFd(int& fd);

/// Reads at most `limit` bytes from the start of `path`: a caller that must
/// not cut a file asks for one byte more than it takes and refuses a file that
/// fills them. False with `problem` set ("missing", "is a directory",
/// "unreadable (reason)").
bool ReadFileBytes(const std::string& path, size_t limit, std::vector<uint8_t>& data, std::string& problem);

/// Writes `size` bytes into the existing file `path`, replacing its content,
/// and flushes them to the disk, whose copy alone they keep (the file's pages
/// leave the page cache). False with `problem` set.
bool WriteWholeFile(const std::string& path, const void* data, size_t size, std::string& problem);
/// A piece of a file to write: `size` bytes from memory at `data`, or, with
/// `fd` open (not -1), from that file at `offset`.
struct WritePiece {
    const void* data = nullptr;
    size_t size = 0;
    int fd = -1;
    uint64_t offset = 0;
};
/// Writes the pieces in order into the existing file `path`, replacing its
/// content, and flushes them to the disk as WriteWholeFile does; pieces of
/// other files are copied by the kernel where it can (through this thread's
/// buffer where it cannot). False with `problem` set: kInputChanged for a
/// file piece that ends early.
bool WriteWholeFilePieces(const std::string& path, const std::vector<WritePiece>& pieces, std::string& problem);
/// What a write says of an input that changed while its frame was rendered.
extern const char kInputChanged[];
/// Flushes the written file `path` to the disk. False with `problem` set.
bool SyncFile(const std::string& path, std::string& problem);

/// Writes `size` bytes to a temporary file beside `path`, flushed, and renames
/// it over `path`: `path` holds its old content or all of the new one. False
/// with `problem` set, and no temporary file left.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, std::string& problem);

/// The names in the directory `path`, but "." and "..", in the order read.
/// False with `problem` set ("unreadable (reason)") when it cannot be read.
bool ListDirectory(const std::string& path, std::vector<std::string>& names, std::string& problem);

/// Creates the directory `path` and any missing parents. False with `problem` set.
bool MakeDirectories(const std::string& path, std::string& problem);

/// Identity of an existing file (device and inode), so that two paths to one
/// file, through links, compare equal.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator<(const FileId& o) const { return device != o.device ? device < o.device : inode < o.inode; }
};
/// False when nothing is at `path`.
bool IdentityOf(const std::string& path, FileId& id);
/// `path` made absolute and normalised lexically ("." and ".." and repeated
/// slashes resolved, links kept, case kept): two spellings of one path meet.
std::string PathKey(const std::string& path);

/// Bytes a temporary output's name adds to its output's name: ".PID-XXXXXXXXXX.tmp",
/// with a process id of at most 7 digits (the kernel's PID_MAX_LIMIT, 2^22).
constexpr size_t kTempNameExtraBytes = 23;

/// A temporary file beside an output, made with a name no other run or
/// stale file holds, registered for removal on interrupt. Commit() renames it
/// over the output; otherwise the destructor removes it. It holds the output's
/// directory from Create on, and makes, renames and removes the file in that
/// directory wherever it is moved meanwhile: a directory moved away during the
/// write keeps no temporary file, and the output is not written.
class TempOutput {
public:
    TempOutput() = default;
    ~TempOutput();
    /// Makes the file. False with `problem` set.
    bool Create(const std::string& target, std::string& problem);
    /// A path to the file through the directory held (/proc/self/fd/N/NAME), for
    /// writers that open it by name; the file's own path where /proc is not to be had.
    const std::string& Path() const { return path_; }
    /// Renames the file over the target. False with `problem` set (the file is
    /// then removed): also when the directory held is no longer at the
    /// target's directory path (moved or removed during the write).
    bool Commit(std::string& problem);

    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

private:
    void Remove();
    UniqueFd dir_;            ///< the target's directory, O_PATH; none when no file is made
    std::string dirPath_;     ///< that directory's path as given ("." for none)
    std::string targetName_;  ///< the target's name in it
    std::string name_;        ///< the temporary file's name in it; "" when there is none
    std::string path_;
};

/// Removes every temporary file still registered; for the interrupt path,
/// after the workers have stopped.
void RemoveAllTempOutputs();
