#include "batch/render/run/frame_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "batch/render/posix/posix_files.h"

bool StampOf(const std::string& path, FileStamp& stamp)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    stamp.inode = uint64_t(st.st_ino);
    stamp.size = uint64_t(st.st_size);
    stamp.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
    return true;
}

std::vector<RecordLine> ParseRecord(const std::string& text)
{
    std::vector<RecordLine> lines;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        std::istringstream fields(text.substr(at, end - at));
        at = end + 1;
        std::string kind;
        RecordLine line;
        if (!(fields >> kind >> line.frame >> line.stamp.inode >> line.stamp.size >> line.stamp.mtimeNs))
            continue;
        if (kind == "written")
            line.kind = RecordKind::Written;
        else if (kind == "kept")
            line.kind = RecordKind::Kept;
        else
            continue;
        lines.push_back(line);
    }
    return lines;
}

bool FrameRecord::Open(const std::string& path, std::string& problem)
{
    path_ = path;
    fd_.Reset(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd_.Valid()) {
        problem = path + ": cannot open the record of the frames (" + ErrorText(errno) + ")";
        return false;
    }
    return true;
}

bool FrameRecord::Add(RecordKind kind, int frame, const std::string& file, const std::string& output,
                      std::string& problem)
{
    FileStamp stamp;
    if (!StampOf(file, stamp)) {
        problem = "cannot record the frame in " + path_ + " (" + file + " is not there)";
        return false;
    }
    char head[128];
    std::snprintf(head, sizeof head, "%s %d %" PRIu64 " %" PRIu64 " %" PRId64 " ",
                  kind == RecordKind::Written ? "written" : "kept", frame, stamp.inode, stamp.size, stamp.mtimeNs);
    std::string line = head + PathKey(output);
    for (char& c : line)
        if (c == '\n')
            c = '?';
    line += '\n';
    // One write of a file opened for appending: lines of several threads and
    // processes never mix.
    const ssize_t n = write(fd_.Get(), line.data(), line.size());
    if (n != ssize_t(line.size())) {
        problem = "cannot record the frame in " + path_ + " (" +
                  (n < 0 ? ErrorText(errno) : std::string("the line was cut short")) + ")";
        return false;
    }
    return true;
}
