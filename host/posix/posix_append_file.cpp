/*
 * Keeps a log file open on one descriptor and remembers the device and inode numbers it had when
 * opened. OpenAppendFile hands all three to the object, which closes the descriptor when
 * destroyed. Check compares the numbers with what a path names now, while Size and HasName ask the
 * descriptor and so still answer after a rename.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "host/append_file.h"

namespace {

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(int fd, dev_t device, ino_t inode) : fd_(fd), device_(device), inode_(inode) {}
  ~PosixAppendFile() override { close(fd_); }

  bool Append(const char* data, std::size_t size, std::string& error) override {
    std::size_t written = 0;
    while (written < size) {
      const ssize_t n = write(fd_, data + written, size - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so it is reported as a full disk. The value is saved
      // first because the calls in CutOff may overwrite errno.
      const int saved = n < 0 ? errno : ENOSPC;
      if (written > 0) CutOff(written);
      error = ErrorText(saved);
      return false;
    }
    return true;
  }

  uint64_t Size() override {
    struct stat status {};
    if (fstat(fd_, &status) != 0) return 0;
    return static_cast<uint64_t>(status.st_size);
  }

  PathState Check(const std::string& path, uint64_t& size) override {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return PathState::kNoFile;
    // Both numbers are needed, as inode numbers repeat across devices. While the descriptor is
    // open its inode cannot be reused, so a match is this very file.
    if (status.st_dev != device_ || status.st_ino != inode_) return PathState::kOtherFile;
    size = static_cast<uint64_t>(status.st_size);
    return PathState::kThisFile;
  }

  bool HasName() override {
    struct stat status {};
    // A rename keeps the link count; removing the last name makes it 0.
    return fstat(fd_, &status) == 0 && status.st_nlink > 0;
  }

 private:
  // Removes the last `count` bytes written: with O_APPEND the offset is the
  // end of what this descriptor wrote last.
  void CutOff(std::size_t count) {
    // With 40 of 100 bytes written from 1000, the offset is 1040 and the file is cut back to 1000.
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    if (end < 0 || static_cast<std::size_t>(end) < count) return;
    while (ftruncate(fd_, end - static_cast<off_t>(count)) != 0 && errno == EINTR) {
    }
  }

  int fd_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, bool truncate,
                                           std::string& error) {
  // O_APPEND puts each write at the current end, even after someone else has shortened the file.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    fd = open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = ErrorText(errno);
    return nullptr;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    error = ErrorText(errno);
    close(fd);
    return nullptr;
  }
  return std::make_unique<PosixAppendFile>(fd, status.st_dev, status.st_ino);
}

void OpenMissingStandardStreams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}
