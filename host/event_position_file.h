#ifndef TAVRIN_HOST_EVENT_POSITION_FILE_H_
#define TAVRIN_HOST_EVENT_POSITION_FILE_H_

#include <cstdint>
#include <string>

// The agent's position in the service's numbered event stream, kept in a
// small file across restarts: the service instance and the number of the
// last event logged. The file is three lines,
//
//   tavrin event position 1
//   <instance id: 1 to 64 lower-case hexadecimal digits>
//   <sequence number, decimal>
//
// replaced atomically (a new file beside it, written, synced and renamed
// over it), so a reader sees the old position or the new one, never a mix.
//
// Thread contract: the functions keep no state; one writer per file.

struct EventPositionRecord {
  std::string instance_id;
  uint64_t sequence = 0;
};

enum class EventPositionRead {
  kLoaded,      // *record holds the position
  kMissing,     // no file: none was ever saved
  kUnreadable,  // a file that is not a position (torn, edited, not a file): *problem says why
};

EventPositionRead ReadEventPositionFile(const std::string& path, EventPositionRecord* record,
                                        std::string* problem);

// Replaces the file at `path` with `record`. On failure returns false with
// *problem naming the file and the failed step; the old file stays as it was.
bool WriteEventPositionFile(const std::string& path, const EventPositionRecord& record,
                            std::string* problem);

// Where the position is kept: "event-position" in the first directory of
// $STATE_DIRECTORY (systemd's StateDirectory=), else in $XDG_STATE_HOME/tavrin,
// else in ~/.local/state/tavrin (those two made, mode 0700, when missing).
// Empty, with *problem saying why, when none can be used; the agent then
// keeps no position. On a host without a state directory (Windows): empty,
// with no problem.
std::string DefaultEventPositionPath(std::string* problem);

#endif  // TAVRIN_HOST_EVENT_POSITION_FILE_H_
