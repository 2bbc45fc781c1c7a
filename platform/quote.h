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

}  // namespace ulmar
