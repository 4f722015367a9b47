#include "tavrik/daemon/options.hpp"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik {

namespace {

constexpr const char* PROGRAM = "tavrikd";
constexpr const char* LOGLEVEL_VARIABLE = "TAVRIK_LOGLEVEL";

// A configuration file is a few hundred bytes; nothing real comes near this.
constexpr std::size_t MAX_CONFIG_BYTES = 64 * 1024;
// How much of a line or a value an error message shows.
constexpr std::size_t QUOTE_BYTES = 40;
// The longest a host name can be (after a "ws://" or "wss://" scheme).
constexpr std::size_t MAX_HOST_NAME = 253;

// One "key = value" line of a configuration file.
struct ConfigEntry {
  std::string key;
  std::vector<std::string> values;
  int line = 0;
};

// A configuration file as read, its entries in the order of its lines.
struct ConfigFile {
  std::string path;
  std::vector<ConfigEntry> entries;
};

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Where to cut `text` to keep at most `max` bytes, at a character boundary.
std::size_t cut_at(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// At most `max` bytes of `text`, with "..." when something was cut.
std::string shortened(std::string_view text, std::size_t max) {
  const std::size_t cut = cut_at(text, max);
  return std::string(text.substr(0, cut)) + (cut < text.size() ? "..." : "");
}

// A short prefix of a line or a value, quoted with its control characters
// escaped: 'abc', 'a\x00b', 'aaaa'...
std::string quote_prefix(std::string_view text) {
  const std::size_t cut = cut_at(text, QUOTE_BYTES);
  return repr(text.substr(0, cut)) + (cut < text.size() ? "..." : "");
}

// A usage error naming the file and, when known (above 0), the line.
[[noreturn]] void refuse(const std::string& path, int line, const std::string& what) {
  throw CLI::ConfigError(line > 0 ? fmt::format("{}:{}: {}", path, line, what) : path + ": " + what);
}

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// The text of a configuration file: a regular file (a link to one is fine) of
// at most MAX_CONFIG_BYTES. Nothing else is opened for reading or read past
// that size, so a FIFO, a device or an endless file cannot stall or fill the
// daemon. A default file that does not exist gives nullopt.
std::optional<std::string> read_config_text(const std::string& path, bool may_be_missing) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (may_be_missing && (err == ENOENT || err == ENOTDIR)) return std::nullopt;
    refuse(path, 0, std::string("cannot be read: ") + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) refuse(path, 0, std::string("is ") + file_kind(st.st_mode) + ", not a regular file");
  // Non-blocking: should the path have become a FIFO since, the open returns.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) refuse(path, 0, std::string("cannot be read: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) refuse(path, 0, std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) refuse(path, 0, std::string("is ") + file_kind(st.st_mode) + ", not a regular file");

  std::string text(MAX_CONFIG_BYTES + 1, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      refuse(path, 0, std::string("cannot be read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > MAX_CONFIG_BYTES) {
    const auto lines = std::count(text.begin(), text.begin() + MAX_CONFIG_BYTES, '\n');
    refuse(path, static_cast<int>(lines) + 1,
           fmt::format("the file goes on beyond {} bytes; a configuration file is far smaller",
                       MAX_CONFIG_BYTES));
  }
  text.resize(done);
  return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

void remove_quotes(std::string& s) {
  if (s.size() > 1 && (s.front() == '"' || s.front() == '\'') && s.front() == s.back()) {
    s.pop_back();
    s.erase(0, 1);
  }
}

// Splits a value list as the command-line parser does: at `delimiter` (at
// white space when it is '\0'), a token starting with a quote (' " `) running
// to its closing quote, where \" stands for the quote itself.
std::vector<std::string> split_values(std::string_view s, char delimiter) {
  auto is_delimiter = [delimiter](char c) { return delimiter == '\0' ? is_space(c) : c == delimiter; };
  std::vector<std::string> out;
  s = trimmed(s);
  while (!s.empty()) {
    const char q = s.front();
    if (q == '\'' || q == '"' || q == '`') {
      std::size_t end = s.find(q, 1);
      bool escaped = false;
      while (end != std::string_view::npos && s[end - 1] == '\\') {
        end = s.find(q, end + 1);
        escaped = true;
      }
      const std::string_view token = end == std::string_view::npos ? s.substr(1) : s.substr(1, end - 1);
      s = end != std::string_view::npos && end + 2 < s.size() ? s.substr(end + 2) : std::string_view{};
      std::string& v = out.emplace_back();
      v.reserve(token.size());
      for (std::size_t i = 0; i < token.size(); ++i) {
        if (escaped && token[i] == '\\' && i + 1 < token.size() && token[i + 1] == q) ++i;
        v += token[i];
      }
    } else {
      const auto it = std::find_if(s.begin(), s.end(), is_delimiter);
      out.emplace_back(s.begin(), it);
      s = it == s.end() ? std::string_view{} : s.substr(static_cast<std::size_t>(it - s.begin()) + 1);
    }
    s = trimmed(s);
  }
  return out;
}

// The entries of a configuration file. Syntax: "key = value" lines; '#' starts
// a comment (on a line of its own also ';'); a line of a key alone switches it
// on ("no-daemon"); a value of several items is a list ("a b", "a, b",
// "[\"a\", \"b\"]", the brackets may span lines); quotes around an item are
// dropped. Refused, naming the file and line: sections, control characters
// in a value, and a '[' list that never closes.
ConfigFile parse_config_text(const std::string& path, std::string_view text) {
  ConfigFile file{path, {}};
  int line_no = 0;
  std::size_t pos = 0;
  auto next_line = [&]() -> std::string_view {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    return line;
  };
  while (pos < text.size()) {
    const std::string_view line = trimmed(next_line());
    const int entry_line = line_no;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']')
      refuse(path, entry_line, "sections are not supported: " + quote_prefix(line));

    ConfigEntry entry;
    entry.line = entry_line;
    const std::size_t eq = line.find('=');
    std::string item;
    if (eq == std::string_view::npos) {
      entry.key = trimmed(line.substr(0, line.find('#')));
      item = "true";
    } else {
      entry.key = trimmed(line.substr(0, eq));
      std::string_view value = line.substr(eq + 1);
      value = trimmed(value.substr(0, value.find('#')));
      item = value;
      if (item.size() > 1 && item.front() == '[') {
        while (item.back() != ']' && pos < text.size()) item += trimmed(next_line());
        if (item.back() != ']') refuse(path, entry_line, "a list opened with '[' is never closed");
      }
    }
    remove_quotes(entry.key);
    if (std::any_of(item.begin(), item.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }))
      refuse(path, entry_line, "control character in the value of " + quote_prefix(entry.key));

    if (item.size() > 1 && item.front() == '[') {
      entry.values = split_values(std::string_view(item).substr(1, item.size() - 2), ',');
    } else if (item.find(',') != std::string::npos) {
      entry.values = split_values(item, ',');
    } else if (item.find(' ') != std::string::npos) {
      entry.values = split_values(item, '\0');
    } else {
      entry.values = {item};
    }
    for (std::string& v : entry.values) remove_quotes(v);
    file.entries.push_back(std::move(entry));
  }
  return file;
}

// Hands the entries of `file` to the options they name that are still unset
// (the command line and the files read before win). Every entry must name an
// option that a file may set, at most once per file.
void apply_config_file(CLI::App& app, const ConfigFile& file) {
  std::map<const CLI::Option*, int> first_line;
  for (const ConfigEntry& e : file.entries) {
    CLI::Option* op = app.get_option_no_throw("--" + e.key);
    if (!op && e.key.size() == 1) op = app.get_option_no_throw("-" + e.key);
    if (!op && !e.key.empty()) op = app.get_option_no_throw(e.key);
    if (!op) refuse(file.path, e.line, "unknown key " + quote_prefix(e.key));
    if (!op->get_configurable()) refuse(file.path, e.line, quote_prefix(e.key) + " cannot be set in a file");
    if (auto [it, fresh] = first_line.emplace(op, e.line); !fresh)
      refuse(file.path, e.line,
             fmt::format("{} is set again (first on line {})", quote_prefix(e.key), it->second));

    const bool flag = op->get_expected_min() == 0;
    const std::size_t most = flag ? 1 : static_cast<std::size_t>(std::max(op->get_items_expected_max(), 1));
    if (e.values.empty()) refuse(file.path, e.line, quote_prefix(e.key) + " has no value");
    if (e.values.size() > most)
      refuse(file.path, e.line, fmt::format("{} takes {} value{}, got {}", quote_prefix(e.key), most,
                                            most == 1 ? "" : "s", e.values.size()));
    if (op->count() > 0) continue;
    try {
      if (flag) op->add_result(op->get_flag_value(e.key, e.values.front()));
      else op->add_result(e.values);
      op->run_callback();
    } catch (const CLI::Error& err) {
      refuse(file.path, e.line, shortened(err.what(), 2 * QUOTE_BYTES + 40));
    }
  }
}

// Refuses a host that cannot be one: control characters, or longer than a
// host name can be.
std::string check_host(const std::string& host) {
  if (std::any_of(host.begin(), host.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }))
    return "control character in the host";
  std::string_view name = host;
  for (std::string_view scheme : {std::string_view("wss://"), std::string_view("ws://")}) {
    if (name.size() >= scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), name.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      name.remove_prefix(scheme.size());
      break;
    }
  }
  if (name.size() > MAX_HOST_NAME)
    return fmt::format("longer than a host name can be ({} characters, at most {})", name.size(),
                       MAX_HOST_NAME);
  return "";
}

// A fingerprint as 64 lower-case hex digits; colons between byte pairs and
// upper case are accepted on input.
std::string normalise_fingerprint(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw CLI::ValidationError("--nymea-cert-sha256", "not a SHA-256 fingerprint (hex digits)");
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 64)
    throw CLI::ValidationError("--nymea-cert-sha256",
                               "a SHA-256 fingerprint has 64 hex digits, got " +
                                   std::to_string(hex.size()));
  return hex;
}

// The level of "-d"/"-v" given last on the command line, if any.
std::optional<int> level_from_command_line(const CLI::App& app, const CLI::Option* debug,
                                           const CLI::Option* verbose) {
  std::optional<int> level;
  for (const CLI::Option* o : app.parse_order()) {
    if (o == debug) level = logging::DEBUG;
    if (o == verbose) level = logging::INFO;
  }
  return level;
}

// The level of the last "debug"/"verbose" switched on in the first file (in
// precedence order) that switches one on.
std::optional<int> level_from_files(const std::vector<ConfigFile>& files) {
  for (const ConfigFile& file : files) {
    std::optional<int> level;
    for (const ConfigEntry& e : file.entries) {
      if (e.values.size() != 1 || (e.key != "debug" && e.key != "verbose")) continue;
      std::int64_t on = 0;
      try {
        on = CLI::detail::to_flag_value(e.values.front());
      } catch (const std::exception&) {
        continue;  // already refused when the file was applied
      }
      if (on > 0) level = e.key == "debug" ? logging::DEBUG : logging::INFO;
    }
    if (level) return level;
  }
  return std::nullopt;
}

std::string usage_error(const std::string& message) {
  return std::string("Usage: ") + PROGRAM + " [OPTIONS]\n" + PROGRAM + ": error: " + message +
         "\n";
}

}  // namespace

ConfigFiles ConfigFiles::defaults() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return ConfigFiles{"/etc/tavrik/tavrik.conf", home.empty() ? "" : home + "/.tavrik.conf"};
}

ParseResult parse_command_line(int argc, const char* const* argv, const ConfigFiles& files,
                               std::ostream& out, std::ostream& err) {
  DaemonOptions o;
  CLI::App app{"Home energy management daemon: runs beside a nymea server and controls the "
               "household's devices through it.",
               PROGRAM};
  app.footer(
      "Options may also be set in " + files.system_file + ", " +
      (files.user_file.empty() ? std::string("~/.tavrik.conf") : files.user_file) +
      " and the file given by -c, as \"key = value\" lines keyed by the long option names "
      "(\"host = 192.168.1.5\", \"no-daemon = true\"). The command line wins over the -c file, "
      "which wins over the home file, which wins over the system file. Keep the passwords in a "
      "file only the daemon's user can read: a command line is visible to every user.");

  // The files are read by `read_config_text`, not by the parser, once the
  // command line is parsed.
  std::vector<std::string> config_paths;
  CLI::Option* config = app.add_option("-c,--config", config_paths, "config file path")
                            ->configurable(false);

  int port = 0;
  std::string user, password, opti_user, opti_password, fingerprint;
  bool debug = false, verbose = false;

  CLI::Option* host_opt = app.add_option("-H,--host", o.host, "Nymea host address")
                             ->required()
                             ->check(check_host);
  CLI::Option* port_opt =
      app.add_option("-P,--port", port, "Nymea websocket port")->check(CLI::Range(1, 65535));
  CLI::Option* user_opt = app.add_option("-u,--user", user, "Nymea user");
  CLI::Option* password_opt = app.add_option("-p,--password", password, "Nymea password");
  CLI::Option* opti_user_opt = app.add_option("--opti-user", opti_user, "Optimizer user");
  CLI::Option* opti_password_opt =
      app.add_option("--opti-password", opti_password, "Optimizer password");
  app.add_flag("-n,--no-daemon", o.no_daemon, "Start as a non-daemon process.");
  app.add_flag("-i,--init-interpreter", o.init_interpreter,
               "Launch an interactive inspection shell after initialization.");
  CLI::Option* debug_opt = app.add_flag("-d,--debug", debug, "Show debug logs.");
  CLI::Option* verbose_opt = app.add_flag("-v,--verbose", verbose, "Show info logs.");
  app.add_flag("--version", o.print_version, "Print version")->configurable(false);
  app.add_flag("--list-log-filters", o.list_log_filters, "Print the logger names and exit")
      ->configurable(false);
  app.add_option("--log-filters", o.log_filters,
                 "Show only the logs of these loggers and of those below them")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->check([](const std::string& name) -> std::string {
        // A name never starts with a dash: that is the next option.
        return !name.empty() && name.front() == '-' ? "logger name expected, got " + name : "";
      });
  app.add_flag("--test-forecast", o.test_forecast, "Use fake PV forecast from file");
  app.add_option("--forecast-file", o.forecast_file, "Path to fake forecast file")
      ->capture_default_str();
  CLI::Option* fingerprint_opt = app.add_option(
      "--nymea-cert-sha256", fingerprint,
      "SHA-256 fingerprint of nymea's TLS certificate to pin (hex, colons allowed)");

  std::vector<ConfigFile> config_files;  // highest precedence first
  try {
    // The host may come from a file alone: it is required only once the
    // files are read (the help still shows it as required).
    host_opt->required(false);
    app.parse(argc, argv);

    // The last "-c" file first, then the home file, then the system file.
    for (auto it = config_paths.rbegin(); it != config_paths.rend(); ++it)
      if (auto text = read_config_text(*it, false)) config_files.push_back(parse_config_text(*it, *text));
    for (const std::string* path : {&files.user_file, &files.system_file})
      if (!path->empty())
        if (auto text = read_config_text(*path, true)) config_files.push_back(parse_config_text(*path, *text));
    for (const ConfigFile& file : config_files) apply_config_file(app, file);
    if (host_opt->count() == 0) throw CLI::RequiredError(host_opt->get_name());

    if (*fingerprint_opt) o.nymea_cert_sha256 = normalise_fingerprint(fingerprint);
    if (auto level = level_from_command_line(app, debug_opt, verbose_opt)) {
      o.loglevel = *level;
    } else if (auto from_files = level_from_files(config_files)) {
      o.loglevel = *from_files;
    } else if (const char* env = std::getenv(LOGLEVEL_VARIABLE); env && *env) {
      try {
        o.loglevel = logging::parse_level(env);
      } catch (const ValueError&) {
        err << usage_error(std::string(LOGLEVEL_VARIABLE) + ": unknown log level '" + env +
                           "' (DEBUG, INFO, WARNING or ERROR)");
        return ParseResult{std::nullopt, 2};
      }
    }
  } catch (const CLI::CallForHelp& e) {
    host_opt->required();
    return ParseResult{std::nullopt, app.exit(e, out, err)};
  } catch (const CLI::CallForAllHelp& e) {
    host_opt->required();
    return ParseResult{std::nullopt, app.exit(e, out, err)};
  } catch (const CLI::ParseError& e) {
    err << usage_error(e.what());
    return ParseResult{std::nullopt, 2};
  }

  if (*config) o.config = config_paths.back();
  if (*port_opt) o.port = port;
  if (*user_opt) o.user = user;
  if (*password_opt) o.password = password;
  if (*opti_user_opt) o.opti_user = opti_user;
  if (*opti_password_opt) o.opti_password = opti_password;
  return ParseResult{std::move(o), 0};
}

}  // namespace tavrik
