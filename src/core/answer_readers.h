#pragma once
// Readers of the game server's JSON answers, kept apart from the requests
// that fetch them so that each can be exercised on its own (the fuzz targets
// feed them arbitrary bytes). None throws; bad input gives a clear result.
#include <string>
#include <vector>

#include "core/json_read.h"
#include "core/records.h"

namespace varnholt {

// The notes of a patch-notes answer; false discards the whole answer.
bool read_patch_notes(const std::string& body, std::vector<PatchNoteItem>& out);

// The world answer: parsed first (false when it is not JSON), then applied
// member by member; a member of an unusable type ends it there, and what was
// stored before it stays.
bool parse_world_answer(const std::string& body, Json& doc);
void apply_world_answer(const Json& doc, double elapsed_ms, LauncherSnapshot& s);

// The four session fields of a successful account answer; false when the
// body is not an object of the expected member types.
struct SessionAnswer {
  std::string token, account, user, display;
};
bool read_session_answer(const std::string& body, const std::string& default_username, SessionAnswer& out);

}  // namespace varnholt
