// vmbatch.exe's `serve` mode: the frame server that vmrender starts once per
// run. It holds the plug-in and the filter queue, speaks frame_protocol.h over
// its stdin and stdout, and writes nothing else there.
#pragma once

/// Serves one run: answers the Hello (refusing it with every problem found, or
/// Ready), then every Frame, until Bye. A Hello without a slot file is a check
/// only: no Frame may follow. The process exit status: 0 after Bye or a
/// refused Hello; kExitProtocol, with a line on stderr, when the client broke
/// the protocol (a message cut short, too long, of the wrong type or that does
/// not decode whole; the input ending without Bye).
int RunFrameServer();
