/*
 * Writes and reads small files in shared directories. write_private_file stages the content in a
 * mkstemp file beside the target and renames it over the target. Reads go through open_checked,
 * which opens without blocking and checks the file's type and, for private reads, its owner and
 * group/other write bits; read_checked then enforces the size cap. Fd closes each descriptor on
 * every exit path, throws included.
 */
#include "tavrik/core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tavrik {

namespace {

std::string reason(int err) { return std::strerror(err); }

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

void write_private_file(const std::string& path, std::string_view content) {
  const std::size_t slash = path.rfind('/');
  // A path without a slash uses "."; for "/x", slash is 0, so the directory is "/" rather than an
  // empty string.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) throw FileError(fmt::format("Cannot write '{}': no file name", path));

  // The dotted temporary lives in the target's own directory, so the final rename stays within one
  // file system; mkstemp replaces the six X characters.
  std::string tmpl = join_path(dir, "." + base + ".XXXXXX");
  // mkstemp rewrites its argument in place, so it needs a writable NUL-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd f;
  f.fd = ::mkstemp(name.data());
  if (f.fd < 0) throw FileError(fmt::format("Cannot write '{}': {}", path, reason(errno)));
  const std::string tmp(name.data());
  auto fail = [&](const char* what, int err) {
    ::unlink(tmp.c_str());
    throw FileError(fmt::format("Cannot write '{}': {}: {}", path, what, reason(err)));
  };
  if (::fchmod(f.fd, 0600) != 0) fail("chmod", errno);
  std::size_t done = 0;
  while (done < content.size()) {
    // write may store fewer bytes than asked, so the loop resumes at offset done.
    const ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Fd gives up the descriptor before close, so its destructor cannot close it again if fail
  // throws.
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename", errno);
}

namespace {

// Opens `path` for reading without blocking (a FIFO opened so returns at
// once) and keeps it only when it is a regular file; `private_only`: not
// through a link, ours and writable by no one else. `st` gets its status.
void open_checked(Fd& f, struct stat& st, const std::string& path, bool private_only) {
  const int follow = private_only ? O_NOFOLLOW : 0;
  // With O_NOFOLLOW, a link makes open fail with ELOOP, which is reported as a refusal.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | follow);
  if (f.fd < 0) {
    const int err = errno;
    if (private_only && err == ELOOP) {
      throw FileError(fmt::format("Refused '{}': it is a symbolic link", path));
    }
    throw FileError(fmt::format("Cannot read '{}': {}", path, reason(err)));
  }
  if (::fstat(f.fd, &st) != 0) throw FileError(fmt::format("Cannot read '{}': {}", path, reason(errno)));
  if (!S_ISREG(st.st_mode)) {
    throw FileError(fmt::format("Refused '{}': {}, not a regular file", path, file_kind(st.st_mode)));
  }
  if (!private_only) return;
  if (st.st_uid != ::geteuid()) throw FileError(fmt::format("Refused '{}': owned by another user", path));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw FileError(fmt::format("Refused '{}': writable by others", path));
  }
}

std::string read_checked(const std::string& path, std::size_t max_bytes, bool private_only) {
  Fd f;
  struct stat st {};
  open_checked(f, st, path, private_only);
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    throw FileError(fmt::format("Refused '{}': larger than {} bytes", path, max_bytes));
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (true) {
    if (done == out.size()) {
      // The file may have grown since fstat: read on, within the cap.
      if (out.size() >= max_bytes + 1) break;
      // The buffer grows by 4096 up to max_bytes + 1. Reading that one extra byte is what detects
      // growth past the cap: with max 10 and 10 bytes read, a further byte makes done 11 and the
      // file is refused.
      out.resize(std::min(max_bytes + 1, out.size() + 4096));
    }
    const ssize_t n = ::read(f.fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(fmt::format("Cannot read '{}': {}", path, reason(errno)));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > max_bytes) throw FileError(fmt::format("Refused '{}': larger than {} bytes", path, max_bytes));
  out.resize(done);
  return out;
}

}  // namespace

std::string read_private_file(const std::string& path, std::size_t max_bytes) {
  return read_checked(path, max_bytes, true);
}

std::string read_regular_file(const std::string& path, std::size_t max_bytes) {
  return read_checked(path, max_bytes, false);
}

void check_regular_file(const std::string& path) {
  Fd f;
  struct stat st {};
  // Only the open and the checks run; the descriptor closes when f goes.
  open_checked(f, st, path, false);
}

}  // namespace tavrik
