// Settings blocks as the dialog tests read and compare them: saved through the
// filter's own SaveConfigure, loaded through LoadConfigure, and compared field
// by field so that a failure names what differs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "filter/overlay_settings.h"

class ImageFilter;

using Block = std::vector<unsigned char>;

/// The filter's block as SaveConfigure writes it, into a sentinel-filled buffer;
/// a write past the block fails the test.
Block Save(ImageFilter* f);
Block AsBlock(const OverlaySettings& s);
OverlaySettings AsSettings(const Block& b);
/// Loads `s` into `f`; a refusal fails the test.
void Load(ImageFilter* f, const OverlaySettings& s);

/// The field a block offset falls in, for failure messages.
std::string FieldAt(size_t offset);
/// The first bytes that differ, named by field; empty when the blocks are equal.
std::string ByteDifferences(const Block& expected, const Block& actual);
/// Text fields compared as text (bytes after a terminator carry no meaning),
/// every other byte exactly; empty when equal.
std::string SettingsDifferences(const OverlaySettings& expected, const OverlaySettings& actual);

/// Fills a text field: the text, its terminator, then a pattern that a copy
/// of the whole field keeps and a copy of the text does not reach.
void PutText(char* field, size_t width, const char* text);
/// A block in which every field differs from the defaults, with patterned
/// bytes after every terminator; its colour is exact in packed RGB.
OverlaySettings RichSettings();
/// Line `i` (0 to 4) of `s`, up to its terminator or the field's end.
std::string LineText(const OverlaySettings& s, int i);
