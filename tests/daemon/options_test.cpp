// The command line and the configuration files: precedence, the log-level
// rule, usage errors and help.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "fakes/child_process.hpp"
#include "sim/paths.hpp"
#include "support.hpp"
#include "tavrik/daemon/options.hpp"
#include "tavrik/daemon/tavrikd.hpp"

using namespace tavrik;
using namespace tavrik::testing;

namespace {

// The lower-case, colon-free form of a 64-hex-digit fingerprint. The rows give it both this way
// and in upper case with colons, and both must end up equal to this string.
const std::string FINGERPRINT =
    "ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01";

// One row of the command-line table. It holds the arguments, up to three configuration files and
// the log-level variable, then either a check on the parsed options or the exit status and error
// the parser must give.
struct Case {
  const char* what;
  std::vector<std::string> args;  // "{c}" in one stands for the path of `c_file`, "{dir}" for a directory
  const char* system_file = nullptr;  // content; nullptr: the file does not exist
  // Content of the home file, which sits above the system file and below a -c file.
  const char* user_file = nullptr;
  // Content written to extra.conf, the file "{c}" names. Left null, "{c}" names a file that is
  // never made.
  const char* c_file = nullptr;
  std::optional<std::string> loglevel_env;  // TAVRIK_LOGLEVEL; nullopt: unset
  // 0 expects parsed options and an empty error stream. Any other value expects no options, that
  // exit status and a usage error.
  int status = 0;
  // Run only when the options parse; left empty, a success row checks nothing beyond that.
  std::function<void(const DaemonOptions&)> check = {};
  // Compared with ends_with, so the text before it, such as a file path, is not pinned.
  std::string error = "";  // what a usage error must say, when given
  // Read by the built daemon under its 1 GiB address-space cap instead:
  // status 0 is the version it prints (`args` asks for it).
  bool by_daemon = false;
};

// What one parse gives: the parser's result and all it wrote to its two streams.
struct Outcome {
  ParseResult result;
  std::string out, err;
};

// Each call gets a fresh scratch directory, so no file or path carries over between rows.
Outcome parse(const Case& c) {
  ScratchDir dir;
  // The parser gets these two paths as its default files; a file not written below simply does not
  // exist.
  ConfigFiles files{dir.path("system.conf"), dir.path("home.conf")};
  if (c.system_file) dir.write("system.conf", c.system_file);
  if (c.user_file) dir.write("home.conf", c.user_file);
  // A row with no -c content still has "{c}" expanded, to a path never created; that is how the
  // missing -c file rows are made.
  const std::string c_path = c.c_file ? dir.write("extra.conf", c.c_file) : dir.path("missing.conf");
  std::vector<std::string> args;
  for (std::string a : c.args) {
    // Only the first "{c}" in an argument is replaced, which covers forms such as --config={c}.
    if (const std::size_t at = a.find("{c}"); at != std::string::npos) a.replace(at, 3, c_path);
    // Only an argument that is exactly "{dir}" becomes the directory's path.
    if (a == "{dir}") a = dir.path("");
    args.push_back(a);
  }
  // Sets or unsets TAVRIK_LOGLEVEL for this call only; nullopt unsets it, so the test's own
  // environment cannot reach a row.
  ScopedEnv env("TAVRIK_LOGLEVEL", c.loglevel_env);
  // Keeps the strings alive and hands the parser an argc/argv pair built from them.
  Argv argv(args);
  std::ostringstream out, err;
  // The parser writes help to out and usage errors to err, so each row sees only its own text and
  // nothing reaches the real standard streams.
  Outcome o{parse_command_line(argv.argc(), argv.argv(), files, out, err), "", ""};
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Builds a check that looks at the log level alone.
auto level_is(int level) {
  return [level](const DaemonOptions& o) { EXPECT_EQ(o.loglevel, level); };
}

// Builds a check for the host left after a port and one final '/' are taken off, and for the port;
// nullopt means no port was given anywhere.
auto host_port_is(std::string host, std::optional<int> port) {
  return [host, port](const DaemonOptions& o) {
    EXPECT_EQ(o.host, host);
    EXPECT_EQ(o.port, port);
  };
}

// Rows run in vector order: the literal list, then rows pushed by loops and the appended arrays.
// -d and -v are read left to right and the last wins: "-dv" ends on v and gives INFO, "-v -d" ends
// on d and gives DEBUG. A switch from any file beats TAVRIK_LOGLEVEL, an empty variable counts as
// unset (WARNING), and an unknown level name such as LOUD is a usage error.
TEST(CommandLine, Table) {
  // Each field takes its value from the highest source that sets it: command line, then the -c
  // file, the home file and the system file. A flag set to false in a higher file does not clear a
  // switch from a lower one, so system verbose with home debug = false still gives INFO.
  std::vector<Case> cases = {
      // Defaults and fields.
      {.what = "defaults", .args = {"-H", "nymea.local"}, .check = [](const DaemonOptions& o) {
         // With only -H given, every optional field is unset and every flag is false.
         EXPECT_EQ(o.host, "nymea.local");
         EXPECT_FALSE(o.port || o.user || o.password || o.opti_user || o.opti_password || o.config);
         EXPECT_FALSE(o.no_daemon || o.init_interpreter || o.print_version || o.list_log_filters ||
                      o.test_forecast);
         // WARNING is the level when neither a switch nor the variable says otherwise.
         EXPECT_EQ(o.loglevel, logging::WARNING);
         EXPECT_TRUE(o.log_filters.empty());
         // The default stays relative here because --test-forecast is off; the forecast-file test
         // below covers the other case.
         EXPECT_EQ(o.forecast_file, "test_forecast_file.csv");
         EXPECT_FALSE(o.nymea_cert_sha256);
       }},
      {.what = "every option",
       .args = {"-H", "h", "-P", "2222", "-u", "me", "-p", "secret", "--opti-user", "ou", "--opti-password",
        "op", "-n", "-i", "--test-forecast", "--forecast-file", "{c}", "--log-filters",
        "tavrik.ems", "tavrik.schedule", "--nymea-cert-sha256", FINGERPRINT},
       .c_file = "2024-06-01T00:00:00,0,0.3\n",
       .check = [](const DaemonOptions& o) {
         // Every option appears once. --forecast-file points at extra.conf, which the row fills
         // with a CSV line so the file exists when --test-forecast checks it.
         EXPECT_EQ(o.port, 2222);
         EXPECT_EQ(o.user, "me");
         EXPECT_EQ(o.password, "secret");
         EXPECT_EQ(o.opti_user, "ou");
         EXPECT_EQ(o.opti_password, "op");
         EXPECT_TRUE(o.no_daemon && o.init_interpreter && o.test_forecast);
         // The path given was already absolute, and the field holds it as a full path ending in
         // the file's name.
         EXPECT_TRUE(o.forecast_file.starts_with("/") && o.forecast_file.ends_with("/extra.conf"));
         // --log-filters takes each following argument that is not an option, so both names land
         // in one list.
         EXPECT_EQ(o.log_filters, (std::vector<std::string>{"tavrik.ems", "tavrik.schedule"}));
         // The next row gives the fingerprint in upper case with colons and must reach this same
         // value, so the parser drops the colons and lowers the case.
         EXPECT_EQ(o.nymea_cert_sha256, FINGERPRINT);
       }},
      {.what = "fingerprint with colons in upper case",
       .args = {"-H", "h", "--nymea-cert-sha256",
        "AB:01:CD:23:EF:45:AB:01:CD:23:EF:45:AB:01:CD:23:EF:45:AB:01:CD:23:EF:45:AB:01:CD:23:EF:"
        "45:AB:01"},
       .check = [](const DaemonOptions& o) { EXPECT_EQ(o.nymea_cert_sha256, FINGERPRINT); }},

      // The log level: -d/-v last wins, then the files, then the variable.
      {.what = "-d then -v", .args = {"-H", "h", "-d", "-v"}, .check = level_is(logging::INFO)},
      {.what = "-v then -d", .args = {"-H", "h", "-v", "-d"}, .check = level_is(logging::DEBUG)},
      {.what = "-dv combined", .args = {"-H", "h", "-dv"}, .check = level_is(logging::INFO)},
      {.what = "variable", .args = {"-H", "h"}, .loglevel_env = "ERROR", .check = level_is(logging::ERROR)},
      {.what = "variable in lower case", .args = {"-H", "h"}, .loglevel_env = "info",
       .check = level_is(logging::INFO)},
      {.what = "empty variable counts as unset", .args = {"-H", "h"}, .loglevel_env = "",
       .check = level_is(logging::WARNING)},
      {.what = "-d wins over the variable", .args = {"-H", "h", "-d"}, .loglevel_env = "ERROR",
       .check = level_is(logging::DEBUG)},
      {.what = "file switch wins over the variable", .args = {"-H", "h"}, .user_file = "verbose = true\n",
       .loglevel_env = "ERROR", .check = level_is(logging::INFO)},
      {.what = "the higher file's switch wins", .args = {"-H", "h", "-c", "{c}"}, .system_file = "verbose = true\n",
       .user_file = "debug = true\n", .c_file = "verbose = true\ndebug = false\n",
       .check = level_is(logging::INFO)},
      {.what = "a switch set to false is no switch", .args = {"-H", "h"}, .system_file = "verbose = true\n",
       .user_file = "debug = false\n", .check = level_is(logging::INFO)},
      {.what = "command line wins over the files", .args = {"-H", "h", "-v"}, .user_file = "debug = true\n",
       .check = level_is(logging::INFO)},
      {.what = "unknown level name", .args = {"-H", "h"}, .loglevel_env = "LOUD", .status = 2},

      // Files: precedence, the host from a file alone, keys, flags.
      {.what = "host from the system file alone", .args = {}, .system_file = "host = 10.0.0.5\nport = 4444\n",
       .check = [](const DaemonOptions& o) {
         // With no arguments at all, the host and its port come from the system file alone.
         EXPECT_EQ(o.host, "10.0.0.5");
         EXPECT_EQ(o.port, 4444);
       }},
      // An IPv6 literal in brackets is a host, not a list or a section.
      {.what = "an IPv6 host in brackets from a file", .args = {}, .system_file = "host = [::1]\n",
       .check = [](const DaemonOptions& o) { EXPECT_EQ(o.host, "[::1]"); }},
      {.what = "an IPv6 host in a URL from a file", .args = {}, .system_file = "host = wss://[::1]\n",
       .check = [](const DaemonOptions& o) { EXPECT_EQ(o.host, "wss://[::1]"); }},
      {.what = "home file over system file, -c over both, command line over all",
       .args = {"-c", "{c}", "-P", "4"}, .system_file = "host = s\nport = 1\nuser = s\npassword = s\n",
       .user_file = "port = 2\nuser = u\nopti-user = u\n", .c_file = "port = 3\nuser = c\n",
       .check = [](const DaemonOptions& o) {
         // Traced through the sources: host is only in the system file, so s. Port is 1, 2, 3 and
         // -P 4, so 4. User is s, u and c, so c from the -c file. Password is only in the system
         // file, so s. Opti-user is only in the home file, so u.
         EXPECT_EQ(o.host, "s");
         EXPECT_EQ(o.port, 4);
         EXPECT_EQ(o.user, "c");
         EXPECT_EQ(o.password, "s");
         EXPECT_EQ(o.opti_user, "u");
         // config records the path of the -c file, not its content.
         EXPECT_TRUE(o.config && o.config->ends_with("extra.conf"));
       }},
      {.what = "flags, lists and comments in a file", .args = {"-H", "h", "--forecast-file", "{c}"},
       .user_file = "# the daemon\nno-daemon = true\ntest-forecast = true\n"
                    "log-filters = [\"tavrik.ems\", \"tavrik.devices\"]\n"
                    "nymea-cert-sha256 = " "AB01CD23EF45AB01CD23EF45AB01CD23EF45AB01CD23EF45AB01CD23EF45AB01\n",
       .c_file = "",
       .check = [](const DaemonOptions& o) {
         // The row's empty -c content still matters: it makes extra.conf exist, which
         // --forecast-file names while test-forecast is on.
         EXPECT_TRUE(o.no_daemon);
         EXPECT_TRUE(o.test_forecast);
         EXPECT_EQ(o.log_filters, (std::vector<std::string>{"tavrik.ems", "tavrik.devices"}));
         // The file writes the fingerprint in upper case without colons, and it still reaches the
         // lower-case form.
         EXPECT_EQ(o.nymea_cert_sha256, FINGERPRINT);
       }},
      {.what = "quotes keep spaces, commas and escaped quotes; a key alone is a switch", .args = {"-H", "h"},
       .user_file = "password = \"a \\\"b\\\" c\"\nuser = 'x,y'\nno-daemon\n",
       .check = [](const DaemonOptions& o) {
         // Inside double quotes an escaped quote is a quote, and blanks are kept.
         EXPECT_EQ(o.password, "a \"b\" c");
         EXPECT_EQ(o.user, "x,y");
         // A key with no '=' is a switch turned on.
         EXPECT_TRUE(o.no_daemon);
       }},
      {.what = "an empty list", .args = {"-H", "h"}, .user_file = "log-filters = []\n", .status = 2},
      {.what = "unknown key in the -c file", .args = {"-H", "h", "-c", "{c}"}, .c_file = "colour = red\n",
       .status = 2},
      {.what = "unknown key in a default file", .args = {"-H", "h"}, .user_file = "prot = 1\n", .status = 2},
      {.what = "section in a file", .args = {"-H", "h"}, .user_file = "[tavrik]\nport = 1\n", .status = 2},
      {.what = "version in a file", .args = {"-H", "h"}, .user_file = "version = true\n", .status = 2},
      {.what = "-c names no file", .args = {"-H", "h", "-c", "{c}"}, .status = 2},
      {.what = "-c names a directory", .args = {"-H", "h", "-c", "{dir}"}, .status = 2},

      // Usage errors.
      {.what = "no host", .args = {"-P", "1"}, .status = 2},
      {.what = "no host and a port in a file", .args = {}, .user_file = "port = 1\n", .status = 2},

      // The version and the logger names need no host.
      {.what = "--version without a host", .args = {"--version"},
       .check = [](const DaemonOptions& o) { EXPECT_TRUE(o.print_version); }},
      {.what = "--list-log-filters without a host", .args = {"--list-log-filters"},
       .check = [](const DaemonOptions& o) { EXPECT_TRUE(o.list_log_filters); }},

      // A port in the host is the port, never a part of the name.
      {.what = "name:port", .args = {"-H", "nymea.local:4444"}, .check = host_port_is("nymea.local", 4444)},
      {.what = "IPv4:port", .args = {"-H", "192.168.1.5:4444"}, .check = host_port_is("192.168.1.5", 4444)},
      {.what = "[IPv6]:port", .args = {"-H", "[::1]:4444"}, .check = host_port_is("[::1]", 4444)},
      {.what = "ws://name:port", .args = {"-H", "ws://nymea.local:4444"},
       .check = host_port_is("ws://nymea.local", 4444)},
      {.what = "wss://[IPv6]:port/", .args = {"-H", "wss://[fe80::1]:2222/"},
       .check = host_port_is("wss://[fe80::1]", 2222)},
      {.what = "a scheme in capitals", .args = {"-H", "WSS://nymea.local"},
       .check = host_port_is("WSS://nymea.local", std::nullopt)},
      {.what = "a scheme in capitals and a port", .args = {"-H", "WS://nymea.local:4444"},
       .check = host_port_is("WS://nymea.local", 4444)},
      {.what = "a scheme in mixed case", .args = {"-H", "wSs://h"}, .check = host_port_is("wSs://h", std::nullopt)},
      // Another scheme is named only when it is lower-case letters.
      {.what = "http://", .args = {"-H", "http://h"}, .status = 2,
       .error = "error: --host: the scheme 'http://' is not supported: use ws://, wss:// or a bare host\n"},
      {.what = "mqtt://", .args = {"-H", "mqtt://h:1883"}, .status = 2,
       .error = "error: --host: the scheme 'mqtt://' is not supported: use ws://, wss:// or a bare host\n"},
      {.what = "a password for the scheme in a file", .args = {}, .user_file = "host = S3cret://127.0.0.1\n",
       .status = 2,
       .error = "home.conf:1: --host: a scheme that is not supported (not shown): use ws://, wss:// or a bare "
                "host\n"},
      // One final '/', no more; it is no part of the host.
      {.what = "127.0.0.1/", .args = {"-H", "127.0.0.1/"}, .check = host_port_is("127.0.0.1", std::nullopt)},
      {.what = "::1/ and -P", .args = {"-H", "::1/", "-P", "4444"}, .check = host_port_is("::1", 4444)},
      {.what = "a final '/' in a file", .args = {}, .user_file = "host = WSS://nymea.local/\n",
       .check = host_port_is("WSS://nymea.local", std::nullopt)},
      {.what = "[::1]:4444/", .args = {"-H", "[::1]:4444/"}, .check = host_port_is("[::1]", 4444)},
      {.what = "a double slash before a query", .args = {"-H", "h//?a=1"}, .status = 2,
       .error = "error: --host: the host holds a query ('?'): nymea's address has none\n"},
      {.what = "a double slash in a file", .args = {}, .user_file = "host = wss://localhost:4444//\n", .status = 2,
       .error = "home.conf:1: --host: the host holds a path: nymea's address has none\n"},
      {.what = "a bare IPv6 literal has no port", .args = {"-H", "::1"}, .check = host_port_is("::1", std::nullopt)},
      {.what = "an IPv6 literal in brackets has no port", .args = {"-H", "[::1]"},
       .check = host_port_is("[::1]", std::nullopt)},
      {.what = "a port in the host that -P repeats", .args = {"-H", "h:4444", "-P", "4444"},
       .check = host_port_is("h", 4444)},
      {.what = "a port in the host from a file", .args = {}, .user_file = "host = h:4444\n",
       .check = host_port_is("h", 4444)},
      {.what = "a port in the host and another -P", .args = {"-H", "h:4444", "-P", "5555"}, .status = 2},
      {.what = "a port in the host and another port in a file", .args = {"-H", "[::1]:4444"},
       .user_file = "port = 5555\n", .status = 2},
      // Ports are decimal everywhere, leading zeros too.
      {.what = "-P with a leading zero", .args = {"-H", "h", "-P", "04444"}, .check = host_port_is("h", 4444)},
      {.what = "-P with six digits", .args = {"-H", "h", "-P", "039949"}, .check = host_port_is("h", 39949)},
      {.what = "a port in a file with a leading zero", .args = {"-H", "h"}, .user_file = "port = 04444\n",
       .check = host_port_is("h", 4444)},
      {.what = "leading zeros in the host and in -P", .args = {"-H", "h:04444", "-P", "04444"},
       .check = host_port_is("h", 4444)},
      {.what = "-P in hex", .args = {"-H", "h", "-P", "0x10"}, .status = 2},
      {.what = "-P with a sign", .args = {"-H", "h", "-P", "+4444"}, .status = 2},
      // Hosts the client takes as before.
      {.what = "a trailing slash", .args = {"-H", "ws://h/"}, .check = host_port_is("ws://h", std::nullopt)},
      {.what = "an IPv6 address with a zone", .args = {"-H", "fe80::1%eth0"},
       .check = host_port_is("fe80::1%eth0", std::nullopt)},
      {.what = "a name in brackets", .args = {"-H", "[localhost]:3"}, .check = host_port_is("[localhost]", 3)},
      {.what = "a pin with a bare host", .args = {"-H", "h", "--nymea-cert-sha256", FINGERPRINT},
       .check = host_port_is("h", std::nullopt)},
      {.what = "a file with a byte-order mark", .args = {}, .user_file = "\xEF\xBB\xBFhost = h:1\n",
       .check = host_port_is("h", 1)},
      // An IPv4 address is four decimal numbers 0..255 without leading zeros;
      // every other form the resolver would read as one is refused.
      {.what = "an IPv4 address", .args = {"-H", "127.0.0.10"}, .check = host_port_is("127.0.0.10", std::nullopt)},
      {.what = "an IPv4 address and a port", .args = {"-H", "10.0.0.1:4444"}, .check = host_port_is("10.0.0.1", 4444)},
      {.what = "0.0.0.0", .args = {"-H", "0.0.0.0"}, .check = host_port_is("0.0.0.0", std::nullopt)},
      {.what = "255.255.255.255", .args = {"-H", "wss://255.255.255.255/"},
       .check = host_port_is("wss://255.255.255.255", std::nullopt)},
      {.what = "a name with a digit", .args = {"-H", "nymea-2"}, .check = host_port_is("nymea-2", std::nullopt)},
      {.what = "a name starting with digits", .args = {"-H", "1and1.example"},
       .check = host_port_is("1and1.example", std::nullopt)},
      {.what = "a name of hex letters", .args = {"-H", "cafe.beef"}, .check = host_port_is("cafe.beef", std::nullopt)},
      {.what = "an IPv4 address in brackets", .args = {"-H", "[127.0.0.1]:3"}, .check = host_port_is("[127.0.0.1]", 3)},
      {.what = "a mapped IPv4 address", .args = {"-H", "[::ffff:127.0.0.1]"},
       .check = host_port_is("[::ffff:127.0.0.1]", std::nullopt)},
  };
  for (const char* host : {"S3cret://127.0.0.1", "S3cret://", "HTTP://h"})
    cases.push_back({.what = host, .args = {"-H", host}, .status = 2,
                     .error = "error: --host: a scheme that is not supported (not shown): use ws://, wss:// or a "
                              "bare host\n"});
  // Two or more slashes after the host are a path, with or without a scheme or port before them;
  // only one final '/' is dropped.
  for (const char* host : {"ws://127.0.0.1//", "127.0.0.1//", "[::1]:4444///"})
    cases.push_back({.what = host, .args = {"-H", host}, .status = 2,
                     .error = "error: --host: the host holds a path: nymea's address has none\n"});
  // One message for every written form other than four decimal numbers, with an example of the
  // form that is taken.
  const std::string ipv4 = "--host: no IPv4 address as written: write four decimal numbers 0..255 without "
                           "leading zeros (192.168.1.10)";
  // Each has a leading zero, a hex prefix, fewer or more than four parts, a part above 255, an
  // empty part or a final dot. A scheme, a port or brackets around the address make no difference.
  for (const char* host : {"192.168.001.010", "127.000.000.010", "0177.0.0.1", "0x7f.0.0.1", "127.1", "192.168.1",
                           "2130706433", "0x7f000001", "1.2.3.4.5", "256.0.0.1", "1..2.3", "1.2.3.4.", "0",
                           "ws://127.1:4444", "wss://127.000.0.1/", "[127.1]", "[0177.0.0.1]:4444"})
    cases.push_back({.what = host, .args = {"-H", host}, .status = 2, .error = ipv4 + "\n"});
  // The same forms in full-width digits, as a CJK input method types them,
  // and a dotted quad so: the ASCII form of a name is held to the same rule.
  const std::string full_width = "--host: an address is written in ASCII digits (192.168.1.10), not as a name";
  // These shapes in full-width characters get their own message, so they are not passed on as a
  // name. One full-width digit among ASCII ones is enough.
  for (const char* host : {"\uff11\uff19\uff12.\uff11\uff16\uff18.\uff10\uff10\uff11.\uff10\uff11\uff10",
                           "\uff11\uff12\uff17.\uff10\uff10\uff10.\uff10\uff10\uff10.\uff10\uff11\uff10",
                           "\uff10\uff58\uff17\uff46.\uff10.\uff10.\uff11", "ws://\uff11\uff12\uff17.\uff11:4444",
                           "\uff10\uff58\uff17\uff46.\uff11", "\uff12\uff11\uff13\uff10\uff17\uff10\uff16\uff14\uff13\uff13",
                           "1\uff127.0.0.1", "wss://\uff11\uff12\uff17.\uff10.\uff10.\uff11:4444",
                           "\uff11\uff12\uff17.\uff10.\uff10.\uff11.", "[\uff11\uff12\uff17.\uff11]:4444"})
    cases.push_back({.what = host, .args = {"-H", host}, .status = 2, .error = full_width + "\n"});
  // Appended after the loops above. Full-width letters form a host name and pass, but full-width
  // dots do not split labels, so that host fails the IDNA check rather than the IPv4 one. A host
  // value starting with '-' is read as the next option, also as --host=-n, and --debug=false
  // leaves a file's verbose switch in place.
  const Case more[] = {
      {.what = "an IPv4 form in a file", .args = {}, .user_file = "host = 192.168.001.010\n", .status = 2,
       .error = "home.conf:1: " + ipv4 + "\n"},
      {.what = "a full-width IPv4 form in a file", .args = {},
       .user_file = "host = ws://\uff11\uff12\uff17.\uff10.\uff10.\uff10\uff11:4444\n", .status = 2,
       .error = "home.conf:1: " + full_width + "\n"},
      // Full-width letters make a name, full-width dots none.
      {.what = "a name in full-width letters", .args = {"-H", "\uff4e\uff59\uff4d\uff45\uff41.lan"},
       .check = host_port_is("\uff4e\uff59\uff4d\uff45\uff41.lan", std::nullopt)},
      {.what = "a name of hex letters in full width", .args = {"-H", "\uff43\uff41\uff46\uff45.\uff42\uff45\uff45\uff46"},
       .check = host_port_is("\uff43\uff41\uff46\uff45.\uff42\uff45\uff45\uff46", std::nullopt)},
      {.what = "full-width dots", .args = {"-H", "\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11"},
       .status = 2, .error = "--host: a label in letters beyond ASCII has no international (IDNA) form: look for a "
                             "symbol or a blank in it\n"},
      // A host that begins with '-' is an option: the host was forgotten.
      {.what = "a host forgotten", .args = {"-H", "-n"}, .status = 2, .error = "error: --host needs a value\n"},
      {.what = "a host forgotten before -p", .args = {"-H", "-p", "x"}, .status = 2,
       .error = "error: --host needs a value\n"},
      {.what = "a host forgotten with =", .args = {"--host=-n"}, .status = 2, .error = "error: --host needs a value\n"},
      // A flag's own value counts on the command line as in a file.
      {.what = "--debug=false", .args = {"-H", "h", "--debug=false"}, .check = level_is(logging::WARNING)},
      {.what = "-v, then --debug=no", .args = {"-H", "h", "-v", "--debug=no"}, .check = level_is(logging::INFO)},
      {.what = "--verbose=true", .args = {"-H", "h", "--verbose=true"}, .check = level_is(logging::INFO)},
      {.what = "--debug=false is no switch: a file's holds", .args = {"-H", "h", "--debug=false"}, .user_file = "verbose\n",
       .check = level_is(logging::INFO)},
      {.what = "a port that is no number", .args = {"-H", "h:web"}, .status = 2},
      {.what = "port 0 in the host", .args = {"-H", "h:0"}, .status = 2},
      {.what = "a port too large in the host", .args = {"-H", "h:65536"}, .status = 2},
      {.what = "no port after the colon", .args = {"-H", "ws://h:"}, .status = 2},
      {.what = "no host before the port", .args = {"-H", ":4444"}, .status = 2},
      {.what = "port is no number", .args = {"-H", "h", "-P", "web"}, .status = 2},
      {.what = "port out of range", .args = {"-H", "h", "-P", "0"}, .status = 2},
      {.what = "--log-filters directly followed by an option", .args = {"-H", "h", "--log-filters", "-n"},
       .status = 2},
      {.what = "--log-filters at the end", .args = {"-H", "h", "--log-filters"}, .status = 2},
      {.what = "unknown option", .args = {"-H", "h", "--colour"}, .status = 2},
      {.what = "stray argument", .args = {"-H", "h", "extra"}, .status = 2},
      // A user name or password holds no C0 or C1 control character.
      {.what = "C1 in a password", .args = {"-H", "h", "-p", "S3cret\u0085"}, .status = 2,
       .error = "error: --password: holds a control character, which no nymea log-in has\n"},
      {.what = "U+0080 in a password", .args = {"-H", "h", "-p", "\u0080S3cret"}, .status = 2,
       .error = "error: --password: holds a control character, which no nymea log-in has\n"},
      {.what = "C1 in a user name", .args = {"-H", "h", "-u", "tav\u009frik"}, .status = 2,
       .error = "error: --user: holds a control character, which no nymea log-in has\n"},
      {.what = "C1 in a password in a file", .args = {"-H", "h"}, .user_file = "\npassword = S3cret\u0085\n",
       .status = 2, .error = "home.conf:2: control character in the value of 'password'\n"},
      {.what = "C1 in the host", .args = {"-H", "nymea\u0085.local"}, .status = 2,
       .error = "error: --host: control character in the host\n"},
      {.what = "a no-break space, ü and €", .args = {"-H", "h", "-u", "t\u00e4v rik", "-p", "S3cr\u00a0\u20ac\u00fc"},
       .check = [](const DaemonOptions& o) {
         // Non-ASCII letters, a blank, a no-break space and the euro sign are no control
         // characters and pass unchanged.
         EXPECT_EQ(o.user, "t\u00e4v rik");
         EXPECT_EQ(o.password, "S3cr\u00a0\u20ac\u00fc");
       }},
      {.what = "fingerprint too short", .args = {"-H", "h", "--nymea-cert-sha256", "ab:cd"}, .status = 2},
      {.what = "fingerprint not hex", .args = {"-H", "h", "--nymea-cert-sha256", std::string(64, 'g')},
       .status = 2},

      // An unknown long option is named only by what is plainly an option's
      // name: text joined to a known name is not shown, nor is a name that is
      // no lower-case words joined by dashes.
      {.what = "--bogus", .args = {"-H", "h", "--bogus"}, .status = 2, .error = "error: unknown option '--bogus'\n"},
      {.what = "--log-filter", .args = {"-H", "h", "--log-filter", "a"}, .status = 2,
       .error = "error: unknown option '--log-filter' (did you mean '--log-filters'?); 1 more argument not shown: "
                "it may be a password\n"},
      {.what = "--pasword x", .args = {"-H", "h", "--pasword", "x"}, .status = 2,
       .error = "error: unknown option '--pasword' (did you mean '--password'?); 1 more argument not shown: it may "
                "be a password\n"},
      {.what = "--S3cret", .args = {"-H", "h", "--S3cret"}, .status = 2, .error = "error: an unknown option, not shown\n"},
      {.what = "--pasword/S3cret", .args = {"-H", "h", "--pasword/S3cret"}, .status = 2,
       .error = "error: an unknown option, not shown (did you mean '--password'?)\n"},
      {.what = "--pasword,S3cret=x", .args = {"-H", "h", "--pasword,S3cret=x"}, .status = 2,
       .error = "error: an unknown option, not shown (did you mean '--password'?)\n"},
      {.what = "--Password", .args = {"-H", "h", "--Password"}, .status = 2,
       .error = "error: an unknown option, not shown (did you mean '--password'?)\n"},
      {.what = "--a-", .args = {"-H", "h", "--a-"}, .status = 2, .error = "error: an unknown option, not shown\n"},
      {.what = "two unknown options not shown", .args = {"-H", "h", "--S3cret", "--Zq7s"}, .status = 2,
       .error = "error: 2 unknown options, not shown\n"},
      {.what = "an unknown option named and one not shown", .args = {"-H", "h", "--bogus", "--S3cret", "x"},
       .status = 2,
       .error = "error: unknown option '--bogus'; an unknown option, not shown; 1 more argument not shown: it may "
                "be a password\n"},
  };
  // Appended after the rows pushed by loops, so these run after them.
  cases.insert(cases.end(), std::begin(more), std::end(more));
  // A known option followed directly by text without '=' is refused, not guessed at. The message
  // names only the known option, never the joined text.
  const std::string joined = "error: '--password' with more text joined to it: write --password VALUE or "
                             "--password=VALUE\n";
  // "--passwords" counts as joined because it starts with a known name, while "--pasword" only
  // comes close to one and gets a suggestion.
  for (const char* arg : {"--password:S3cret", "--passwordS3cret", "--password-S3cret", "--password/x=y",
                          "--passwords"})
    cases.push_back({.what = arg, .args = {"-H", "h", arg}, .status = 2, .error = joined});
  // Value options are told to take VALUE, and flags to stand alone. -c takes one file: an empty
  // value or one starting with '-' is no value, a second -c is refused, and an extra argument
  // after the file is counted but never shown.
  const Case joined_to_others[] = {
      {.what = "--opti-password-S3cret", .args = {"-H", "h", "--opti-password-S3cret"}, .status = 2,
       .error = "error: '--opti-password' with more text joined to it: write --opti-password VALUE or "
                "--opti-password=VALUE\n"},
      {.what = "--userbob", .args = {"-H", "h", "--userbob"}, .status = 2,
       .error = "error: '--user' with more text joined to it: write --user VALUE or --user=VALUE\n"},
      {.what = "--host127.0.0.1", .args = {"--host127.0.0.1"}, .status = 2,
       .error = "error: '--host' with more text joined to it: write --host VALUE or --host=VALUE\n"},
      {.what = "--debugS3cret", .args = {"-H", "h", "--debugS3cret"}, .status = 2,
       .error = "error: '--debug' with more text joined to it: write --debug alone\n"},
      {.what = "--list-log-filtersx", .args = {"--list-log-filtersx"}, .status = 2,
       .error = "error: '--list-log-filters' with more text joined to it: write --list-log-filters alone\n"},

      // -c takes one file; a value that begins with '-' is the next option.
      {.what = "-c -p S3cret", .args = {"-H", "h", "-c", "-p", "S3cret"}, .status = 2,
       .error = "error: --config needs a value\n"},
      {.what = "-c --version", .args = {"-c", "--version"}, .status = 2, .error = "error: --config needs a value\n"},
      {.what = "-c with an empty value", .args = {"-H", "h", "-c", ""}, .status = 2,
       .error = "error: --config needs a value\n"},
      {.what = "-c FILE S3cret", .args = {"-H", "h", "-c", "{c}", "S3cret"}, .c_file = "port = 1\n", .status = 2,
       .error = "error: 1 argument not expected, not shown: it may be a password\n"},
      {.what = "-c twice", .args = {"-H", "h", "-c", "{c}", "-c", "{c}"}, .c_file = "port = 1\n", .status = 2,
       .error = "error: '--config' is given twice\n"},
      {.what = "--config=FILE", .args = {"-H", "h", "--config={c}"}, .c_file = "port = 1\n",
       .check = host_port_is("h", 1)},

      // A short option never takes '=' into its value.
      {.what = "-p=S3cret", .args = {"-H", "h", "-p=S3cret"}, .status = 2,
       .error = "error: -p takes its value after a blank (-p VALUE) or as --password=VALUE\n"},
      {.what = "-p=", .args = {"-H", "h", "-p="}, .status = 2,
       .error = "error: -p takes its value after a blank (-p VALUE) or as --password=VALUE\n"},
      {.what = "-u=bob", .args = {"-H", "h", "-u=bob"}, .status = 2,
       .error = "error: -u takes its value after a blank (-u VALUE) or as --user=VALUE\n"},
      {.what = "-H=127.0.0.1", .args = {"-H=127.0.0.1"}, .status = 2,
       .error = "error: -H takes its value after a blank (-H VALUE) or as --host=VALUE\n"},
      {.what = "-c=FILE", .args = {"-H", "h", "-c={c}"}, .c_file = "", .status = 2,
       .error = "error: -c takes its value after a blank (-c VALUE) or as --config=VALUE\n"},
      {.what = "-d=false", .args = {"-H", "h", "-d=false"}, .status = 2, .error = "error: -d takes no value\n"},
      {.what = "-nd=false", .args = {"-H", "h", "-nd=false"}, .status = 2, .error = "error: -d takes no value\n"},
      {.what = "-np=S3cret", .args = {"-H", "h", "-np=S3cret"}, .status = 2,
       .error = "error: -p takes its value after a blank (-p VALUE) or as --password=VALUE\n"},
      {.what = "a value beginning with = on its own", .args = {"-H", "h", "-p", "=abc", "-u", "=bob"},
       .check = [](const DaemonOptions& o) {
         // A separate argument starting with '=' is a value as written; only an '=' joined to a
         // short option is refused.
         EXPECT_EQ(o.password, "=abc");
         EXPECT_EQ(o.user, "=bob");
       }},
      {.what = "a value that looks like -X= after -p", .args = {"-H", "h", "-p", "-d=x"},
       .check = [](const DaemonOptions& o) {
         // "-d=x" given as the value of -p is the password and never turns on debug, so the level
         // stays WARNING.
         EXPECT_EQ(o.password, "-d=x");
         EXPECT_EQ(o.loglevel, logging::WARNING);
       }},
      {.what = "-pVALUE", .args = {"-H", "h", "-pab=c"}, .check = [](const DaemonOptions& o) {
         // A value joined directly to -p keeps its '=', since only an '=' right after the letter
         // is refused.
         EXPECT_EQ(o.password, "ab=c");
       }},

      // A cluster of flags is read a letter at a time, in memory of its own size.
      {.what = "-nvd", .args = {"-H", "h", "-nvd"}, .check = [](const DaemonOptions& o) {
         // Letters of a cluster act in order, n, v, d, so the last level switch, d, sets DEBUG.
         EXPECT_TRUE(o.no_daemon);
         EXPECT_EQ(o.loglevel, logging::DEBUG);
       }},
      {.what = "-nvd=x", .args = {"-H", "h", "-nvd=x"}, .status = 2, .error = "error: -d takes no value\n"},
      {.what = "-n-x reads as --x", .args = {"-H", "h", "-n-x"}, .status = 2, .error = "error: unknown option '--x'\n"},
      {.what = "-np S3cret", .args = {"-H", "h", "-np", "S3cret"}, .check = [](const DaemonOptions& o) {
         // p is the last letter, so it takes the next argument as its value. In -nd=false and
         // -np=... above, the error names the letter the '=' follows.
         EXPECT_TRUE(o.no_daemon);
         EXPECT_EQ(o.password, "S3cret");
       }},
      {.what = "a digit after a flag", .args = {"-H", "h", "-n1"}, .status = 2,
       .error = "error: 1 argument not expected, not shown: it may be a password\n"},
      {.what = "a cluster of 131,000 flags", .args = {"-" + std::string(131000, 'n'), "--version"},
       .by_daemon = true},
      {.what = "a cluster of 131,000 flags and =x", .args = {"-" + std::string(131000, 'n') + "=x", "--version"},
       .status = 2, .error = "error: -n takes no value\n", .by_daemon = true},

      // A flag takes true/false, yes/no, on/off or 1/0, in any letter case.
      {.what = "--debug=TRUE", .args = {"-H", "h", "--debug=TRUE"}, .check = level_is(logging::DEBUG)},
      {.what = "--verbose=On", .args = {"-H", "h", "--verbose=On"}, .check = level_is(logging::INFO)},
      {.what = "--no-daemon=YES --test-forecast=off", .args = {"-H", "h", "--no-daemon=YES", "--test-forecast=off"},
       .check = [](const DaemonOptions& o) {
         // Each flag takes a value after '='; YES and off count like their lower-case forms.
         EXPECT_TRUE(o.no_daemon);
         EXPECT_FALSE(o.test_forecast);
       }},
      {.what = "--no-daemon=0", .args = {"-H", "h", "--no-daemon=0"},
       .check = [](const DaemonOptions& o) { EXPECT_FALSE(o.no_daemon); }},
      {.what = "no-daemon = ON in a file", .args = {"-H", "h"}, .user_file = "no-daemon = ON\ndebug = Off\n",
       .check = [](const DaemonOptions& o) {
         // The file sets debug Off, so only no-daemon changes and the level stays WARNING.
         EXPECT_TRUE(o.no_daemon);
         EXPECT_EQ(o.loglevel, logging::WARNING);
       }},
      {.what = "a bad flag value in a file", .args = {"-H", "h"}, .user_file = "\nno-daemon = 0x1\n", .status = 2,
       .error = "home.conf:2: --no-daemon: takes true or false (yes/no, on/off, 1/0)\n"},
      {.what = "a flag by its short name in a file", .args = {"-H", "h"}, .user_file = "d = enable\n", .status = 2,
       .error = "home.conf:1: --debug: takes true or false (yes/no, on/off, 1/0)\n"},

      // Every setting in every file is checked, whichever source wins.
      {.what = "a bad port in the -c file under -P", .args = {"-H", "h", "-c", "{c}", "-P", "4444"},
       .c_file = "port = x\n", .status = 2, .error = "extra.conf:1: --port: no decimal port number in 1..65535\n"},
      {.what = "http:// in the home file under -H", .args = {"-H", "h"}, .user_file = "host = http://h\n",
       .status = 2,
       .error = "home.conf:1: --host: the scheme 'http://' is not supported: use ws://, wss:// or a bare host\n"},
      {.what = "user-info in the system file under -H", .args = {"-H", "h"},
       .system_file = "host = ws://u:S3cret@h\n", .status = 2,
       .error = "system.conf:1: --host: a user name or password does not belong in the host: give them with -u "
                "and -p (user and password in a file)\n"},
      {.what = "no-daemon = maybe under -n", .args = {"-H", "h", "-n"}, .user_file = "no-daemon = maybe\n",
       .status = 2, .error = "home.conf:1: --no-daemon: takes true or false (yes/no, on/off, 1/0)\n"},
      {.what = "a bad value in a lower file", .args = {"-H", "h"}, .system_file = "port = 0\n",
       .user_file = "port = 1\n", .status = 2, .error = "system.conf:1: --port: no decimal port number in 1..65535\n"},
      {.what = "a bad password in a lower file", .args = {"-H", "h", "-p", "x"}, .user_file = "password = a\xff\n",
       .status = 2, .error = "home.conf:1: --password: not valid UTF-8: nymea takes UTF-8 text only\n"},
      {.what = "a logger name that is an option in a lower file", .args = {"-H", "h", "--log-filters", "a"},
       .user_file = "log-filters = b -c\n", .status = 2,
       .error = "home.conf:1: --log-filters: logger names never begin with '-'\n"},
      {.what = "a host forgotten in a lower file", .args = {"-H", "h"}, .user_file = "host = -n\n", .status = 2,
       .error = "home.conf:1: --host needs a value\n"},
      {.what = "good values under the command line", .args = {"-H", "h", "-P", "2", "-n"},
       .system_file = "host = g\nport = 1\nno-daemon = off\n", .check = [](const DaemonOptions& o) {
         // Every value in the system file is valid here, so the command line wins field by field.
         // The rows just above show that a bad value in any file is refused even when a higher
         // source overrides it.
         EXPECT_EQ(o.host, "h");
         EXPECT_EQ(o.port, 2);
         EXPECT_TRUE(o.no_daemon);
       }},

      // An option that takes one value is given once; a flag or --log-filters may be given again.
      {.what = "-p twice", .args = {"-H", "h", "-p", "S3cret", "--password=Zq7s"}, .status = 2,
       .error = "error: '--password' is given twice\n"},
      {.what = "-H three times", .args = {"-H", "a", "-H", "b", "--host", "c"}, .status = 2,
       .error = "error: '--host' is given 3 times\n"},
      {.what = "-P twice, the same", .args = {"-H", "h", "-P", "1", "-P", "1"}, .status = 2,
       .error = "error: '--port' is given twice\n"},
      {.what = "flags given again", .args = {"-H", "h", "-v", "-v", "-n", "-n", "-d", "-v"},
       .check = level_is(logging::INFO)},
      {.what = "--log-filters given again", .args = {"-H", "h", "--log-filters", "a", "--log-filters", "b", "c"},
       .check = [](const DaemonOptions& o) {
         // Each use of --log-filters adds its names, in order, to the one list.
         EXPECT_EQ(o.log_filters, (std::vector<std::string>{"a", "b", "c"}));
       }},

      // A bare IPv6 address is read whole; a port needs brackets.
      {.what = "::1:4444 is one address", .args = {"-H", "::1:4444"}, .check = host_port_is("::1:4444", std::nullopt)},
      {.what = "[::1]:4444", .args = {"-H", "[::1]:4444"}, .check = host_port_is("[::1]", 4444)},
      {.what = "fe80::1:44677", .args = {"-H", "fe80::1:44677"}, .status = 2,
       .error = "error: --host: no IPv6 address: write an IPv6 address with a port as [ADDR]:PORT\n"},
      {.what = "nymea.local:4444:1", .args = {"-H", "nymea.local:4444:1"}, .status = 2,
       .error = "error: --host: no IPv6 address: write an IPv6 address with a port as [ADDR]:PORT\n"},
  };
  // The loops that follow push the bad flag values, blanks, quotes and the empty string included;
  // each must give the same true-or-false message.
  cases.insert(cases.end(), std::begin(joined_to_others), std::end(joined_to_others));
  // A flag's value that is none of the six pairs.
  for (const char* value : {"2x", "2", "t", "y", "enable", "0x1", "-1", "f", "n", "disable", "{}", "", "truee",
                            " true", "S3cret"})
    cases.push_back({.what = value, .args = {"-H", "h", std::string("--debug=") + value}, .status = 2,
                     .error = "error: --debug: takes true or false (yes/no, on/off, 1/0)\n"});
  // A host name is labels of letters, digits, '-' and '_' (and UTF-8 text
  // with an ASCII (IDNA) form) between single dots.
  const std::string label63(63, 'a');
  // Three 63-byte labels, a 61-byte one and three dots make exactly 253 bytes.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Each is taken unchanged with no port: underscores, mixed case, UTF-8 labels that have an IDNA
  // form, a 63-byte label, and name253 with a final dot. That last one is 254 bytes, so the final
  // dot is not counted against the limit.
  for (const std::string& host :
       {std::string("nymea.local"), std::string("localhost."), std::string("nymea_box.lan"),
        std::string("k\xc3\xbc" "che.local"), std::string("xn--kche-0ra.local"), std::string("NYMEA-2.Local"),
        label63 + ".lan", name253, name253 + ".", std::string("[localhost]"),
        std::string("\u0440\u043e\u0443\u0442\u0435\u0440.lan"), std::string("wss://\u015bl\u0105sk.lan"),
        std::string("\u039a\u039f\u03a5\u0396\u0399\u039d\u0391.lan"), std::string("my_nymea.K\u00dcCHE."),
        std::string("ab--cd.k\u00fcche")})
    cases.push_back({.what = "a host name", .args = {"-H", host}, .check = host_port_is(host, std::nullopt)});
  // A zone after an IPv6 address stays inside the brackets, and the port after them is still read.
  cases.push_back({.what = "[::1%lo]:4444", .args = {"-H", "[::1%lo]:4444"}, .check = host_port_is("[::1%lo]", 4444)});
  cases.push_back({.what = "[fe80::1%eth0]:4444", .args = {"-H", "[fe80::1%eth0]:4444"},
                   .check = host_port_is("[fe80::1%eth0]", 4444)});
  // 4 ASCII bytes plus 125 two-byte letters give 129 characters but 4 + 250 = 254 bytes, one over
  // the limit, so the limit counts bytes.
  std::string name129 = "abcd";  // 129 characters in 254 bytes
  for (int k = 0; k < 125; ++k) name129 += "\xc3\xbc";
  // 230 bytes whose ASCII form has 254: four labels of 54 'a' and a 'ü'.
  const std::string grows = std::string(54, 'a') + "\u00fc";
  // Each label is 54 'a' and one two-byte letter, 56 bytes. Four labels, four dots and "ab" make 4
  // x 56 + 4 + 2 = 230 bytes, under 253 as written.
  const std::string name_ascii254 = grows + "." + grows + "." + grows + "." + grows + ".ab";
  // 21 CJK characters of three bytes each make 63 bytes, a label right at the byte limit, so the
  // refusal comes from the IDNA check.
  const std::string cjk63 = "\u65e5\u672c\u8a9e\u6f22\u5b57\u6771\u4eac\u90fd\u5927\u962a\u5e9c"
                            "\u4eac\u90fd\u5e9c\u5317\u6d77\u9053\u6c96\u7e04\u770c\u5343";
  // Shared text for every host whose non-ASCII label has no IDNA form.
  const std::string no_idna =
      "a label in letters beyond ASCII has no international (IDNA) form: look for a symbol or a blank in it";
  // Each host here is refused for the reason beside it. The byte count in the message is taken
  // without a scheme: "fe80::1%" and 300 letters give 8 + 300 = 308.
  const std::pair<std::string, std::string> no_names[] = {
      {"*.local", "a host name holds only letters, digits, '-', '_' and dots"},
      {"localhost,127.0.0.1", "a host name holds only letters, digits, '-', '_' and dots"},
      {"local'host", "a host name holds only letters, digits, '-', '_' and dots"},
      {"ws://nymea\\local:4444", "a host name holds only letters, digits, '-', '_' and dots"},
      {"[*.local]:4444", "a host name holds only letters, digits, '-', '_' and dots"},
      {"nymea..local", "a host name has no empty label: no '.' at its start and no two in a row"},
      {".localhost", "a host name has no empty label: no '.' at its start and no two in a row"},
      {"localhost..", "a host name has no empty label: no '.' at its start and no two in a row"},
      {".", "a host name has no empty label: no '.' at its start and no two in a row"},
      {"localhost%lo", "a zone ('%') follows an IPv6 address only"},
      {"[localhost%lo]:4444", "a zone ('%') follows an IPv6 address only"},
      {label63 + "a.lan", "a label of a host name has at most 63 bytes"},
      {"k\xfc" "che.local", "a host name is UTF-8 text"},
      {"wss://nymea.\xc3", "a host name is UTF-8 text"},
      {name253 + "a", "longer than a host name can be (254 bytes, at most 253)"},
      {"fe80::1%" + std::string(300, 'a'), "longer than a host name can be (308 bytes, at most 253)"},
      {name129, "longer than a host name can be (254 bytes, at most 253)"},
      {"\u20acbox.lan", no_idna},
      {"wss://\u20acbox.lan:4444", no_idna},
      {"\u0301ab.lan", no_idna},
      {cjk63 + ".lan", no_idna},
      {"a\u00a0b.lan", no_idna},
      {"nymea\u3000box.lan", no_idna},
      {"k\u00fcche\u3002local", no_idna},
      {"k\u00fcche-.lan", no_idna},
      {name_ascii254, "its international (IDNA) form is longer than a host name can be (254 bytes, at most 253)"},
  };
  // Every host goes to -H and must fail with "error: --host: " and its reason.
  for (const auto& [host, why] : no_names)
    cases.push_back({.what = "no host name", .args = {"-H", host}, .status = 2, .error = "error: --host: " + why + "\n"});
  cases.push_back({.what = "no host name in a file", .args = {}, .user_file = "\nhost = *.local:4444\n", .status = 2,
                   .error = "home.conf:2: --host: a host name holds only letters, digits, '-', '_' and dots\n"});
  cases.push_back({.what = "no IDNA form in a file", .args = {}, .user_file = "port = 1\nhost = \u20acbox.lan\n",
                   .status = 2, .error = "home.conf:2: --host: " + no_idna + "\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These rows run the built daemon under its memory cap. A cluster of 131,000 flags is read
    // letter by letter, and with "=x" the error names the letter the '=' follows.
    if (c.by_daemon) {
      // The daemon gets a fresh scratch directory, so no file from another row is seen.
      const DaemonRun r = run_daemon(ScratchDir(), c.args);
      // No status means the child did not end by itself, and the row stops there.
      ASSERT_TRUE(r.status) << "tavrikd did not end";
      EXPECT_EQ(*r.status, c.status) << r.err.substr(0, 500);
      // With status 0 the daemon prints only its version, since --version is among the arguments.
      EXPECT_EQ(r.out, c.status == 0 ? version() + "\n" : "");
      // The daemon's whole standard error is compared, usage line included.
      EXPECT_EQ(r.err, c.status == 0 ? "" : "Usage: tavrikd [OPTIONS]\ntavrikd: " + c.error) << r.err.substr(0, 500);
      continue;
    }
    // All other rows call the parser in this process through parse.
    const Outcome o = parse(c);
    if (c.status == 0) {
      // On failure the parser's error text is shown.
      ASSERT_TRUE(o.result.options) << o.err;
      EXPECT_EQ(o.err, "");
      // A row without a check passes on the status alone.
      if (c.check) c.check(*o.result.options);
    } else {
      // A refused parse gives no options at all.
      EXPECT_FALSE(o.result.options);
      EXPECT_EQ(o.result.exit_status, c.status);
      // Every usage error starts with the same two lines. The row's text only has to match the
      // end, because file errors put a path between.
      EXPECT_TRUE(o.err.starts_with("Usage: tavrikd [OPTIONS]\ntavrikd: error: ")) << o.err;
      EXPECT_TRUE(o.err.ends_with(c.error)) << o.err;
      // Nothing goes to standard output on an error.
      EXPECT_EQ(o.out, "");
    }
  }
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  // -h alone, with no host, ends parsing with status 0 and no options.
  const Outcome o = parse(Case{"help", {"-h"}});
  EXPECT_FALSE(o.result.options);
  EXPECT_EQ(o.result.exit_status, 0);
  EXPECT_EQ(o.err, "");
  // Spot checks that the help names the main options and both default files.
  for (const char* text : {"--host", "Nymea host address", "--no-daemon", "--log-filters",
                           "--nymea-cert-sha256", "system.conf", "home.conf"})
    EXPECT_NE(o.out.find(text), std::string::npos) << text;
}

TEST(CommandLine, NoDefaultFileIsFine) {
  // Neither default file exists in the scratch directory, and that is no error.
  const Outcome o = parse(Case{"none", {"-H", "h", "-P", "1"}});
  ASSERT_TRUE(o.result.options);
  EXPECT_EQ(o.result.options->port, 1);
}

// The test forecast file is named by an absolute path once the options are
// read, before a daemon changes to "/": a relative path given by the user
// counts from where the daemon was started; the relative default names a file
// in the working directory, which for a daemon is "/".
TEST(ForecastFile, ARelativePathIsMadeAbsoluteAtStart) {
  ScratchDir dir;
  // Restores the working directory even when an assertion ends the test early, so later tests do
  // not run in a removed directory.
  struct BackWhenDone {
    std::filesystem::path before = std::filesystem::current_path();
    ~BackWhenDone() { std::filesystem::current_path(before); }
  } back;
  // Relative paths below count from the scratch directory.
  std::filesystem::current_path(dir.path());
  // Read back after the change, so the expected paths spell the directory as the parser sees it.
  const std::string here = std::filesystem::current_path().string();
  dir.write("f.csv", "");
  // Both files exist because --test-forecast makes the parser check that the named file can be
  // read.
  dir.write("test_forecast_file.csv", "");
  struct Row {
    const char* what;
    std::vector<std::string> args;
    // Written as c.conf before the row runs, so the relative -c c.conf finds it in the working
    // directory.
    const char* file;  // -c file
    std::string reads;
  } rows[] = {
      {"given", {"--forecast-file", "f.csv"}, nullptr, here + "/f.csv"},
      {"given in a file", {"-c", "c.conf"}, "forecast-file = f.csv\n", here + "/f.csv"},
      {"the default with -n", {"-n"}, nullptr, here + "/test_forecast_file.csv"},
      {"an absolute path", {"--forecast-file", here + "/f.csv"}, nullptr, here + "/f.csv"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A row without a file leaves c.conf from an earlier row in place; only the row that passes -c
    // reads it.
    if (r.file) dir.write("c.conf", r.file);
    // --test-forecast is always given, so every row's file is resolved and checked.
    std::vector<std::string> args = {"-H", "h", "--test-forecast"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const Outcome o = parse(Case{.what = r.what, .args = args});
    if (o.result.options) EXPECT_EQ(o.result.options->forecast_file, r.reads);
    else ADD_FAILURE() << o.err;
  }
  // A daemon reads the default in "/".
  if (!std::filesystem::exists("/test_forecast_file.csv")) {
    // Without -n the default counts from "/", where a daemon runs. The check runs only when no
    // such file exists there, and then the parse must fail and name that path.
    const Outcome o = parse(Case{.what = "daemon", .args = {"-H", "h", "--test-forecast"}});
    EXPECT_EQ(o.result.exit_status, 2);
    EXPECT_NE(o.err.find("--forecast-file: Cannot read '/test_forecast_file.csv'"), std::string::npos) << o.err;
  }
  // Without --test-forecast the file is not looked at.
  const Outcome unused = parse(Case{.what = "unused", .args = {"-H", "h", "--forecast-file", "none.csv"}});
  ASSERT_TRUE(unused.result.options) << unused.err;
  // Without --test-forecast the value stays relative as written, and nothing checks that it
  // exists.
  EXPECT_EQ(unused.result.options->forecast_file, "none.csv");
}

}  // namespace

namespace {

// The password a file gives, as the daemon reads it.
std::optional<std::string> password_from_file(const std::string& line) {
  // The line becomes the home file; -H is given so the host does not decide the outcome.
  const Outcome o = parse(Case{.what = "file", .args = {"-H", "h"}, .user_file = line.c_str()});
  // A refused file gives nullopt, which differs from any -p result, so the row fails.
  if (!o.result.options) return std::nullopt;
  return o.result.options->password;
}

// A strong password written in a file reads as the same password given with
// -p: inside quotes every character counts ('#', ';', '=', ',', blanks); in
// double quotes \" and \\ stand for the quote and the backslash; a comment
// starts only outside quotes.
TEST(ConfigFileValues, APasswordInAFileReadsAsOnTheCommandLine) {
  struct Row {
    const char* password;  // as given with -p
    const char* line;      // as written in the file
  };
  // Inside quotes every character counts, '#' included. Unquoted, a '#' right after other text
  // stays in the value, while one after a blank starts a comment: "plain#a # a comment" reads as
  // plain#a. In double quotes a backslash that is not before a quote or another backslash stays as
  // written.
  const Row rows[] = {
      {"pa#ss", "password = \"pa#ss\"\n"},
      {"pa#ss", "password = 'pa#ss'\n"},
      {"pa#ss", "password = \"pa#ss\"   # the log-in of nymea\n"},
      {"pa#ss = \"q\" x", "password = 'pa#ss = \"q\" x'\n"},
      {"pa#ss = \"q\" x", "password = \"pa#ss = \\\"q\\\" x\"\n"},
      {"ab\"cd", "password = \"ab\\\"cd\"\n"},
      {"a b\"cd", "password = \"a b\\\"cd\"\n"},

      {"back\\slash", "password = \"back\\\\slash\"\n"},
      {"back\\slash", "password = \"back\\slash\"\n"},
      {"end\\", "password = \"end\\\\\"\n"},
      {"semi;colon, comma", "password = \"semi;colon, comma\"\n"},
      {"  blanks around  ", "password = \"  blanks around  \"\n"},
      {"'single'", "password = \"'single'\"\n"},
      {"\"double\"", "password = '\"double\"'\n"},
      {"", "password = \"\"\n"},
      // Unquoted: a quote inside a word is a character, a '#' after a blank starts a comment.
      {"it's", "password = it's\n"},
      {"=eq=", "password = =eq=\n"},
      {"plain", "password = plain # a comment\n"},
      {"plain#a", "password = plain#a # a comment\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // The -p reading is what each file line is held to.
    const Outcome cli = parse(Case{.what = "-p", .args = {"-H", "h", "-p", r.password}});
    ASSERT_TRUE(cli.result.options);
    EXPECT_EQ(password_from_file(r.line), cli.result.options->password);
  }
}

// Lists read as they always did; a quoted item keeps its '#', commas and blanks.
TEST(ConfigFileValues, ListsAndComments) {
  struct Row {
    const char* file;
    std::vector<std::string> filters;
  };
  // Unquoted items split at blanks and commas, and quoted items keep both. A bracketed list may
  // run over lines, with comments after items.
  const Row rows[] = {
      {"log-filters = a b\n", {"a", "b"}},
      {"log-filters = a, b # c, d\n", {"a", "b"}},
      {"log-filters = a,b\n", {"a", "b"}},
      {"log-filters = \"a #1\" 'b, c'\n", {"a #1", "b, c"}},
      {"log-filters = \"a #1\", 'b c' # two\n", {"a #1", "b c"}},
      {"log-filters = [\"a\", \"b\"]\n", {"a", "b"}},
      {"log-filters = [a, # first\n  \"b#\"] # second\nport = 3\n", {"a", "b#"}},
      {"# log-filters = x\n  ; a comment\nlog-filters = a\n", {"a"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    const Outcome o = parse(Case{.what = "file", .args = {"-H", "h"}, .user_file = r.file});
    ASSERT_TRUE(o.result.options) << o.err;
    EXPECT_EQ(o.result.options->log_filters, r.filters);
  }
}

// A quote that never closes, or text right after a closing quote, is a usage
// error naming the file, the line and the key, never the value.
TEST(ConfigFileValues, AQuoteLeftOpenOrTextAfterItIsRefused) {
  // Each line leaves a quote open, puts text right after a closing quote, or ends on an escaped
  // quote that keeps the quote open.
  for (const char* line : {"password = \"pa#ss\n", "password = 'secret\n", "password = \"sec\"ret\n",
                           "password = \"sec\\\"\n", "log-filters = [\"a, b]\n"}) {
    SCOPED_TRACE(line);
    const Outcome o = parse(Case{.what = "file", .args = {"-H", "h"}, .user_file = line});
    EXPECT_FALSE(o.result.options);
    EXPECT_EQ(o.result.exit_status, 2);
    EXPECT_NE(o.err.find("home.conf:1: "), std::string::npos) << o.err;
    // Part of a value must never appear in the error.
    EXPECT_EQ(o.err.find("sec"), std::string::npos) << o.err;
  }
}

}  // namespace

namespace {

// What a file gives, option by option: the fields a file may set that differ
// from their defaults, lists as "[a,b]". The host comes from the system file
// ("h") unless the file under test sets it.
using Reading = std::map<std::string, std::string>;

// Turns the options into a map of only what differs from the defaults, so a row lists just what
// its file sets.
Reading reading_of(const DaemonOptions& o) {
  Reading r;
  // Adds a text field only when set; a set empty string still shows, which the empty-password rows
  // need.
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) r[key] = *v;
  };
  // "h" comes from the system file parse_file writes, so only a host from the file under test
  // shows.
  if (o.host != "h") r["host"] = o.host;
  if (o.port) r["port"] = std::to_string(*o.port);
  text("user", o.user);
  text("password", o.password);
  text("opti-user", o.opti_user);
  text("opti-password", o.opti_password);
  if (o.no_daemon) r["no-daemon"] = "true";
  if (o.init_interpreter) r["init-interpreter"] = "true";
  if (o.test_forecast) r["test-forecast"] = "true";
  // The level is stored by number: the rows expect 20 after verbose and 10 after debug.
  if (o.loglevel != logging::WARNING) r["loglevel"] = std::to_string(o.loglevel);
  // Only a forecast file changed from the default shows.
  if (o.forecast_file != "test_forecast_file.csv") r["forecast-file"] = o.forecast_file;
  text("nymea-cert-sha256", o.nymea_cert_sha256);
  if (!o.log_filters.empty()) {
    std::string list;
    // Items are joined with commas and no blanks, so an item holding a blank, like "b c", stays
    // readable.
    for (const auto& f : o.log_filters) list += (list.empty() ? "" : ",") + f;
    r["log-filters"] = "[" + list + "]";
  }
  return r;
}

// The file as the home file, with "host = h" in the system file.
Outcome parse_file(const std::string& text) {
  // The file under test is the home file, so a host it sets wins over the system file's "h"; no -H
  // is given.
  return parse(Case{.what = "file", .args = {}, .system_file = "host = h\n", .user_file = text.c_str()});
}

// The grammar of a file, line by line: each file with what it reads or the
// usage error it gives ("{f}" stands for the file's path). Every refused file
// holds the marker "Zq7s" in a value: no error may print it.
TEST(ConfigFileGrammar, EachFileReadsAsWrittenOrIsRefusedWhereItCannot) {
  struct Row {
    const char* what;
    std::string file;
    Reading reads;
    std::string error = "";
  };
  // Accepted rows compare the whole reading, so any unexpected field also fails. A '#' stays in a
  // value unless a blank comes before it, so "password =#x" reads #x. Single quotes take no
  // escapes, so a backslash before the quote lets the quote close the value and the text after it
  // is refused. A flag with an empty value, empty quotes included, is refused, while a flag alone
  // turns it on.
  const Row rows[] = {
      // A '#' inside a word belongs to it; one after a blank starts a comment.
      {"a # inside a word", "password = pa#ss\n", {{"password", "pa#ss"}}},
      {"a quote inside a word is a character", "password = pa\"#ss\"\n", {{"password", "pa\"#ss\""}}},
      {"a # after a blank", "password = pa #ss\n", {{"password", "pa"}}},
      {"a # after a tab", "password = pa\t#ss\n", {{"password", "pa"}}},
      {"a # right after the =", "password =#x\n", {{"password", "#x"}}},
      {"comment lines", "# tavrik\n  ; the port\n\t# indented\nport = 4444 # nymea's\n", {{"port", "4444"}}},
      {"an empty value", "password =\n", {{"password", ""}}},
      {"an empty value with a comment", "password = # none\n", {{"password", ""}}},
      // Quotes: "..." with \" and \\, '...' literal.
      {"double quotes keep # and blanks", "password = \"pa #ss\" # c\n", {{"password", "pa #ss"}}},
      {"a comment right after a closing quote", "password = \"pa #ss\"# c\nlog-filters = ['a'#, b\n 'c',]\n",
       {{"password", "pa #ss"}, {"log-filters", "[a,c]"}}},
      {"double quotes: escapes", "password = \"a\\\"b\\\\c\\d\"\n", {{"password", "a\"b\\c\\d"}}},
      {"single quotes take no escapes", "password = 'ab\\\\cd'\n", {{"password", "ab\\\\cd"}}},
      {"a Windows path in single quotes", "forecast-file = 'C:\\data\\'\n", {{"forecast-file", "C:\\data\\"}}},
      {"a Windows path unquoted", "forecast-file = C:\\data\\f.csv\n", {{"forecast-file", "C:\\data\\f.csv"}}},
      {"a Windows path in double quotes", "forecast-file = \"C:\\data\\f.csv\"\n",
       {{"forecast-file", "C:\\data\\f.csv"}}},
      {"a URL with ? and #", "forecast-file = https://example.org/f.csv?a=1&b=2#top\n",
       {{"forecast-file", "https://example.org/f.csv?a=1&b=2#top"}}},
      {"= without blanks", "password=pa=ss\n", {{"password", "pa=ss"}}},
      // A key of one value reads it whole.
      {"brackets in a single value", "password = [abc]\n", {{"password", "[abc]"}}},
      {"a bracket inside a single value", "password = [ab]cd\nlog-filters = [tavrik.ems]\n",
       {{"password", "[ab]cd"}, {"log-filters", "[tavrik.ems]"}}},
      {"blanks and commas in a single value", "user = a b, c\n", {{"user", "a b, c"}}},
      {"an IPv6 host in brackets", "host = [::1]\n", {{"host", "[::1]"}}},
      {"an IPv6 host and a port", "host = [::1]:4444\n", {{"host", "[::1]"}, {"port", "4444"}}},
      // Lists.
      {"a list at blanks", "log-filters = a b\n", {{"log-filters", "[a,b]"}}},
      {"a list at commas and blanks", "log-filters = a, b c,d\n", {{"log-filters", "[a,b,c,d]"}}},
      {"a bracketed list with a quoted #", "log-filters = [\"a#1\", \"b\"]\n", {{"log-filters", "[a#1,b]"}}},
      {"a list over lines, [ alone on the key's line",
       "log-filters = [\n  \"tavrik.ems\",\n  # the devices\n  \"tavrik.devices\",\n]\nport = 1\n",
       {{"log-filters", "[tavrik.ems,tavrik.devices]"}, {"port", "1"}}},
      {"a list over lines, items beside the brackets", "log-filters = [a,\n  b] # two\n",
       {{"log-filters", "[a,b]"}}},
      // Flags.
      {"a flag alone", "no-daemon\nverbose\n", {{"no-daemon", "true"}, {"loglevel", "20"}}},
      {"a flag set false", "no-daemon = false\n", {}},
      {"a flag by its short name", "d\nv = false\n", {{"loglevel", "10"}}},
      {"flags set on and off", "verbose = true\ndebug = no\nno-daemon = yes\ninit-interpreter = 1\n",
       {{"loglevel", "20"}, {"no-daemon", "true"}, {"init-interpreter", "true"}}},
      {"flags in other letter cases", "verbose = YES\ndebug = False\nno-daemon = On\ntest-forecast = OFF\n"
                                     "init-interpreter = \"TRUE\"\n",
       {{"loglevel", "20"}, {"no-daemon", "true"}, {"init-interpreter", "true"}}},
      // Layouts.
      {"CRLF", "port = 4444\r\npassword = \"pa ss\"\r\nlog-filters = [\r\n a,\r\n b\r\n]\r\n",
       {{"port", "4444"}, {"password", "pa ss"}, {"log-filters", "[a,b]"}}},
      {"tabs", "port\t=\t4444\t# tab\npassword\t=\tpa#ss\t\n", {{"port", "4444"}, {"password", "pa#ss"}}},
      {"no newline at the end", "password = x", {{"password", "x"}}},
      // Refused, naming the file, the line and the key, never the value.
      {"a key that takes a value, alone", "port = 1\npassword\n", {}, "{f}:2: 'password' needs a value"},
      {"a colon for the =", "port = 1\npassword: Zq7s3cret\n", {}, "{f}:2: this is no key = value line; did you mean 'password'?"},
      {"a colon for the =, no blank", "password:Zq7s3cret\n", {}, "{f}:1: this is no key = value line; did you mean 'password'?"},
      {"a colon, then an = in the value", "password:Zq7s=3cret\n", {}, "{f}:1: this is no key = value line; did you mean 'password'?"},
      {"a blank for the =", "password Zq7s3cret\n", {}, "{f}:1: this is no key = value line; did you mean 'password'?"},
      {"an unknown key alone", "no-deamon\n", {}, "{f}:1: unknown key; did you mean 'no-daemon'?"},
      {"a comment holding an = after a flag", "no-daemon # = false\n", {{"no-daemon", "true"}}},
      {"a quoted key", "\"port\" = 4444\n", {{"port", "4444"}}},
      {"a blank in the key", "pass word = Zq7s3cret\n", {}, "{f}:1: this is no key = value line"},
      {"a section holding a setting", "[password = Zq7s3cret]\n", {}, "{f}:1: sections are not supported"},
      {"a section", "[tavrik]\n", {}, "{f}:1: sections are not supported"},
      {"a list item on its own line", "log-filters = a\n\"Zq7s3cret\",\n", {}, "{f}:2: this is no key = value line"},
      {"a quoted item on its own line", "log-filters = a\n'Zq7s3cret'\n", {}, "{f}:2: this is no key = value line"},
      {"a value without a key", "= Zq7s3cret\n", {}, "{f}:1: this is no key = value line"},
      {"an unknown key", "bogus = Zq7s3cret\n", {}, "{f}:1: unknown key"},
      {"a double quote left open", "password = \"Zq7s3cret\n", {},
       "{f}:1: a quote is never closed in the value of 'password'"},
      {"a single quote left open", "password = 'Zq7s3cret\n", {},
       "{f}:1: a quote is never closed in the value of 'password'"},
      {"an escaped quote at the end", "password = \"Zq7s3cret\\\"\n", {},
       "{f}:1: a quote is never closed in the value of 'password'"},
      {"an escape in single quotes ends them", "password = 'Zq7s\\'3cret'\n", {},
       "{f}:1: text follows a closing quote in the value of 'password'"},
      {"text after a closing quote", "password = \"Zq7s\"3cret\n", {},
       "{f}:1: text follows a closing quote in the value of 'password'"},
      {"text after a closing quote in a list", "log-filters = \"a\"Zq7s, b\n", {},
       "{f}:1: text follows a closing quote in the value of 'log-filters'"},
      {"a control character", "password = Zq7s\x01" "3cret\n", {},
       "{f}:1: control character in the value of 'password'"},
      {"a C1 control character", "port = 1\npassword = 'Zq7s\u0085'\n", {},
       "{f}:2: control character in the value of 'password'"},
      {"a C1 control character in a user name", "user = Zq7s\u009f\n", {},
       "{f}:1: control character in the value of 'user'"},
      {"a C1 control character in a path", "forecast-file = a\u009fb.csv\n", {},
       "{f}:1: control character in the value of 'forecast-file'"},
      {"a no-break space, \u00fc and \u20ac", "password = a\u00a0\u00fc\u20ac\n", {{"password", "a\u00a0\u00fc\u20ac"}}},
      {"one final slash", "host = wss://localhost:4444/\n", {{"host", "wss://localhost"}, {"port", "4444"}}},
      {"a double slash", "port = 1\n\nhost = wss://localhost:4444//\n", {},
       "{f}:3: --host: the host holds a path: nymea's address has none"},
      {"a list never closed", "log-filters = [a,\n  \"Zq7s3cret\"\n", {},
       "{f}:1: a list opened with '[' is never closed in the value of 'log-filters'"},
      {"a list running into the next setting", "log-filters = [tavrik.ems\npassword = Zq7s3cret]\n", {},
       "{f}:1: a list opened with '[' is never closed in the value of 'log-filters'"},
      {"text after a list", "log-filters = [a, b] Zq7s3cret\n", {},
       "{f}:1: text follows the ']' of the list in the value of 'log-filters'"},
      {"an empty list", "log-filters = []\n", {}, "{f}:1: 'log-filters' has no value"},
      {"a port that is no number", "port = Zq7s3cret\n", {}, "{f}:1: --port: no decimal port number in 1..65535"},
      {"a flag that is neither on nor off", "no-daemon = Zq7s3cret\n", {},
       "{f}:1: --no-daemon: takes true or false (yes/no, on/off, 1/0)"},
      {"a flag's value that only looks like one", "\ntest-forecast = 2x # Zq7s\n", {},
       "{f}:2: --test-forecast: takes true or false (yes/no, on/off, 1/0)"},
      {"a flag's value of braces", "verbose = {}\n", {}, "{f}:1: --verbose: takes true or false (yes/no, on/off, 1/0)"},
      {"a flag's value quoted", "debug = 'Zq7s'\n", {}, "{f}:1: --debug: takes true or false (yes/no, on/off, 1/0)"},
      {"a UTF-16 file", std::string("\xFF\xFEh\0o\0s\0t\0 \0=\0 \0Z\0q\0\x37\0s\0\n\0", 26), {},
       "{f}: the file is UTF-16 text: save it as UTF-8"},
      {"a big-endian UTF-16 file", std::string("\xFE\xFF\0h\0=\0Z\0q\0\x37\0s", 14), {},
       "{f}: the file is UTF-16 text: save it as UTF-8"},
      {"a host that is no name", "port = 1\nhost = 'nymea..Zq7s'\n", {},
       "{f}:2: --host: a host name has no empty label: no '.' at its start and no two in a row"},
      {"a flag with an empty value", "no-daemon =\n", {},
       "{f}:1: 'no-daemon' has an empty value: write the flag alone to switch it on, or true or false"},
      {"debug with an empty value", "debug =\n", {},
       "{f}:1: 'debug' has an empty value: write the flag alone to switch it on, or true or false"},
      {"a flag with an empty value and a comment", "test-forecast = # on\n", {},
       "{f}:1: 'test-forecast' has an empty value: write the flag alone to switch it on, or true or false"},
      {"a flag with empty double quotes", "verbose = \"\"\n", {},
       "{f}:1: 'verbose' has an empty value: write the flag alone to switch it on, or true or false"},
      {"a flag with empty single quotes", "no-daemon = ''\n", {},
       "{f}:1: 'no-daemon' has an empty value: write the flag alone to switch it on, or true or false"},
      {"a fingerprint that is none", "nymea-cert-sha256 = Zq7s3cret\n", {},
       "{f}:1: --nymea-cert-sha256: not a SHA-256 fingerprint (hex digits)"},
      {"a bad port in the host", "host = Zq7s3cret:0\n", {},
       "{f}:1: --host: the port in the host is no decimal port number in 1..65535"},
      {"a list item that is an option", "log-filters = a -Zq7s3cret\n", {},
       "{f}:1: --log-filters: logger names never begin with '-'"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Outcome o = parse_file(r.file);
    if (r.error.empty()) {
      // A refused file where a reading was expected reports the parser's error.
      if (o.result.options) EXPECT_EQ(reading_of(*o.result.options), r.reads);
      else ADD_FAILURE() << o.err;
      continue;
    }
    EXPECT_FALSE(o.result.options);
    EXPECT_EQ(o.result.exit_status, 2);
    std::string error = r.error;
    // "{f}" becomes the bare file name; the directory before it is checked only by its leading
    // '/'.
    error.replace(error.find("{f}"), 3, "home.conf");
    // If the name is missing, at is npos and std::min clamps it to the size, so the comparison
    // meets an empty string and fails.
    const std::size_t at = o.err.find("home.conf:");
    EXPECT_TRUE(o.err.starts_with("Usage: tavrikd [OPTIONS]\ntavrikd: error: /")) << o.err;
    EXPECT_EQ(o.err.substr(std::min(at, o.err.size())), error + "\n");
    // No refused row may show the marker its value carries.
    EXPECT_EQ(o.err.find("Zq7s"), std::string::npos) << o.err;
  }
}

// The README's example file reads as the README says.
TEST(ConfigFileGrammar, TheReadmeExampleReadsAsItSays) {
  // Reads the README of the source tree and takes the first block marked as ini.
  const std::string readme = read_file(sim::source_dir() + "/README.md");
  const std::size_t from = readme.find("```ini\n");
  ASSERT_NE(from, std::string::npos);
  // Skips the 7 characters of the opening fence line and stops at the next fence.
  const std::string example = readme.substr(from + 7, readme.find("```", from + 7) - from - 7);
  const Outcome o = parse_file(example);
  ASSERT_TRUE(o.result.options) << o.err;
  // The whole reading must match, so an example that adds a field fails.
  EXPECT_EQ(reading_of(*o.result.options),
            (Reading{{"host", "wss://127.0.0.1"},
                     {"port", "4444"},
                     {"user", "tavrik"},
                     {"password", "pa#ss \"x\""},
                     {"log-filters", "[tavrik.ems,tavrik.devices]"}}));
  // In single quotes the README's password keeps its '#', its blank and its double quotes.
  EXPECT_EQ(password_from_file("password = 'pa#ss \"x\"'\n"), "pa#ss \"x\"");
}

// Every password written in a file, in double quotes, in single quotes and
// unquoted (each form that can hold it), reads as -p gives it.
TEST(ConfigFileGrammar, APasswordReadsAsMinusPGivesItInEveryForm) {
  // Passwords with quotes, backslashes, '#', '=', blanks at the edges, non-ASCII letters, commas
  // and the empty string.
  const std::vector<std::string> passwords = {
      "pa#ss",        "pa\"#ss\"",  "ab\\cd",     "ab\\\\cd", "C:\\data\\", "[abc]",  "[ab]cd",
      "it's",         "a=b",        "#lead",      "x #y",     "semi;colon, comma",   "  blanks  ",
      "'single'",     "\"double\"", "end\\",      "\\\"",     "ünï cödé",   "",       "a,b c",
      "pa#ss = \"q\" x"};
  for (const std::string& p : passwords) {
    std::vector<std::string> forms;
    std::string escaped;
    // The double-quoted form puts a backslash before each quote and backslash, so every password
    // has this form.
    for (char c : p) escaped += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    forms.push_back("\"" + escaped + "\"");
    // Single quotes take no escapes, so a password holding one has no single-quoted form.
    if (p.find('\'') == std::string::npos) forms.push_back("'" + p + "'");
    // Unquoted, blanks at either edge would be trimmed.
    const bool blank_edge = !p.empty() && (p.front() == ' ' || p.back() == ' ');
    // The unquoted form is left out where it would read differently: an empty value, a leading
    // quote or '#', or " #" starting a comment.
    if (!p.empty() && !blank_edge && p.front() != '"' && p.front() != '\'' && p.front() != '#' &&
        p.find(" #") == std::string::npos)
      forms.push_back(p);
    // Every written form must read as this -p value does.
    const Outcome cli = parse(Case{.what = "-p", .args = {"-H", "h", "-p", p}});
    ASSERT_TRUE(cli.result.options);
    for (const std::string& form : forms) {
      SCOPED_TRACE("password = " + form);
      const Outcome file = parse_file("password = " + form + "\n");
      if (file.result.options) EXPECT_EQ(file.result.options->password, cli.result.options->password);
      else ADD_FAILURE() << file.err;
    }
  }
}

// The files the project already reads (the fuzz seeds and the files of the
// tests above) read as they always did.
TEST(ConfigFileGrammar, TheSampleFilesReadAsBefore) {
  // The fuzz seeds are read from the source tree as they stand.
  const std::string corpus = sim::source_dir() + "/tests/fuzz/corpus/config_file/";
  // The full seed sets every key; verbose shows as level 20.
  const Reading full = {
      {"host", "wss://nymea.local"},
      {"port", "4444"},
      {"user", "tavrik"},
      {"password", "two words"},
      {"opti-user", "me"},
      {"opti-password", "s3cret"},
      {"no-daemon", "true"},
      {"loglevel", "20"},
      {"log-filters", "[tavrik.ems,tavrik.devices]"},
      {"nymea-cert-sha256", "ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01"}};
  // The sample with 100 '#' after the host is one comment line, so it reads as nothing beyond the
  // default host h. Its CRLF ending reads like a plain newline.
  const std::pair<std::string, Reading> samples[] = {
      {read_file(corpus + "full"), full},
      {read_file(corpus + "minimal"), {{"host", "127.0.0.1"}}},
      {"# tavrik\nhost = wss://nymea.local\nport = 4444\nuser = me\npassword = \"two words\"\n"
       "no-daemon = true\nlog-filters = [\"tavrik.ems\",\n  \"tavrik.devices\"]\n",
       {{"host", "wss://nymea.local"}, {"port", "4444"}, {"user", "me"}, {"password", "two words"},
        {"no-daemon", "true"}, {"log-filters", "[tavrik.ems,tavrik.devices]"}}},
      {"host = h\r\n" + std::string(100, '#') + "\n", {}},
      {"host = 10.0.0.5\nport = 4444\n", {{"host", "10.0.0.5"}, {"port", "4444"}}},
      {"host = wss://[::1]\n", {{"host", "wss://[::1]"}}},
      {"password = \"a \\\"b\\\" c\"\nuser = 'x,y'\nno-daemon\n",
       {{"password", "a \"b\" c"}, {"user", "x,y"}, {"no-daemon", "true"}}},
      {"user = ems\npassword = 'pa#ss = \"q\" x'  # nymea's log-in\n",
       {{"user", "ems"}, {"password", "pa#ss = \"q\" x"}}},
      {"log-filters = \"a #1\", 'b c' # two\n", {{"log-filters", "[a #1,b c]"}}},
      {"log-filters = [a, # first\n  \"b#\"] # second\nport = 3\n", {{"log-filters", "[a,b#]"}, {"port", "3"}}},
  };
  for (const auto& [text, reads] : samples) {
    SCOPED_TRACE(text);
    const Outcome o = parse_file(text);
    if (o.result.options) EXPECT_EQ(reading_of(*o.result.options), reads);
    else ADD_FAILURE() << o.err;
  }
}

}  // namespace
