// The exit statuses of the batch programs, one definition for vmrender and
// vmbatch.exe. docs/exit-statuses.md documents them for users and scripts, from
// the option table's ExitStatusTable (option_table.cpp).
#pragma once

constexpr int kExitOk = 0;             ///< the command did all it was asked; every frame written
constexpr int kExitFramesFailed = 1;   ///< a run ended with some frame failed or unwritten (each named)
constexpr int kExitCancelled = 1;      ///< setup: the user cancelled the dialog; nothing was written
constexpr int kExitUsage = 2;          ///< bad usage or unusable input, found before anything was written
constexpr int kExitProtocol = 3;       ///< vmbatch.exe serve: its client broke the frame protocol
constexpr int kExitInterrupted = 130;  ///< interrupted (Ctrl-C, SIGTERM), as a shell reports SIGINT
