// The session record's text, the same on every system.
#include <string>
#include <string_view>

#include "platform/session_life.h"

namespace qm::platform {

// Writes five key=value lines, each ending in a newline; parseSessionMark reads them back in any
// order.
std::string sessionMarkText(const SessionMark& mark) {
  return "display=" + mark.display + "\ndisplayServer=" + std::to_string(mark.displayServer) +
         "\nbus=" + mark.bus + "\nbusServer=" + std::to_string(mark.busServer) +
         "\nlogin=" + mark.login + "\n";
}

std::optional<SessionMark> parseSessionMark(std::string_view text) {
  SessionMark mark;
  int seen = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without its newline is still read, and a trailing newline just ends the loop
    // rather than yielding an empty line.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::size_t equals = line.find('=');
    // A line without '=', a blank one included, rejects the whole text.
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, equals);
    std::string value(line.substr(equals + 1));
    auto number = [&](long long& out) {
      // Only plain digits, at most 18 of them, so stoll can neither throw nor overflow; a sign or
      // an empty value fails the whole parse.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
          value.size() > 18) {
        return false;
      }
      out = std::stoll(value);
      return true;
    };
    if (key == "display") {
      mark.display = value;
    } else if (key == "displayServer") {
      if (!number(mark.displayServer)) return std::nullopt;
    } else if (key == "bus") {
      mark.bus = value;
    } else if (key == "busServer") {
      if (!number(mark.busServer)) return std::nullopt;
    } else if (key == "login") {
      mark.login = value;
    } else {
      return std::nullopt;
    }
    ++seen;
  }
  // Exactly five known lines are needed; seen counts lines, not keys, so a key given twice counts
  // twice and keeps its later value.
  if (seen != 5) return std::nullopt;
  return mark;
}

}  // namespace qm::platform
