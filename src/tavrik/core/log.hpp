// The daemon's logging layer.
//
// Named loggers in one dot-separated tree ("tavrik", "tavrik.schedule", ...),
// numeric levels, records that may carry an integer event code, handlers with
// %-style line formats, a coloured terminal handler whose formatter type can
// be replaced before it is installed, and a capturing handler for tests.
//
//   static auto& log = logging::get_logger("tavrik.schedule");
//   log.warning(logging::Code(53), "No value for {} at {}", name, py(ts));
//   log.debug("computed {}", py(x));   // formatted only if debug is enabled
//
// Messages use fmt's "{}" syntax; wrap values with py() for the daemon's
// text form of numbers and containers.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik::logging {

enum Level : int {
  NOTSET = 0,
  DEBUG = 10,
  INFO = 20,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50,
};

// "DEBUG", "INFO", ... ("Level 25" for a custom number).
std::string level_name(int level);
// Level from a name ("debug", "WARNING") or a decimal number; throws ValueError.
int parse_level(std::string_view name);

// Event code handed to a log call ahead of the message.
struct Code {
  constexpr explicit Code(long long v) : value(v) {}
  long long value;
};

struct LogRecord {
  std::string name;        // logger name
  int levelno = INFO;
  std::string levelname;
  std::string message;
  std::optional<long long> code;  // present only when the call gave one
  std::string codemsg;            // rendered by the code-aware formatters
  double created = 0.0;           // seconds since the epoch (the clock's now)
};

// %-style line format: %(name)s %(levelname)s %(levelno)s %(message)s
// %(codemsg)s %(asctime)s; "%%" is a percent sign.
class Formatter {
 public:
  explicit Formatter(std::string fmt = "%(message)s") : fmt_(std::move(fmt)) {}
  virtual ~Formatter() = default;
  virtual std::string format(LogRecord& record) const;
  const std::string& line_format() const { return fmt_; }

 protected:
  std::string expand(const LogRecord& record) const;

 private:
  std::string fmt_;
};

// Colours the whole line by level with ANSI codes.
class ColoredFormatter : public Formatter {
 public:
  using Formatter::Formatter;
  std::string format(LogRecord& record) const override;

 protected:
  static std::string colorize(int levelno, const std::string& line);
};

class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool filter(const LogRecord& record) const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  void set_level(int level) { level_ = level; }
  int level() const { return level_; }
  void set_formatter(std::unique_ptr<Formatter> f) { formatter_ = std::move(f); }
  const Formatter* formatter() const { return formatter_.get(); }
  void add_filter(std::shared_ptr<Filter> f) { filters_.push_back(std::move(f)); }
  void clear_filters() { filters_.clear(); }
  // Applies level and filters, formats, then emits.
  void handle(LogRecord& record);

 protected:
  virtual void emit(const LogRecord& record, const std::string& line) = 0;

 private:
  int level_ = NOTSET;
  std::unique_ptr<Formatter> formatter_ = std::make_unique<Formatter>();
  std::vector<std::shared_ptr<Filter>> filters_;
};

// Writes lines to standard error.
class StreamHandler : public Handler {
 protected:
  void emit(const LogRecord& record, const std::string& line) override;
};

// Keeps every record and formatted line; for tests.
class CaptureHandler : public Handler {
 public:
  struct Entry {
    LogRecord record;
    std::string line;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  void clear() { entries_.clear(); }
  // Messages of the records at `level` (any level when 0).
  std::vector<std::string> messages(int level = 0) const;
  // True when a record has this code (and level when given).
  bool has_code(long long code, int level = 0) const;
  // Number of records with this code.
  std::size_t count_code(long long code) const;

 protected:
  void emit(const LogRecord& record, const std::string& line) override;

 private:
  std::vector<Entry> entries_;
};

class Logger {
 public:
  const std::string& name() const { return name_; }
  void set_level(int level) { level_ = level; }
  int level() const { return level_; }
  int effective_level() const;
  bool is_enabled_for(int level) const { return level >= effective_level(); }

  void add_handler(std::shared_ptr<Handler> h);
  void remove_handler(const std::shared_ptr<Handler>& h);
  const std::vector<std::shared_ptr<Handler>>& handlers() const { return handlers_; }
  void set_propagate(bool p) { propagate_ = p; }
  Logger* parent() const { return parent_; }

  // Child logger "<name>.<suffix>".
  Logger& child(std::string_view suffix) const;

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) {
    emit_if(DEBUG, std::nullopt, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) {
    emit_if(INFO, std::nullopt, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) {
    emit_if(WARNING, std::nullopt, f, std::forward<A>(a)...);
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) {
    emit_if(ERROR, std::nullopt, f, std::forward<A>(a)...);
  }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... a) {
    emit_if(CRITICAL, std::nullopt, f, std::forward<A>(a)...);
  }
  template <class... A>
  void debug(Code c, fmt::format_string<A...> f, A&&... a) {
    emit_if(DEBUG, c.value, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(Code c, fmt::format_string<A...> f, A&&... a) {
    emit_if(INFO, c.value, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warning(Code c, fmt::format_string<A...> f, A&&... a) {
    emit_if(WARNING, c.value, f, std::forward<A>(a)...);
  }
  template <class... A>
  void error(Code c, fmt::format_string<A...> f, A&&... a) {
    emit_if(ERROR, c.value, f, std::forward<A>(a)...);
  }
  template <class... A>
  void critical(Code c, fmt::format_string<A...> f, A&&... a) {
    emit_if(CRITICAL, c.value, f, std::forward<A>(a)...);
  }
  // An already formatted message.
  void log(int level, std::optional<long long> code, std::string message);

 private:
  friend Logger& get_logger(std::string_view name);
  Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

  template <class... A>
  void emit_if(int level, std::optional<long long> code, fmt::format_string<A...> f, A&&... a) {
    if (!is_enabled_for(level)) return;
    log(level, code, fmt::format(f, std::forward<A>(a)...));
  }

  std::string name_;
  Logger* parent_;
  int level_ = NOTSET;
  bool propagate_ = true;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that name, made on first use (with its ancestors); lives for
// the whole process. "" or "root" is the root logger (default level WARNING).
Logger& get_logger(std::string_view name);
Logger& root_logger();
// Names of every logger made so far (the root excepted), in the order they
// became known: a new logger's name comes before those of its ancestors that
// it brought into being, nearest ancestor first ("a.b.c", "a.b", "a").
std::vector<std::string> logger_names();

// The coloured-output facility: the formatter type it instantiates can be
// replaced before output is installed.
using ColoredFormatterFactory = std::function<std::unique_ptr<Formatter>(const std::string& fmt)>;
void set_colored_formatter_factory(ColoredFormatterFactory factory);
std::unique_ptr<Formatter> make_colored_formatter(const std::string& fmt);
// Installs a stderr handler with a coloured formatter (made by the current
// factory) on `logger` and sets its level. Returns the handler.
std::shared_ptr<Handler> install_colored_output(Logger& logger, int level, const std::string& fmt);

// True when standard error is a terminal.
bool stderr_is_terminal();

// Test helper: captures every record that reaches `logger` (default "tavrik")
// at `level` and above while alive; restores the logger's level afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view logger = "tavrik", int level = DEBUG);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureHandler& operator*() { return *handler_; }
  CaptureHandler* operator->() { return handler_.get(); }

 private:
  Logger& logger_;
  int old_level_;
  std::shared_ptr<CaptureHandler> handler_;
};

}  // namespace tavrik::logging
