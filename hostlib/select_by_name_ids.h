/* Resource numbers of the stand-in's select-by-name dialog, shared by its
   resource script and by standin.h. Plain C macros: the resource compiler reads
   this file too. */
#ifndef VM_SELECT_BY_NAME_IDS_H
#define VM_SELECT_BY_NAME_IDS_H

#define VM_SELECT_BY_NAME_DIALOG 3000
#define VM_SELECT_BY_NAME_LIST 3001

#endif
