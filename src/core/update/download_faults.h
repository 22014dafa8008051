#pragma once
// Why a client file could not be brought up to date, and the one line the
// player reads about it beside the status text.
#include <cstdint>
#include <mutex>
#include <string>

namespace varnholt {

enum class DownloadFault {
  none,
  connection,    // the transfer broke off or the server could not be reached
  server,        // the server answered with an error status
  rejected,      // the file received is not the manifest's
  no_space,      // the disk is full
  not_writable,  // the game folder cannot be written
  in_use,        // another program holds the file open
};

struct FaultReport {
  DownloadFault kind = DownloadFault::none;
  int32_t status = 0;  // of a `server` fault
  std::string path;    // the manifest path of the file
};

// The kind of a failed write, from what the system reported for it: asked
// right after the failing call.
DownloadFault write_fault_now();

// The player's text for `report`, e.g. "Ryšys nutrūko." or "Failas naudojamas
// kitos programos: data/world.pak"; empty for none.
std::string fault_reason(const FaultReport& report);

// The reason of a manifest request that failed: the server's status when it
// answered, else the lost connection.
std::string manifest_fault_reason(int32_t http_status);

// "Nepakanka vietos diske: reikia 54 MB, laisva 21 MB." (MiB, the need
// rounded up and the room rounded down).
std::string not_enough_space_text(uint64_t needed, uint64_t free);

// The fault the player should hear about from the faults of several
// workers: one on the player's own disk before one of the server or the
// network, the first of a kind before later ones. Safe from several threads.
class FaultCollector {
 public:
  void note(FaultReport report);
  std::string reason() const;

 private:
  mutable std::mutex mutex_;
  FaultReport chosen_;
};

}  // namespace varnholt
