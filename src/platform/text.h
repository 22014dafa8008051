#pragma once
// UTF-8 is the program's text form; these helpers cross to the operating
// system's own forms (UTF-16 on Windows, bytes on Linux).
#include <filesystem>
#include <string>
#include <string_view>

namespace varnholt {

// UTF-8 to wide text. Empty input gives an empty result; invalid sequences
// become U+FFFD replacement characters.
std::wstring to_wide(std::string_view utf8);

// Wide text back to UTF-8 (unpaired surrogates become U+FFFD on Windows).
std::string to_utf8(std::wstring_view wide);

// A filesystem path from UTF-8 text, and the UTF-8 text of a path.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace varnholt
