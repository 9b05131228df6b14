// Resource and dialog-item identifiers of the module's dialogs. Plain macros,
// so that the resource compiler and the code read the same numbers.
#pragma once

// Templates and the logo; the openers (about_box.cpp, control_dialog.cpp)
// take the template numbers from here.
#define IDD_VM_ABOUT 101
#define IDD_VM_CONTROL 102
#define IDB_VM_LOGO 201

// Control dialog items.
#define IDC_VM_LINE_FIRST 901  // the five line boxes are 901 to 905, top to bottom
#define IDC_VM_LINE_LAST 905
#define IDC_VM_OBJECT_NAME 1001
#define IDC_VM_BROWSE 1002
#define IDC_VM_SIZE_EDIT 1005
#define IDC_VM_SIZE_SPINNER 1010
#define IDC_VM_X_EDIT 1011  // the y box follows it: 1012
#define IDC_VM_Y_EDIT 1012
#define IDC_VM_COLOR_SWATCH 1013
#define IDC_VM_CHOOSE_FONT 1016
