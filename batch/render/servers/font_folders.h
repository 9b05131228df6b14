// The fonts this machine's fontconfig gives Wine's programs, as a kept frame
// server's kind needs them: a server draws with the fonts it found at its
// start, so a font added to or removed from a folder fontconfig reads makes
// another kind of run.
#pragma once

#include <string>

/// A fingerprint of fontconfig's configuration files and of every folder and
/// file under the font folders they name (each by path, device, inode, size,
/// mode and times), for this process's environment: equal texts, the same
/// fonts. Which files and folders those are is kept in `cacheDir`/font-folders
/// (a folder of this user's alone), checked by the times of the
/// configuration's files, of the folders they are in and of the user's own
/// configuration files, so that a run does not read the configuration anew
/// (some 4 ms) while it stays as it was. "no fontconfig"
/// when the library cannot be loaded (Wine then finds no fonts through it
/// either). Never fails.
std::string FontFoldersFingerprint(const std::string& cacheDir);
