// The file of frame slots that vmrender and the frame server both map: the
// same pages, so that no pixel is copied between them. Each slot holds one
// frame of the host's 64-bit pixels; the server is told a slot by its offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "batch/render/images/image_io.h"
#include "batch/render/posix/unique_fd.h"

class WorkerPool;

class SlotFile {
public:
    /// Makes room for `count` slots of `slotBytes` each (a multiple of
    /// frame_protocol::kSlotAlignment) in /dev/shm, else $TMPDIR or /tmp, and
    /// maps them; no slot's memory is reserved yet (see Reserve). Throws
    /// BatchError when the file cannot be made or mapped.
    SlotFile(int count, uint64_t slotBytes);
    ~SlotFile();

    /// The file's name; empty once Unlink() was called.
    const std::string& Path() const { return path_; }
    uint64_t Bytes() const { return bytes_; }
    uint64_t Offset(int slot) const { return uint64_t(slot) * slotBytes_; }
    Pixel64* Pixels(int slot) const { return reinterpret_cast<Pixel64*>(base_ + Offset(slot)); }
    /// Pixels a slot holds.
    size_t Capacity() const { return size_t(slotBytes_ / sizeof(Pixel64)); }
    int Count() const { return int(bytes_ / slotBytes_); }
    /// Reserves the memory of `slot`, so that running out of it is this
    /// answer and never a fault when the slot is first written. Before a slot
    /// is used; slots may be reserved from several threads at once. False
    /// with `problem` set ("no room for ..."). With a `pool`, in parts on up
    /// to `helpers` of its threads as well as the calling one: a slot's pages
    /// faulted in by one thread take several times as long.
    bool Reserve(int slot, std::string& problem, WorkerPool* pool = nullptr, int helpers = 0);
    /// Gives back the memory of `slot`, which no frame uses again: its pages
    /// leave every mapping of the file (the server's too), and reading it
    /// then gives zeros. Advice: a failure changes nothing.
    void Discard(int slot);
    /// Removes the name once the server holds the file open; the pages stay.
    void Unlink();

    SlotFile(const SlotFile&) = delete;
    SlotFile& operator=(const SlotFile&) = delete;

private:
    void Release();

    uint64_t slotBytes_;
    uint64_t bytes_;
    std::string path_;
    std::string dir_;
    UniqueFd fd_;
    uint8_t* base_ = nullptr;  ///< the mapping of the whole file; null when none
};
