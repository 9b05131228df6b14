#include "batch/frameserver/frame_server.h"

#include <windows.h>

#include <map>
#include <memory>
#include <new>

#include "batch/common/batch_error.h"
#include "batch/common/frame_limits.h"
#include "batch/common/frame_protocol.h"
#include "batch/common/message_text.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/filter_queue.h"
#include "batch/frameserver/scene_file.h"
#include "batch/frameserver/token_lines.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"

namespace fp = frame_protocol;

namespace {

bool ReadExactly(HANDLE h, void* data, DWORD size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        DWORD n = 0;
        if (!ReadFile(h, p, size, &n, nullptr) || n == 0)
            return false;
        p += n;
        size -= n;
    }
    return true;
}

bool WriteAll(HANDLE h, const std::string& bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        DWORD n = 0;
        if (!WriteFile(h, p, DWORD(left), &n, nullptr) || n == 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

/// One message from `h`; false at the end of the input or on a broken one.
bool ReadMessage(HANDLE h, uint32_t& type, std::string& payload)
{
    uint8_t head[8];
    if (!ReadExactly(h, head, sizeof head))
        return false;
    const std::string headText(reinterpret_cast<char*>(head), sizeof head);
    fp::Reader r(headText);
    type = r.U32();
    const uint32_t size = r.U32();
    if (size > fp::kMaxPayload)
        return false;
    payload.assign(size, '\0');
    return size == 0 || ReadExactly(h, &payload[0], size);
}

/// The client's file of frame slots, mapped a slot at a time; views are kept
/// for reuse and all unmapped with the object.
class SlotFile {
public:
    SlotFile(const std::string& path, uint64_t bytes) : bytes_(bytes)
    {
        file_ = CreateFileW(NativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE)
            throw BatchError("frame server: cannot open the frame slots " + path + " (" +
                             SystemErrorText(GetLastError()) + ")");
        mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, DWORD(bytes >> 32), DWORD(bytes), nullptr);
        if (!mapping_) {
            const DWORD code = GetLastError();
            CloseHandle(file_);
            throw BatchError("frame server: cannot map the frame slots (" + SystemErrorText(code) + ")");
        }
    }
    ~SlotFile()
    {
        UnmapAll();
        CloseHandle(mapping_);
        CloseHandle(file_);
    }

    /// The pixels of the slot at `offset` (a multiple of fp::kSlotAlignment)
    /// of `size` bytes; null when the slot lies outside the file or cannot be mapped.
    BMM_Color_64* Slot(uint64_t offset, uint64_t size)
    {
        if (offset > bytes_ || size > bytes_ - offset || offset % fp::kSlotAlignment != 0 || size == 0)
            return nullptr;
        auto it = views_.find(offset);
        if (it != views_.end() && it->second.size >= size)
            return static_cast<BMM_Color_64*>(it->second.base);
        if (it != views_.end()) {
            UnmapViewOfFile(it->second.base);
            views_.erase(it);
        }
        void* base = Map(offset, size);
        if (!base) {
            // The address space is the scarce thing in a 32-bit process.
            UnmapAll();
            base = Map(offset, size);
        }
        if (!base)
            return nullptr;
        views_[offset] = View{base, size};
        return static_cast<BMM_Color_64*>(base);
    }

    SlotFile(const SlotFile&) = delete;
    SlotFile& operator=(const SlotFile&) = delete;

private:
    struct View {
        void* base;
        uint64_t size;
    };
    void* Map(uint64_t offset, uint64_t size)
    {
        if (size > SIZE_MAX)
            return nullptr;
        return MapViewOfFile(mapping_, FILE_MAP_WRITE, DWORD(offset >> 32), DWORD(offset), SIZE_T(size));
    }
    void UnmapAll()
    {
        for (auto& v : views_)
            UnmapViewOfFile(v.second.base);
        views_.clear();
    }

    uint64_t bytes_;
    HANDLE file_;
    HANDLE mapping_;
    std::map<uint64_t, View> views_;
};

std::string Refusal(int status, const std::vector<std::string>& lines)
{
    fp::Writer w;
    w.U32(uint32_t(status));
    w.Lines(lines);
    return w.Message(fp::kRefused);
}

std::string FrameDone(bool ok, const std::vector<std::string>& lines, const std::vector<fp::RowRange>& changed)
{
    return fp::EncodeFrameDone(fp::FrameDone{ok, lines, changed});
}

/// Runs the filter queue over the frame in its slot; false with one line a
/// problem in `problems` when the frame failed.
bool StampFrame(const fp::Frame& frame, FilterQueue& queue, TokenLines* tokens, SlotFile& slots,
                std::vector<std::string>& problems, std::vector<fp::RowRange>& changed)
{
    const std::string label = FramePrefix(frame.number);
    if (frame.width == 0 || frame.height == 0 || frame.width > kMaxFrameSide || frame.height > kMaxFrameSide) {
        problems.push_back(label + "the frame server cannot take a frame of " + std::to_string(frame.width) +
                           " x " + std::to_string(frame.height) + " pixels");
        return false;
    }
    BMM_Color_64* pixels = slots.Slot(frame.offset, uint64_t(frame.width) * frame.height * sizeof(BMM_Color_64));
    if (!pixels) {
        problems.push_back(label + "the frame server cannot map the frame's slot (" +
                           SystemErrorText(GetLastError()) + ")");
        return false;
    }
    try {
        if (tokens && !tokens->Apply(frame.tokens, problems))
            return false;
        return queue.Run(frame.number, pixels, int(frame.width), int(frame.height), problems, &changed);
    } catch (const std::bad_alloc&) {
        problems.push_back(label + "out of memory in the frame server");
        return false;
    }
}

}  // namespace

int RunFrameServer()
{
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    uint32_t type = 0;
    std::string payload;
    fp::Hello hello;
    if (!ReadMessage(in, type, payload) || type != fp::kHello || !fp::DecodeHello(payload, hello))
        return kExitProtocol;
    if (hello.version != fp::kVersion) {
        WriteAll(out, Refusal(kExitUsage, {"the frame server speaks protocol version " +
                                           std::to_string(fp::kVersion) + ", the client " +
                                           std::to_string(hello.version) + ": rebuild both"}));
        return 0;
    }

    // The filters read their text in the code page the process runs in, which
    // is the one the client starts it in.
    std::string problem;
    if (!EnterCodePage(hello.codePage, problem)) {
        WriteAll(out, Refusal(kExitUsage, {"the frame server cannot read text in code page " +
                                           std::to_string(hello.codePage) + " as --codepage asks: " + problem +
                                           " (its Wine wrapper must start it in that code page, as wine-run does "
                                           "with " + kCodePageVariable + ")"}));
        return 0;
    }

    std::unique_ptr<SceneFile> scene;
    std::unique_ptr<FilterQueue> queue;
    std::unique_ptr<TokenLines> tokens;
    std::unique_ptr<SlotFile> slots;
    std::vector<std::string> warnings;
    try {
        // Every problem of the run in one refusal: the scene, each block, then
        // the plug-in and the blocks it refuses.
        std::vector<std::string> problems;
        const auto note = [&problems](const BatchError& e) {
            problems.insert(problems.end(), e.Lines().begin(), e.Lines().end());
        };
        if (!hello.sceneName.empty()) {
            try {
                scene = std::make_unique<SceneFile>(ParseScene(hello.sceneText, hello.sceneName, hello.codePage));
                CheckFrameTimes(scene->fps, hello.firstFrame, hello.lastFrame, hello.sceneName);
            } catch (const BatchError& e) {
                note(e);
            }
        }
        std::vector<SourcedBlock> blocks;
        for (const fp::Block& b : hello.blocks) {
            try {
                blocks.emplace_back(SettingsFromFileBytes(b.bytes, b.source), b.source);
            } catch (const BatchError& e) {
                note(e);
            }
        }
        try {
            queue = std::make_unique<FilterQueue>(hello.plugin, blocks, scene.get(), hello.sceneName, hello.codePage,
                                                  warnings);
        } catch (const BatchError& e) {
            note(e);
        }
        if (queue && hello.tokens) {
            std::vector<TokenLines::Filter> filters;
            for (const auto& f : queue->Filters())
                filters.push_back(TokenLines::Filter{f.first, f.second});
            tokens = std::make_unique<TokenLines>(hello.run, hello.codePage, filters, problems);
        }
        if (!problems.empty())
            throw BatchError(problems);
        if (!hello.slotFile.empty())
            slots = std::make_unique<SlotFile>(hello.slotFile, hello.slotFileBytes);
    } catch (...) {
        int status = kExitUsage;
        std::vector<std::string> lines;
        try {
            throw;
        } catch (const BatchError& e) {
            status = e.status();
            lines = e.Lines();
        } catch (const std::bad_alloc&) {
            lines = {"frame server: out of memory while loading the filters"};
        } catch (...) {
            lines = {"frame server: " + CurrentErrorLines().front()};
        }
        WriteAll(out, Refusal(status, lines));
        return 0;
    }
    {
        fp::Writer w;
        w.Lines(warnings);
        w.U8(queue->FramesIndependent() ? 1 : 0);
        if (!WriteAll(out, w.Message(fp::kReady)))
            return kExitProtocol;
    }

    while (ReadMessage(in, type, payload)) {
        if (type == fp::kBye)
            return 0;
        if (type == fp::kWarm) {
            std::vector<fp::WarmFrame> frames;
            if (!fp::DecodeWarm(payload, frames))
                return kExitProtocol;
            bool done = false;
            try {
                done = queue->Warm(frames);
            } catch (...) {
                // What a probe cannot do leaves the filter as it was.
                done = true;
            }
            fp::Writer w;
            w.U8(done ? 1 : 0);
            if (!WriteAll(out, w.Message(fp::kWarmed)))
                return kExitProtocol;
            continue;
        }
        if (type == fp::kCheck) {
            std::vector<TokenFrame> frames;
            if (!tokens || !fp::DecodeCheck(payload, frames))
                return kExitProtocol;
            std::vector<std::string> problems;
            for (const TokenFrame& f : frames)
                tokens->Check(f, problems);
            fp::Writer w;
            w.Lines(problems);
            if (!WriteAll(out, w.Message(fp::kChecked)))
                return kExitProtocol;
            continue;
        }
        fp::Frame frame;
        if (type != fp::kFrame || !fp::DecodeFrame(payload, frame) || !slots)
            return kExitProtocol;
        std::vector<std::string> problems;
        // Unknown until the filters ran: every row, which is never wrong.
        std::vector<fp::RowRange> changed{fp::RowRange{0, frame.height}};
        bool ok = false;
        try {
            ok = StampFrame(frame, *queue, tokens.get(), *slots, problems, changed);
        } catch (...) {
            // The client hears of it as of any failed frame; the run goes on.
            ok = false;
            problems.assign(1, FramePrefix(frame.number) + "the frame server failed over the frame (" +
                                   CurrentErrorLines().front() + ")");
        }
        if (frame.height == 0)
            changed.clear();
        if (!WriteAll(out, FrameDone(ok, problems, changed)))
            return kExitProtocol;
    }
    return 0;
}
