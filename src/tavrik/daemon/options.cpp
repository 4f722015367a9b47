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
#include "tavrik/nymea/ws_nymea_client.hpp"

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

// A refusal's text without the values of the setting: a value is cut out
// wherever it stands as a word of its own.
std::string without_values(std::string text, const std::vector<std::string>& values) {
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (const std::string& v : values) {
    if (v.empty()) continue;
    for (std::size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + 1)) {
      const std::size_t end = at + v.size();
      if ((at > 0 && word_char(text[at - 1])) || (end < text.size() && word_char(text[end]))) continue;
      text.replace(at, v.size(), "...");
    }
  }
  return text;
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

bool is_quote(char c) { return c == '"' || c == '\''; }

// The option a key of a file names: by its long name, by its one-letter
// short name, or as named.
CLI::Option* option_of(CLI::App& app, const std::string& key) {
  CLI::Option* op = app.get_option_no_throw("--" + key);
  if (!op && key.size() == 1) op = app.get_option_no_throw("-" + key);
  if (!op && !key.empty()) op = app.get_option_no_throw(key);
  return op;
}

// What a key of a file takes, as its option is defined.
enum class KeyKind { Unknown, Flag, One, Many };

KeyKind kind_of(const CLI::Option* op) {
  if (!op) return KeyKind::Unknown;
  if (op->get_expected_min() == 0) return KeyKind::Flag;
  return op->get_items_expected_max() > 1 ? KeyKind::Many : KeyKind::One;
}

// The lines of a file, one at a time, counted from 1.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool more() const { return pos_ < text_.size(); }
  std::string_view next() {
    const std::size_t end = std::min(text_.find('\n', pos_), text_.size());
    const std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++number_;
    return line;
  }
  int number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int number_ = 0;
};

// A comment starts at a '#' that follows a blank (or a closing quote: see
// only_a_comment_follows); one inside a word belongs to the word.
bool comment_at(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] == '#' && i > 0 && is_space(s[i - 1]);
}

std::size_t comment_start(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (comment_at(s, i)) return i;
  return std::string_view::npos;
}

// After a closing quote or a list's ']' at `from`: only blanks follow, maybe
// with a comment after them, or a comment right away.
bool only_a_comment_follows(std::string_view s, std::size_t from) {
  if (from >= s.size() || s[from] == '#') return true;
  if (!is_space(s[from])) return false;
  const std::size_t k = s.find_first_not_of(BLANKS, from);
  return k == std::string_view::npos || s[k] == '#';
}

// The quoted text whose opening quote is s[open], and the index after its
// closing quote; nullopt when it does not close on this line. In "...", \"
// and \\ stand for the quote and the backslash and any other backslash
// stays; '...' holds its characters as they are, backslashes too.
std::optional<std::pair<std::string, std::size_t>> read_quoted(std::string_view s, std::size_t open) {
  const char q = s[open];
  std::string text;
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (q == '"' && s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      text += s[++i];
    } else if (s[i] == q) {
      return std::pair{std::move(text), i + 1};
    } else {
      text += s[i];
    }
  }
  return std::nullopt;
}

// Reads the settings of one file. Every refusal names the file, the line and
// the key where there is one, never a value: it may be a password.
class ConfigReader {
 public:
  ConfigReader(const std::string& path, std::string_view text, CLI::App& app)
      : path_(path), lines_(text), app_(app) {}

  ConfigFile read() {
    ConfigFile file{path_, {}};
    while (lines_.more()) {
      const std::string_view line = lines_.next();
      const std::string_view t = trimmed(line);
      if (t.empty() || t.front() == '#' || t.front() == ';') continue;
      if (t.front() == '[') refuse(path_, lines_.number(), "sections are not supported");
      file.entries.push_back(entry(line));
    }
    return file;
  }

 private:
  // "key = value", "key" alone, or a refusal.
  ConfigEntry entry(std::string_view line) {
    ConfigEntry e;
    e.line = lines_.number();
    const std::size_t comment = comment_start(line);
    std::size_t eq = line.find('=');
    if (eq > comment) eq = std::string_view::npos;  // an '=' in a comment
    const std::string_view key_text = trimmed(line.substr(0, std::min(eq, comment)));
    const bool quoted_key = eq != std::string_view::npos && key_text.size() > 1 &&
                            is_quote(key_text.front()) && key_text.back() == key_text.front();
    if (quoted_key) {
      e.key = key_text.substr(1, key_text.size() - 2);
    } else if (!is_key(key_text)) {
      refuse(path_, e.line, no_key_line(key_text));
    } else if (const std::size_t colon = key_text.find(':'); colon != std::string_view::npos) {
      // "key:value" was meant as a setting: what follows the colon may be a secret.
      refuse(path_, e.line, no_key_line(key_text.substr(0, colon + 1)));
    } else {
      e.key = key_text;
    }
    const KeyKind kind = kind_of(option_of(app_, e.key));
    if (kind == KeyKind::Unknown) refuse(path_, e.line, "unknown key " + quote_prefix(e.key));
    if (eq == std::string_view::npos) {
      if (kind != KeyKind::Flag) refuse(path_, e.line, quote_prefix(e.key) + " needs a value");
      e.values = {"true"};  // a flag alone is switched on
      return e;
    }
    const std::string_view value = line.substr(eq + 1);
    if (kind == KeyKind::Many) e.values = many(value, e);
    else e.values = {one(value, e)};
    for (const std::string& v : e.values)
      if (std::any_of(v.begin(), v.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }))
        refuse(path_, e.line, "control character in the value of " + quote_prefix(e.key));
    return e;
  }

  // A key is one word without quotes or commas.
  static bool is_key(std::string_view text) {
    return !text.empty() && text.find_first_of(BLANKS) == std::string_view::npos &&
           text.find_first_of("\"',") == std::string_view::npos;
  }

  // The refusal of a line that is no setting: it names the line's first word
  // when that could be a key, else nothing of the line.
  static std::string no_key_line(std::string_view text) {
    const std::string_view word = text.substr(0, std::min(text.find_first_of(BLANKS), text.size()));
    if (is_key(word)) return quote_prefix(word) + " is no key = value line";
    return "this is no key = value line";
  }

  std::string in_value_of(const ConfigEntry& e) const { return " in the value of " + quote_prefix(e.key); }

  // The value of a key that takes one: one quoted text, or everything up to
  // a comment, trimmed ('[', ']', commas, quotes and blanks in it are
  // characters like any other).
  std::string one(std::string_view v, const ConfigEntry& e) {
    const std::size_t i = v.find_first_not_of(BLANKS);
    if (i == std::string_view::npos) return "";
    if (is_quote(v[i])) {
      auto quoted = read_quoted(v, i);
      if (!quoted) refuse(path_, e.line, "a quote is never closed" + in_value_of(e));
      if (!only_a_comment_follows(v, quoted->second))
        refuse(path_, e.line, "text follows a closing quote" + in_value_of(e));
      return std::move(quoted->first);
    }
    return std::string(trimmed(v.substr(i, comment_start(v) - i)));
  }

  // The values of a key that takes several: the items at commas or blanks
  // up to a comment, or a '[ ... ]' list that may go on over the following
  // lines. An empty value is one empty item.
  std::vector<std::string> many(std::string_view v, const ConfigEntry& e) {
    std::vector<std::string> items;
    const std::size_t i = v.find_first_not_of(BLANKS);
    if (i == std::string_view::npos || comment_at(v, i)) return {""};
    if (v[i] != '[') {
      items_of(v, i, false, false, e, items, e.line);
      return items;
    }
    std::string_view line = v;
    int line_no = e.line;
    std::size_t from = i + 1;
    bool continued = false;
    while (true) {
      if (auto after = items_of(line, from, true, continued, e, items, line_no)) {
        if (!only_a_comment_follows(line, *after))
          refuse(path_, line_no, "text follows the ']' of the list" + in_value_of(e));
        return items;
      }
      // On to the next line that is no comment.
      std::string_view t;
      do {
        if (!lines_.more()) refuse(path_, e.line, never_closed(e));
        line = lines_.next();
        t = trimmed(line);
      } while (t.empty() || t.front() == '#' || t.front() == ';');
      line_no = lines_.number();
      from = 0;
      continued = true;
    }
  }

  std::string never_closed(const ConfigEntry& e) const {
    return "a list opened with '[' is never closed" + in_value_of(e);
  }

  // Adds the items of `s` from `from` to `items`, up to the line's end or a
  // comment (nullopt), or in a list up to its ']' (the index after it). In a
  // list's following line an item holding '=' is the next setting: the list
  // was never closed.
  std::optional<std::size_t> items_of(std::string_view s, std::size_t from, bool list, bool continued,
                                      const ConfigEntry& e, std::vector<std::string>& items,
                                      int line_no) {
    auto ends_item = [list](char c) { return is_space(c) || c == ',' || (list && c == ']'); };
    std::size_t k = from;
    while (true) {
      while (k < s.size() && (is_space(s[k]) || s[k] == ',')) ++k;
      if (k >= s.size() || comment_at(s, k)) return std::nullopt;
      if (list && s[k] == ']') return k + 1;
      if (is_quote(s[k])) {
        auto quoted = read_quoted(s, k);
        if (!quoted) refuse(path_, line_no, "a quote is never closed" + in_value_of(e));
        k = quoted->second;
        if (k < s.size() && !ends_item(s[k]) && s[k] != '#')
          refuse(path_, line_no, "text follows a closing quote" + in_value_of(e));
        items.push_back(std::move(quoted->first));
        if (k < s.size() && s[k] == '#') return std::nullopt;  // a comment right after the quote
        continue;
      }
      const std::size_t start = k;
      while (k < s.size() && !ends_item(s[k])) ++k;
      const std::string_view item = s.substr(start, k - start);
      if (continued && item.find('=') != std::string_view::npos) refuse(path_, e.line, never_closed(e));
      items.emplace_back(item);
    }
  }

  const std::string& path_;
  Lines lines_;
  CLI::App& app_;
};

// Hands the entries of `file` to the options they name that are still unset
// (the command line and the files read before win). Every entry must name an
// option that a file may set, at most once per file.
void apply_config_file(CLI::App& app, const ConfigFile& file) {
  std::map<const CLI::Option*, int> first_line;
  for (const ConfigEntry& e : file.entries) {
    CLI::Option* op = option_of(app, e.key);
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
      refuse(file.path, e.line, shortened(without_values(err.what(), e.values), 2 * QUOTE_BYTES + 40));
    }
  }
}

// A host as given, split: without the port written into it, that port, and
// why it cannot be a host ("" when it can).
struct HostPort {
  std::string host;
  std::optional<int> port;
  std::string problem;
};

// Splits off the port of "name:4444", "192.168.1.5:4444", "[::1]:4444",
// "ws://name:4444" or "wss://[::1]:4444/" (a scheme in any letter case). A
// host without a port, a bare IPv6 literal ("::1") and what the client
// refuses anyway (another scheme, a path) stay as given. A problem: a
// control character, a port that is no number in 1..65535 or no host before
// it, a name longer than a host name can be.
HostPort split_port(const std::string& host) {
  if (std::any_of(host.begin(), host.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }))
    return {host, std::nullopt, "control character in the host"};
  const std::size_t scheme = scheme_length(host);
  std::string_view name = std::string_view(host).substr(scheme);
  HostPort out{host, std::nullopt, ""};

  std::string_view authority = name;
  while (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  std::size_t colon = std::string_view::npos;
  if (authority.find('/') != std::string_view::npos) {
    // a path: no port to read
  } else if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      colon = close + 1;
  } else if (std::count(authority.begin(), authority.end(), ':') == 1) {
    colon = authority.find(':');
  }
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    const bool number = !digits.empty() && digits.size() <= 5 &&
                        std::all_of(digits.begin(), digits.end(),
                                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    const int port = number ? std::stoi(std::string(digits)) : 0;
    if (port < 1 || port > 65535) return {host, std::nullopt, "the port in the host is no number in 1..65535"};
    if (colon == 0) return {host, std::nullopt, "no host before the port"};
    name = authority.substr(0, colon);
    out.host = host.substr(0, scheme) + std::string(name);
    out.port = port;
  }
  if (name.size() > MAX_HOST_NAME)
    out.problem = fmt::format("longer than a host name can be ({} characters, at most {})", name.size(),
                              MAX_HOST_NAME);
  return out;
}

// The option's check of a host.
std::string check_host(const std::string& host) { return split_port(host).problem; }

// A fingerprint as 64 lower-case hex digits; colons between byte pairs and
// upper case are accepted on input.
std::string normalise_fingerprint(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// Why a pinned fingerprint is none (the option's check): "" when it is one.
std::string check_fingerprint(const std::string& text) {
  const std::string hex = normalise_fingerprint(text);
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return "not a SHA-256 fingerprint (hex digits)";
  if (hex.size() != 64) return "a SHA-256 fingerprint has 64 hex digits, got " + std::to_string(hex.size());
  return "";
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
      "SHA-256 fingerprint of nymea's TLS certificate to pin (hex, colons allowed)")
      ->check(check_fingerprint);

  std::vector<ConfigFile> config_files;  // highest precedence first
  try {
    // The host may come from a file alone: it is required only once the
    // files are read (the help still shows it as required).
    host_opt->required(false);
    app.parse(argc, argv);

    // The last "-c" file first, then the home file, then the system file.
    auto read_file = [&](const std::string& path, bool may_be_missing) {
      if (auto text = read_config_text(path, may_be_missing))
        config_files.push_back(ConfigReader(path, *text, app).read());
    };
    for (auto it = config_paths.rbegin(); it != config_paths.rend(); ++it) read_file(*it, false);
    for (const std::string* path : {&files.user_file, &files.system_file})
      if (!path->empty()) read_file(*path, true);
    for (const ConfigFile& file : config_files) apply_config_file(app, file);
    // The version and the logger names need no host.
    if (host_opt->count() == 0 && !o.print_version && !o.list_log_filters)
      throw CLI::RequiredError(host_opt->get_name());
    if (HostPort split = split_port(o.host); split.port) {
      if (*port_opt && port != *split.port)
        throw CLI::ValidationError(
            "--host", fmt::format("{} names port {}, but --port is {}", repr(o.host), *split.port, port));
      o.host = std::move(split.host);
      port = *split.port;
      o.port = port;
    }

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
  if (*port_opt) o.port = port;  // else the port the host names, if any
  if (*user_opt) o.user = user;
  if (*password_opt) o.password = password;
  if (*opti_user_opt) o.opti_user = opti_user;
  if (*opti_password_opt) o.opti_password = opti_password;
  return ParseResult{std::move(o), 0};
}

}  // namespace tavrik
