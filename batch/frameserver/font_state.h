// What the text a frame server draws depends on in its Wine prefix beyond the
// run's own blocks: the fonts the process found and the font settings it read
// once, at its start. A server kept between runs asks whether any of it
// changed before it takes another run.
#pragma once

#include <windows.h>

#include <vector>

/// Watches, from its making on, the prefix's font settings in the registry
/// (Wine's own font settings with the replacements and its cache of the fonts
/// found; the font substitutes, the registered fonts, their links and
/// associations; the font smoothing and the screen's DPI) and the prefix's font
/// folder, through the platform's change notifications: a change another
/// process makes in the prefix's Wine server shows at once (the registry files
/// are saved lazily, so they would not). Holds its handles.
class FontWatch {
public:
    FontWatch();
    ~FontWatch();

    /// Whether any of it changed since the watch began; true as well when
    /// some of it could not be watched. Costs one call to the Wine server.
    bool Changed() const;

    FontWatch(const FontWatch&) = delete;
    FontWatch& operator=(const FontWatch&) = delete;

private:
    std::vector<HKEY> keys_;      ///< the keys watched, open for the notifications' life
    std::vector<HANDLE> events_;  ///< each signalled at a change
    bool blind_ = false;          ///< something could not be watched
};
