#include "batch/render/servers/font_folders.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "batch/render/posix/posix_files.h"

namespace {

/// The variables that change which configuration fontconfig reads and where
/// its folders are.
const char* const kFontconfigVariables[] = {"FONTCONFIG_FILE",    "FONTCONFIG_PATH",
                                            "FONTCONFIG_SYSROOT", "HOME",
                                            "XDG_CONFIG_HOME",    "XDG_DATA_HOME",
                                            "XDG_DATA_DIRS",      "XDG_CACHE_HOME"};

constexpr const char* kCacheHead = "vellumark font folders 1";
/// The most folders and files fingerprinted; past them the rest is not looked at.
constexpr size_t kMostEntries = 200000;
/// How deep below a font folder folders are followed.
constexpr int kMostDepth = 16;
/// The largest cache file read.
constexpr size_t kMostCacheBytes = 1 << 20;

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

/// What stat says of `path` (links followed), as text; "missing" when nothing is there.
std::string Signature(const std::string& path)
{
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

/// What a configuration is read from: the variables' values, and each file
/// and folder it was read from or that would add to it if made, with its
/// signature then; the files it was read from; and the font folders it names.
struct Configuration {
    std::vector<std::string> environment;
    std::vector<std::pair<std::string, std::string>> watched;  ///< (path, signature)
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

std::vector<std::string> EnvironmentKey()
{
    std::vector<std::string> key;
    for (const char* name : kFontconfigVariables)
        if (std::getenv(name))
            key.push_back(std::string(name) + "=" + Env(name));
    return key;
}

bool OneLine(const std::string& text)
{
    return text.find('\n') == std::string::npos && text.find('\t') == std::string::npos;
}

std::string CacheText(const Configuration& c)
{
    std::string text = std::string(kCacheHead) + "\n";
    for (const std::string& e : c.environment)
        text += "env\t" + e + "\n";
    for (const auto& w : c.watched)
        text += "watch\t" + w.second + "\t" + w.first + "\n";
    for (const std::string& f : c.files)
        text += "file\t" + f + "\n";
    for (const std::string& f : c.folders)
        text += "folder\t" + f + "\n";
    return text;
}

/// The configuration the cache file at `path` holds, when it was made for
/// this environment and none of the files and folders it watched changed.
bool ReadCache(const std::string& path, Configuration& c)
{
    std::vector<uint8_t> bytes;
    std::string problem;
    if (!ReadFileBytes(path, kMostCacheBytes + 1, bytes, problem) || bytes.size() > kMostCacheBytes)
        return false;
    const std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> environment;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (first) {
            if (line != kCacheHead)
                return false;
            first = false;
            continue;
        }
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            return false;
        const std::string what = line.substr(0, tab), rest = line.substr(tab + 1);
        if (what == "env") {
            environment.push_back(rest);
        } else if (what == "watch") {
            const size_t second = rest.find('\t');
            if (second == std::string::npos)
                return false;
            const std::string signature = rest.substr(0, second), watched = rest.substr(second + 1);
            if (Signature(watched) != signature)
                return false;
            c.watched.emplace_back(watched, signature);
        } else if (what == "file") {
            c.files.push_back(rest);
        } else if (what == "folder") {
            c.folders.push_back(rest);
        } else {
            return false;
        }
    }
    if (first || environment != EnvironmentKey())
        return false;
    c.environment = environment;
    return true;
}

// The few entry points of fontconfig used, loaded when needed: a run that
// keeps no server never maps the library.
struct FcConfig;
struct FcStrList;
using InitLoadConfig = FcConfig* (*)();
using ConfigStrings = FcStrList* (*)(FcConfig*);
using StrListNext = unsigned char* (*)(FcStrList*);
using StrListDone = void (*)(FcStrList*);
using ConfigDestroy = void (*)(FcConfig*);

/// The configuration as fontconfig reads it now; false when the library
/// cannot be loaded or read its configuration.
bool LoadConfiguration(Configuration& c)
{
    void* library = dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return false;
    const auto load = reinterpret_cast<InitLoadConfig>(dlsym(library, "FcInitLoadConfig"));
    const auto files = reinterpret_cast<ConfigStrings>(dlsym(library, "FcConfigGetConfigFiles"));
    const auto folders = reinterpret_cast<ConfigStrings>(dlsym(library, "FcConfigGetFontDirs"));
    const auto next = reinterpret_cast<StrListNext>(dlsym(library, "FcStrListNext"));
    const auto done = reinterpret_cast<StrListDone>(dlsym(library, "FcStrListDone"));
    const auto destroy = reinterpret_cast<ConfigDestroy>(dlsym(library, "FcConfigDestroy"));
    FcConfig* config = load && files && folders && next && done && destroy ? load() : nullptr;
    if (!config) {
        dlclose(library);
        return false;
    }
    c.environment = EnvironmentKey();
    std::set<std::string> watched;
    const auto watch = [&](const std::string& path) {
        if (!path.empty() && watched.insert(path).second)
            c.watched.emplace_back(path, Signature(path));
    };
    if (FcStrList* list = files(config)) {
        while (const unsigned char* f = next(list)) {
            const std::string file(reinterpret_cast<const char*>(f));
            c.files.push_back(file);
            watch(file);
            // A file added beside it (conf.d) changes its folder.
            watch(ParentDirectory(file));
        }
        done(list);
    }
    // What a user may add to the configuration, read when there.
    const std::string home = Env("HOME");
    const std::string user = !Env("XDG_CONFIG_HOME").empty() ? Env("XDG_CONFIG_HOME")
                             : !home.empty()                 ? home + "/.config"
                                                             : std::string();
    if (!user.empty()) {
        watch(user + "/fontconfig");
        watch(user + "/fontconfig/fonts.conf");
        watch(user + "/fontconfig/conf.d");
    }
    if (!home.empty()) {
        watch(home + "/.fonts.conf");
        watch(home + "/.fonts.conf.d");
    }
    watch(Env("FONTCONFIG_FILE"));
    watch(Env("FONTCONFIG_PATH"));
    if (FcStrList* list = folders(config)) {
        while (const unsigned char* f = next(list))
            c.folders.emplace_back(reinterpret_cast<const char*>(f));
        done(list);
    }
    destroy(config);
    // Left loaded: fontconfig keeps thread-local state that its unloading would leave dangling.
    return true;
}

/// Appends `folder` and what is under it, an entry a line, sorted by name.
void Walk(const std::string& folder, int depth, std::set<std::pair<dev_t, ino_t>>& seen, size_t& entries,
          std::string& text)
{
    struct stat st = {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !seen.insert({st.st_dev, st.st_ino}).second)
        return;
    std::vector<std::string> names;
    std::string problem;
    if (!ListDirectory(folder, names, problem)) {
        text += "unreadable\t" + folder + "\n";
        return;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (++entries > kMostEntries)
            return;
        const std::string path = folder + "/" + name;
        struct stat child = {};
        const bool there = stat(path.c_str(), &child) == 0;
        text += Signature(path) + "\t" + path + "\n";
        if (there && S_ISDIR(child.st_mode) && depth < kMostDepth)
            Walk(path, depth + 1, seen, entries, text);
    }
}

/// FNV-1a, 64 bits, as 16 hex digits.
std::string Hash(const std::string& text)
{
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

}  // namespace

std::string FontFoldersFingerprint(const std::string& cacheDir)
{
    const std::string cachePath = cacheDir + "/font-folders";
    Configuration c;
    if (!ReadCache(cachePath, c)) {
        c = Configuration();
        if (!LoadConfiguration(c))
            return "no fontconfig";
        bool plain = true;
        for (const std::string& e : c.environment)
            plain = plain && OneLine(e);
        for (const auto& w : c.watched)
            plain = plain && OneLine(w.first);
        for (const std::string& f : c.files)
            plain = plain && OneLine(f);
        for (const std::string& f : c.folders)
            plain = plain && OneLine(f);
        std::string problem;
        const std::string text = CacheText(c);
        // Kept when it can be; a run that cannot keep it reads the configuration again.
        if (plain)
            WriteFileAtomically(cachePath, text.data(), text.size(), problem);
    }
    // The configuration's files, not the folders around them: those change
    // with whatever else is kept there.
    std::string text;
    for (const std::string& f : c.files)
        text += "file\t" + Signature(f) + "\t" + f + "\n";
    std::set<std::pair<dev_t, ino_t>> seen;
    size_t entries = 0;
    for (const std::string& folder : c.folders) {
        text += "folder\t" + Signature(folder) + "\t" + folder + "\n";
        Walk(folder, 0, seen, entries, text);
    }
    return Hash(text) + " (" + std::to_string(entries) + " entries)";
}
