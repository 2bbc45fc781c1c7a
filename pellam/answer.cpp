/*
 * Turns an Answer into the bytes sent for it. Around that, it maps the statuses the service uses
 * to reason phrases, builds plain-text error answers and escapes text that goes into HTML.
 * serialize adds the Content-Length itself and an optional close.
 */
#include "pellam/answer.h"

#include <fmt/format.h>

namespace ulmar::pellam {

std::string_view reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    // Any other status, such as 418, still serializes, as "HTTP/1.1 418 Unknown".
    default: return "Unknown";
  }
}

Answer plainError(int status, std::string_view message) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  a.body = std::string(message) + "\n";
  return a;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Both quote kinds become numeric references, so escaped text can sit inside a double- or
      // single-quoted attribute, as the redirect's href does.
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string serialize(const Answer& a, bool head, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, reasonOf(a.status));
  for (const auto& [k, v] : a.headers) out += fmt::format("{}: {}\r\n", k, v);
  // This is always the body's size, even for head, where the body is left out, so a HEAD answer
  // reports what a GET would carry. A Content-Length among a.headers would be written a second
  // time.
  out += fmt::format("Content-Length: {}\r\n", a.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += a.body;
  return out;
}

}  // namespace ulmar::pellam
