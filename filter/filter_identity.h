// The identity every Vellumark filter answers to the host.
#pragma once

#include <windows.h>

/// Module-wide constant record behind the identity answers; shared by all
/// filter instances. The dialogs' template numbers are ui/'s own
/// (resource_ids.h), beside the resource script that defines them.
struct FilterIdentity {
    char description[256];  ///< filter and class name, "Vellumark"
    char author[256];
    char copyrightNotice[256];
    DWORD version;       ///< the settings magic, not a release number
    DWORD capabilities;  ///< a filter (4) with a control dialog (2)
};

extern const FilterIdentity kFilterIdentity;
