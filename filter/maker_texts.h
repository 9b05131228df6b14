// The maker's texts, the same in the identity answers, the module description
// and the dialogs. Plain macros, so that the resource compiler can read them.
#pragma once

#define VM_FILTER_NAME "Vellumark"
#define VM_VERSION "1.0"
#define VM_VERSION_TEXT "Version " VM_VERSION
#define VM_AUTHOR_TEXT "The Vellumark team"
#define VM_COPYRIGHT_TEXT "Copyright (c) 2026 Vellumark"
#define VM_WEB_ADDRESS "www.vellumark.example"
