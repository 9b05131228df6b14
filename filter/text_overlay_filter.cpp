#include "filter/text_overlay_filter.h"

#include <cstring>

#include "filter/filter_identity.h"

const char* InfoImageFilter::DescriptionText() { return kFilterIdentity.description; }
const char* InfoImageFilter::AuthorText() { return kFilterIdentity.author; }
const char* InfoImageFilter::CopyrightText() { return kFilterIdentity.copyrightNotice; }
DWORD InfoImageFilter::VersionNumber() { return kFilterIdentity.version; }
DWORD InfoImageFilter::CapabilityFlags() { return kFilterIdentity.capabilities; }

TextOverlayFilter::TextOverlayFilter()
    : settings(DefaultOverlaySettings()), pickCallback(nullptr), sizeEdit(nullptr), positionEdits{nullptr, nullptr},
      sizeSpinner(nullptr), colorSwatch(nullptr)
{
}

DWORD TextOverlayFilter::EvaluateConfigure() { return kSettingsBlockSize; }

int TextOverlayFilter::SaveConfigure(void* buffer)
{
    if (!buffer)
        return 0;
    std::memcpy(buffer, &settings, kSettingsBlockSize);
    return 1;
}

int TextOverlayFilter::LoadConfigure(void* buffer)
{
    if (!buffer)
        return 0;
    DWORD magic;
    std::memcpy(&magic, buffer, sizeof magic);
    if (magic != settings.magic)
        return 0;
    std::memcpy(&settings, buffer, kSettingsBlockSize);
    // The block is taken as stored; a text field without its zero would let a
    // reader run past the field.
    TerminateTextFields(settings);
    return 1;
}
