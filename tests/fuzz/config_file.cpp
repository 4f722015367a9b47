// The configuration file: the input as the file given with "-c", read by
// the daemon's command-line parse (no default files). A refused file is a
// usage error (status 2); nothing may escape the parse.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "fuzz_support.hpp"
#include "tavrik/daemon/options.hpp"

using namespace tavrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing::ScratchDir dir("tavrik-fuzz");
  static const std::string path = dir.path("fuzz.conf");
  static const ConfigFiles none{dir.path("no-system.conf"), dir.path("no-home.conf")};
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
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
