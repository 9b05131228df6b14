// Settings blocks as files and as JSON. The layout is filter/overlay_settings.h,
// the plug-in's own definition; a settings file is the block byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "filter/overlay_settings.h"

/// Reads a settings file of exactly kSettingsBlockSize bytes. Throws BatchError
/// naming the path: missing, unreadable, or of another size.
OverlaySettings ReadSettingsFile(const std::string& path);
/// The block a settings file's bytes hold; `path` names it in the BatchError
/// thrown when they are not exactly kSettingsBlockSize bytes.
OverlaySettings SettingsFromFileBytes(const std::string& data, const std::string& path);
/// Writes the block to `path` whole or not at all; throws BatchError naming it.
void WriteSettingsFile(const std::string& path, const OverlaySettings& settings);

/// The magic as the JSON shows it: "0x6FE90E10".
std::string MagicText(DWORD magic);

/// Every field of the block, named as in the block: magic, nodeName, x, y,
/// color {r, g, b}, lines (five strings), font {lfHeight ... lfFaceName}, size.
/// Text fields are shown up to their zero byte (the whole width when there is
/// none: `settings show` gives it the block as the filter reads it, each field
/// cut by TerminateTextFields), decoded from `codePage` (a character that is
/// none of its shows as U+FFFD; TextFieldsOutsideCodePage names the fields).
nlohmann::ordered_json SettingsToJson(const OverlaySettings& settings, uint32_t codePage);

/// `defaults` with every field that `doc` gives set from it, text converted
/// into `codePage`; a lines array of fewer than five replaces the first lines
/// only. Throws BatchError "name: place: problem" for unknown fields, wrong
/// types, numbers out of range and text that does not fit its field or has
/// characters outside the code page.
OverlaySettings SettingsFromJson(const nlohmann::json& doc, const OverlaySettings& defaults, const std::string& name,
                                 uint32_t codePage);

/// The block's fields are described once, in settings_block.cpp's table, which
/// drives `show` (SettingsToJson), `make` (SettingsFromJson) and `new`:

/// The options of `settings new` that set fields, in the table's order:
/// --node, --x, --y, --color, --line, --font, --size.
std::vector<std::string> SettingsOptions();
/// How often `settings new` takes `option` (one of SettingsOptions()): 1,
/// kLineCount for --line; 0 for no such option.
int SettingsOptionLimit(const std::string& option);
/// Sets the fields that `settings new` options give, each from its values in
/// the order given (a single option's last value wins; the lines given replace
/// the block's text, the rest of the lines empty; --size is also the font's
/// height; text is converted into `codePage`). Throws BatchError "settings
/// new: --option ...: problem".
void ApplySettingsOptions(const std::map<std::string, std::vector<std::string>>& values, OverlaySettings& s,
                          uint32_t codePage);

/// Stores UTF-8 `text` as text of `codePage` into a text field of `width`
/// bytes (terminator included), zero-filling the rest. Throws BatchError
/// "what: problem" when the text does not fit or has characters outside the
/// code page.
void SetTextField(char* field, size_t width, const std::string& text, const std::string& what, uint32_t codePage);
/// The text fields that have no zero byte inside their width, named as in the
/// JSON ("nodeName", "lines[2]", "font.lfFaceName"), in block order, each with
/// its width.
std::vector<std::pair<std::string, size_t>> UnterminatedTextFields(const OverlaySettings& settings);
/// The text of a field up to its zero byte (or its width), as UTF-8 from
/// `codePage`; a character that is none of the code page's becomes U+FFFD.
std::string TextOfField(const char* field, size_t width, uint32_t codePage);
/// The text fields (as UnterminatedTextFields names them) with some character,
/// up to the zero byte, that is none of `codePage`'s.
std::vector<std::string> TextFieldsOutsideCodePage(const OverlaySettings& settings, uint32_t codePage);
