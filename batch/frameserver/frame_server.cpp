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
#include "batch/frameserver/font_state.h"
#include "batch/frameserver/scene_file.h"
#include "batch/frameserver/token_lines.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"

namespace fp = frame_protocol;

namespace {

/// Reads `size` bytes; the bytes read in `got` (fewer at the end of the input).
bool ReadExactly(HANDLE h, void* data, DWORD size, DWORD& got)
{
    auto* p = static_cast<char*>(data);
    got = 0;
    while (got < size) {
        DWORD n = 0;
        if (!ReadFile(h, p + got, size - got, &n, nullptr) || n == 0)
            return false;
        got += n;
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

enum class Read {
    Message,   ///< `type` and `payload` hold one whole message
    End,       ///< the input ended where a message would start
    CutShort,  ///< the input ended inside a message
    TooLong,   ///< a head claiming more than fp::kMaxPayload bytes
};

Read ReadMessage(HANDLE h, uint32_t& type, std::string& payload)
{
    char head[fp::kHeadBytes];
    DWORD got = 0;
    if (!ReadExactly(h, head, sizeof head, got))
        return got == 0 ? Read::End : Read::CutShort;
    uint32_t size = 0;
    if (!fp::DecodeHead(head, type, size))
        return Read::TooLong;
    payload.assign(size, '\0');
    if (size > 0 && !ReadExactly(h, &payload[0], size, got))
        return Read::CutShort;
    return Read::Message;
}

/// One line on stderr (the server's log).
void Say(const std::string& what)
{
    const std::string line = "vellumark: frame server: " + what + "\n";
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), DWORD(line.size()), &n, nullptr);
}

/// Ends the server for a client that broke the protocol: one line on stderr,
/// and the status that says so.
int BrokenClient(const std::string& what)
{
    Say("the client broke the protocol: " + what);
    return kExitProtocol;
}

std::string ReadProblem(Read r)
{
    switch (r) {
    case Read::End: return "its input ended without Bye";
    case Read::CutShort: return "its input ended inside a message";
    case Read::TooLong: return "a message longer than the protocol's " + std::to_string(fp::kMaxPayload >> 20) + " MiB";
    case Read::Message: break;
    }
    return "";
}

/// The client's file of frame slots, mapped a slot at a time; views are kept
/// for reuse and all unmapped with the object. The file is the client's: it
/// is mapped at the size it has, never grown.
class SlotFile {
public:
    /// Throws BatchError when `path` is not the absolute Linux path of a file
    /// of `bytes` bytes that can be mapped.
    SlotFile(const std::string& path, uint64_t bytes) : bytes_(bytes)
    {
        const std::string what = "frame server: the frame slots " + path;
        if (path.size() < 2 || path[0] != '/' || path[1] == '/')
            throw BatchError(what + ": not an absolute Linux path");
        file_ = CreateFileW(NativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE)
            throw BatchError(what + ": cannot open (" + SystemErrorText(GetLastError()) + ")");
        LARGE_INTEGER size;
        if (!GetFileSizeEx(file_, &size)) {
            const DWORD code = GetLastError();
            CloseHandle(file_);
            throw BatchError(what + ": cannot read its size (" + SystemErrorText(code) + ")");
        }
        if (uint64_t(size.QuadPart) != bytes || bytes == 0) {
            CloseHandle(file_);
            throw BatchError(what + ": " + std::to_string(size.QuadPart) + " bytes, not the " + std::to_string(bytes) +
                             " the client gave" + (bytes == 0 ? " (none)" : ""));
        }
        // Size 0: the file as it is.
        mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, 0, 0, nullptr);
        if (!mapping_) {
            const DWORD code = GetLastError();
            CloseHandle(file_);
            throw BatchError(what + ": cannot map (" + SystemErrorText(code) + ")");
        }
    }
    ~SlotFile()
    {
        UnmapAll();
        CloseHandle(mapping_);
        CloseHandle(file_);
    }

    /// The pixels of the slot at `offset` (a multiple of fp::kSlotAlignment)
    /// of `size` bytes; null with the reason in `problem` when the slot lies
    /// outside the file or cannot be mapped.
    BMM_Color_64* Slot(uint64_t offset, uint64_t size, std::string& problem)
    {
        const auto slot = [&] {
            return "the frame's slot (" + std::to_string(size) + " bytes at " + std::to_string(offset) + ")";
        };
        if (offset % fp::kSlotAlignment != 0) {
            problem = slot() + " does not start at a multiple of " + std::to_string(fp::kSlotAlignment);
            return nullptr;
        }
        if (offset > bytes_ || size > bytes_ - offset) {
            problem = slot() + " lies beyond the end of the frame slots (" + std::to_string(bytes_) + " bytes)";
            return nullptr;
        }
        auto it = views_.find(offset);
        if (it != views_.end() && it->second.size >= size)
            return static_cast<BMM_Color_64*>(it->second.base);
        if (it != views_.end()) {
            UnmapViewOfFile(it->second.base);
            views_.erase(it);
        }
        DWORD code = 0;
        void* base = Map(offset, size, code);
        if (!base) {
            // The address space is the scarce thing in a 32-bit process.
            UnmapAll();
            base = Map(offset, size, code);
        }
        if (!base) {
            problem = "the frame server cannot map " + slot() + " (" + SystemErrorText(code) + ")";
            return nullptr;
        }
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
    /// Null with the platform's error in `code` on failure.
    void* Map(uint64_t offset, uint64_t size, DWORD& code)
    {
        if (size > SIZE_MAX) {
            code = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        void* base = MapViewOfFile(mapping_, FILE_MAP_WRITE, DWORD(offset >> 32), DWORD(offset), SIZE_T(size));
        if (!base)
            code = GetLastError();
        return base;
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

/// Runs the filter queue over the frame in its slot; false with one line a
/// problem in `problems` when the frame failed.
bool StampFrame(const fp::Frame& frame, FilterQueue& queue, TokenLines* tokens, SlotFile& slots,
                std::vector<std::string>& problems, std::vector<fp::RowRange>& changed)
{
    const std::string label = FramePrefix(frame.number);
    if (frame.width == 0 || frame.height == 0 || frame.width > kMaxFrameSide || frame.height > kMaxFrameSide) {
        problems.push_back(label + "the frame server cannot take a frame of " + std::to_string(frame.width) + " x " +
                           std::to_string(frame.height) + " pixels");
        return false;
    }
    std::string problem;
    BMM_Color_64* pixels =
        slots.Slot(frame.offset, uint64_t(frame.width) * frame.height * sizeof(BMM_Color_64), problem);
    if (!pixels) {
        problems.push_back(label + problem);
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

/// What a message leaves of the run.
enum class Next {
    Serve,  ///< the next message
    Rest,   ///< a Rest came: the run's filters, scene, text and slots go with it
    Exit,   ///< the process ends with the run's status
};

/// One run, from its Hello: what the Hello loaded (the scene, the filter
/// queue, the per-frame text, the slot file) and a handler for each message
/// the run may send. What it loaded goes with the object.
class ServedRun {
public:
    /// Answers on `out`.
    explicit ServedRun(HANDLE out) : out_(out) {}

    /// Loads what the Hello of `payload` asks and answers Ready, or Refused
    /// with every problem found (then Exit, status 0).
    Next Open(const std::string& payload);
    /// Answers a message of the run.
    Next Handle(uint32_t type, const std::string& payload);
    /// Ends the run for a client that broke the protocol: one line on stderr,
    /// and the status that says so.
    Next Broken(const std::string& what);

    /// The process's exit status once the run is over.
    int Status() const { return status_; }
    /// The filter module the run asked for; empty when it asked for none it could be given.
    const std::string& Plugin() const { return plugin_; }

    ServedRun(const ServedRun&) = delete;
    ServedRun& operator=(const ServedRun&) = delete;

private:
    /// Loads the scene, the blocks, the plug-in with its filters, the
    /// per-frame text and the slot file of `hello`. Throws BatchError naming
    /// every problem found (std::bad_alloc, or whatever else a load throws).
    void Load(const fp::Hello& hello, std::vector<std::string>& warnings);
    Next OnWarm(const std::string& payload);
    Next OnCheck(const std::string& payload);
    Next OnFrame(const std::string& payload);
    /// Sends `message`; Broken when the client's end of the pipe is closed.
    Next Answer(const std::string& message);
    /// Refuses the run with `status` and `lines`: Exit.
    Next Refuse(uint32_t status, const std::vector<std::string>& lines);

    HANDLE out_;
    int status_ = 0;
    std::string plugin_;
    // Declared in the order they are made: they go in the reverse, the queue
    // (which reads the scene) before the scene.
    std::unique_ptr<SceneFile> scene_;
    std::unique_ptr<FilterQueue> queue_;
    std::unique_ptr<TokenLines> tokens_;
    std::unique_ptr<SlotFile> slots_;
};

Next ServedRun::Open(const std::string& payload)
{
    fp::Hello hello;
    if (!fp::DecodeHello(payload, hello))
        return Broken("a Hello that does not decode whole");
    if (hello.version != fp::kVersion)
        return Refuse(kExitUsage, {"the frame server speaks protocol version " + std::to_string(fp::kVersion) +
                                   ", the client " + std::to_string(hello.version) + ": rebuild both"});
    plugin_ = hello.plugin.empty() ? DefaultPluginPath() : hello.plugin;

    // The filters read their text in the code page the process runs in, which
    // is the one the client starts it in.
    std::string problem;
    if (!EnterCodePage(hello.codePage, problem))
        return Refuse(kExitUsage, {"the frame server cannot read text in code page " + std::to_string(hello.codePage) +
                                   " as --codepage asks: " + problem +
                                   " (its Wine wrapper must start it in that code page, as wine-run does with " +
                                   kCodePageVariable + ")"});
    std::vector<std::string> warnings;
    try {
        Load(hello, warnings);
    } catch (...) {
        int refusal = kExitUsage;
        std::vector<std::string> lines;
        try {
            throw;
        } catch (const BatchError& e) {
            refusal = e.status();
            lines = e.Lines();
        } catch (const std::bad_alloc&) {
            lines = {"frame server: out of memory while loading the filters"};
        } catch (...) {
            lines = {"frame server: " + CurrentErrorLines().front()};
        }
        return Refuse(uint32_t(refusal), lines);
    }
    return Answer(fp::EncodeReady(warnings, queue_->FramesIndependent()));
}

void ServedRun::Load(const fp::Hello& hello, std::vector<std::string>& warnings)
{
    // Every problem of the run in one refusal: the scene, each block, then
    // the plug-in and the blocks it refuses.
    std::vector<std::string> problems;
    const auto note = [&problems](const BatchError& e) {
        problems.insert(problems.end(), e.Lines().begin(), e.Lines().end());
    };
    if (!hello.sceneName.empty()) {
        try {
            scene_ = std::make_unique<SceneFile>(ParseScene(hello.sceneText, hello.sceneName, hello.codePage));
            CheckFrameTimes(scene_->fps, hello.firstFrame, hello.lastFrame, hello.sceneName);
        } catch (const BatchError& e) {
            note(e);
        } catch (const std::bad_alloc&) {
            note(BatchError(hello.sceneName + ": out of memory in the frame server while reading the scene"));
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
        queue_ = std::make_unique<FilterQueue>(hello.plugin, blocks, scene_.get(), hello.sceneName, hello.codePage,
                                               warnings);
    } catch (const BatchError& e) {
        note(e);
    }
    if (queue_) {
        std::vector<TokenLines::Filter> filters;
        for (const auto& f : queue_->Filters())
            filters.push_back(TokenLines::Filter{f.first, f.second});
        if (hello.tokens)
            tokens_ = std::make_unique<TokenLines>(hello.run, hello.codePage, filters, problems);
        else if (!hello.literal)
            TokenLines::WarnOfTokens(hello.codePage, filters, warnings);
    }
    if (!problems.empty())
        throw BatchError(problems);
    if (!hello.slotFile.empty())
        slots_ = std::make_unique<SlotFile>(hello.slotFile, hello.slotFileBytes);
}

Next ServedRun::Handle(uint32_t type, const std::string& payload)
{
    switch (type) {
    case fp::kBye: return payload.empty() ? Next::Exit : Broken("a Bye with a payload");
    case fp::kRest: return payload.empty() ? Next::Rest : Broken("a Rest with a payload");
    case fp::kWarm: return OnWarm(payload);
    case fp::kCheck: return OnCheck(payload);
    case fp::kFrame: return OnFrame(payload);
    default:
        return Broken("a message of type " + fp::TypeName(type) + " where a Frame, Check, Warm, Rest or Bye belongs");
    }
}

Next ServedRun::OnWarm(const std::string& payload)
{
    std::vector<fp::WarmFrame> frames;
    if (!fp::DecodeWarm(payload, frames))
        return Broken("a Warm that does not decode whole");
    bool done = false;
    std::vector<std::string> failure;
    try {
        std::string problem;
        if (!queue_->Warm(frames, done, problem))
            failure.push_back(problem);
    } catch (const BatchError& e) {
        failure = e.Lines();
    } catch (...) {
        failure = {"the frame server failed over the probes (" + CurrentErrorLines().front() + ")"};
    }
    // A warm-up that failed leaves the filters in no state of the run's: the
    // client stops the run rather than stamp from it.
    return Answer(fp::EncodeWarmed(done && failure.empty(), failure));
}

Next ServedRun::OnCheck(const std::string& payload)
{
    std::vector<TokenFrame> frames;
    if (!tokens_)
        return Broken("a Check for a run without per-frame text");
    if (!fp::DecodeCheck(payload, frames))
        return Broken("a Check that does not decode whole");
    std::vector<std::string> problems;
    for (const TokenFrame& f : frames)
        tokens_->Check(f, problems);
    return Answer(fp::EncodeChecked(problems));
}

Next ServedRun::OnFrame(const std::string& payload)
{
    fp::Frame frame;
    if (!fp::DecodeFrame(payload, frame))
        return Broken("a Frame that does not decode whole (" + std::to_string(payload.size()) + " bytes)");
    if (!slots_)
        return Broken("a Frame after a Hello without frame slots");
    std::vector<std::string> problems;
    // Unknown until the filters ran: every row, which is never wrong.
    std::vector<fp::RowRange> changed{fp::RowRange{0, frame.height}};
    bool ok = false;
    try {
        ok = StampFrame(frame, *queue_, tokens_.get(), *slots_, problems, changed);
    } catch (...) {
        // The client hears of it as of any failed frame; the run goes on.
        ok = false;
        problems.assign(1, FramePrefix(frame.number) + "the frame server failed over the frame (" +
                               CurrentErrorLines().front() + ")");
    }
    if (frame.height == 0)
        changed.clear();
    return Answer(fp::EncodeFrameDone(ok, problems, changed));
}

Next ServedRun::Answer(const std::string& message)
{
    if (!WriteAll(out_, message))
        return Broken("its end of the answers' pipe is closed");
    return Next::Serve;
}

Next ServedRun::Refuse(uint32_t status, const std::vector<std::string>& lines)
{
    WriteAll(out_, fp::EncodeRefused(status, lines));
    return Next::Exit;
}

Next ServedRun::Broken(const std::string& what)
{
    status_ = BrokenClient(what);
    return Next::Exit;
}

/// Serves `run` from the Hello `helloPayload` on, reading `in`, until Bye,
/// Rest or a broken client: Rest or Exit.
Next ServeRun(ServedRun& run, HANDLE in, const std::string& helloPayload)
{
    Next next = run.Open(helloPayload);
    uint32_t type = 0;
    std::string payload;
    while (next == Next::Serve) {
        const Read r = ReadMessage(in, type, payload);
        next = r == Read::Message ? run.Handle(type, payload) : run.Broken(ReadProblem(r));
    }
    return next;
}

}  // namespace

int RunFrameServer()
{
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    uint32_t type = 0;
    std::string payload;
    const Read first = ReadMessage(in, type, payload);
    if (first != Read::Message)
        return BrokenClient(ReadProblem(first));
    if (type != fp::kHello)
        return BrokenClient("it began with " + fp::TypeName(type) + ", not Hello");
    // The fonts and font settings this process found at its start, which it
    // keeps: a later run in a prefix whose fonts changed meanwhile would be
    // drawn with the old ones.
    const FontWatch fonts;
    for (;;) {
        std::string plugin;
        {
            ServedRun run(out);
            if (ServeRun(run, in, payload) == Next::Exit)
                return run.Status();
            plugin = run.Plugin();
        }
        // The next run must find the process as the first found it: the
        // plug-in unloaded, so that it starts from its own initial state (and
        // from the file as it now is).
        const bool waiting = GetModuleHandleW(NativePath(plugin).c_str()) == nullptr;
        if (!WriteAll(out, fp::EncodeRested(waiting)) || !waiting)
            return 0;
        const Read r = ReadMessage(in, type, payload);
        // A client that keeps a server may end without a word: it is no broken run.
        if (r == Read::End)
            return 0;
        if (r != Read::Message)
            return BrokenClient(ReadProblem(r));
        if (type == fp::kBye)
            return payload.empty() ? 0 : BrokenClient("a Bye with a payload");
        if (type != fp::kHello)
            return BrokenClient("a message of type " + fp::TypeName(type) + " where a Hello or Bye belongs");
        if (fonts.Changed()) {
            // Unanswered: the client starts a server of its own in this one's place.
            Say("the Wine prefix's fonts or font settings changed since this server started: it ends without "
                "answering the Hello");
            return 0;
        }
    }
}
