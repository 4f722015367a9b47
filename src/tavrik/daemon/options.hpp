// The daemon's options: the command line and the configuration files.
//
// `tavrikd_main` calls `parse_command_line` once, first thing. The options
// come from, highest precedence first:
//   1. the command line;
//   2. the one file named by "-c"/"--config" (it must be readable; a value
//      that begins with '-' is the next option: "--config needs a value");
//   3. ".tavrik.conf" in the home directory of the user who starts the daemon;
//   4. "/etc/tavrik/tavrik.conf".
// A default file that does not exist is skipped without a word. Files hold
// "key = value" lines keyed by the long option names ("host = 10.0.0.5",
// "port = 4444", "no-daemon", "log-filters = [\"tavrik.ems\", ...]"); the
// README states their grammar, which `ConfigReader` follows.
//
// A file is read only when it is a regular file (or a link to one) of at most
// 64 KiB; it is opened non-blocking after a look at its kind, so a FIFO, a
// device or an endless file neither stalls nor fills the daemon. Refused, as
// usage errors naming the file and, within it, the line and the key, never a
// value: another kind of file, a larger one (the line where it passes the
// size), a line that is no setting, a section, an unknown key, a key set
// twice in one file, "config", "version" or "list-log-filters", a quote left
// open, a list never closed, a C0 or C1 control character in a value, a bad
// value (a flag's value other than true/false, yes/no, on/off, 1/0 in any
// letter case, "debug =" among them), a file in UTF-16. Every value of every
// file is checked by its option's rules, also one a higher source overrides.
// A line that is no setting and an unknown key are never quoted (a password
// on the wrong line); a key close to what was written is named instead. A
// UTF-8 byte-order mark at the start of a file is skipped.
//
// What can never work is refused here, before any connection:
//   - a host not of the form [ws://|wss://] ADDRESS [:PORT] [/] (the README
//     says which): another scheme (named only when it is lower-case ASCII
//     letters), a path (two or more '/' at the end too), a query, a
//     fragment, user-info (never repeated), blanks, C0 or C1 control
//     characters, an empty host, an unclosed bracket, a colon form that is
//     no IPv6 address, a name longer than 253 bytes, an IPv4 address in
//     any form but four decimal numbers 0..255 without leading zeros (the
//     resolver would read "192.168.001.010" or "127.1" as another machine),
//     a host beginning with '-' (an option taken for a forgotten host:
//     "--host needs a value"), a name that is not labels of letters, digits,
//     '-' and '_' (or UTF-8 text) between single dots, each 1 to 63 bytes, or
//     that carries a zone, a name beyond ASCII with no ASCII (IDNA) form
//     of at most 253 bytes (ascii_host: the form nymea is sent), and one
//     whose ASCII form the resolver reads as an IPv4 address (digits in
//     full width: "１２７.０.０.１");
//   - a port that is no decimal number in 1..65535 ("-P", "port", in the
//     host; "04444" is 4444); a port written into the host is the port (the
//     host keeps neither it nor its final '/'), and another "-P" or "port"
//     is a usage error naming where each came from;
//   - a user name or password that is not UTF-8 or holds a C0 or C1 control
//     character;
//   - a pinned certificate with a "ws://" host;
//   - with "--test-forecast" (and a run), a forecast file that is no regular
//     file that can be read: its path is made absolute first (a relative one
//     given counts from the working directory at start; the relative default
//     from "/" for a daemon, which reads it there).
//
// The log level: the last of "-d"/"-v" switched on on the command line
// ("--debug=false" switches nothing); else the last of "debug = true"/
// "verbose = true" in the highest-precedence file that switches one on; else
// the level named by TAVRIK_LOGLEVEL (DEBUG, INFO, WARNING, ERROR, in any
// case; empty counts as unset); else WARNING.
//
// A usage error shows no argument of the command line but an option's name:
// an unknown long option that begins with a known option's name is named as
// that option; any other is named up to its '=' only when that is lower-case
// words joined by dashes, else not at all; an unknown short option by its
// letter; any other argument the parser did not expect is only counted. A
// short option never takes text after '=' ("-p=x", "-d=false"), a flag's
// value is one of the six pairs above, and an option that takes one value
// is given once ("'--password' is given twice"); none of these refusals
// shows the value.
//
// Usage errors (no host for a run, an unknown option, a refusal above,
// "--log-filters" without a name, a configuration file refused as above or
// unreadable, an unknown level name, a malformed certificate fingerprint)
// write the usage line and the error to `err` and give status 2;
// "-h"/"--help" writes the help to `out` and gives status 0. The files are
// read and checked before "--version" is answered; "--version" and
// "--list-log-filters" need no host. Nothing else is done before the options
// are complete, and nothing here logs: logging is set up afterwards.
//
// Secrets (the passwords) are kept in the record only; nothing here prints
// them.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "tavrik/core/log.hpp"

namespace tavrik {

// Where the two default configuration files lie. Tests give their own paths
// so that no test reads the real /etc or home directory.
struct ConfigFiles {
  std::string system_file;  // "/etc/tavrik/tavrik.conf"
  std::string user_file;    // "$HOME/.tavrik.conf" (empty: no home file)

  // The real paths; the home directory from $HOME, else the password database.
  static ConfigFiles defaults();
};

// One field per option; the runner hands host .. init_interpreter and the
// certificate fingerprint to every new energy manager.
struct DaemonOptions {
  std::optional<std::string> config;  // -c, only used while parsing
  std::string host;                   // -H, required (command line or file)
  std::optional<int> port;            // -P, 1..65535
  std::optional<std::string> user;    // -u
  std::optional<std::string> password;  // -p
  std::optional<std::string> opti_user;
  std::optional<std::string> opti_password;
  bool no_daemon = false;         // -n
  bool init_interpreter = false;  // -i
  int loglevel = logging::WARNING;  // -d / -v / TAVRIK_LOGLEVEL
  bool print_version = false;
  bool list_log_filters = false;
  std::vector<std::string> log_filters;
  bool test_forecast = false;
  std::string forecast_file = "test_forecast_file.csv";  // absolute once checked (with test_forecast)
  // SHA-256 fingerprint of nymea's TLS certificate to pin: 64 lower-case hex
  // digits (given with or without colons, in any case).
  std::optional<std::string> nymea_cert_sha256;
};

// The options, or the exit status when parsing ended the program (help: 0,
// usage error: 2).
struct ParseResult {
  std::optional<DaemonOptions> options;
  int exit_status = 0;
};

ParseResult parse_command_line(int argc, const char* const* argv, const ConfigFiles& files,
                               std::ostream& out, std::ostream& err);

}  // namespace tavrik
