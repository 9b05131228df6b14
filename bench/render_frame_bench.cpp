// RenderFrame alone against its in-process floor, under Wine with the real
// module: for each frame size and characters a line, the median time of the
// filter's RenderFrame over a frame in memory, and of the floor, the least
// any stamping filter of this host does (a zeroed working copy of the frame,
// every row read into it and written back). One line of CSV per case on
// stdout: width,height,chars,render_ms,floor_ms,ratio.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "batch/frameserver/plugin_host.h"
#include "hostlib/hostlib.h"

namespace {

constexpr int kRuns = 31;

template <class F>
double Ms(F f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        PluginModule plugin(argc > 1 ? argv[1] : DefaultPluginPath());
        HostWindow window;
        MessageBoxGuard boxes;
        const int sizes[][2] = {{1280, 720}, {1920, 1080}, {3840, 2160}};
        const int charCounts[] = {10, 20, 40, 80};
        std::printf("width,height,chars,render_ms,floor_ms,ratio\n");
        for (const auto& size : sizes) {
            const int w = size[0], h = size[1];
            MemoryStorage storage(w, h);
            if (!storage.HasPixels())
                return 2;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    storage.At(x, y) = BMM_Color_64{WORD(x * 31), WORD(y * 17), WORD(x ^ y), 65535};
            Bitmap bitmap(&storage);
            for (const int chars : charCounts) {
                if (chars != 40 && w != 1920)
                    continue;  // characters a line are varied at 1080p only
                OverlaySettings block = plugin.DefaultSettings();
                std::memset(block.lines, 0, sizeof block.lines);
                for (int line = 0; line < kLineCount; ++line)
                    for (int c = 0; c < chars && c < kLineBytes - 1; ++c)
                        block.lines[line][c] = char('A' + (c * 7 + line) % 26);
                block.size = 24;
                block.font.lfHeight = 24;
                FilterPtr filter = plugin.CreateFilter();
                LoadBlock(*filter, block, "bench");
                // The two alternate, so that the machine's moods fall on both alike.
                std::vector<double> renders, floors;
                filter->SetSource(&bitmap);
                for (int run = 0; run < kRuns; ++run) {
                    renders.push_back(Ms([&] { filter->RenderFrame(window.Handle()); }));
                    floors.push_back(Ms([&] {
                        std::vector<BMM_Color_64> copy(size_t(w) * size_t(h));
                        for (int y = 0; y < h; ++y)
                            storage.ReadPixelRow(0, y, w, &copy[size_t(y) * size_t(w)]);
                        for (int y = 0; y < h; ++y)
                            storage.WritePixelRow(0, y, w, &copy[size_t(y) * size_t(w)]);
                    }));
                }
                filter->SetSource(nullptr);
                const double render = Median(renders), floor = Median(floors);
                std::printf("%d,%d,%d,%.2f,%.2f,%.3f\n", w, h, chars, render, floor, render / floor);
                std::fflush(stdout);
                if (!boxes.TakeBoxes().empty())
                    return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "render_frame_bench: %s\n", e.what());
        return 2;
    }
    return 0;
}
