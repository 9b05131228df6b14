// The identity every Vellumark filter answers to the host.
#pragma once

#include <windows.h>

/// Module-wide constant record behind the identity answers and the dialog
/// template numbers; shared by all filter instances.
struct FilterIdentity {
    char description[256];      ///< filter and class name, "Vellumark"
    char author[256];
    char copyrightNotice[256];
    DWORD version;              ///< the settings magic, not a release number
    DWORD capabilities;         ///< a filter (4) with a control dialog (2)
    int aboutDialogId;          ///< resource id of the About dialog template
    int controlDialogId;        ///< resource id of the control dialog template
};

extern const FilterIdentity kFilterIdentity;
