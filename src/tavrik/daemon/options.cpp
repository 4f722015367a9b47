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
#include <variant>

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

constexpr std::string_view BLANKS = " \t\r\v\f\n";

bool is_space(char c) { return BLANKS.find(c) != std::string_view::npos; }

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

bool is_quote(char c) { return c == '"' || c == '\''; }

// Where the quoted text opened by the quote at `open` ends: the index of its
// closing quote, npos when it never closes. Inside, a backslash before the
// quote or before another backslash stands for that character; `text`, when
// given, gets the characters between the quotes so read.
std::size_t closing_quote(std::string_view s, std::size_t open, std::string* text = nullptr) {
  const char q = s[open];
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == q || s[i + 1] == '\\')) ++i;
    else if (s[i] == q) return i;
    if (text) *text += s[i];
  }
  return std::string_view::npos;
}

// Where the comment of a value starts: at the first '#' outside quotes (npos
// for none). A quote opens quoted text only where an item starts: at the
// start, after a blank, a comma or the list's opening '['; inside a word it
// is a character like any other ("it's").
std::size_t comment_start(std::string_view s) {
  bool item_start = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (item_start && is_quote(c)) {
      const std::size_t close = closing_quote(s, i);
      if (close == std::string_view::npos) return close;  // left open: refused when split
      i = close;
      item_start = false;
    } else if (c == '#') {
      return i;
    } else {
      item_start = is_space(c) || c == ',' || (c == '[' && i == 0);
    }
  }
  return std::string_view::npos;
}

// A value without its comment, trimmed.
std::string_view without_comment(std::string_view s) {
  const std::size_t at = comment_start(s);
  return trimmed(at == std::string_view::npos ? s : s.substr(0, at));
}

// One piece of a value as split: a word, a quoted text (without its quotes,
// its escapes resolved), a run of blanks or a comma.
struct Piece {
  enum Kind { WORD, QUOTED, BLANK, COMMA } kind;
  std::string text;
};

// Splits a value into items: at commas when it has a comma outside quotes
// (always in a '[' list, `list`), else at blanks outside quotes. A quoted
// item keeps every character between its quotes. Returns the reason when the
// value cannot be split: a quote never closed, or text right after a closing
// quote.
std::variant<std::vector<std::string>, std::string> split_values(std::string_view s, bool list) {
  std::vector<Piece> pieces;
  bool commas = list;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (is_space(c)) {
      const std::size_t end = std::min(s.find_first_not_of(BLANKS, i), s.size());
      pieces.push_back({Piece::BLANK, std::string(s.substr(i, end - i))});
      i = end;
    } else if (c == ',') {
      pieces.push_back({Piece::COMMA, ","});
      commas = true;
      ++i;
    } else if (is_quote(c)) {
      std::string text;
      const std::size_t close = closing_quote(s, i, &text);
      if (close == std::string_view::npos) return std::string("a quote is never closed");
      pieces.push_back({Piece::QUOTED, std::move(text)});
      i = close + 1;
      if (i < s.size() && !is_space(s[i]) && s[i] != ',')
        return std::string("text follows a closing quote");
    } else {
      const auto end = static_cast<std::size_t>(
          std::find_if(s.begin() + i, s.end(), [](char b) { return is_space(b) || b == ','; }) - s.begin());
      pieces.push_back({Piece::WORD, std::string(s.substr(i, end - i))});
      i = end;
    }
  }

  std::vector<std::string> out;
  if (!commas) {
    for (const Piece& p : pieces)
      if (p.kind != Piece::BLANK) out.push_back(p.text);
    if (out.empty() && !list) out.emplace_back();  // "key =" sets the empty value
    return out;
  }
  // At commas: an item is the words and blanks between two commas, or one
  // quoted text; a trailing comma adds no item.
  std::vector<std::vector<const Piece*>> items(1);
  for (const Piece& p : pieces) {
    if (p.kind == Piece::COMMA) items.emplace_back();
    else items.back().push_back(&p);
  }
  for (auto& item : items) {
    while (!item.empty() && item.back()->kind == Piece::BLANK) item.pop_back();
    while (!item.empty() && item.front()->kind == Piece::BLANK) item.erase(item.begin());
  }
  if (items.back().empty()) items.pop_back();
  for (const auto& item : items) {
    std::string& v = out.emplace_back();
    for (const Piece* p : item) {
      if (p->kind == Piece::QUOTED && item.size() > 1)
        return std::string("a quoted item has more text beside it");
      v += p->text;
    }
  }
  return out;
}

// The entries of a configuration file. Syntax: "key = value" lines; '#'
// outside quotes starts a comment (on a line of its own also ';'); a line of
// a key alone switches it on ("no-daemon"); a value of several items is a
// list ("a b", "a, b", "[\"a\", \"b\"]", the brackets may span lines).
// Quotes (' or ") around an item keep every character in it ('#', ';', '=',
// ',', blanks); inside them \" (\') and \\ stand for the quote and the
// backslash. Refused, naming the file and line: sections, control characters
// in a value, a quote never closed, text right after a closing quote, and a
// '[' list that never closes.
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
      item = without_comment(line.substr(eq + 1));
      if (item.size() > 1 && item.front() == '[') {
        while (item.back() != ']' && pos < text.size()) item += without_comment(next_line());
        if (item.back() != ']') refuse(path, entry_line, "a list opened with '[' is never closed");
      }
    }
    remove_quotes(entry.key);
    if (std::any_of(item.begin(), item.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }))
      refuse(path, entry_line, "control character in the value of " + quote_prefix(entry.key));

    const bool list = item.size() > 1 && item.front() == '[';
    auto split = split_values(list ? std::string_view(item).substr(1, item.size() - 2) : std::string_view(item), list);
    // The reason names the key, never the value: it may be a password.
    if (auto* why = std::get_if<std::string>(&split))
      refuse(path, entry_line, *why + " in the value of " + quote_prefix(entry.key));
    entry.values = std::move(std::get<std::vector<std::string>>(split));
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
