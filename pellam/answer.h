#pragma once
// An answer of the HTTPS service that is not a stream, as the bytes written for it, apart from
// any HTTP library.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ulmar::pellam {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The reason phrase of the statuses the service answers with.
std::string_view reasonOf(int status);

// A handler's error answer: plain text, not sniffed, the message and a line feed.
Answer plainError(int status, std::string_view message);

std::string htmlEscape(std::string_view s);

// Status line, headers, the length, "Connection: close" when close, and the body unless head.
std::string serialize(const Answer& a, bool head, bool close);

}  // namespace ulmar::pellam
