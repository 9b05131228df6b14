#include "filter/filter_identity.h"

#include "filter/overlay_settings.h"
#include "host/imagefilter.h"

const FilterIdentity kFilterIdentity = {
    "Vellumark",
    "The Vellumark team",
    "Copyright (c) 2026 Vellumark",
    kSettingsMagic,
    IMAGE_FILTER_FILTER | IMAGE_FILTER_CONTROL,
    101,
    102,
};
