// A run's record of the frames it leaves at their outputs (render --record
// FILE), which a farm job judges its frames by: one line a frame, appended
// whole with one write(2) on a file opened for appending, never rewritten:
//
//   written FRAME INODE SIZE MTIME PATH   the run wrote FRAME's output: this file
//   kept FRAME INODE SIZE MTIME PATH      --skip-existing left this file there
//
// INODE, SIZE (bytes) and MTIME (nanoseconds since the epoch) stamp the file
// the run made (stamped before it was renamed into place, so that a record
// never names a file another run put there) or left; PATH is the output's
// absolute path, for people. The device is left out: a file on shared storage
// has one device number on each machine. A frame is the record's while the
// file at its output still has the recorded stamp: a file replaced since,
// and a written file that never reached its name, are not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/render/posix/unique_fd.h"

/// What tells one file from another at an output over time.
struct FileStamp {
    uint64_t inode = 0;
    uint64_t size = 0;    ///< bytes
    int64_t mtimeNs = 0;  ///< last modification, nanoseconds since the epoch
    bool operator==(const FileStamp& o) const { return inode == o.inode && size == o.size && mtimeNs == o.mtimeNs; }
};

/// The stamp of the regular file at `path` (links followed); false when there
/// is none.
bool StampOf(const std::string& path, FileStamp& stamp);

enum class RecordKind { Written, Kept };

/// One line of a record.
struct RecordLine {
    RecordKind kind = RecordKind::Written;
    int frame = 0;
    FileStamp stamp;
};

/// The whole lines of the record text `text`: a last line without its
/// newline (a write cut short) and lines of no known form are left out.
std::vector<RecordLine> ParseRecord(const std::string& text);

/// A record open for appending. Lines from several threads are written whole.
class FrameRecord {
public:
    FrameRecord() = default;
    /// Opens `path` for appending, creating it. False with `problem` set.
    bool Open(const std::string& path, std::string& problem);
    bool IsOpen() const { return fd_.Valid(); }
    const std::string& Path() const { return path_; }
    /// Appends frame `frame`'s line, the stamp taken of `file` now (the file
    /// made for `output`, or `output` itself). False with `problem` set
    /// ("cannot record the frame in FILE (reason)").
    bool Add(RecordKind kind, int frame, const std::string& file, const std::string& output, std::string& problem);

    FrameRecord(const FrameRecord&) = delete;
    FrameRecord& operator=(const FrameRecord&) = delete;

private:
    UniqueFd fd_;
    std::string path_;
};
