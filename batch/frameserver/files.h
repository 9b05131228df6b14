// Files as vmbatch.exe's commands need them under Wine: Linux paths as users
// type them, whole reads, and writes that leave either the old file or the
// whole new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

/// A path in the form the platform's file functions take. Under Wine an
/// absolute Linux path ("/tmp/x.png") becomes its drive path (Z:\tmp\x.png);
/// every other path is taken as it is, relative ones from the current directory.
std::wstring NativePath(const std::string& path);

enum class PathKind { Missing, File, Directory };
PathKind ProbePath(const std::string& path);

/// The directory part of `path` ("" when it has none, i.e. the current directory).
std::string ParentDirectory(const std::string& path);
/// `dir` and `name` joined with a slash ("name" alone for an empty dir).
std::string JoinPath(const std::string& dir, const std::string& name);

/// The platform's text for an error code, without the trailing newline.
std::string SystemErrorText(DWORD code);

/// Reads all of `path`. False with `problem` set ("missing", "is a directory",
/// "unreadable (reason)") when it cannot.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& data, std::string& problem);
/// Reads at most `count` bytes from the start of `path`; same failures.
bool ReadFileHead(const std::string& path, size_t count, std::vector<uint8_t>& data, std::string& problem);

/// Writes `size` bytes to a temporary file beside `path` and renames it over
/// `path`, so that `path` holds its old content or all of the new one, never a
/// part. False with `problem` set, and no temporary file left, on failure.
/// A run interrupted by Ctrl-C removes the temporary files it was writing.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, std::string& problem);

/// Whether WriteFileAtomically(path, ...) can be expected to succeed: `path` is
/// not a directory, its directory exists, and a file can be created in it (one
/// is made and removed at once). False with `problem` set ("its directory does
/// not exist", "cannot write: ...").
bool CanReplaceFile(const std::string& path, std::string& problem);

/// Creates `path` and any missing parents. False with `problem` set.
bool MakeDirectories(const std::string& path, std::string& problem);

/// Identity of an existing file (volume and file index), so that two paths to
/// one file, through links or spelling, compare equal.
struct FileIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool operator==(const FileIdentity& o) const
    {
        return volume == o.volume && indexHigh == o.indexHigh && indexLow == o.indexLow;
    }
    bool operator<(const FileIdentity& o) const
    {
        if (volume != o.volume)
            return volume < o.volume;
        if (indexHigh != o.indexHigh)
            return indexHigh < o.indexHigh;
        return indexLow < o.indexLow;
    }
};
/// False when the file does not exist or cannot be opened for its identity.
bool IdentityOf(const std::string& path, FileIdentity& id);
/// The full path, case folded: a key under which two spellings of one path meet.
std::wstring PathKey(const std::string& path);
