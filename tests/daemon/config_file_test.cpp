// Hostile configuration files, given to the built daemon with "-c" (and one in
// place of the home file): each ends at once with status 2 and a short usage
// error naming the file and line, before "--version" is answered; the good
// file is still read. The daemon runs as a child under a memory cap, so a
// reader that hangs or grows shows as a failed case, not a stuck suite.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fakes/child_process.hpp"
#include "sim/paths.hpp"
#include "support.hpp"
#include "tavrik/daemon/tavrikd.hpp"

using namespace tavrik;
using namespace tavrik::testing;

namespace {

// Writes `bytes` bytes to path by repeating line in chunks of at least 1 MiB, cutting the last
// chunk to what is left. The file gets no newline unless line holds one.
void write_big(const std::string& path, std::size_t bytes, const std::string& line) {
  std::ofstream f(path, std::ios::binary);
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += line;
  // Each step writes at most one chunk: 50 MiB of an 8-byte line is 50 writes of exactly 1 MiB.
  for (std::size_t done = 0; done < bytes; done += chunk.size())
    f.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), bytes - done)));
}

// Each case makes its file and runs the daemon with -c and --version. It then checks the status
// and the first 500 bytes of standard error.
TEST(ConfigFile, HostileFilesEndWithAShortUsageErrorNamingTheFileAndLine) {
  ScratchDir dir;
  const std::string conf = dir.path("x.conf");
  struct Case {
    const char* what;
    std::function<std::string()> make;  // makes the file, returns the path to give -c
    const char* error;  // after the usage prefix, "{}" standing for the path; "" : accepted
  };
  // file() returns a maker that writes the content to x.conf when the case runs, not when the
  // table is built. Every such case overwrites the same path.
  auto file = [&](std::string content) {
    // conf is captured by reference and outlives every call of the maker.
    return [&conf, content] {
      std::ofstream(conf, std::ios::binary | std::ios::trunc) << content;
      return conf;
    };
  };
  // 253 bytes, the longest host name taken; one byte more is refused.
  const std::string host253(253, 'a');
  const std::string label63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes, the host of the good file.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const Case cases[] = {
      {"/dev/zero", [] { return std::string("/dev/zero"); },
       "{}: is a character device, not a regular file"},
      {"a FIFO",
       [&] {
         ::mkfifo(dir.path("fifo").c_str(), 0600);
         return dir.path("fifo");
       },
       "{}: is a FIFO, not a regular file"},
      {"a directory", [&] { return dir.path(); }, "{}: is a directory, not a regular file"},
      {"a 50 MiB one-line file",
       [&] {
         write_big(conf, 50u << 20, "aaaaaaaa");
         return conf;
       },
       "{}:1: the file goes on beyond 65536 bytes; a configuration file is far smaller"},
      {"a big file of short lines: the line where it passes the size",
       [&] {
         write_big(conf, 1u << 20, "# " + std::string(97, 'x') + "\n");  // 100-byte lines
         return conf;
       },
       "{}:656: the file goes on beyond 65536 bytes; a configuration file is far smaller"},
      {"an 8 MiB key",
       [&] {
         write_big(conf, 8u << 20, "k");
         // The rest of a key = value line goes after the key, so the file would be a valid line if
         // read whole.
         std::ofstream(conf, std::ios::app) << " = 1\n";
         return conf;
       },
       "{}:1: the file goes on beyond 65536 bytes; a configuration file is far smaller"},
      {"a 60 KiB key is not quoted",
       file("host = h\n" + std::string(60 << 10, 'k') + " = 1\n"),
       "{}:2: unknown key"},
      {"NUL in the host", file(std::string("host = nymea\0.local\n", 20)),
       "{}:1: control character in the value of 'host'"},
      {"escape sequence in a password", file("host = h\n\npassword = a\x1b[2Jb\n"),
       "{}:3: control character in the value of 'password'"},
      {"tab inside a user", file("host = h\nuser = a\tb\n"), "{}:2: control character in the value of 'user'"},
      {"control character in a key", file("ho\x01st = h\n"), "{}:1: unknown key; did you mean 'host'?"},
      {"a host longer than a host name", file("host = ws://" + host253 + "a\n"),
       "{}:1: --host: longer than a host name can be (254 bytes, at most 253)"},
      {"a 8 KiB host", file("host = " + std::string(8 << 10, 'h') + "\n"),
       "{}:1: --host: longer than a host name can be (8192 bytes, at most 253)"},
      {"unknown key", file("host = h\n# bogus below\nbogus = 1\n"), "{}:3: unknown key"},
      {"duplicate key", file("host = a\nport = 1\nhost = b\n"),
       "{}:3: 'host' is set again (first on line 1)"},
      {"duplicate key on the next line", file("host = a\nhost = b\n"),
       "{}:2: 'host' is set again (first on line 1)"},
      {"duplicate key by its short name", file("host = a\nH = b\n"),
       "{}:2: 'H' is set again (first on line 1)"},
      {"a key that takes a value, alone", file("port = 1\npassword\n"), "{}:2: 'password' needs a value"},
      {"a bad value names the line", file("host = h\nport = web\n"), "{}:2: --port: no decimal port number in 1..65535"},
      {"a section", file("host = h\n[tavrik]\n"), "{}:2: sections are not supported"},
      {"a list never closed", file("host = h\nlog-filters = [\"a\",\n\"b\"\n"),
       "{}:2: a list opened with '[' is never closed in the value of 'log-filters'"},
      {"version in a file", file("host = h\nversion = true\n"), "{}:2: 'version' cannot be set in a file"},
      {"a good file", file("# tavrik\nhost = wss://" + name253 + "\nport = 4444\nuser = me\n"
                           "password = \"two words\"\nno-daemon = true\n"
                           "log-filters = [\"tavrik.ems\",\n  \"tavrik.devices\"]\n"),
       ""},
      {"a good file just under the size",
       file("host = h\r\n" + std::string(65536 - 10 - 1, '#') + "\n"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is made only now, so each case sees its own content at x.conf.
    const std::string path = c.make();
    // --version would print and end with 0, so a refused file must stop the daemon before that
    // answer.
    const DaemonRun r = run_daemon(dir, {"-c", path, "--version"});
    // No status means the child did not end by itself; the case fails and the loop goes on.
    if (!r.status) {
      ADD_FAILURE() << "tavrikd did not end";
      continue;
    }
    std::string expected = c.error;
    if (expected.empty()) {
      EXPECT_EQ(*r.status, 0) << r.err.substr(0, 500);
      // A good file lets --version answer as usual, with nothing on standard error.
      EXPECT_EQ(r.out, version() + "\n");
      EXPECT_EQ(r.err, "");
      continue;
    }
    // Puts the path the case gave to -c in place of "{}".
    expected.replace(expected.find("{}"), 2, path);
    EXPECT_EQ(*r.status, 2);
    EXPECT_EQ(r.out, "");
    // Only the first 500 bytes are compared, so a runaway error still fails with a short message.
    EXPECT_EQ(r.err.substr(0, 500), USAGE + expected + "\n");
  }
}

// The FIFO is never written, so a reader that opened it and waited would not end. The check
// expects the file type to be refused instead.
TEST(ConfigFile, AHostileDefaultFileIsRefusedAsWell) {
  ScratchDir dir;  // the daemon's HOME
  ::mkfifo(dir.path(".tavrik.conf").c_str(), 0600);
  // -H is given so a missing host is not what stops the run.
  const DaemonRun r = run_daemon(dir, {"-H", "h", "--version"});
  ASSERT_TRUE(r.status) << "tavrikd did not end";
  EXPECT_EQ(*r.status, 2);
  // The whole error is compared; it names the default file in HOME.
  EXPECT_EQ(r.err, USAGE + dir.path(".tavrik.conf") + ": is a FIFO, not a regular file\n");
}

TEST(ConfigFile, TheHostOnTheCommandLineIsCheckedToo) {
  ScratchDir dir;
  // The same host checks run on -H: 254 bytes is one over the limit, and a newline inside the host
  // is a control character.
  for (const auto& [host, error] : std::vector<std::pair<std::string, std::string>>{
           {std::string(254, 'h'), "--host: longer than a host name can be (254 bytes, at most 253)"},
           {"nymea\n.local", "--host: control character in the host"}}) {
    const DaemonRun r = run_daemon(dir, {"-H", host, "--version"});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 2);
    EXPECT_EQ(r.err, USAGE + error + "\n");
  }
}

}  // namespace
