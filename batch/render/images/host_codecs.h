// The host's codecs of each format, in the order they are tried (the
// registry of image_codec.h on vmrender's side): the host's own for the
// format first, then, for a format whose row says it needs the image module
// (formats.h), the module's.
#pragma once

#include <vector>

#include "batch/render/images/image_codec.h"

/// Never empty for a format of the table.
const std::vector<const ImageCodec*>& HostCodecs(ImageFormat format);
