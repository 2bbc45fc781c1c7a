#pragma once
// Double-quoted text with escapes, as %q prints it.

#include <string>
#include <string_view>

namespace ulmar {

// "\"a\\tb\"" for a<TAB>b: backslash and double quote escaped; \a \b \f \n \r \t \v;
// other control bytes and bytes that are not valid UTF-8 as \xhh; characters that do not
// print (C1 controls, format characters, separators other than the space) as \uhhhh;
// every other character as it stands.
std::string quote(std::string_view text);

// Text from a peer made safe for one log line: control characters (C0, DEL, C1, the line and
// paragraph separators) as \n, \r, \t or \xhh / \uhhhh, and bytes that are not valid UTF-8 as
// \xhh, so that no peer can break a line or forge one. Everything else stands as it is.
std::string escapeControls(std::string_view text);

}  // namespace ulmar
