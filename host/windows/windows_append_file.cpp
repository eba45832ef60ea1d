#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "host/append_file.h"

namespace {

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Windows keeps an open file from being renamed or deleted (it is opened
// without FILE_SHARE_DELETE), so the path names this file for as long as
// it exists.
class WindowsAppendFile final : public AppendFile {
 public:
  explicit WindowsAppendFile(int fd) : fd_(fd) {}
  ~WindowsAppendFile() override { _close(fd_); }

  bool Append(const char* data, std::size_t size, std::string& error) override {
    std::size_t written = 0;
    while (written < size) {
      const int n = _write(fd_, data + written, static_cast<unsigned int>(size - written));
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      const int saved = n < 0 ? errno : ENOSPC;
      if (written > 0) {
        const __int64 end = _lseeki64(fd_, 0, SEEK_CUR);
        if (end >= static_cast<__int64>(written)) _chsize_s(fd_, end - static_cast<__int64>(written));
      }
      error = ErrorText(saved);
      return false;
    }
    return true;
  }

  uint64_t Size() override {
    struct _stat64 status {};
    if (_fstat64(fd_, &status) != 0) return 0;
    return static_cast<uint64_t>(status.st_size);
  }

  PathState Check(const std::string& path, uint64_t& size) override {
    struct _stat64 status {};
    if (_stat64(path.c_str(), &status) != 0) return PathState::kNoFile;
    size = static_cast<uint64_t>(status.st_size);
    return PathState::kThisFile;
  }

  bool HasName() override { return true; }

  bool RenamableWhileOpen() const override { return false; }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, bool truncate,
                                           std::string& error) {
  int fd = -1;
  const int flags =
      _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT | (truncate ? _O_TRUNC : 0);
  const errno_t failed = _sopen_s(&fd, path.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (failed != 0) {
    error = ErrorText(failed);
    return nullptr;
  }
  return std::make_unique<WindowsAppendFile>(fd);
}

// A Windows process without standard handles writes its console output
// nowhere; no descriptor number can be taken over by a file.
void OpenMissingStandardStreams() noexcept {}
