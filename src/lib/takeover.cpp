// Copies the data files that the current data folder lacks from the older
// identity's folder. A file is created in the data folder only whole and only
// when no file of that name exists: the copy goes to a temporary file beside
// it, which is then linked into place without replacing anything.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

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

// Places `tmp` at `dst` unless something already is there.
int place_without_replacing(const std::filesystem::path& tmp, const std::filesystem::path& dst) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // File systems without the no-replace rename: a hard link never replaces.
  if (::link(tmp.c_str(), dst.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

// Copies `src` to `dst`, never leaving a partial or replaced file; returns 0
// or an errno value.
int copy_exclusive(const std::filesystem::path& src, const std::filesystem::path& dst) {
  Fd in;
  in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return errno;
  std::string tmpl = (dst.parent_path() / ("." + dst.filename().string() + ".reprise-XXXXXX")).string();
  Fd out;
  out.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out.fd < 0) return errno;
  std::filesystem::path tmp = tmpl;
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
  if (err == 0) {
    if (::close(out.fd) != 0) err = errno;
    out.fd = -1;
  }
  if (err == 0) err = place_without_replacing(tmp, dst);
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

const char* const kDataFileNames[3] = {"clients.json", "agents.json", "cles.json"};

}  // namespace

void take_over_data_files() {
  std::filesystem::path current = folders::data_dir();
  if (current.empty() || !current.has_parent_path()) return;
  std::filesystem::path older = current.parent_path() / folders::kOlderIdentifier;
  for (const char* name : kDataFileNames) {
    if (present(current / name)) continue;
    if (!present(older / name)) continue;
    std::error_code ignored;
    std::filesystem::create_directories(current, ignored);
    if (int err = copy_exclusive(older / name, current / name)) {
      std::cerr << "Reprise de " << name << " impossible : " << os_error_text(err) << std::endl;
    }
  }
}

}  // namespace tarnel
