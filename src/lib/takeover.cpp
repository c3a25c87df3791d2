// Copies the data files that the current data folder lacks from the older
// identity's folder. A file is created in the data folder only whole and only
// when no file of that name exists: the copy goes to a temporary file beside
// it, which is then renamed into place without replacing anything.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "lib/data_file.hpp"
#include "lib/os_error.hpp"
#include "lib/takeover.hpp"
#include "platform/folders.hpp"

namespace tarnel {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool present(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Writes all of `len` bytes; returns 0 or an errno value.
int write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Copies `src` into the folder `dir` as `name`, never leaving a partial or
// replaced file; returns 0 or an errno value. The copy fills a temporary
// file of its own name, held with a lock until it has its name, so that the
// start-up clean-up of another copy of the program never takes it.
int copy_exclusive(const std::filesystem::path& src, int dir, const std::string& name) {
  Fd in;
  in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return errno;
  Fd out;
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    unsigned char raw[6];
    if (::getentropy(raw, sizeof raw) != 0) return errno;
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    tmp = "." + name + ".reprise-";
    for (unsigned char c : raw) tmp += kLetters[c % 62];
    out.fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return errno;
    }
    struct stat st;
    if (::flock(out.fd, LOCK_EX) != 0 || ::fstat(out.fd, &st) != 0) {
      int err = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      return err;
    }
    // Taken by a clean-up between its creation and the lock: another one.
    if (st.st_nlink > 0 || attempt >= 8) break;
    ::close(out.fd);
    out.fd = -1;
  }
  int err = 0;
  char buf[65536];
  while (err == 0) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    err = write_all(out.fd, buf, static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fsync(out.fd) != 0) err = errno;
  if (err == 0) err = rename_without_replacing(dir, tmp.c_str(), name.c_str());
  if (err != 0) ::unlinkat(dir, tmp.c_str(), 0);
  return err;
}

const char* const kDataFileNames[3] = {"clients.json", "agents.json", "cles.json"};

}  // namespace

void take_over_data_files() {
  std::filesystem::path current = folders::data_dir();
  if (current.empty() || !current.has_parent_path()) return;
  std::filesystem::path older = current.parent_path() / folders::kOlderIdentifier;
  Fd dir;
  for (const char* name : kDataFileNames) {
    if (present(current / name)) continue;
    if (!present(older / name)) continue;
    // Made 0700 like on every other path, whatever the umask.
    int err = folders::make_data_dir();
    if (err == 0 && dir.fd < 0) {
      dir.fd = ::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir.fd < 0) err = errno;
    }
    if (err == 0) err = copy_exclusive(older / name, dir.fd, name);
    if (err != 0) {
      std::cerr << "Reprise de " << name << " impossible : " << os_error_text(err) << std::endl;
    }
  }
}

}  // namespace tarnel
