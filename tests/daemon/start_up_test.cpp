// What a household gives the built daemon at start, wrongly or oddly: each
// command line (and file given with -c) ends at once with its status, and a
// refusal says what is wrong without showing a secret. Set-ups that can never
// work are refused before any connection; none of them may run on. A case
// that has not ended within its time is a failure (the daemon is killed).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "tavrik/daemon/tavrikd.hpp"

using namespace tavrik;
using namespace tavrik::testing;

namespace {

// The secrets the cases write where they do not belong: no message may show
// any of them.
const std::vector<std::string> SECRETS = {"Hun7erPw", "S3cretPw", "Zq7s"};

// One table row: the command line to run, the text to place in the case's config file, and what
// the daemon must print and return. Rows are brace-initialised by position in field order, so a
// row that sets `seconds` must also give `says`, and one that sets `version` must also give
// `seconds`.
struct Case {
  // Passed to SCOPED_TRACE, so every failed expectation reports which row it came from; it is
  // never shown to the daemon.
  const char* what;
  // "{f}": the file written with `file`; "{fifo}": a FIFO; "{dir}": a directory.
  std::vector<std::string> args;
  // Written to disk for every row, even when empty and even when `args` never names "{f}". This
  // keeps file names and the "{f}" substitution uniform across all rows.
  std::string file = "";
  // The exit status expected. Every row in the table expects 2 for a refusal or 0 for an accepted
  // set-up. A status of 0 also switches the output checks to "the version on stdout, nothing on
  // stderr".
  int status = 2;
  // What the message must hold ("{f}" as above); for status 0 the output is
  // the version (every accepted case asks for it).
  std::vector<std::string> says = {};
  // How long it may take: a parse that spins must fail in 2 s.
  double seconds = 10;
  // Asked for the version, which comes after every check of the options and
  // files: a case wrongly taken then never connects. The forecast file is
  // checked only for a run (on a port nothing listens on).
  bool version = true;
};

// Writes each row's config file and fills the placeholders in its arguments and expected phrases.
// It then starts the built daemon once per row through run_daemon and checks the exit status, the
// exact shape of stdout or stderr, each expected phrase, and that no string from SECRETS appears
// anywhere on stderr. Rows run one after another in table order, all in the same scratch
// directory.
TEST(StartUp, EachSetUpEndsAtOnceWithItsStatusAndNoSecret) {
  const std::string pin = "ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01";
  // Used as the -P value in the forecast rows. Those rows do not ask for the version, so the
  // daemon goes on toward a run. The forecast-file check must refuse before any connection to this
  // port matters.
  const std::string nothing = "1";
  // Positional fields are what, args, file, status, says, seconds, version. For example, {"a dot
  // for debug", {"-c", "{f}"}, "debug = .\n", 2, {...}, 2} expects status 2 within 2 s, while the
  // forecast rows pass 10 and false to run without --version.
  const Case cases[] = {
      // A one-character value of a flag: the refusal ends.
      {"a dot for debug", {"-c", "{f}"}, "debug = .\n", 2, {"{f}:1: ", "--debug"}, 2},
      {"two dots for debug", {"-c", "{f}"}, "debug = ..\n", 2, {"{f}:1: "}, 2},
      {"a dot for verbose", {"-c", "{f}"}, "verbose = .\n", 2, {"{f}:1: "}, 2},
      {"a dot for test-forecast", {"-c", "{f}"}, "test-forecast = .\n", 2, {"{f}:1: "}, 2},
      {"a dot for init-interpreter", {"-c", "{f}"}, "init-interpreter = .\n", 2, {"{f}:1: "}, 2},

      // A password on a line of its own is never quoted.
      {"a password continued on an indented line", {"-H", "127.0.0.1", "-c", "{f}"},
       "password =\n    S3cretPw\n", 2, {"{f}:2: unknown key\n"}},
      {"a password alone on a line", {"-H", "127.0.0.1", "-c", "{f}"}, "S3cretPw\n", 2,
       {"{f}:1: unknown key\n"}},
      {"a line the wrong way round", {"-H", "127.0.0.1", "-c", "{f}"}, "S3cretPw = password\n",
       2, {"{f}:1: unknown key\n"}},
      {"a backslash continuation", {"-H", "127.0.0.1", "-c", "{f}"},
       "password = Zq7s\\\nS3cretPw\n", 2, {"{f}:2: unknown key\n"}},
      {"a password and more words on a line", {"-H", "127.0.0.1", "-c", "{f}"},
       "S3cretPw or so\n", 2, {"{f}:1: this is no key = value line\n"}},
      {"a typo names the key meant", {"-H", "127.0.0.1", "-c", "{f}"}, "pasword = S3cretPw\n", 2,
       {"{f}:1: unknown key; did you mean 'password'?"}},
      {"a key in capitals", {"-c", "{f}"}, "HOST = 127.0.0.1\n", 2,
       {"{f}:1: unknown key; did you mean 'host'?"}},
      {"an underscore for the dash", {"-H", "127.0.0.1", "-c", "{f}"}, "log_filters = tavrik\n", 2,
       {"{f}:1: unknown key; did you mean 'log-filters'?"}},
      {"a colon for the =", {"-H", "127.0.0.1", "-c", "{f}"}, "password: S3cretPw\n", 2,
       {"{f}:1: this is no key = value line; did you mean 'password'?"}},
      {"a password in the host", {"-H", "ws://u:Hun7erPw@127.0.0.1:4444"}, "", 2,
       {"--host: a user name or password does not belong in the host"}},
      {"a password in the host in a file", {"-c", "{f}"}, "host = ws://u:Hun7erPw@127.0.0.1:4444\n",
       2, {"{f}:1: --host: a user name or password does not belong in the host"}},
      {"a user name in the host", {"-H", "ws://bob@127.0.0.1"}, "", 2, {"a user name or password"}},
      {"user-info without a port", {"-H", "ws://u:Hun7erPw@127.0.0.1"}, "", 2,
       {"a user name or password"}},

      // A command line shows no argument that is not an option's name: an
      // unknown option is named only when it is plainly one, anything else
      // is counted.
      {"a mistyped password option", {"-H", "127.0.0.1", "--pasword", "S3cretPw9"}, "", 2,
       {"--pasword' (did you mean '--password'?); 1 more argument not shown: it may be a password\n"}},
      {"a shortened password option", {"-H", "127.0.0.1", "--passwd", "S3cretPw9"}, "", 2,
       {"unknown option '--passwd' (did you mean '--password'?); 1 more argument"}},
      {"a mistyped optimizer password option", {"-H", "127.0.0.1", "--opti-pasword", "S3cretPw9"}, "", 2,
       {"unknown option '--opti-pasword' (did you mean '--opti-password'?); 1 more argument"}},
      {"a mistyped option with its =", {"-H", "127.0.0.1", "--pasword=S3cretPw9"}, "", 2,
       {"error: unknown option '--pasword' (did you mean '--password'?)\n"}},
      {"an unknown option with its =", {"-H", "127.0.0.1", "--bogus=S3cretPw9"}, "", 2,
       {"error: unknown option '--bogus'\n"}},
      {"a password with a blank", {"-H", "127.0.0.1", "-p", "Xy9", "S3cretPw9"}, "", 2,
       {"error: 1 argument not expected, not shown: it may be a password\n"}},
      {"a password where the user goes", {"-H", "127.0.0.1", "-u", "tavrik", "S3cretPw9"}, "", 2,
       {"error: 1 argument not expected, not shown"}},
      {"two words after the password", {"-H", "127.0.0.1", "-p", "x", "S3cretPw9", "Zq7s"}, "", 2,
       {"error: 2 arguments not expected, not shown: one may be a password\n"}},
      {"arguments after --", {"-H", "127.0.0.1", "--", "S3cretPw9"}, "", 2, {"arguments not expected, not shown"}},
      {"a flag and a password run together", {"-H", "127.0.0.1", "-nS3cretPw9"}, "", 2,
       {"error: unknown option '-S'\n"}},
      {"a flag given a password", {"-H", "127.0.0.1", "--no-daemon=S3cretPw9"}, "", 2,
       {"error: --no-daemon: takes true or false (yes/no, on/off, 1/0)\n"}},
      {"a flag given a password in a file", {"-H", "127.0.0.1", "-c", "{f}"}, "no-daemon = S3cretPw9\n", 2,
       {"{f}:1: --no-daemon: takes true or false (yes/no, on/off, 1/0)\n"}},
      {"a password joined to its option by a colon", {"-H", "127.0.0.1", "--password:S3cretPw9"}, "", 2,
       {"error: '--password' with more text joined to it: write --password VALUE or --password=VALUE\n"}},
      {"a password joined to its option", {"-H", "127.0.0.1", "--passwordS3cretPw9"}, "", 2,
       {"'--password' with more text joined to it"}},
      {"a password joined to its option by a dash", {"-H", "127.0.0.1", "--password-S3cretPw9"}, "", 2,
       {"'--password' with more text joined to it"}},
      {"an optimizer password joined to its option", {"-H", "127.0.0.1", "--opti-password-S3cretPw9"}, "", 2,
       {"'--opti-password' with more text joined to it"}},
      {"a user name joined to its option", {"-H", "127.0.0.1", "--userHun7erPw"}, "", 2,
       {"'--user' with more text joined to it: write --user VALUE or --user=VALUE\n"}},
      {"a password after a mistyped option and a slash", {"-H", "127.0.0.1", "--pasword/S3cretPw9"}, "", 2,
       {"error: an unknown option, not shown (did you mean '--password'?)\n"}},
      {"a password after a mistyped option and a comma", {"-H", "127.0.0.1", "--pasword,S3cretPw9"}, "", 2,
       {"error: an unknown option, not shown (did you mean '--password'?)\n"}},
      {"a password straight after --", {"-H", "127.0.0.1", "--S3cretPw9"}, "", 2,
       {"error: an unknown option, not shown\n"}},
      {"-c before -p", {"-H", "127.0.0.1", "-c", "-p", "S3cretPw9"}, "", 2, {"error: --config needs a value\n"}},
      {"-c before --version", {"-c"}, "", 2, {"error: --config needs a value\n"}},
      {"a password after the -c file", {"-H", "127.0.0.1", "-c", "{f}", "S3cretPw9"}, "port = 4444\n", 2,
       {"error: 1 argument not expected, not shown: it may be a password\n"}},
      {"a password after -p=", {"-H", "127.0.0.1", "-p=S3cretPw9"}, "", 2,
       {"error: -p takes its value after a blank (-p VALUE) or as --password=VALUE\n"}},
      {"a host after -H=", {"-H=127.0.0.1"}, "", 2,
       {"error: -H takes its value after a blank (-H VALUE) or as --host=VALUE\n"}},
      {"a value after -d=", {"-H", "127.0.0.1", "-d=S3cretPw9"}, "", 2, {"error: -d takes no value\n"}},
      {"a password given twice", {"-H", "127.0.0.1", "-p", "S3cretPw9", "-p", "Hun7erPw"}, "", 2,
       {"error: '--password' is given twice\n"}},
      {"a UTF-16 file", {"-c", "{f}"}, std::string("\xFF\xFEh\0=\0S\0\x33\0", 10), 2,
       {"{f}: the file is UTF-16 text: save it as UTF-8\n"}},
      {"a password in an overridden host", {"-H", "127.0.0.1", "-c", "{f}"}, "host = ws://u:Hun7erPw@127.0.0.1\n", 2,
       {"{f}:1: --host: a user name or password does not belong in the host"}},
      {"a bad port under -P", {"-H", "127.0.0.1", "-P", "4444", "-c", "{f}"}, "port = S3cretPw\n", 2,
       {"{f}:1: --port: no decimal port number in 1..65535\n"}},
      {"a host name that can be none", {"-H", "S3cretPw..local"}, "", 2,
       {"error: --host: a host name has no empty label"}},
      {"a zone on a name", {"-H", "localhost%S3cretPw"}, "", 2,
       {"error: --host: a zone ('%') follows an IPv6 address only\n"}},
      // A name beyond ASCII needs an international (IDNA) form, as nymea takes
      // that alone.
      {"a symbol in a name", {"-H", "S3cretPw\u20ac.lan"}, "", 2,
       {"error: --host: a label in letters beyond ASCII has no international (IDNA) form: look for a "
        "symbol or a blank in it\n"}},
      {"a no-break space in a name in a file", {"-c", "{f}"}, "\nhost = wss://S3cretPw\u00a0box.lan:4444\n", 2,
       {"{f}:2: --host: a label in letters beyond ASCII has no international (IDNA) form"}},
      {"a name in Cyrillic", {"-H", "\u0440\u043e\u0443\u0442\u0435\u0440.lan:4444"}, "", 0},
      {"a logger name that is an option", {"-H", "127.0.0.1", "--log-filters=-S3cretPw9"}, "", 2,
       {"--log-filters: "}},
      {"a host forgotten", {"-H", "-n"}, "", 2, {"error: --host needs a value\n"}},
      {"an IPv4 address with leading zeros", {"-H", "192.168.001.010", "-p", "S3cretPw9"}, "", 2,
       {"--host: no IPv4 address as written"}},
      {"the same in full-width digits", {"-H", "\uff11\uff12\uff17.\uff10\uff10\uff10.\uff10\uff10\uff10.\uff10\uff11\uff10",
        "-P", "4444", "-p", "S3cretPw9"}, "", 2,
       {"error: --host: an address is written in ASCII digits (192.168.1.10), not as a name\n"}},
      {"a full-width address in a file", {"-c", "{f}"}, "password = S3cretPw\nhost = ws://\uff11\uff12\uff17.\uff11:4444\n",
       2, {"{f}:2: --host: an address is written in ASCII digits"}},

      // Hosts the client can never use.
      {"http://", {"-H", "http://127.0.0.1"}, "", 2,
       {"--host: the scheme 'http://' is not supported: use ws://, wss:// or a bare host"}},
      {"https://", {"-H", "https://127.0.0.1"}, "", 2, {"the scheme 'https://'"}},
      {"tcp://", {"-H", "tcp://127.0.0.1"}, "", 2, {"the scheme 'tcp://'"}},
      {"a password for the scheme", {"-H", "S3cretPw://127.0.0.1"}, "", 2,
       {"--host: a scheme that is not supported (not shown): use ws://, wss:// or a bare host\n"}},
      {"a password and :// alone", {"-H", "S3cretPw://"}, "", 2, {"a scheme that is not supported (not shown)"}},
      {"a password for the scheme in a file", {"-c", "{f}"}, "host = S3cretPw://127.0.0.1\n", 2,
       {"{f}:1: --host: a scheme that is not supported (not shown)"}},
      {"a double slash", {"-H", "ws://127.0.0.1//", "-p", "S3cretPw"}, "", 2,
       {"--host: the host holds a path: nymea's address has none\n"}},
      {"a double slash in a file", {"-c", "{f}"}, "password = S3cretPw\nhost = wss://localhost:4444//\n", 2,
       {"{f}:2: --host: the host holds a path"}},
      {"a path", {"-H", "ws://127.0.0.1:4444/x"}, "", 2, {"--host: the host holds a path"}},
      {"a path after a slash", {"-H", "127.0.0.1//x"}, "", 2, {"holds a path"}},
      {"a fragment", {"-H", "ws://127.0.0.1#f"}, "", 2, {"holds a fragment"}},
      {"a query after the port", {"-H", "ws://127.0.0.1:4444?a=1"}, "", 2, {"holds a query"}},
      {"three slashes", {"-H", "ws:///127.0.0.1"}, "", 2, {"no host after the scheme"}},
      {"an empty host", {"-H", ""}, "", 2, {"--host: no host given"}},
      {"a scheme alone", {"-H", "ws://"}, "", 2, {"no host after the scheme"}},
      {"an empty host in a file", {"-c", "{f}"}, "host =\n", 2, {"{f}:1: --host: no host given"}},
      {"a blank host in a file", {"-c", "{f}"}, "host = \" \"\n", 2, {"{f}:1: --host: no host"}},
      {"a blank inside", {"-H", "nymea local"}, "", 2, {"--host: a host holds no blanks"}},
      {"an unclosed bracket", {"-H", "[::1"}, "", 2, {"a '[' is never closed"}},
      {"text after the bracket", {"-H", "[::1]x"}, "", 2,
       {"write an IPv6 address with a port as [ADDR]:PORT"}},
      {"a port on a bare IPv6 address", {"-H", "::1:44677"}, "", 2,
       {"--host: no IPv6 address: write an IPv6 address with a port as [ADDR]:PORT"}},
      {"a password that is no UTF-8", {"-H", "127.0.0.1", "-p", "S3cretPw\xff"}, "", 2,
       {"--password: not valid UTF-8"}},
      {"a user name that is no UTF-8", {"-H", "127.0.0.1", "-u", "\xc3(S3cretPw"}, "", 2,
       {"--user: not valid UTF-8"}},
      {"a password with a control character", {"-H", "127.0.0.1", "-p", "S3cret\x1bPw"}, "",
       2, {"--password: holds a control character"}},
      {"a password with a C1 control character", {"-H", "127.0.0.1", "-p", "S3cretPw\u0085"}, "", 2,
       {"--password: holds a control character"}},
      {"a user name with a C1 control character", {"-H", "127.0.0.1", "-u", "Hun7erPw\u009f"}, "", 2,
       {"--user: holds a control character"}},
      {"a password with a C1 control character in a file", {"-H", "127.0.0.1", "-c", "{f}"},
       "\npassword = S3cretPw\u0080\n", 2, {"{f}:2: control character in the value of 'password'"}},
      {"a no-break space, \u00fc and \u20ac", {"-H", "127.0.0.1", "-u", "t\u00fcr", "-p", "S3cret\u00a0\u20ac"}, "", 0},
      {"a password that is no UTF-8 in a file", {"-H", "127.0.0.1", "-c", "{f}"},
       "password = S3cretPw\xfe\n", 2, {"{f}:1: --password: not valid UTF-8"}},
      {"a pin with ws://", {"-H", "ws://127.0.0.1", "--nymea-cert-sha256", pin}, "", 2,
       {"--nymea-cert-sha256: a pinned certificate needs TLS: use wss:// or a bare host"}},
      {"a pin in a file with ws://", {"-H", "ws://127.0.0.1", "-c", "{f}"},
       "nymea-cert-sha256 = " + pin + "\n", 2, {"{f}:1: a pinned certificate needs TLS"}},

      // Ports are decimal.
      {"-P in hex", {"-H", "127.0.0.1", "-P", "0x10"}, "", 2,
       {"--port: no decimal port number in 1..65535"}},
      {"a port in a file in hex", {"-H", "127.0.0.1", "-c", "{f}"}, "port = 0x10\n", 2,
       {"{f}:1: --port: no decimal port number in 1..65535"}},
      {"-P with a leading zero", {"-H", "127.0.0.1", "-P", "039949"}, "", 0},
      {"the same port with leading zeros twice", {"-H", "127.0.0.1:04444", "-P", "04444"}, "", 0},
      {"a port in the host and another in a file", {"-H", "127.0.0.1:4444", "-c", "{f}"},
       "port = 2222\n", 2, {"the host names port 4444 (--host), but the port is 2222 ({f}:1)"}},
      {"a port in the host of a file and another -P", {"-c", "{f}", "-P", "3333"},
       "\n\nhost = 127.0.0.1:4444\n", 2, {"the host names port 4444 ({f}:3), but the port is 3333 (-P)"}},

      // The test forecast file is checked at start.
      {"a FIFO for the forecast file",
       {"-n", "-H", "127.0.0.1", "-P", nothing, "--test-forecast", "--forecast-file", "{fifo}"}, "", 2,
       {"--forecast-file: Refused '{fifo}': a FIFO, not a regular file"}, 10, false},
      {"a directory for the forecast file",
       {"-n", "-H", "127.0.0.1", "-P", nothing, "--test-forecast", "--forecast-file", "{dir}"}, "", 2,
       {"--forecast-file: Refused '{dir}': a directory, not a regular file"}, 10, false},
      {"no forecast file",
       {"-n", "-H", "127.0.0.1", "-P", nothing, "--test-forecast", "--forecast-file", "{dir}/none.csv"}, "", 2,
       {"--forecast-file: Cannot read '{dir}/none.csv': No such file or directory"}, 10, false},
      {"a forecast file from a file", {"-n", "-H", "127.0.0.1", "-P", nothing, "-c", "{f}"},
       "test-forecast\nforecast-file = /dev/zero\n", 2, {"{f}:2: Refused '/dev/zero': a character device"}, 10,
       false},

      // A byte-order mark is no part of the first key.
      {"a byte-order mark", {"-c", "{f}"}, "\xEF\xBB\xBFhost = 127.0.0.1\n", 0},
  };

  // Holds every per-row config file, the FIFO and the directory, and is handed to run_daemon as
  // the place each run happens. It outlives the whole loop, so paths filled into earlier rows stay
  // valid.
  ScratchDir dir;
  // The path is built once and shared by every row that names "{fifo}".
  const std::string fifo = dir.path("forecast.fifo");
  // A real FIFO is needed so the daemon can refuse it for what it is ("a FIFO, not a regular
  // file"). ASSERT stops the whole test if the FIFO cannot be made, because the rows naming it
  // could not mean anything without it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Takes the text by value and returns it with "{f}" replaced by this row's config path, "{fifo}"
  // by the FIFO and "{dir}" by the scratch subdirectory. It is applied both to arguments and to
  // expected phrases, so both sides name the same paths. For example, "{dir}/none.csv" becomes
  // dir.path("d") followed by "/none.csv".
  auto fill = [&](std::string text, const std::string& file) {
    // The first pair is spelled out so the braced list deduces as an initializer_list of string
    // pairs. The marks are replaced in the order {f}, {fifo}, {dir}. "{fifo}" never contains
    // "{f}", because "{fi" is not followed by "}", so the order cannot corrupt the longer mark.
    // The next search resumes after the inserted value, so a path that happened to contain a mark
    // would not be rescanned or loop forever.
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{f}", file}, {"{fifo}", fifo},
                                      {"{dir}", dir.path("d")}})
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    // A text with no mark comes back unchanged. Most expected phrases take this path.
    return text;
  };
  // Must exist before the loop. The "{dir}" row expects "a directory, not a regular file". The
  // "{dir}/none.csv" row expects the open to fail with "No such file or directory" on a file
  // inside an existing directory, rather than on a missing parent.
  std::filesystem::create_directory(dir.path("d"));
  // Numbers the config files c1.conf, c2.conf and so on, so each row gets its own file and no row
  // reads a file written for another.
  int n = 0;
  // For each row: write its file, build the command line, run the daemon, then check the status
  // and output, every expected phrase (with "{f}" filled in) and the absence of every string in
  // SECRETS from stderr.
  for (const Case& c : cases) {
    // Scoped to one iteration, so each row's failures are tagged with that row's description only.
    SCOPED_TRACE(c.what);
    // Written before the arguments are filled, because fill needs the path that dir.write returns.
    // The contents may deliberately be invalid UTF-8 or UTF-16 bytes; the UTF-16 row builds its
    // std::string with an explicit length so the embedded zero bytes are kept.
    const std::string file = dir.write("c" + std::to_string(++n) + ".conf", c.file);
    // A fresh vector per row, so no argument from an earlier row is carried over.
    std::vector<std::string> args;
    // Arguments are filled one by one, so a placeholder can sit inside a longer argument (as in
    // "{dir}/none.csv") without splitting it.
    for (const std::string& a : c.args) args.push_back(fill(a, file));
    // Goes last, so every option and the -c file have been parsed and checked before the daemon
    // reaches it. An accepted row then prints the version and exits 0 without connecting. A
    // refused row must fail on its earlier arguments before --version matters.
    if (c.version) args.push_back("--version");
    // `seconds` bounds the whole run. The first rows pass 2, so a parse that loops on a
    // one-character value fails quickly instead of holding up the test.
    const DaemonRun r = run_daemon(dir, args, c.seconds);
    // An empty status means the daemon had not exited within the time allowed. That is a failure
    // in its own right, whatever the row expected.
    if (!r.status) {
      ADD_FAILURE() << "tavrikd had not ended after " << c.seconds << " s";
      // The remaining checks are skipped because without an exit status there is no status to
      // compare and no finished output to inspect.
      continue;
    }
    // Only the first 500 characters of stderr go into the failure message, to keep the log
    // readable. The secret check below is the one that prints stderr in full.
    EXPECT_EQ(*r.status, c.status) << r.err.substr(0, 500);
    // Both branches run before the phrase and secret checks. Those later checks apply to every
    // row: accepted rows have an empty `says` but still get the secret check.
    if (c.status == 0) {
      // An exact comparison. Any warning or extra line on stdout in an accepted set-up fails the
      // row, just as any text on stderr does on the next line.
      EXPECT_EQ(r.out, version() + "\n");
      // An accepted row must stay silent on stderr, so the phrase and secret checks that follow
      // trivially pass for it.
      EXPECT_EQ(r.err, "");
    } else {
      // Every refusal begins with the usage text, whether the fault came from the command line or
      // from a line of the -c file.
      EXPECT_TRUE(r.err.starts_with(USAGE)) << r.err.substr(0, 500);
      // The whole of stderr must hold exactly two line breaks, counting any inside USAGE. A
      // refusal is therefore one usage text and one message line. A message spread over several
      // lines, such as one echoing a continued value, fails here even if it holds the expected
      // phrase.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err.substr(0, 500);
    }
    for (const std::string& words : c.says)
      EXPECT_NE(r.err.find(fill(words, file)), std::string::npos) << r.err.substr(0, 500);
    for (const std::string& secret : SECRETS) EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
}

}  // namespace
