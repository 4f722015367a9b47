// The configuration file: the input as the file given with "-c", read by
// the daemon's command-line parse (no default files). A refused file is a
// usage error (status 2); nothing may escape the parse.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "fuzz_support.hpp"
#include "tavrik/daemon/options.hpp"

using namespace tavrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The file lives in memory (a file on disk rewritten at this pace waits
  // for the disk); its /proc/self/fd path opens as a regular file.
  static const int fd = ::memfd_create("fuzz.conf", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  static const ConfigFiles none{"/nonexistent/system.conf", "/nonexistent/home.conf"};
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  const char* argv[] = {"tavrikd", "-c", path.c_str(), nullptr};
  std::ostringstream out, err;
  const ParseResult r = parse_command_line(3, argv, none, out, err);
  // Parsed, or a usage error of a few lines (it quotes only short prefixes).
  if (r.options ? r.exit_status != 0 || !err.str().empty()
                : r.exit_status != 2 || err.str().size() > 1024 || !out.str().empty())
    std::abort();
  return 0;
}
