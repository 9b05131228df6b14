#include "batch/common/option_table.h"

#include <algorithm>
#include <deque>

#include "batch/common/code_page.h"
#include "batch/common/frame_pattern.h"

namespace {

using K = OptionKind;
using C = ValueCompletion;

// The tables are laid out by hand, an option a paragraph.
// clang-format off
/// Options several commands take, each word for word the same everywhere.
OptionRow PluginOption(const char* besideWhat)
{
    return {"--plugin", K::Value, "PATH", "the filter module",
            besideWhat, "`VELMARK.FLT` beside `vmbatch.exe`, in `build/bin`", 1, 0, false, false, C::File};
}

OptionRow CodePageOption(const char* help, const char* doc)
{
    return {"--codepage", K::Value, "N", help, doc, "1252", 1, 0, false, false, C::Choices, "@CODEPAGE_WORDS@"};
}

const char* const kRenderCodePageDoc =
    "the Windows ANSI code page the blocks' text is in, that of the host that saved them: @CODEPAGE_NAMES@. "
    "The frame server runs in it, so the filters read their lines as that host's did, and the scene's node names "
    "are converted into it (a name it cannot hold is an error).";

std::vector<OptionRow> RenderOptions()
{
    return {
        {"--in", K::Value, "IN",
         "input image (PNG, TIFF, OpenEXR, DPX, JPEG), or a frame pattern such as plate.####.exr or plate_%04d.png",
         "the input: one image file (PNG, TIFF, OpenEXR, DPX or JPEG; a regular file, or a link to one), or a frame "
         "pattern such as `plate.####.exr` with one field: `####` (as many digits as `#`s), `%04d` or `$F4` (N "
         "digits; `%d`, `$F` and `#` pad none); `%#` is a `#` and `%$` a `$` that are no field, and in a pattern "
         "`%%` is a percent sign ([patterns](render.md#frame-patterns)). A single file is "
         "frame 0 unless `--frames N-N` says otherwise; with a range and a single `--in`, that one image is every "
         "frame.",
         "", 1, 0, true, false, C::File},
        {"--out", K::Value, "OUT",
         "output image, or a frame pattern; never one of the inputs. The extension picks the format: .tif .tiff .exr "
         ".dpx .jpg .jpeg, PNG for any other",
         "the output: one image (one frame only) or a frame pattern. Never one of the inputs, nor a FIFO, device or "
         "socket that is there (an output takes the place of what is at its name). Its extension picks the format: "
         "`.tif`/`.tiff` TIFF, `.exr` OpenEXR, `.dpx` DPX, `.jpg`/`.jpeg` JPEG (any case), PNG for any other name.",
         "", 1, 0, true, false, C::File},
        {"--frames", K::Value, "LIST",
         "frame numbers: N, A-B, A-BxS (every S-th), or a list of those, ascending (1-10,20,30-40); below 0 with "
         "their sign (-10--1); a single file is frame 0 without this option",
         "the frame numbers: `N`, `A-B` (inclusive), `A-BxS` (every S-th from A: `1-100x2`), or a list of those, "
         "ascending, each frame once (`1-10,20,30-40`). A frame below 0 takes its sign: `-10--1`, `-5-5` (from "
         "-999999999 to 999999999). Required when IN or OUT is a pattern. Frame n renders at time "
         "n x 4800 / fps ticks; a frame whose time does not fit the host's 32-bit ticks is refused before the run."},
        {"--out-first", K::Value, "N", "number the outputs from N (plates 1001... as 0001...)",
         "number the outputs from N (0 too): the output of frame F is numbered N + F - A, A the first of `--frames` "
         "(plates 1001... written as 0001...). An output number past 999999999 is refused before the run.",
         "each output has its frame's number", 0, 999999999},
        {"--skip-existing", K::Flag, "",
         "leave frames whose output is there already (written whole by a rename); the filters still see the run as "
         "one",
         "leave a frame whose output is there already (an output appears under its name only whole, by a rename): a "
         "rerun after a crash or a requeued farm task writes only what is missing. The filters still start every "
         "frame as the whole run has them (see [the render farm](farm.md)). Without it, outputs are written again, "
         "byte for byte the same."},
        {"--run-frames", K::Value, "LIST",
         "these frames are part of a longer run (a farm chunk): the filters start as that run has them at the first "
         "frame",
         "the frames of `--frames` are part of this longer run (a farm chunk): `{frame_index}`, `{frame_count}` and "
         "the other run-wide tokens count within it, and the filters start as that run has them at the first frame."},
        {"--record", K::Value, "FILE",
         "append a line to FILE for each frame written, or left by --skip-existing, stamping its file (how a farm "
         "chunk tells its job what it wrote)",
         "append a line to FILE for each frame written (`written FRAME INODE SIZE MTIME PATH`: the file the run made, "
         "stamped before it was renamed into place, the time in nanoseconds) and each frame `--skip-existing` left "
         "(`kept ...`, the file found there); one write a line, on a file opened for appending. A frame that cannot "
         "be recorded fails and is not written; a FILE that cannot be opened stops the run with status 2, nothing "
         "written. What a farm chunk tells its job (see [the render farm](farm.md)).",
         "", 1, 0, false, false, C::File},
        {"--tokens", K::Flag, "",
         "the blocks' lines are per-frame text: {frame:04}, {timecode}, {date}, {input}, {var.NAME}, {meta.KEY} ... "
         "(docs/tokens.md has the table); {{ and }} for braces",
         "the blocks' lines are per-frame text ([tokens](tokens.md)). Without it, braces are drawn as typed, and a "
         "block whose lines hold tokens is named in a warning before the first frame."},
        {"--literal", K::Flag, "", "the blocks' lines are drawn as typed, tokens and all, without a warning",
         "the blocks' lines are drawn as typed, `{frame}` and all, and the warning of a block whose lines hold "
         "tokens is not given. Not with `--tokens`."},
        {"--var", K::Repeated, "NAME=VALUE", "a value for {var.NAME}; repeat for more",
         "a value for `{var.NAME}` (shot, artist, version); repeat for more. Needs `--tokens`, like the next three."},
        {"--fps", K::Value, "N", "the rate of {time}, {timecode} and {fps} without a scene; a scene gives its own",
         "the frame rate of `{time}`, `{timecode}` and `{fps}` when there is no scene, above 0 and at most 10000. "
         "With a scene its `fps` is the rate, and a different `--fps` is an error.",
         "30"},
        {"--timecode-start", K::Value, "TC[@FRAME]", "the timecode of frame 0, or of FRAME (HH:MM:SS:FF@1001)",
         "the timecode of frame 0, or with `@FRAME` of that frame (`01:00:00:00@1001`; FRAME may be below 0): "
         "`HH:MM:SS:FF` (`HH:MM:SS;FF` at a drop-frame rate; a frame number the drop-frame count skips is refused). "
         "Every other frame's `{timecode}` is counted from it at the run's rate, so that a frame has the same "
         "timecode in any range, chunk or rerun; before 00:00:00:00 the count goes on back from 23:59:59, as a "
         "clock of 24 hours does.",
         "00:00:00:00 at frame 0"},
        {"--run-date", K::Value, "\"YYYY-MM-DD HH:MM:SS\"", "{date} and {datetime}",
         "the date and time of `{date}` and `{datetime}`, every field of its digits and a day of its month. Without "
         "it, the run's start in this machine's local time, or `SOURCE_DATE_EPOCH` (seconds, in UTC, up to the end "
         "of the year 9999) when it is set, so that a rerun gives the same bytes.",
         "the run's start, or SOURCE_DATE_EPOCH"},
        {"--settings", K::Repeated, "FILE",
         "one filter with this settings block; repeat for a queue, applied in order",
         "one filter with this settings block. Repeat it for a queue: the filters run in the order given, each on the "
         "previous one's output. Each filter lives through the whole run, so its settings persist from frame to "
         "frame as in the host (an anchored label keeps its last projected position when its node cannot be "
         "projected).",
         "one filter with the plug-in's defaults", 1, 0, false, false, C::File},
        {"--scene", K::Value, "FILE", "scene JSON: fps, camera and the nodes labels follow",
         "the [scene](scenes.md): frame rate, camera and the nodes labels follow. A block that follows a node the "
         "scene does not have is refused before the first frame. Without `--scene` frames carry no render "
         "information, so labels stay where their block puts them (with a warning for a block that names a node).",
         "", 1, 0, false, false, C::File},
        {"--depth", K::Value, "8|10|12|16|half|float",
         "samples of the output: 8 or 16 bits (PNG, TIFF, DPX; JPEG only 8), 10 or 12 bits (DPX, TIFF), or half "
         "or float (OpenEXR, TIFF)",
         "samples of the output: 8 or 16 bits (PNG, TIFF, DPX; JPEG only 8), 10 or 12 bits (DPX, TIFF), or half "
         "or float (OpenEXR, TIFF; TIFF stores half as float, which OpenImageIO writes in its place). Samples are "
         "rounded to nearest; a 10- or 12-bit code goes through the 16-bit frame and out as itself.",
         "the first input's half or float samples where the output stores them (OpenEXR, TIFF), and its 10 or 12 "
         "bits into its own format (DPX, TIFF), else 16; OpenEXR half, JPEG 8",
         1, 0, false, false, C::Choices, "8 10 12 16 half float"},
        {"--compression", K::Value, "0-9", "PNG deflate level (0 stored, 9 smallest)",
         "deflate level of PNG output, as libdeflate's levels (0 stored, 9 smallest). Without it, chosen per frame by "
         "measured size: the host's fast coder (a Huffman code a block, runs of a repeated byte; no search for longer "
         "matches) when, on a few bands of the frame's rows, it comes out at most 1% larger than level 6, else level "
         "6. On rendered plates with noise in their low bits that is the fast coder, several times faster and no "
         "larger (the [bench](bench.md) measures it); on flat synthetic frames, level 6. (Before 2026-12-25 the "
         "default was level 6 always.) TIFF and OpenEXR output keeps the compression of the first input when that is "
         "of the same format, and is zip otherwise.",
         "chosen per frame by measured size", 0, 9, false, false, C::Choices, "0 1 2 3 4 5 6 7 8 9"},
        {"--part", K::Value, "NAME", "the part of a multi-part OpenEXR input the text is drawn on",
         "the part of a multi-part OpenEXR input the text is drawn on, by its name. OpenEXR output carries every "
         "part, the others bit for bit (header, channels, compression, samples); an output of one part (PNG, TIFF, "
         "DPX, JPEG) holds the part drawn on, and the run says once which parts it leaves out. An input without a "
         "part of that name fails with a line naming the parts it has. Inputs of other formats have one image and "
         "ignore it.",
         "the first part with channels R, G and B (else the first part)"},
        {"--jobs", K::Value, "N", "threads decoding and encoding",
         "threads decoding and encoding. The files written are the same bytes whatever the thread count, the run's "
         "length or where a frame falls in a farm chunk: the default PNG coder cuts each frame's stream into bands of "
         "about 128 KiB of rows, fixed by the frame's width and depth, and the threads a frame is given share its "
         "bands. Memory grows with it: the frames in flight (each a slot of 8 bytes a pixel, and the input's own "
         "samples where they are kept) take at most 1 GiB whatever the thread count, and never more than half the "
         "memory the machine has free (at least two frames); see *Memory and threads* in [the render page]"
         "(render.md#memory-and-threads). The default is all cores, unless the process's CPU affinity, as `taskset` or a batch "
         "scheduler sets it, allows fewer.",
         "the processors the process may run on",
         1, 256},
        PluginOption("the filter module."),
        CodePageOption("the Windows code page the blocks' text is in, as the host that saved them ran: @CODEPAGE_LIST@",
                       kRenderCodePageDoc),
        {"--frame-time-limit", K::Value, "SECONDS",
         "longest the filters may take over one frame; past it the run stops with status 1",
         "the longest the filters may take over one frame, in whole seconds. Past it the frame server is stopped, the "
         "frame is named with the reason, and the run stops with status 1 (frames already written stay).",
         "60", 1, 86400},
        {"--progress", K::OptionalValue, "json",
         "show progress on stderr; json: one JSON object a frame and a summary on stdout",
         "progress on stderr (`frame 1042: 12 of 60 done`, frames a second, time left). Outside a terminal "
         "`--progress` prints a line a second. `--progress json` writes one JSON object a frame on stdout as it ends "
         "(`{\"frame\": 1042, \"end\": \"written\", \"output\": \"out.1042.png\", \"done\": 12, \"total\": 60, "
         "\"seconds\": 3.1}`, `end` one of written, failed, skipped) and a summary (`{\"summary\": {\"written\": ..., "
         "\"failed\": ..., \"skipped\": ..., \"total\": ..., \"seconds\": ..., \"status\": ...}}`), for farm logs and "
         "pipeline tools.",
         "only when stderr is a terminal", 1, 0, false, false, C::Choices, "json"},
        {"--no-progress", K::Flag, "", "no progress, even on a terminal",
         "no progress on stderr, even when it is a terminal."},
    };
}

std::vector<OptionRow> FarmRenderOptions()
{
    return {
        {"--chunk", K::Value, "N", "frames a chunk (a Slurm array task)", "frames a chunk (a Slurm array task).", "10", 1,
         kMaxFrames},
        {"--cpus-per-task", K::Value, "C", "CPUs of a chunk, its threads",
         "CPUs of each chunk (Slurm's `--cpus-per-task`); its `vmrender` takes as many threads "
         "(`SLURM_CPUS_PER_TASK`).",
         "1", 1, 256},
        {"--partition", K::Value, "P", "the Slurm partition", "Slurm's partition of each chunk.", "the cluster's"},
        {"--time-limit", K::Value, "T", "Slurm's time limit of a chunk", "Slurm's time limit of each chunk.",
         "the partition's"},
        {"--sbatch", K::Repeated, "OPTION", "one more sbatch option for the chunks, as it is; repeat",
         "one more option for `sbatch` as it is (`--sbatch=--requeue`, `--sbatch=--qos=high`); repeat for more."},
        {"--job-dir", K::Value, "DIR", "the job folder", "the job folder.", "`.vellumark-farm/DATE-TIME-PID` beside the outputs",
         1, 0, false, false, C::Directory},
        {"--wait", K::Flag, "", "wait for the job's end, as `farm wait` does",
         "wait for the end as `farm wait` does, with its status."},
    };
}

OptionRow JobOperand()
{
    return {"JOB", K::Operand, "", "the job's folder or its id",
            "the job's folder, or the id of its array job (the cluster keeps the folder in the job's comment while it "
            "remembers the job).",
            "", 1, 0, true, false, C::Directory};
}

const char* const kFarmJobExit =
    "0 every frame written (status: no chunk failed), 1 frames not written, a chunk failed, or one Slurm holds or "
    "cannot start, 2 bad usage, a job that cannot be found or a cluster that does not answer, 130 interrupted (the "
    "job goes on).";

std::vector<CommandRow> MakeCommands()
{
    std::vector<CommandRow> c;
    c.push_back({"render", "vmrender", "stamp a frame or a sequence through a queue of filters",
                 "Reads each frame, stamps it through the queue of filters that the settings blocks make (the real "
                 "VELMARK.FLT in a frame server under Wine) and writes it.",
                 "Every problem found before the run is named, then the run stops with status 2 and nothing written.",
                 "0 every frame written, 1 some frame failed or the run stopped, 2 bad usage or unusable input, 130 "
                 "interrupted.",
                 RenderOptions(), "", "render.md"});
    c.push_back({"farm", "vmrender", "the same render split over a Slurm cluster (render, status, wait, cancel)",
                 "Renders as `render` does, split into chunks of frames run as a Slurm job array, byte for byte the "
                 "one-machine result. JOB is the job's folder or its id.",
                 "Frames count as written when the chunks' own records say so (the job folder's records/), never "
                 "because a file is at an output.",
                 "0 submitted (wait: every frame written; status: no chunk failed), 1 frames not written, a chunk "
                 "failed, or one Slurm holds or cannot start (wait ends on it), 2 bad usage, unusable input or a "
                 "cluster that refuses the job or does not answer, 130 interrupted (the job goes on).",
                 {}, "", "farm.md"});
    c.push_back({"farm render", "vmrender", "the same render split over a Slurm cluster",
                 "Renders as `render` does, split into chunks of N frames run as a Slurm job array, byte for byte the "
                 "one-machine result. It plans and checks everything first (status 2 before anything is submitted), "
                 "writes a job folder (on storage the cluster shares), submits the chunks and a check job after them, "
                 "and prints their ids.",
                 "",
                 "0 submitted (--wait: every frame written), 1 frames not written, a chunk failed, or one Slurm holds "
                 "or cannot start (--wait ends on it), 2 bad usage, unusable input or a cluster that refuses the job or "
                 "does not answer, 130 interrupted (the job goes on).",
                 FarmRenderOptions(), "render", "farm.md"});
    c.push_back({"farm status", "vmrender", "every chunk's state, exit, restarts and frames written",
                 "Prints a table of the job's chunks: state, exit status, restarts and frames written, from Slurm and "
                 "the chunks' records.",
                 "", kFarmJobExit, {JobOperand()}, "", "farm.md"});
    c.push_back({"farm wait", "vmrender", "wait for the job's end and name what is not written",
                 "Polls the cluster every second until every chunk and the check job have ended, then names each chunk "
                 "with frames not written.",
                 "", kFarmJobExit, {JobOperand()}, "", "farm.md"});
    c.push_back({"farm cancel", "vmrender", "cancel the job's chunks and its check job",
                 "Cancels the job's array job and its check job.", "", kFarmJobExit, {JobOperand()}, "", "farm.md"});
    c.push_back({"farm check", "vmrender", nullptr, "The check job's own verdict, from the chunks' records.", "",
                 kFarmJobExit, {JobOperand()}, "", "farm.md"});
    c.push_back({"demo", "vmrender", "make and stamp a short demo sequence, with a contact sheet",
                 "Makes a 48-frame 640 x 360 16-bit sequence of three moving balls, stamps it with a caption and a "
                 "label following each ball, and writes into DIR the plates, the stamped frames, contact_sheet.png, "
                 "the scene and the settings files.",
                 "", "0 every frame written, 1 some frame failed, 2 bad usage, 130 interrupted.",
                 {
                     {"DIR", K::Operand, "", "where everything goes", "the folder everything is written into.",
                      "`demo` in the build (`build/demo`)", 1, 0, false, false, C::Directory},
                     {"--jobs", K::Value, "N", "threads decoding and encoding", "threads decoding and encoding, as for "
                      "`render`.", "the processors the process may run on", 1, 256},
                     PluginOption("the filter module."),
                     {"--progress", K::Flag, "", "show progress on stderr", "progress on stderr, as for `render`.",
                      "only when stderr is a terminal"},
                     {"--no-progress", K::Flag, "", "no progress, even on a terminal",
                      "no progress on stderr, even when it is a terminal."},
                 },
                 "", "demo.md"});

    const char* const settingsExit = "0 the block written or shown, 2 bad usage or unusable input.";
    const OptionRow output = {"-o,--output", K::Value, "FILE", "the settings file to write",
                               "the settings file to write, through a temporary file and a rename. Without it the "
                               "block goes to stdout, which must then not be a terminal.",
                               "stdout", 1, 0, false, false, C::File};
    const char* const settingsCodePageDoc =
        "the Windows ANSI code page the block holds its text in, that of the host that saves it (@CODEPAGE_LIST@). "
        "`new` and `make` convert the shell's UTF-8 into it, `show` converts back; a character the code page cannot "
        "hold is an error (no look-alike is put in its place). The defaults of `new` and `make` have the font "
        "character set of that code page, as the font chooser of such a host gives it.";
    c.push_back({"settings", "vmbatch.exe", "make, show and convert filter settings blocks (new, show, make)",
                 "A settings file is the filter's 1628-byte block, byte for byte, as SaveConfigure writes it and "
                 "LoadConfigure reads it.",
                 "Without -o the block goes to stdout, which must then not be a terminal. Text that does not fit its "
                 "field is an error.\n\n"
                 "The block holds its text in a Windows code page, that of the host that saves it: --codepage N "
                 "(default 1252; @CODEPAGE_LIST@). new and make convert the text into it (a character it cannot hold "
                 "is an error) and give the font its character set; show converts back.",
                 settingsExit, {}, "", "settings.md"});
    c.push_back({"settings new", "vmbatch.exe", "a block with the plug-in's defaults and the given fields",
                 "Asks the plug-in for its block (a new filter's SaveConfigure) and sets the fields given.",
                 "", settingsExit,
                 {
                     output,
                     {"--line", K::Repeated, "TEXT", "a line of text; up to five, replacing the default text",
                      "a line of text; up to five, which replace the default text (the rest of the lines are empty). "
                      "`--line \"\"` is an empty line.",
                      "", 1, 0, false, true},
                     {"--x", K::Value, "N", "position, pixels from the left", "the text's left edge, pixels from the "
                      "frame's left."},
                     {"--y", K::Value, "N", "position, pixels from the top", "the text's top edge, pixels from the "
                      "frame's top."},
                     {"--size", K::Value, "N", "text height in pixels", "the text height in pixels; also the line pitch "
                      "and the font height."},
                     {"--color", K::Value, "R,G,B", "colour: R,G,B from 0 to 1, or #RRGGBB",
                      "the colour: `R,G,B`, each from 0 to 1, or `#RRGGBB`; a channel outside 0 to 1 is an error."},
                     {"--font", K::Value, "FACE", "the font's face name", "the font's face name (at most 31 bytes in "
                      "the code page)."},
                     {"--node", K::Value, "NAME", "the scene node the text follows",
                      "the scene node the text follows (at most 259 bytes in the code page)."},
                     PluginOption("the filter module whose defaults the block starts from."),
                     CodePageOption("the Windows code page of the block's text: @CODEPAGE_LIST@", settingsCodePageDoc),
                 },
                 "", "settings.md"});
    c.push_back({"settings show", "vmbatch.exe", "every field of a block as JSON",
                 "Prints every field of the block as JSON, as the filter reads it.", "", settingsExit,
                 {
                     {"FILE", K::Operand, "", "the settings file", "the settings file to show.", "", 1, 0, true, false,
                      C::File},
                     CodePageOption("the Windows code page of the block's text: @CODEPAGE_LIST@", settingsCodePageDoc),
                 },
                 "", "settings.md"});
    c.push_back({"settings make", "vmbatch.exe", "a block from JSON such as show prints",
                 "Writes a block from JSON such as `settings show` prints; missing fields take the plug-in's defaults.",
                 "", settingsExit,
                 {
                     {"FILE.json", K::Operand, "", "the JSON to make the block from", "the JSON to make the block from.",
                      "", 1, 0, true, false, C::File},
                     output,
                     PluginOption("the filter module whose defaults missing fields take."),
                     CodePageOption("the Windows code page of the block's text: @CODEPAGE_LIST@", settingsCodePageDoc),
                 },
                 "", "settings.md"});
    c.push_back({"setup", "vmbatch.exe", "edit a settings file in the filter's control dialog (needs a display)",
                 "Opens the filter's control dialog on the settings block in FILE (the plug-in's defaults when FILE "
                 "does not exist yet). OK writes the block to FILE; Cancel leaves FILE as it was. Needs a display: "
                 "DISPLAY must name an X server.",
                 "",
                 "0 saved, 1 cancelled (FILE unchanged), 2 bad usage, a file the filter refuses, no display, or a "
                 "dialog that cannot be opened.",
                 {
                     {"FILE", K::Operand, "", "the settings block to edit",
                      "the settings block to edit; need not exist yet, but its directory must.", "", 1, 0, true, false,
                      C::File},
                     {"--scene", K::Value, "FILE", "scene JSON whose nodes Browse lists",
                      "the [scene](scenes.md) whose nodes Browse lists.", "no nodes", 1, 0, false, false, C::File},
                     PluginOption("the filter module."),
                     CodePageOption("the Windows code page of the block's text, which the dialog shows and takes: "
                                    "@CODEPAGE_LIST@",
                                    "the Windows ANSI code page of the block's text (those of `render --codepage`): "
                                    "the dialog runs in it, so it shows the block's lines and the scene's node names "
                                    "as a host in that code page does, and stores what is typed or picked in it."),
                 },
                 "", "dialogs.md"});
    c.push_back({"about", "vmbatch.exe", "show the filter's About box (needs a display)",
                 "Shows the filter's About box. Needs a display: DISPLAY must name an X server.", "",
                 "0 once it is closed, 2 when it cannot be opened.", {PluginOption("the filter module.")}, "",
                 "dialogs.md"});
    c.push_back({"snap", "vmbatch.exe", nullptr,
                 "The pictures' tool mode (tools/screenshots): opens a dialog, writes where it is once drawn, and "
                 "waits for the go-ahead.",
                 "", "0 done, 2 bad usage.",
                 {
                     {"DIALOG", K::Operand, "", "control, about, picker or font", "control, about, picker or font.", "",
                      1, 0, true, false, C::Choices, "control about picker font"},
                     {"--ready", K::Value, "FILE", "written once the dialog is drawn", "written once the dialog is drawn.",
                      "", 1, 0, true},
                     {"--go", K::Value, "FILE", "the go-ahead to close", "the go-ahead to close.", "", 1, 0, true},
                     {"--settings", K::Value, "FILE", "the block the control dialog opens on", "the block the control "
                      "dialog opens on."},
                     {"--scene", K::Value, "FILE", "the scene the picker lists", "the scene the picker lists."},
                     {"--timeout", K::Value, "S", "seconds for each wait", "seconds for each wait.", "30", 1, 3600},
                     PluginOption("the filter module."),
                 }});
    c.push_back({"serve", "vmbatch.exe", nullptr, "vmrender's frame server; it takes no arguments.", "",
                 "0 done, 3 a broken frame protocol.", {}});
    return c;
}
// clang-format on

/// `text` with the code pages' placeholders filled in.
std::string Expanded(const std::string& text)
{
    std::string out = text;
    const std::pair<const char*, std::string> fills[] = {
        {"@CODEPAGE_LIST@", AnsiCodePageList()},
        {"@CODEPAGE_NAMES@", AnsiCodePageNames()},
        {"@CODEPAGE_WORDS@", AnsiCodePageWords()},
    };
    for (const auto& f : fills) {
        for (size_t at = out.find(f.first); at != std::string::npos; at = out.find(f.first, at + f.second.size()))
            out.replace(at, std::string(f.first).size(), f.second);
    }
    return out;
}

std::vector<CommandRow> ExpandedCommands()
{
    std::vector<CommandRow> commands = MakeCommands();
    // The texts live as long as the table: kept here, pointed to by the entries.
    static std::deque<std::string> kept;
    const auto fill = [](const char*& text) {
        if (text && std::string(text).find('@') != std::string::npos) {
            kept.push_back(Expanded(text));
            text = kept.back().c_str();
        }
    };
    for (CommandRow& c : commands) {
        fill(c.about);
        fill(c.notes);
        for (OptionRow& o : c.options) {
            fill(o.help);
            fill(o.doc);
            fill(o.choices);
        }
    }
    return commands;
}

/// A help line for `o`: its label, then its help text with its range and default.
std::string OptionHelpLine(const OptionRow& o)
{
    std::string text = o.help;
    std::string extra;
    if (o.HasRange())
        extra = std::to_string(o.lo) + " to " + std::to_string(o.hi);
    if (*o.byDefault) {
        std::string def = o.byDefault;
        def.erase(std::remove(def.begin(), def.end(), '`'), def.end());
        extra += (extra.empty() ? "default: " : "; default: ") + def;
    }
    if (!extra.empty())
        text += " (" + extra + ")";
    std::string label = "  " + o.Label();
    if (label.size() + 1 > 21)
        return label + "\n" + Wrapped(text, 80, 21, 21);
    label.resize(21, ' ');
    return label + Wrapped(text, 80, 21, 21).substr(21);
}

/// "[--frames LIST]", "--in IN", "[--settings FILE]...", "[DIR]".
std::string SynopsisItem(const OptionRow& o)
{
    std::string item = o.ShortLabel();
    if (!o.required)
        item = "[" + item + "]";
    if (o.kind == K::Repeated)
        item += "...";
    return item;
}

std::string UsageOf(const CommandRow& c, const char* lead)
{
    std::string head = std::string(lead) + "vellumark " + c.name;
    std::string line = head, text;
    const size_t indent = head.size() + 1;
    std::vector<std::string> items;
    for (const OptionRow& o : c.options)
        items.push_back(SynopsisItem(o));
    if (*c.with) {
        std::string with = c.with;
        for (char& ch : with)
            ch = char(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
        items.push_back(with + "-OPTIONS...");
    }
    for (const std::string& item : items) {
        if (line.size() + 1 + item.size() > 80 && line.size() > indent) {
            text += line + "\n";
            line = std::string(indent - 1, ' ');
        }
        line += " " + item;
    }
    return text + line + "\n";
}

/// The commands of a group ("farm"): every listed one whose name begins with it.
std::vector<const CommandRow*> GroupOf(const std::string& name)
{
    std::vector<const CommandRow*> group;
    for (const CommandRow& c : CommandTable())
        if (c.summary && std::string(c.name).rfind(name + " ", 0) == 0)
            group.push_back(&c);
    return group;
}

std::string OptionsHelp(const std::vector<const OptionRow*>& options)
{
    std::string text;
    for (const OptionRow* o : options)
        text += OptionHelpLine(*o) + "\n";
    return text;
}

}  // namespace

std::string OptionRow::LongName() const
{
    const std::string all = names;
    if (kind == K::Operand)
        return all;
    const size_t at = all.rfind("--");
    return at == std::string::npos ? all : all.substr(at + 2, all.find(',', at) - at - 2);
}

std::string OptionRow::ShortLabel() const
{
    if (kind == K::Operand)
        return names;
    const std::string first = std::string(names).substr(0, std::string(names).find(','));
    if (kind == K::OptionalValue)
        return first + " [" + value + "]";
    return *value ? first + " " + value : first;
}

std::string OptionRow::Label() const
{
    if (kind == K::Operand)
        return names;
    std::string label = names;
    for (size_t at = label.find(','); at != std::string::npos; at = label.find(',', at + 2))
        label.replace(at, 1, ", ");
    if (kind == K::OptionalValue)
        return label + " [" + value + "]";
    if (*value)
        return label + " " + value;
    return label;
}

const std::vector<CommandRow>& CommandTable()
{
    static const std::vector<CommandRow> commands = ExpandedCommands();
    return commands;
}

const CommandRow* FindCommand(const std::string& name)
{
    for (const CommandRow& c : CommandTable())
        if (name == c.name)
            return &c;
    return nullptr;
}

std::vector<const OptionRow*> OptionsOf(const CommandRow& command)
{
    std::vector<const OptionRow*> options;
    for (const OptionRow& o : command.options)
        options.push_back(&o);
    if (*command.with) {
        if (const CommandRow* with = FindCommand(command.with))
            for (const OptionRow& o : with->options)
                options.push_back(&o);
    }
    return options;
}

const OptionRow* FindOption(const CommandRow& command, const std::string& name)
{
    for (const OptionRow* o : OptionsOf(command)) {
        const std::string names = std::string(",") + o->names + ",";
        if (names.find("," + name + ",") != std::string::npos)
            return o;
    }
    return nullptr;
}

std::string CommandUsage(const std::string& name)
{
    const std::vector<const CommandRow*> group = GroupOf(name);
    if (group.empty()) {
        const CommandRow* c = FindCommand(name);
        return c ? UsageOf(*c, "usage: ") : std::string();
    }
    std::string text;
    const char* lead = "usage: ";
    for (const CommandRow* c : group) {
        text += UsageOf(*c, lead);
        lead = "       ";
    }
    return text;
}

std::string CommandHelp(const std::string& name)
{
    const CommandRow* c = FindCommand(name);
    const std::vector<const CommandRow*> group = GroupOf(name);
    if (!group.empty()) {
        // A group's help: every usage, then each command with its own options.
        std::string text = CommandUsage(name) + "\n";
        if (c && *c->about)
            text += Wrapped(c->about, 80, 0, 0) + "\n\n";
        for (const CommandRow* member : group) {
            text += Wrapped(std::string(member->name).substr(name.size() + 1) + ": " + member->about, 80, 2, 0) + "\n";
            std::vector<const OptionRow*> own;
            for (const OptionRow& o : member->options)
                own.push_back(&o);
            text += OptionsHelp(own);
            if (*member->with)
                text += "  and every option of '" + std::string(member->with) + "' (vellumark " + member->with +
                        " --help)\n";
            text += "\n";
        }
        const CommandRow& about = c ? *c : *group.front();
        if (*about.notes)
            text += Wrapped(about.notes, 80, 0, 0) + "\n\n";
        return text + Wrapped(std::string("Exit status: ") + about.exit, 80, 0, 0) + "\n";
    }
    if (!c)
        return "";
    std::string text = CommandUsage(name) + "\n" + Wrapped(c->about, 80, 0, 0) + "\n\n";
    std::vector<const OptionRow*> own;
    for (const OptionRow& o : c->options)
        own.push_back(&o);
    if (!own.empty())
        text += OptionsHelp(own);
    if (*c->with)
        text += "  and every option of '" + std::string(c->with) + "' (vellumark " + c->with + " --help)\n";
    if (!own.empty() || *c->with)
        text += "\n";
    if (*c->notes)
        text += Wrapped(c->notes, 80, 0, 0) + "\n\n";
    return text + Wrapped(std::string("Exit status: ") + c->exit, 80, 0, 0) + "\n";
}

const std::vector<EnvironmentRow>& EnvironmentTable()
{
    static const std::vector<EnvironmentRow> variables = {
        {"VELLUMARK_SERVER_LINGER",
         "seconds a run's frame servers are kept for the next run (default 30; 0 keeps none; at most 86400; anything "
         "else keeps none).",
         "render farm demo"},
        {"VELLUMARK_SERVER_LOG",
         "a file that keeps the frame server's stderr (Wine's own messages); while it is set no server is kept.",
         "render farm demo"},
        {"VELLUMARK_WINE_RUN",
         "the command that runs a Windows program under the project's Wine (default `wine-run` beside `vmrender`).",
         "render farm demo"},
        {"VELLUMARK_FRAME_SERVER", "the frame server (default `vmbatch.exe` beside `vmrender`).", "render farm demo"},
        {"VELLUMARK_WINESERVER_LINGER",
         "seconds the prefix's Wine server and desktop stay after the last program (default 30).",
         "render farm demo settings setup about"},
        {"VELLUMARK_CODEPAGE",
         "the ANSI code page `wine-run` starts a Windows program in; `vmrender` sets it to the run's `--codepage`, "
         "`./vellumark setup` to its `--codepage`.",
         "render farm demo setup"},
        {"VELLUMARK_FARM_WINEPREFIX",
         "the Wine prefix of a farm node without the project's own (default `$TMPDIR/vellumark-UID/wineprefix`).",
         "farm"},
        {"SOURCE_DATE_EPOCH",
         "seconds since 1970 in UTC: the run's date of `{date}` and `{datetime}` without "
         "`--run-date`.",
         "render farm"},
        {"XDG_RUNTIME_DIR",
         "where the keeper of kept frame servers listens (`$XDG_RUNTIME_DIR/vellumark`; without it "
         "`/tmp/vellumark-servers-UID`).",
         "render farm demo"},
        {"TMPDIR", "where the file of frame slots goes when `/dev/shm` cannot take it.", "render farm demo"},
        {"DISPLAY", "the X display the dialogs open on.", "setup about"},
    };
    return variables;
}

const std::vector<ExitStatusRow>& ExitStatusTable()
{
    static const std::vector<ExitStatusRow> statuses = {
        {0, "done: every frame written (`render`, `demo`), the block written or shown (`settings`), saved "
            "(`setup`), closed (`about`)."},
        {1, "`render`, `demo`: some frame failed (each named, and not written; the others are), or the run stopped "
            "because a frame server ended, a frame passed `--frame-time-limit`, or the filters could not be brought "
            "to the run's state before a chunk's first frame (frames before the one it stopped at "
            "are written and stay, but those that failed; none after it is written); the frame server failed before "
            "the first frame (it ended, was killed, broke the frame protocol, or did not answer within 120 s, while it "
            "started or checked the frames' text: one line says which, and nothing is written); an unexpected failure "
            "after a frame was written. `setup`: cancelled, the file unchanged."},
        {2, "bad usage or unusable input, found before anything was written: nothing is written (this includes a run "
            "that needs the image module, `vmrender-images.so`, when it is missing or does not load: one line names "
            "its path and why; a frame server or Wine wrapper that is missing or cannot be run, named with the "
            "variable that names it; and the frame server's refusal of the run's blocks, scene or plug-in, each "
            "problem a line)."},
        {130, "interrupted (Ctrl-C, SIGTERM), at any moment from the run's first few milliseconds on: no "
              "half-written file is left and the frame server is stopped (a Wine boot under way finishes by "
              "itself)."},
    };
    return statuses;
}

std::string Wrapped(const std::string& text, size_t width, size_t indent, size_t first)
{
    std::string out;
    size_t lead = first;  // the indent of the line being filled
    size_t at = 0;
    while (at <= text.size()) {
        // A paragraph ends at a blank line; a single line break is a space.
        size_t end = text.find("\n\n", at);
        if (end == std::string::npos)
            end = text.size();
        std::string line(lead, ' ');
        bool empty = true;
        std::string paragraph = text.substr(at, end - at);
        for (char& c : paragraph)
            c = c == '\n' ? ' ' : c;
        size_t i = 0;
        while ((i = paragraph.find_first_not_of(' ', i)) != std::string::npos) {
            const size_t stop = std::min(paragraph.find(' ', i), paragraph.size());
            const std::string word = paragraph.substr(i, stop - i);
            if (!empty && line.size() + 1 + word.size() > width) {
                out += line + "\n";
                line.assign(indent, ' ');
                empty = true;
            }
            line += (empty ? "" : " ") + word;
            empty = false;
            i = stop;
        }
        out += line;
        if (end == text.size())
            break;
        out += "\n\n";
        lead = indent;
        at = end + 2;
    }
    return out;
}
