// vmbatch.exe's `serve` mode: the frame server that vmrender starts for a
// run, and may keep for later runs of the same kind. It holds the plug-in and the filter queue, speaks frame_protocol.h over
// its stdin and stdout, and writes nothing else there.
#pragma once

/// Serves runs: answers the Hello (refusing it with every problem found, or
/// Ready), then every Frame, until Bye, or until Rest, after which it waits
/// for the next run's Hello with nothing of the last run left. A Hello without
/// a slot file is a check only: no Frame may follow. The process exit status:
/// 0 after Bye, a refused Hello, a Rest it could not rest from (the plug-in
/// stayed loaded), the input's end while resting, or a Hello after a Rest
/// after the prefix's fonts or font settings changed (font_state.h) since
/// the process's start, which it leaves unanswered, with a line
/// on stderr (the client then starts a server of its own); kExitProtocol, with a line
/// on stderr, when the client broke the protocol (a message cut short, too
/// long, of the wrong type or that does not decode whole; the input ending
/// during a run).
int RunFrameServer();
