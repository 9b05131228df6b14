// The image module's metadata: an input's attributes onto an output's
// header, and another codec's input's metadata (CarriedMetadata, a PNG
// input's) to and from OpenImageIO's attributes.
#pragma once

#include <OpenImageIO/imageio.h>

#include "batch/render/images/image_codec.h"
#include "batch/render/images/oiio/oiio_codec.h"

/// The input's metadata onto an output's header (`to`, of `format`): every
/// attribute but those that describe the input's storage (its compression,
/// layout, sample packing and reader state). Each writer keeps those its
/// format holds. DPX's reference code values (low and high data code, the
/// television header's black and white levels) are scaled from the input's
/// bits a sample to the output's (its oiio:BitsPerSample, set before, or its
/// type's), v * (2^out - 1) / (2^in - 1), the data codes rounded to whole
/// codes; a DPX's packing goes to a DPX output of 10 or 12 bits; the frame rate goes between the two ways a header
/// holds one (formats.h, FrameRateField): OpenEXR's rational, DPX's number.
void CarryMetadata(const OIIO::ImageSpec& from, OIIO::ImageSpec& to, ImageFormat format);

/// `spec` as scan lines of one level: no tiles, and none of a texture's attributes.
void AsScanLines(OIIO::ImageSpec& spec);

/// Another codec's input's metadata as attributes, for the formats written here.
void CarriedToSpec(const CarriedMetadata& metadata, OIIO::ImageSpec& spec);

/// The metadata of the input `held` as a PNG output carries it (the host makes
/// the chunks, in this order): the ICC profile, the resolution, the Exif block
/// and the text attributes whose names carry no format's prefix. Its views
/// point into `held`.
void SpecToCarried(OiioFrame& held, CarriedMetadata& metadata);
