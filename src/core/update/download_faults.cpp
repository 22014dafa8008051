/*
 * Sorts failed transfers and writes into kinds and turns the one worth showing into a Lithuanian
 * line for the player. Reports noted from several threads meet in a FaultCollector, which keeps a
 * single report under its mutex, chosen by weight. Its reason() renders that report through
 * fault_reason, which leaves server statuses to manifest_fault_reason.
 */
#include "core/update/download_faults.h"

#include "platform/disk.h"

namespace varnholt {

namespace {

// Faults the player can fix on this machine come first.
int weight(DownloadFault kind) {
  switch (kind) {
    case DownloadFault::none: return 0;
    case DownloadFault::connection: return 1;
    case DownloadFault::server:
    case DownloadFault::rejected: return 2;
    case DownloadFault::no_space:
    case DownloadFault::not_writable:
    case DownloadFault::in_use: return 3;
  }
  return 0;
}

}  // namespace

DownloadFault write_fault_now() {
  switch (last_file_fault()) {
    case FileFault::no_space: return DownloadFault::no_space;
    case FileFault::in_use: return DownloadFault::in_use;
    default: return DownloadFault::not_writable;
  }
}

std::string fault_reason(const FaultReport& r) {
  switch (r.kind) {
    case DownloadFault::none: return "";
    case DownloadFault::connection: return "Ryšys nutrūko.";
    case DownloadFault::server: return manifest_fault_reason(r.status);
    case DownloadFault::rejected: return "Atsiųstas failas neatitinka manifest.json: " + r.path;
    case DownloadFault::no_space: return "Diske nebeliko vietos.";
    case DownloadFault::not_writable: return "Žaidimo aplanke negalima rašyti.";
    case DownloadFault::in_use: return "Failas naudojamas kitos programos: " + r.path;
  }
  return "";
}

std::string manifest_fault_reason(int32_t http_status) {
  // Zero or less stands for no HTTP answer, so even a `server` fault with status 0 reads as a lost
  // connection.
  if (http_status <= 0) return "Ryšys nutrūko.";
  return "Serveris grąžino klaidą (HTTP " + std::to_string(http_status) + ").";
}

std::string not_enough_space_text(uint64_t needed, uint64_t free) {
  constexpr uint64_t kMiB = 1024 * 1024;
  // 53 MiB and one byte gives 53 + 1 = 54; adding after the division cannot overflow for huge
  // sizes.
  const uint64_t need_mb = needed / kMiB + (needed % kMiB != 0 ? 1 : 0);
  return "Nepakanka vietos diske: reikia " + std::to_string(need_mb) + " MB, laisva " + std::to_string(free / kMiB) +
         " MB.";
}

void FaultCollector::note(FaultReport report) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The strict comparison keeps the first of equal weight: connection (1), in_use (3), no_space
  // (3) leaves in_use.
  if (weight(report.kind) > weight(chosen_.kind)) chosen_ = std::move(report);
}

std::string FaultCollector::reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fault_reason(chosen_);
}

}  // namespace varnholt
