// Files the daemon writes for itself and may read back, kept safe in a shared
// directory such as /tmp.
//
//   write_private_file("/tmp/pv_forecast_cached_0.json", text);
//   std::string text = read_private_file("/tmp/pv_forecast_cached_0.json", 4 << 20);
//
// A write makes a new file with mkstemp in the target's own directory (mode
// 0600), writes the whole content, and renames it over the target. rename
// replaces whatever stood at the target path, a planted symbolic link
// included, and never writes through it; a reader sees the old or the new
// content, never half of it. On failure the temporary file is removed and the
// target is untouched.
//
// A read opens with O_NOFOLLOW and accepts only a regular file that belongs to
// the daemon's own user and that no one else may write, up to a size cap;
// anything else (a link, a fifo, a file of another user, a file too big) is
// refused as if the file were unusable.
//
// Both throw FileError with the path and the reason; nothing is logged here.
// Used by the optimizer client for its forecast cache, request dumps and
// schedule files, during planning on the control thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "tavrik/core/errors.hpp"

namespace tavrik {

// A file could not be written or read (or was refused).
class FileError : public Error {
 public:
  using Error::Error;
};

// Replaces the content of `path` as described above.
void write_private_file(const std::string& path, std::string_view content);

// The content of `path`, a regular file of ours of at most `max_bytes`.
std::string read_private_file(const std::string& path, std::size_t max_bytes);

// Files the user hands the daemon (a test forecast): any owner, links
// followed, but only a regular file. The open never blocks, so a FIFO or a
// device named by mistake is refused at once instead of stalling the caller.
// The content of `path`, of at most `max_bytes`.
std::string read_regular_file(const std::string& path, std::size_t max_bytes);
// Throws FileError unless `path` is a regular file that can be opened for
// reading; reads nothing.
void check_regular_file(const std::string& path);

// What a file that is no regular file is ("a FIFO", "a directory", ...).
const char* file_kind(mode_t mode);

// `dir` joined with `name` by one "/" ("/tmp" + "x.json" -> "/tmp/x.json").
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace tavrik
