#include "tavrik/daemon/options.hpp"

#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/private_file.hpp"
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
// The longest a host name can be (after a "ws://" or "wss://" scheme), and
// one of its labels.
constexpr std::size_t MAX_HOST_NAME = 253;
constexpr std::size_t MAX_LABEL = 63;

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

// Whether `text` holds a control character: C0 or DEL as a byte, C1
// (U+0080..U+009F) as UTF-8 writes it. A byte that is no UTF-8 is no C1
// character; where text must be UTF-8, it is refused as that.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// Whether `text` is UTF-8 text, as nymea and the resolver take it.
bool is_utf8(const std::string& text) {
  try {
    (void)json(text).dump();
  } catch (const json::type_error&) {
    return false;
  }
  return true;
}

// The values a flag takes, in any letter case; the refusal of any other
// never repeats it.
constexpr const char* FLAG_VALUES = "takes true or false (yes/no, on/off, 1/0)";

bool is_flag_value(const std::string& text) {
  const std::string value = CLI::detail::to_lower(text);
  for (const char* v : {"true", "false", "yes", "no", "on", "off", "1", "0"})
    if (value == v) return true;
  return false;
}

// Whether an option is a flag: it takes no value after it.
bool is_flag(const CLI::Option* op) { return op->get_items_expected_max() == 0; }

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
  static constexpr std::string_view CUT = "...";
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (const std::string& v : values) {
    if (v.empty()) continue;
    for (std::size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + 1)) {
      const std::size_t end = at + v.size();
      if ((at > 0 && word_char(text[at - 1])) || (end < text.size() && word_char(text[end]))) continue;
      text.replace(at, v.size(), CUT);
      // On after the mark: a value of dots would find itself in it again.
      at += CUT.size() - 1;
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
  if (is_flag(op)) return KeyKind::Flag;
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

// Some editors start a UTF-8 file with a byte-order mark, which no one sees.
std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  return text.starts_with(BOM) ? text.substr(BOM.size()) : text;
}

// Letters apart: an insertion, a deletion, a change or a swap of two
// neighbours counts one.
std::size_t typo_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The one name of `names` close to `written`: the same but for letter case
// or '_' for '-', or a typo of one letter (two in a name of eight or more).
// "" when none is, or when two are equally close.
std::string closest_name(std::string_view written, const std::vector<std::string>& names) {
  if (written.empty() || written.size() > 40) return "";
  std::string w;
  for (char c : written) w += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string best;
  std::size_t best_distance = std::string::npos;
  bool tie = false;
  for (const std::string& name : names) {
    const std::size_t d = typo_distance(w, name);
    if (d > (name.size() >= 8 ? 2u : 1u)) continue;
    if (d < best_distance) {
      best = name;
      best_distance = d;
      tie = false;
    } else if (d == best_distance && name != best) {
      tie = true;
    }
  }
  return tie ? "" : best;
}

// The long names of the options: those a file may set, or all of them (for
// the command line).
std::vector<std::string> long_names(const CLI::App& app, bool in_a_file) {
  std::vector<std::string> names;
  for (const CLI::Option* op : app.get_options()) {
    if (in_a_file && !op->get_configurable()) continue;
    for (const std::string& name : op->get_lnames())
      if (!in_a_file || name != "help") names.push_back(name);
  }
  return names;
}

// "; did you mean 'password'?" when `written` is close to exactly one key a
// file may set, else "". Only the known key is named: what was written may be
// a value on the wrong line.
std::string did_you_mean(const CLI::App& app, std::string_view written) {
  const std::string key = closest_name(written, long_names(app, true));
  return key.empty() ? "" : "; did you mean '" + key + "'?";
}

// The refusal of a key no option has. The key is never quoted.
std::string unknown_key(const CLI::App& app, std::string_view key) {
  return "unknown key" + did_you_mean(app, key);
}

// Reads the settings of one file. Every refusal names the file, the line and
// the key where there is one, never a value: it may be a password.
class ConfigReader {
 public:
  ConfigReader(const std::string& path, std::string_view text, CLI::App& app)
      : path_(path), lines_(without_byte_order_mark(text)), app_(app) {
    // Read as UTF-8, its first line would be refused as no setting at all.
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"))
      refuse(path, 0, "the file is UTF-16 text: save it as UTF-8");
  }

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
    } else if (!is_key(key_text) || key_text.find(':') != std::string_view::npos) {
      // "key:value" was meant as a setting: what follows the colon may be a secret.
      refuse(path_, e.line, no_key_line(key_text));
    } else {
      e.key = key_text;
    }
    const KeyKind kind = kind_of(option_of(app_, e.key));
    if (kind == KeyKind::Unknown) refuse(path_, e.line, unknown_key(app_, e.key));
    if (eq == std::string_view::npos) {
      if (kind != KeyKind::Flag) refuse(path_, e.line, quote_prefix(e.key) + " needs a value");
      e.values = {"true"};  // a flag alone is switched on
      return e;
    }
    const std::string_view value = line.substr(eq + 1);
    if (kind == KeyKind::Many) e.values = many(value, e);
    else e.values = {one(value, e)};
    // "debug =" is neither on nor off: the flag alone switches it on.
    if (kind == KeyKind::Flag && e.values.front().empty())
      refuse(path_, e.line,
             quote_prefix(e.key) + " has an empty value: write the flag alone to switch it on, or true or false");
    for (const std::string& v : e.values)
      if (has_control(v))
        refuse(path_, e.line, "control character in the value of " + quote_prefix(e.key));
    return e;
  }

  // A key is one word without quotes or commas.
  static bool is_key(std::string_view text) {
    return !text.empty() && text.find_first_of(BLANKS) == std::string_view::npos &&
           text.find_first_of("\"',") == std::string_view::npos;
  }

  // The refusal of a line that is no setting. Nothing of the line is quoted
  // (a password on a line of its own, a value continued on the next line);
  // a first word close to a key is named by that key.
  std::string no_key_line(std::string_view text) const {
    const std::string_view word = text.substr(0, std::min(text.find_first_of(" \t\r\v\f:"), text.size()));
    return "this is no key = value line" + did_you_mean(app_, word);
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

// Checks `values` by the rules of `op` without setting it: a flag's value is
// one of the six pairs, any other value passes the option's own checks.
void check_values(CLI::Option* op, const std::vector<std::string>& values) {
  if (is_flag(op)) {
    if (!is_flag_value(values.front())) throw CLI::ValidationError(op->get_name(), FLAG_VALUES);
    return;
  }
  for (int k = 0;; ++k) {
    const CLI::Validator* check = nullptr;
    try {
      check = op->get_validator(k);
    } catch (const CLI::OptionNotFound&) {
      return;  // no further check
    }
    for (std::string v : values)
      if (const std::string why = (*check)(v); !why.empty()) throw CLI::ValidationError(op->get_name(), why);
  }
}

// Hands the entries of `file` to the options they name that are still unset
// (the command line and the files read before win). Every entry must name an
// option that a file may set, at most once per file, and every value is
// checked, whichever source wins: a bad one must not wait for the day the
// setting above it is removed.
void apply_config_file(CLI::App& app, const ConfigFile& file, std::map<const CLI::Option*, std::string>& origin) {
  std::map<const CLI::Option*, int> first_line;
  for (const ConfigEntry& e : file.entries) {
    CLI::Option* op = option_of(app, e.key);
    if (!op) refuse(file.path, e.line, unknown_key(app, e.key));
    if (!op->get_configurable()) refuse(file.path, e.line, quote_prefix(e.key) + " cannot be set in a file");
    if (auto [it, fresh] = first_line.emplace(op, e.line); !fresh)
      refuse(file.path, e.line,
             fmt::format("{} is set again (first on line {})", quote_prefix(e.key), it->second));

    const bool flag = is_flag(op);
    const std::size_t most = flag ? 1 : static_cast<std::size_t>(std::max(op->get_items_expected_max(), 1));
    if (e.values.empty()) refuse(file.path, e.line, quote_prefix(e.key) + " has no value");
    if (e.values.size() > most)
      refuse(file.path, e.line, fmt::format("{} takes {} value{}, got {}", quote_prefix(e.key), most,
                                            most == 1 ? "" : "s", e.values.size()));
    try {
      check_values(op, e.values);
      if (op->count() > 0) continue;
      if (flag) op->add_result(op->get_flag_value(e.key, e.values.front()));
      else op->add_result(e.values);
      op->run_callback();
      origin[op] = fmt::format("{}:{}", file.path, e.line);
    } catch (const CLI::Error& err) {
      refuse(file.path, e.line, shortened(without_values(err.what(), e.values), 2 * QUOTE_BYTES + 40));
    }
  }
}

// A port as written anywhere: decimal digits (leading zeros too: "04444" is
// 4444, never octal) for a number in 1..65535.
std::optional<int> decimal_port(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
  const std::string_view digits = text.substr(first);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  const int port = std::stoi(std::string(digits));
  if (port > 65535) return std::nullopt;
  return port;
}

constexpr const char* NO_DECIMAL_PORT = "no decimal port number in 1..65535";

// The option's check of a port.
std::string check_port(const std::string& text) { return decimal_port(text) ? "" : NO_DECIMAL_PORT; }

// An IPv6 address, maybe with a zone ("fe80::1%eth0").
bool is_ipv6_address(std::string_view text) {
  const std::size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
        }))
      return false;
  }
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(text.substr(0, percent)).c_str(), &address) == 1;
}

// Four decimal numbers 0..255 without leading zeros, as "192.168.1.10": the
// one form inet_pton takes.
bool is_dotted_quad(std::string_view text) {
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

// The refusal of a host of `size` bytes, more than any name has.
std::string too_long(std::size_t size) {
  return fmt::format("longer than a host name can be ({} bytes, at most {})", size, MAX_HOST_NAME);
}

// Why `name` is no host name, "" when it is one: labels of ASCII letters,
// digits, '-' and '_' (and the bytes of UTF-8 text beyond ASCII, as local
// names may hold) between single dots, each of 1 to 63 bytes, the whole at
// most 253 bytes without the one final dot it may have. A name beyond ASCII
// needs an ASCII (IDNA) form of at most 253 bytes too: that is what goes to
// nymea; and that form is held to the rule an ASCII host is held to, so
// digits in full width ("１２７.０.０.１") make no address the resolver reads
// its own way. Never quotes the name: it may be a password on the wrong line.
std::string host_name_problem(std::string_view name) {
  std::string_view labels = name;
  if (labels.ends_with('.')) labels.remove_suffix(1);
  if (labels.size() > MAX_HOST_NAME) return too_long(labels.size());
  if (name.find('%') != std::string_view::npos) return "a zone ('%') follows an IPv6 address only";
  if (!is_utf8(std::string(name))) return "a host name is UTF-8 text";
  for (std::size_t from = 0; from <= labels.size();) {
    const std::size_t dot = std::min(labels.find('.', from), labels.size());
    const std::string_view label = labels.substr(from, dot - from);
    if (label.empty()) return "a host name has no empty label: no '.' at its start and no two in a row";
    if (label.size() > MAX_LABEL) return fmt::format("a label of a host name has at most {} bytes", MAX_LABEL);
    if (!std::all_of(label.begin(), label.end(), [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return u >= 0x80 || std::isalnum(u) || c == '-' || c == '_';
        }))
      return "a host name holds only letters, digits, '-', '_' and dots";
    from = dot + 1;
  }
  const std::optional<std::string> ascii = ascii_host(labels);
  if (!ascii)
    return "a label in letters beyond ASCII has no international (IDNA) form: look for a symbol or a "
           "blank in it";
  if (reads_as_ipv4(*ascii)) return "an address is written in ASCII digits (192.168.1.10), not as a name";
  if (ascii->size() > MAX_HOST_NAME)
    return fmt::format("its international (IDNA) form is longer than a host name can be ({} bytes, at most {})",
                       ascii->size(), MAX_HOST_NAME);
  return "";
}

// A host as given, split: without the port written into it or its final
// '/', that port, and why the client could never use it ("" when it can).
struct HostPort {
  std::string host;
  std::optional<int> port;
  std::string problem;
};

// Reads a host by the README's rule: "ws://" or "wss://" (in any letter case)
// or none; a host name, an IPv4 address, an IPv6 address in brackets (or bare,
// without a port); ":PORT"; a "/" at the end. The host keeps its scheme and
// brackets; a port, when written, and the final '/' are split off. A problem
// names what is wrong, never the text: a user-info part holds a password.
HostPort split_host(const std::string& host) {
  HostPort out{host, std::nullopt, ""};
  auto refused = [&](std::string why) {
    out.problem = std::move(why);
    return out;
  };
  if (trimmed(host).empty()) return refused("no host given");
  if (has_control(host)) return refused("control character in the host");
  if (host.find(' ') != std::string::npos) return refused("a host holds no blanks");
  const std::size_t scheme = scheme_length(host);
  const std::string_view rest = std::string_view(host).substr(scheme);
  if (scheme == 0) {
    const std::size_t sep = rest.find("://");
    const std::string_view name = rest.substr(0, sep);
    if (sep != std::string_view::npos && !name.empty() && std::isalpha(static_cast<unsigned char>(name[0])) &&
        std::all_of(name.begin(), name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
      // Named only when it is plainly a scheme's name: anything else may be
      // a password pasted into the wrong place.
      if (std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return refused(fmt::format("the scheme '{}://' is not supported: use ws://, wss:// or a bare host",
                                   name.substr(0, QUOTE_BYTES)));
      return refused("a scheme that is not supported (not shown): use ws://, wss:// or a bare host");
    }
  }
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos)
    return refused("a user name or password does not belong in the host: give them with -u and -p "
                   "(user and password in a file)");
  if (authority.empty()) return refused(scheme ? "no host after the scheme" : "no host given");
  // One final '/' is the root nymea listens on; two or more are a path.
  if (end != std::string_view::npos && rest.substr(end) != "/") {
    std::string_view tail = rest.substr(end);
    while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
    const char what = rest[end] != '/' ? rest[end] : tail.empty() ? '/' : tail.front();
    return refused(what == '?'   ? "the host holds a query ('?'): nymea's address has none"
                   : what == '#' ? "the host holds a fragment ('#'): nymea's address has none"
                                 : "the host holds a path: nymea's address has none");
  }

  std::string_view name = authority;
  std::optional<std::string_view> port_text;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return refused("a '[' is never closed: write an IPv6 address as [ADDR], with a port as [ADDR]:PORT");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':')
      return refused("text follows the ']': write an IPv6 address with a port as [ADDR]:PORT");
    const std::string_view inner = authority.substr(1, close - 1);
    if (inner.empty() || (!is_ipv6_address(inner) && inner.find_first_of(":[]") != std::string_view::npos))
      return refused("the brackets hold no IPv6 address");
    name = authority.substr(0, close + 1);
    if (!after.empty()) port_text = after.substr(1);
  } else if (const auto colons = std::count(authority.begin(), authority.end(), ':'); colons == 1) {
    const std::size_t colon = authority.find(':');
    name = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    if (name.empty()) return refused("no host before the port");
  } else if (colons > 1 && !is_ipv6_address(authority)) {
    return refused("no IPv6 address: write an IPv6 address with a port as [ADDR]:PORT");
  }
  if (name.front() != '[' && name.find_first_of("[]") != std::string_view::npos)
    return refused("a ']' or '[' stands outside an IPv6 address in brackets");
  // An IPv4 address only as a reader of the text takes it, never another machine.
  const std::string_view address = name.front() == '[' ? name.substr(1, name.size() - 2) : name;
  const bool ip_address = is_ipv6_address(address) || is_dotted_quad(address);
  if (!ip_address && reads_as_ipv4(address))
    return refused("no IPv4 address as written: write four decimal numbers 0..255 without leading zeros "
                   "(192.168.1.10)");
  if (port_text) {
    const std::optional<int> port = decimal_port(*port_text);
    if (!port) return refused(std::string("the port in the host is ") + NO_DECIMAL_PORT);
    out.host = host.substr(0, scheme) + std::string(name);
    out.port = port;
  } else if (end != std::string_view::npos) {
    out.host = host.substr(0, scheme + end);  // the final '/' is no part of the host
  }
  // Anything else is a name, or nothing the resolver should be asked for.
  if (!ip_address) out.problem = host_name_problem(address);
  else if (address.size() > MAX_HOST_NAME) out.problem = too_long(address.size());
  return out;
}

// The option's check of a host. A host never begins with '-': that is the
// next option, taken for the host when the host was forgotten ("-H -n"). The
// parser reports it as a missing value, not as a bad host.
std::string check_host(const std::string& host) {
  if (host.starts_with('-')) throw CLI::ArgumentMismatch("--host needs a value");
  return split_host(host).problem;
}

// The option's check of nymea's user name and password: nymea takes UTF-8
// text only, and a control character is no part of a log-in. Never repeats
// the value.
std::string check_credential(const std::string& text) {
  if (has_control(text))
    return "holds a control character, which no nymea log-in has";
  if (!is_utf8(text)) return "not valid UTF-8: nymea takes UTF-8 text only";
  return "";
}

// The option's check of the "-c" file: it takes one path, and a value that
// begins with '-' is the next option ("-c -p x"), not a file.
std::string check_config(const std::string& path) {
  if (path.empty() || path.starts_with('-')) throw CLI::ArgumentMismatch("--config needs a value");
  return "";
}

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

// Whether a flag's value as the parser keeps it ("true", "false", "no",
// "1", ...) switches it on.
bool switched_on(const std::string& value) {
  try {
    return CLI::detail::to_flag_value(value) > 0;
  } catch (const std::exception&) {
    return false;  // refused when it was given
  }
}

// The level of the last "-d"/"-v" switched on on the command line, if any:
// "--debug=false" switches nothing, as "debug = false" in a file.
std::optional<int> level_from_command_line(const CLI::App& app, const CLI::Option* debug,
                                           const CLI::Option* verbose) {
  std::optional<int> level;
  std::map<const CLI::Option*, std::size_t> given;
  for (const CLI::Option* o : app.parse_order()) {
    if (o != debug && o != verbose) continue;
    const std::size_t k = given[o]++;
    if (k < o->results().size() && !switched_on(o->results()[k])) continue;
    level = o == debug ? logging::DEBUG : logging::INFO;
  }
  return level;
}

// The level of the last "debug"/"verbose" switched on in the first file (in
// precedence order) that switches one on. A value reads as the option reads
// it, and a key by any of its names ("d", "verbose") counts.
std::optional<int> level_from_files(CLI::App& app, const std::vector<ConfigFile>& files,
                                    const CLI::Option* debug, const CLI::Option* verbose) {
  for (const ConfigFile& file : files) {
    std::optional<int> level;
    for (const ConfigEntry& e : file.entries) {
      const CLI::Option* op = option_of(app, e.key);
      if (e.values.size() != 1 || (op != debug && op != verbose)) continue;
      std::string value;
      try {
        value = op->get_flag_value(e.key, e.values.front());
      } catch (const CLI::Error&) {
        continue;  // refused when the file was applied
      }
      if (switched_on(value)) level = op == debug ? logging::DEBUG : logging::INFO;
    }
    if (level) return level;
  }
  return std::nullopt;
}

// The test forecast file as an absolute path, fixed at start: a daemon reads
// it from "/". A relative path given by the user counts from the directory
// the daemon was started in; the relative default names a file in the
// working directory, which is "/" for a daemon.
std::string forecast_path(const std::string& path, bool given, bool no_daemon) {
  if (path.starts_with('/')) return path;
  if (!given && !no_daemon) return join_path("/", path);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) throw CLI::ValidationError("--forecast-file", "the working directory is unknown: " + ec.message());
  return join_path(cwd.string(), path);
}

// Refuses what the parser would read wrongly from the command line: text
// joined by '=' to a short option ("-p=x" would set the password "=x",
// "-d=false" is no flag with a value), and a flag's value that is none of the
// six pairs ("--no-daemon=2x" would switch it on). It steps through the
// arguments as the parser does, so an option's value ("-p -d=x") is never
// taken for an option. Never repeats a value.
void check_joined_values(const CLI::App& app, int argc, const char* const* argv) {
  auto is_long = [](std::string_view a) {
    return a.size() > 2 && a.starts_with("--") && CLI::detail::valid_first_char(a[2]);
  };
  auto is_short = [&app](std::string_view a) {
    if (a.size() < 2 || a[0] != '-' || !CLI::detail::valid_first_char(a[1])) return false;
    // "-1" is a value, unless an option has that digit for its name.
    return !std::isdigit(static_cast<unsigned char>(a[1])) || app.get_option_no_throw(std::string{'-', a[1]});
  };
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  std::size_t i = 0;
  // Steps over the values of `op`: the first argument after it whatever it
  // holds (unless one was joined to it), for a list the further ones up to
  // the next option and a "--" that ends the list.
  auto skip_values = [&](const CLI::Option* op, bool joined) {
    if (!joined && i < args.size()) ++i;
    if (!op->get_allow_extra_args()) return;
    while (i < args.size() && args[i] != "--" && !is_long(args[i]) && !is_short(args[i])) ++i;
    if (i < args.size() && args[i] == "--") ++i;
  };
  while (i < args.size()) {
    // A cluster of flags ("-nvd") is read in place, a letter at a time, as
    // the parser reads it: "-nvd", then "-vd", then "-d". `from` is where
    // the argument read now begins; each tail is made by writing a '-' over
    // the letter before it, never by a copy (a cluster may be 128 KiB long).
    std::string& written = args[i++];
    for (std::size_t from = 0;; ++from) {
      const std::string_view arg = std::string_view(written).substr(from);
      if (arg == "--") return;  // only values follow
      if (is_long(arg)) {
        const std::size_t eq = arg.find('=');
        const CLI::Option* op = app.get_option_no_throw("--" + std::string(arg.substr(2, eq - 2)));
        if (!op) break;  // named or counted once the parse is done
        if (is_flag(op)) {
          if (eq != std::string_view::npos && !is_flag_value(std::string(arg.substr(eq + 1))))
            throw CLI::ValidationError(op->get_name(), FLAG_VALUES);
          break;
        }
        skip_values(op, eq != std::string_view::npos && eq + 1 < arg.size());  // "--password=" takes the next one
        break;
      }
      if (!is_short(arg)) break;
      const std::string letter(arg.substr(0, 2));
      const CLI::Option* op = app.get_option_no_throw(letter);
      if (!op) break;
      const std::string_view rest = arg.substr(2);
      if (is_flag(op)) {
        if (rest.starts_with('=')) throw CLI::ArgumentMismatch(letter + " takes no value");
        if (rest.empty()) break;
        written[from + 1] = '-';  // "-nv": the parser reads "-v" next
        continue;
      }
      if (rest.starts_with('='))
        throw CLI::ArgumentMismatch(fmt::format("{0} takes its value after a blank ({0} VALUE) or as {1}=VALUE",
                                                letter, op->get_name()));
      skip_values(op, !rest.empty());
      break;
    }
  }
}

// Refuses an option that takes one value given more than once: which of the
// two was meant is unknown.
void check_given_once(const CLI::App& app) {
  for (const CLI::Option* op : app.get_options()) {
    const std::size_t n = op->count();
    if (op->get_items_expected_max() != 1 || n < 2) continue;
    throw CLI::ArgumentMismatch(
        fmt::format("'{}' is given {}", op->get_name(), n == 2 ? std::string("twice") : fmt::format("{} times", n)));
  }
}

// Whether `name` is plainly an option's name: lower-case words joined by
// single dashes ("log-filter").
bool is_option_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '-' || name.find("--") != std::string_view::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// The parser. It keeps what no option took with how it was written, so that
// a usage error can name an unknown option and show nothing else: the word
// after a mistyped option, or after a password split at a blank, is most
// often a password.
class Parser : public CLI::App {
 public:
  using CLI::App::App;

  // The refusal of the arguments no option took, "" when every argument was
  // taken. An unknown long option is named by the known option it begins
  // with ("--passwordS3cret"), else as written up to its '=' when that is
  // plainly an option's name, else not at all; an unknown short option by
  // its letter; every other argument is only counted.
  std::string unexpected() const {
    const std::vector<std::string> names = long_names(*this, false);
    std::vector<std::string> named, clauses;
    std::size_t unshown = 0, hidden = 0;
    std::string unshown_meant;
    for (const auto& [kind, text] : missing_) {
      if (kind == CLI::detail::Classifier::LONG) {
        const std::string_view written = std::string_view(text).substr(2);
        if (const std::string known = joined_to(written, names); !known.empty()) {
          const std::string option = "--" + known;
          const CLI::Option* op = get_option_no_throw(option);
          clauses.push_back(fmt::format("'{0}' with more text joined to it: write {1}", option,
                                        op && is_flag(op) ? option + " alone"
                                                          : fmt::format("{0} VALUE or {0}=VALUE", option)));
          continue;
        }
        const std::string_view name = written.substr(0, written.find('='));
        if (is_option_name(name)) {
          const std::string meant = closest_name(name, names);
          named.push_back(quote_prefix("--" + std::string(name)) +
                          (meant.empty() ? "" : " (did you mean '--" + meant + "'?)"));
        } else {
          // Its leading letters may still show which option was meant.
          const std::size_t letters = std::min(name.find_first_not_of(
              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_"), name.size());
          unshown_meant = closest_name(name.substr(0, letters), names);
          ++unshown;
        }
      } else if (kind == CLI::detail::Classifier::SHORT) {
        named.push_back(quote_prefix(text.substr(0, 2)));  // "-nS3cret": the rest is no option
      } else {
        ++hidden;
      }
    }
    if (unshown == 1)
      clauses.insert(clauses.begin(), "an unknown option, not shown" +
                                          (unshown_meant.empty() ? "" : " (did you mean '--" + unshown_meant + "'?)"));
    else if (unshown > 1)
      clauses.insert(clauses.begin(), fmt::format("{} unknown options, not shown", unshown));
    if (!named.empty()) {
      std::string list;
      for (const std::string& n : named) list += (list.empty() ? "" : ", ") + n;
      clauses.insert(clauses.begin(), (named.size() == 1 ? "unknown option " : "unknown options ") + list);
    }
    std::string why;
    for (const std::string& c : clauses) why += (why.empty() ? "" : "; ") + c;
    if (hidden > 0) {
      const char* s = hidden == 1 ? "" : "s";
      why += why.empty() ? fmt::format("{} argument{} not expected, not shown", hidden, s)
                         : fmt::format("; {} more argument{} not shown", hidden, s);
      why += hidden == 1 ? ": it may be a password" : ": one may be a password";
    }
    return why;
  }

 private:
  // The longest of `names` that `written` begins with and goes on after
  // ("password" for "password:x"), or "".
  static std::string joined_to(std::string_view written, const std::vector<std::string>& names) {
    std::string known;
    for (const std::string& n : names)
      if (written.size() > n.size() && written.starts_with(n) && n.size() > known.size()) known = n;
    return known;
  }
};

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
  Parser app{"Home energy management daemon: runs beside a nymea server and controls the "
               "household's devices through it.",
               PROGRAM};
  app.footer(
      "Options may also be set in " + files.system_file + ", " +
      (files.user_file.empty() ? std::string("~/.tavrik.conf") : files.user_file) +
      " and the file given by -c, as \"key = value\" lines keyed by the long option names "
      "(\"host = 192.168.1.5\", \"no-daemon = true\"). The command line wins over the -c file, "
      "which wins over the home file, which wins over the system file. Keep the passwords in a "
      "file only the daemon's user can read: a command line is visible to every user.");

  // The file is read by `read_config_text`, not by the parser, once the
  // command line is parsed.
  std::string config_path;
  CLI::Option* config = app.add_option("-c,--config", config_path, "config file path")
                            ->configurable(false)
                            ->check(check_config);

  std::string port_text;  // decimal, see decimal_port
  int port = 0;
  std::string user, password, opti_user, opti_password, fingerprint;
  bool debug = false, verbose = false;

  CLI::Option* host_opt = app.add_option("-H,--host", o.host, "Nymea host address")
                             ->required()
                             ->check(check_host);
  CLI::Option* port_opt =
      app.add_option("-P,--port", port_text, "Nymea websocket port")->type_name("INT")->check(check_port);
  CLI::Option* user_opt = app.add_option("-u,--user", user, "Nymea user")->check(check_credential);
  CLI::Option* password_opt =
      app.add_option("-p,--password", password, "Nymea password")->check(check_credential);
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
        return !name.empty() && name.front() == '-' ? "logger names never begin with '-'" : "";
      });
  app.add_flag("--test-forecast", o.test_forecast, "Use fake PV forecast from file");
  CLI::Option* forecast_opt =
      app.add_option("--forecast-file", o.forecast_file, "Path to fake forecast file")
          ->capture_default_str();
  CLI::Option* fingerprint_opt = app.add_option(
      "--nymea-cert-sha256", fingerprint,
      "SHA-256 fingerprint of nymea's TLS certificate to pin (hex, colons allowed)")
      ->check(check_fingerprint);
  // An option of one value given twice is refused by `check_given_once`,
  // in words of its own.
  for (CLI::Option* op : app.get_options())
    if (op->get_items_expected_max() == 1) op->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  std::vector<ConfigFile> config_files;  // highest precedence first
  try {
    // The host may come from a file alone: it is required only once the
    // files are read (the help still shows it as required).
    host_opt->required(false);
    app.allow_extras();  // refused below, without showing them
    check_joined_values(app, argc, argv);
    app.parse(argc, argv);
    if (const std::string why = app.unexpected(); !why.empty())
      throw CLI::ExtrasError(why, CLI::ExitCodes::ExtrasError);
    check_given_once(app);

    // The "-c" file first, then the home file, then the system file.
    auto read_file = [&](const std::string& path, bool may_be_missing) {
      if (auto text = read_config_text(path, may_be_missing))
        config_files.push_back(ConfigReader(path, *text, app).read());
    };
    if (*config) read_file(config_path, false);
    for (const std::string* path : {&files.user_file, &files.system_file})
      if (!path->empty()) read_file(*path, true);
    // Where a value came from: "file:line", else the option as given.
    std::map<const CLI::Option*, std::string> origin;
    for (const ConfigFile& file : config_files) apply_config_file(app, file, origin);
    auto from = [&origin](const CLI::Option* op, const char* option) {
      const auto it = origin.find(op);
      return it != origin.end() ? it->second : std::string(option);
    };
    // The version and the logger names need no host.
    const bool runs = !o.print_version && !o.list_log_filters;
    if (host_opt->count() == 0 && runs) throw CLI::RequiredError(host_opt->get_name());
    if (*port_opt) port = decimal_port(port_text).value_or(0);  // checked as it was set
    HostPort split = split_host(o.host);
    if (split.port) {
      if (*port_opt && port != *split.port)
        throw CLI::ValidationError(fmt::format("the host names port {} ({}), but the port is {} ({})",
                                               *split.port, from(host_opt, "--host"), port,
                                               from(port_opt, "-P")));
      port = *split.port;
      o.port = port;
    }
    o.host = std::move(split.host);  // without the port and the final '/'
    // A pin is checked on TLS only: with ws:// it would be ignored.
    if (*fingerprint_opt && scheme_length(o.host) == std::string_view("ws://").size())
      throw CLI::ValidationError(
          from(fingerprint_opt, "--nymea-cert-sha256"),
          "a pinned certificate needs TLS: use wss:// or a bare host");
    if (o.test_forecast && runs) {
      o.forecast_file = forecast_path(o.forecast_file, forecast_opt->count() > 0, o.no_daemon);
      try {
        check_regular_file(o.forecast_file);
      } catch (const FileError& e) {
        throw CLI::ValidationError(from(forecast_opt, "--forecast-file"), e.what());
      }
    }

    if (*fingerprint_opt) o.nymea_cert_sha256 = normalise_fingerprint(fingerprint);
    if (auto level = level_from_command_line(app, debug_opt, verbose_opt)) {
      o.loglevel = *level;
    } else if (auto from_files = level_from_files(app, config_files, debug_opt, verbose_opt)) {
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

  if (*config) o.config = config_path;
  if (*port_opt) o.port = port;  // else the port the host names, if any
  if (*user_opt) o.user = user;
  if (*password_opt) o.password = password;
  if (*opti_user_opt) o.opti_user = opti_user;
  if (*opti_password_opt) o.opti_password = opti_password;
  return ParseResult{std::move(o), 0};
}

}  // namespace tavrik
