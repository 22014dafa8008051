#pragma once
// Local-network sharing attached to a backend: the backend's sharing thread
// turns it on and off with the setting, pauses its serving while the game
// runs and restarts it when the installed release changes; each update cycle
// takes the neighbours heard as sources.
#include <chrono>
#include <string>

#include "core/launcher_backend.h"
#include "lan/lan_sharing.h"

namespace varnholt {

// How long after discovery starts an update cycle waits for the neighbours'
// answers to its query before it plans its downloads.
constexpr std::chrono::milliseconds kFirstAnswersWait{1500};

// Call before start_background. Off by the setting, nothing is opened.
void attach_lan_sharing(LauncherBackend& backend, LanSharingOptions options = {});

// The installed release as an announcement can name it: letters, digits,
// '.', '_' and '-' kept, anything else '_', at most 64; "0" when empty.
std::string announced_release_name(const std::string& asset_version);

}  // namespace varnholt
