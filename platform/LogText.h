// Text that is safe to put in one log line.
//
// Every log line is exactly one line on every sink (the console, the log
// file, the window's pane, the management port's log and event streams), so
// bytes that a peer sends can never start a line of their own or move a
// terminal's cursor: the control bytes (below 0x20, and 0x7F) are shown as
// "\n", "\r", "\t" or "\xHH" (two upper-case hex digits). Every other byte
// stays as it is: GBK text (bytes from 0x80 on) and the backslash included.
//
// Thread safety: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// True when `text` holds a byte that EscapeLogText would change.
bool NeedsLogEscape(std::string_view text);
// `text` with its control bytes escaped, as described above.
std::string EscapeLogText(std::string_view text);
// Appends EscapeLogText(text) to `out`.
void AppendEscapedLogText(std::string& out, std::string_view text);

}  // namespace velmo
