// The command line and the configuration files: precedence, the log-level
// rule, usage errors and help.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "support.hpp"
#include "tavrik/daemon/options.hpp"

using namespace tavrik;
using namespace tavrik::testing;

namespace {

const std::string FINGERPRINT =
    "ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01";

struct Case {
  const char* what;
  std::vector<std::string> args;  // "{c}" stands for the path of `c_file`, "{dir}" for a directory
  const char* system_file = nullptr;  // content; nullptr: the file does not exist
  const char* user_file = nullptr;
  const char* c_file = nullptr;
  std::optional<std::string> loglevel_env;  // TAVRIK_LOGLEVEL; nullopt: unset
  int status = 0;
  std::function<void(const DaemonOptions&)> check = {};
};

struct Outcome {
  ParseResult result;
  std::string out, err;
};

Outcome parse(const Case& c) {
  ScratchDir dir;
  ConfigFiles files{dir.path("system.conf"), dir.path("home.conf")};
  if (c.system_file) dir.write("system.conf", c.system_file);
  if (c.user_file) dir.write("home.conf", c.user_file);
  const std::string c_path = c.c_file ? dir.write("extra.conf", c.c_file) : dir.path("missing.conf");
  std::vector<std::string> args;
  for (std::string a : c.args) {
    if (a == "{c}") a = c_path;
    if (a == "{dir}") a = dir.path("");
    args.push_back(a);
  }
  ScopedEnv env("TAVRIK_LOGLEVEL", c.loglevel_env);
  Argv argv(args);
  std::ostringstream out, err;
  Outcome o{parse_command_line(argv.argc(), argv.argv(), files, out, err), "", ""};
  o.out = out.str();
  o.err = err.str();
  return o;
}

auto level_is(int level) {
  return [level](const DaemonOptions& o) { EXPECT_EQ(o.loglevel, level); };
}

TEST(CommandLine, Table) {
  const Case cases[] = {
      // Defaults and fields.
      {.what = "defaults", .args = {"-H", "nymea.local"}, .check = [](const DaemonOptions& o) {
         EXPECT_EQ(o.host, "nymea.local");
         EXPECT_FALSE(o.port || o.user || o.password || o.opti_user || o.opti_password || o.config);
         EXPECT_FALSE(o.no_daemon || o.init_interpreter || o.print_version || o.list_log_filters ||
                      o.test_forecast);
         EXPECT_EQ(o.loglevel, logging::WARNING);
         EXPECT_TRUE(o.log_filters.empty());
         EXPECT_EQ(o.forecast_file, "test_forecast_file.csv");
         EXPECT_FALSE(o.nymea_cert_sha256);
       }},
      {.what = "every option",
       .args = {"-H", "h", "-P", "2222", "-u", "me", "-p", "secret", "--opti-user", "ou", "--opti-password",
        "op", "-n", "-i", "--test-forecast", "--forecast-file", "/x.csv", "--log-filters",
        "tavrik.ems", "tavrik.schedule", "--nymea-cert-sha256", FINGERPRINT},
       .check = [](const DaemonOptions& o) {
         EXPECT_EQ(o.port, 2222);
         EXPECT_EQ(o.user, "me");
         EXPECT_EQ(o.password, "secret");
         EXPECT_EQ(o.opti_user, "ou");
         EXPECT_EQ(o.opti_password, "op");
         EXPECT_TRUE(o.no_daemon && o.init_interpreter && o.test_forecast);
         EXPECT_EQ(o.forecast_file, "/x.csv");
         EXPECT_EQ(o.log_filters, (std::vector<std::string>{"tavrik.ems", "tavrik.schedule"}));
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
         EXPECT_EQ(o.host, "10.0.0.5");
         EXPECT_EQ(o.port, 4444);
       }},
      // An IPv6 literal in brackets is a host, not a list or a section.
      {.what = "an IPv6 host in brackets from a file", .args = {}, .system_file = "host = [::1]\n",
       .check = [](const DaemonOptions& o) { EXPECT_EQ(o.host, "::1"); }},
      {.what = "an IPv6 host in a URL from a file", .args = {}, .system_file = "host = wss://[::1]\n",
       .check = [](const DaemonOptions& o) { EXPECT_EQ(o.host, "wss://[::1]"); }},
      {.what = "home file over system file, -c over both, command line over all",
       .args = {"-c", "{c}", "-P", "4"}, .system_file = "host = s\nport = 1\nuser = s\npassword = s\n",
       .user_file = "port = 2\nuser = u\nopti-user = u\n", .c_file = "port = 3\nuser = c\n",
       .check = [](const DaemonOptions& o) {
         EXPECT_EQ(o.host, "s");
         EXPECT_EQ(o.port, 4);
         EXPECT_EQ(o.user, "c");
         EXPECT_EQ(o.password, "s");
         EXPECT_EQ(o.opti_user, "u");
         EXPECT_TRUE(o.config && o.config->ends_with("extra.conf"));
       }},
      {.what = "flags, lists and comments in a file", .args = {"-H", "h"},
       .user_file = "# the daemon\nno-daemon = true\ntest-forecast = true\n"
                    "log-filters = [\"tavrik.ems\", \"tavrik.devices\"]\n"
                    "nymea-cert-sha256 = " "AB01CD23EF45AB01CD23EF45AB01CD23EF45AB01CD23EF45AB01CD23EF45AB01\n",
       .check = [](const DaemonOptions& o) {
         EXPECT_TRUE(o.no_daemon);
         EXPECT_TRUE(o.test_forecast);
         EXPECT_EQ(o.log_filters, (std::vector<std::string>{"tavrik.ems", "tavrik.devices"}));
         EXPECT_EQ(o.nymea_cert_sha256, FINGERPRINT);
       }},
      {.what = "quotes keep spaces, commas and escaped quotes; a key alone is a switch", .args = {"-H", "h"},
       .user_file = "password = \"a \\\"b\\\" c\"\nuser = 'x,y'\nno-daemon\n",
       .check = [](const DaemonOptions& o) {
         EXPECT_EQ(o.password, "a \"b\" c");
         EXPECT_EQ(o.user, "x,y");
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
      {.what = "no host and --version", .args = {"--version"}, .status = 2},
      {.what = "port is no number", .args = {"-H", "h", "-P", "web"}, .status = 2},
      {.what = "port out of range", .args = {"-H", "h", "-P", "0"}, .status = 2},
      {.what = "--log-filters directly followed by an option", .args = {"-H", "h", "--log-filters", "-n"},
       .status = 2},
      {.what = "--log-filters at the end", .args = {"-H", "h", "--log-filters"}, .status = 2},
      {.what = "unknown option", .args = {"-H", "h", "--colour"}, .status = 2},
      {.what = "stray argument", .args = {"-H", "h", "extra"}, .status = 2},
      {.what = "fingerprint too short", .args = {"-H", "h", "--nymea-cert-sha256", "ab:cd"}, .status = 2},
      {.what = "fingerprint not hex", .args = {"-H", "h", "--nymea-cert-sha256", std::string(64, 'g')},
       .status = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = parse(c);
    if (c.status == 0) {
      ASSERT_TRUE(o.result.options) << o.err;
      EXPECT_EQ(o.err, "");
      if (c.check) c.check(*o.result.options);
    } else {
      EXPECT_FALSE(o.result.options);
      EXPECT_EQ(o.result.exit_status, c.status);
      EXPECT_TRUE(o.err.starts_with("Usage: tavrikd [OPTIONS]\ntavrikd: error: ")) << o.err;
      EXPECT_EQ(o.out, "");
    }
  }
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  const Outcome o = parse(Case{"help", {"-h"}});
  EXPECT_FALSE(o.result.options);
  EXPECT_EQ(o.result.exit_status, 0);
  EXPECT_EQ(o.err, "");
  for (const char* text : {"--host", "Nymea host address", "--no-daemon", "--log-filters",
                           "--nymea-cert-sha256", "system.conf", "home.conf"})
    EXPECT_NE(o.out.find(text), std::string::npos) << text;
}

TEST(CommandLine, NoDefaultFileIsFine) {
  const Outcome o = parse(Case{"none", {"-H", "h", "-P", "1"}});
  ASSERT_TRUE(o.result.options);
  EXPECT_EQ(o.result.options->port, 1);
}

}  // namespace

namespace {

// The password a file gives, as the daemon reads it.
std::optional<std::string> password_from_file(const std::string& line) {
  const Outcome o = parse(Case{.what = "file", .args = {"-H", "h"}, .user_file = line.c_str()});
  if (!o.result.options) return std::nullopt;
  return o.result.options->password;
}

// A strong password written in a file reads as the same password given with
// -p: inside quotes every character counts ('#', ';', '=', ',', blanks), \"
// and \\ stand for the quote and the backslash, and a comment starts only
// outside quotes.
TEST(ConfigFileValues, APasswordInAFileReadsAsOnTheCommandLine) {
  struct Row {
    const char* password;  // as given with -p
    const char* line;      // as written in the file
  };
  const Row rows[] = {
      {"pa#ss", "password = \"pa#ss\"\n"},
      {"pa#ss", "password = 'pa#ss'\n"},
      {"pa#ss", "password = \"pa#ss\"   # the log-in of nymea\n"},
      {"pa#ss = \"q\" x", "password = 'pa#ss = \"q\" x'\n"},
      {"pa#ss = \"q\" x", "password = \"pa#ss = \\\"q\\\" x\"\n"},
      {"ab\"cd", "password = \"ab\\\"cd\"\n"},
      {"a b\"cd", "password = \"a b\\\"cd\"\n"},
      {"it's", "password = 'it\\'s'\n"},
      {"back\\slash", "password = \"back\\\\slash\"\n"},
      {"back\\slash", "password = \"back\\slash\"\n"},
      {"end\\", "password = \"end\\\\\"\n"},
      {"semi;colon, comma", "password = \"semi;colon, comma\"\n"},
      {"  blanks around  ", "password = \"  blanks around  \"\n"},
      {"'single'", "password = \"'single'\"\n"},
      {"\"double\"", "password = '\"double\"'\n"},
      {"", "password = \"\"\n"},
      // Unquoted, as before: a quote inside a word is a character, '#' starts a comment.
      {"it's", "password = it's\n"},
      {"=eq=", "password = =eq=\n"},
      {"plain", "password = plain # a comment\n"},
      {"plain", "password = plain#a comment\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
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
  for (const char* line : {"password = \"pa#ss\n", "password = 'secret\n", "password = \"sec\"ret\n",
                           "password = \"sec\\\"\n", "log-filters = [\"a, b]\n"}) {
    SCOPED_TRACE(line);
    const Outcome o = parse(Case{.what = "file", .args = {"-H", "h"}, .user_file = line});
    EXPECT_FALSE(o.result.options);
    EXPECT_EQ(o.result.exit_status, 2);
    EXPECT_NE(o.err.find("home.conf:1: "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("sec"), std::string::npos) << o.err;
  }
}

}  // namespace
