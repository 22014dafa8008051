#pragma once
#include <filesystem>
#include <string>

namespace varnholt {

// The session token lives outside the configuration file, bound to the
// current user and never readable as plain text:
//  - Windows: a Data Protection API blob ("launcher_session.dpapi") beside the
//    configuration file;
//  - Linux: the desktop's Secret Service when it answers within about a second,
//    otherwise an AES-256-GCM sealed file ("launcher_session.sealed", 0600) whose
//    random key sits in its own 0600 file ("launcher_session.key").
// An empty token removes every stored copy. Returns false when nothing could
// be stored, and for an empty token when a copy may still be there (a file
// that could not be removed, a Secret Service that holds a copy and did not
// confirm its removal).
bool store_session_token(const std::filesystem::path& config_dir, const std::string& token);

// The stored token, or "" when there is none or it cannot be read.
std::string load_session_token(const std::filesystem::path& config_dir);

}  // namespace varnholt
