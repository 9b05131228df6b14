// What the image module reads of a DPX file itself, beside OpenImageIO's
// reader (dpx_header.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class InputFile;

/// OpenImageIO's reader gives 0 for the last code of each row of a 10-bit
/// RGBA DPX filled into 32-bit words (method A or B) whose rows end in a word
/// of one code (width * 4 a multiple of 3, plus 1). For such a file of
/// `width` x `height` (one image element, descriptor RGBA): true with `codes`
/// set to each row's last code, from the top, read from the file's own words;
/// `problem` set too when they cannot be read. False, with nothing set, for
/// any other file.
bool DpxRowEndCodes(const InputFile& file, uint32_t width, uint32_t height, std::vector<uint16_t>& codes,
                    std::string& problem);
