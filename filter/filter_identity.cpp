#include "filter/filter_identity.h"

#include "filter/maker_texts.h"
#include "filter/overlay_settings.h"
#include "host/imagefilter.h"

const FilterIdentity kFilterIdentity = {
    VM_FILTER_NAME, VM_AUTHOR_TEXT, VM_COPYRIGHT_TEXT, kSettingsMagic, IMAGE_FILTER_FILTER | IMAGE_FILTER_CONTROL,
};
