#ifndef TAVRIN_HOST_APPEND_FILE_H_
#define TAVRIN_HOST_APPEND_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A file held open for appending log lines, and the one question a log
// writer asks of the path it opened it by: is this still the file there?
// Administrators rename, compress and delete log files under a running
// program (logrotate, a cleaned-up directory); the writer asks at most once
// a second and opens the path again when the answer is no.
//
// Thread contract: one object is used by one thread at a time (the owning
// sink holds its lock around every call).
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  virtual ~AppendFile() = default;

  // Appends `size` bytes at the file's end: all of them or none. When the
  // device takes only part (a full disk), the part is cut off again, so that
  // a later line never continues a broken one. On failure `error` says why
  // ("No space left on device").
  virtual bool Append(const char* data, std::size_t size, std::string& error) = 0;

  // The open file's size now (one system call).
  virtual uint64_t Size() = 0;

  enum class PathState {
    kThisFile,   // the path names the open file
    kOtherFile,  // the path names another file (renamed away, a new one made)
    kNoFile,     // nothing at the path (removed, or its directory removed)
  };
  // What `path` names now. For kThisFile `size` is the file's size, which
  // someone else may have changed (copytruncate).
  virtual PathState Check(const std::string& path, uint64_t& size) = 0;

  // False once no directory holds the open file any more: what is written
  // to it then is lost when it is closed.
  virtual bool HasName() = 0;

  // Whether the file's name can be changed while it is open. Where it
  // cannot (Windows), a writer that rotates closes the file first.
  virtual bool RenamableWhileOpen() const { return true; }
};

// Opens `path` for appending, creating the file (not its directory) when
// missing, emptied first when `truncate`. Null on failure, with `error`
// saying why.
std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, bool truncate,
                                           std::string& error);

// Makes sure that the standard input, output and error descriptors are open,
// opening each one that is closed on the null device. Call first in main,
// before anything else opens a file: a program started with them closed (by
// some supervisors and nohup set-ups) would otherwise hand them to the first
// files it opens, and console output would land in those files.
void OpenMissingStandardStreams() noexcept;

#endif  // TAVRIN_HOST_APPEND_FILE_H_
