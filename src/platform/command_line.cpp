/*
 * Joins tokens into one command line; backslashes are counted before being written, since their
 * escaping depends on the character after them.
 */
#include "platform/command_line.h"

namespace varnholt {

namespace {

void append_quoted(std::string& out, const std::string& text) {
  out.push_back('"');
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote gives 1 * 2 + 1 = 3 backslashes, then the quote.
      out.append(backslashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
}

}  // namespace

std::string build_windows_command_line(const std::vector<CommandArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(' ');
    if (args[i].quoted) {
      append_quoted(out, args[i].text);
    } else {
      // Unescaped: a space in this text would split the token.
      out += args[i].text;
    }
  }
  return out;
}

}  // namespace varnholt
