/*
 * Builds a process-wide tree of loggers and carries records down its handlers. get_logger makes
 * loggers on demand in one registry keyed by name, links each to the logger named by its prefix
 * before the last dot, and notes new names in known_order. Logger::log builds a record once the
 * effective level allows it and hands it to every handler of the logger and of each ancestor while
 * propagation is on. Handler::handle applies its own level and filters, then its formatter and
 * emit. One recursive mutex guards the registry, the handler lists and emission; get_logger takes
 * it and then calls itself for each ancestor.
 */
#include "tavrik/core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"

namespace tavrik::logging {

namespace {

// Function-local statics are built on first call, so they exist before any logger is used,
// whatever the order of static initialisation elsewhere.
std::recursive_mutex& log_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Loggers are never erased, so references from get_logger and the parent_ pointers stay valid for
// the whole process; std::less<> lets find take a string_view.
std::map<std::string, std::unique_ptr<Logger>, std::less<>>& registry() {
  static std::map<std::string, std::unique_ptr<Logger>, std::less<>> r;
  return r;
}

// Logger names in the order they became known (see logger_names()).
std::vector<std::string>& known_order() {
  static std::vector<std::string> order;
  return order;
}

// Starts out making plain ColoredFormatter; set_colored_formatter_factory replaces it, and only
// formatters made afterwards take the new type.
ColoredFormatterFactory& colored_factory() {
  static ColoredFormatterFactory f = [](const std::string& fmt) {
    return std::make_unique<ColoredFormatter>(fmt);
  };
  return f;
}

// Milliseconds are truncated microseconds: 123999 µs gives ",123".
std::string asctime(double created) {
  const DateTime dt = DateTime::local_from_timestamp(created);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", dt.year, dt.month, dt.day,
                     dt.hour, dt.minute, dt.second, dt.microsecond / 1000);
}

}  // namespace

std::string level_name(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return fmt::format("Level {}", level);
  }
}

int parse_level(std::string_view name) {
  std::string up;
  for (char c : name) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "NOTSET") return NOTSET;
  if (up == "DEBUG") return DEBUG;
  if (up == "INFO") return INFO;
  if (up == "WARNING" || up == "WARN") return WARNING;
  if (up == "ERROR") return ERROR;
  if (up == "CRITICAL" || up == "FATAL") return CRITICAL;
  // Up to eight digits is read as a number, which keeps std::stoi within int; "123456789", signs
  // and other text fall through to ValueError.
  if (!up.empty() && std::all_of(up.begin(), up.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      up.size() < 9)
    return std::stoi(up);
  throw ValueError(fmt::format("Unknown level: '{}'", name));
}

std::string Formatter::format(LogRecord& record) const { return expand(record); }

// "%%" gives one percent sign; "%(key)" plus one more character substitutes the field and skips
// that character whatever it is, and an unknown key is consumed and yields nothing. A '%' without
// '(' or ')', or whose ')' ends the format, is copied as is. E.g. "%(levelname)s: %(message)s"
// with a WARNING record "low" gives "WARNING: low".
std::string Formatter::expand(const LogRecord& r) const {
  std::string out;
  const std::string& f = fmt_;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '(') {
      const auto close = f.find(')', i + 2);
      if (close != std::string::npos && close + 1 < f.size()) {
        const std::string key = f.substr(i + 2, close - i - 2);
        if (key == "name") out += r.name;
        else if (key == "levelname") out += r.levelname;
        else if (key == "levelno") out += std::to_string(r.levelno);
        else if (key == "message") out += r.message;
        else if (key == "codemsg") out += r.codemsg;
        else if (key == "asctime") out += asctime(r.created);
        else if (key == "code") out += r.code ? std::to_string(*r.code) : std::string();
        i = close + 1;  // skip the conversion character ('s', 'd')
        continue;
      }
    }
    out += f[i];
  }
  return out;
}

std::string ColoredFormatter::format(LogRecord& record) const {
  return colorize(record.levelno, expand(record));
}

// Thresholds, not exact levels: 50 and up bold red, 40 to 49 red (a custom 45 too), 30 to 39
// yellow, 20 to 29 unchanged, below 20 green.
std::string ColoredFormatter::colorize(int levelno, const std::string& line) {
  const char* code = nullptr;
  if (levelno >= CRITICAL) code = "\033[1;31m";
  else if (levelno >= ERROR) code = "\033[31m";
  else if (levelno >= WARNING) code = "\033[33m";
  else if (levelno >= INFO) code = nullptr;
  else code = "\033[32m";
  if (!code) return line;
  return std::string(code) + line + "\033[0m";
}

void Handler::handle(LogRecord& record) {
  // The handler's own threshold, apart from the logger's; the default NOTSET passes everything,
  // and any filter returning false drops the record before formatting.
  if (record.levelno < level_) return;
  for (const auto& f : filters_)
    if (!f->filter(record)) return;
  std::string line = formatter_->format(record);
  emit(record, line);
}

void StreamHandler::emit(const LogRecord&, const std::string& line) {
  std::string l = line;
  l += '\n';
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

void CaptureHandler::emit(const LogRecord& record, const std::string& line) {
  entries_.push_back(Entry{record, line});
}

// A nonzero level matches exactly, not as a threshold.
std::vector<std::string> CaptureHandler::messages(int level) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (level == 0 || e.record.levelno == level) out.push_back(e.record.message);
  return out;
}

bool CaptureHandler::has_code(long long code, int level) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.record.code && *e.record.code == code && (level == 0 || e.record.levelno == level);
  });
}

std::size_t CaptureHandler::count_code(long long code) const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.record.code && *e.record.code == code;
  }));
}

// The first level other than NOTSET up the chain; the root gets WARNING when made, so an unset
// logger normally answers 30.
int Logger::effective_level() const {
  for (const Logger* l = this; l; l = l->parent_)
    if (l->level_ != NOTSET) return l->level_;
  return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> h) {
  std::lock_guard lock(log_mutex());
  handlers_.push_back(std::move(h));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& h) {
  std::lock_guard lock(log_mutex());
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), h), handlers_.end());
}

// Children of the root carry no "root." prefix: the root's child "tavrik" is "tavrik".
Logger& Logger::child(std::string_view suffix) const {
  return get_logger(name_ == "root" ? std::string(suffix) : name_ + "." + std::string(suffix));
}

void Logger::log(int level, std::optional<long long> code, std::string message) {
  if (!is_enabled_for(level)) return;
  LogRecord record;
  record.name = name_;
  record.levelno = level;
  record.levelname = level_name(level);
  record.message = std::move(message);
  record.code = code;
  record.created = tavrik::active_clock().now();
  std::lock_guard lock(log_mutex());
  // Ancestors' handlers get the record whatever their logger's level; a logger with propagation
  // off still runs its own handlers, then the walk stops.
  for (Logger* l = this; l; l = l->propagate_ ? l->parent_ : nullptr)
    for (const auto& h : l->handlers_) h->handle(record);
}

Logger& root_logger() { return get_logger(""); }

Logger& get_logger(std::string_view name) {
  std::lock_guard lock(log_mutex());
  auto& reg = registry();
  // "" and "root" share the entry "root", which is never added to known_order.
  if (name.empty() || name == "root") {
    auto it = reg.find("root");
    if (it == reg.end()) {
      auto root = std::unique_ptr<Logger>(new Logger("root", nullptr));
      root->set_level(WARNING);
      it = reg.emplace("root", std::move(root)).first;
    }
    return *it->second;
  }
  if (auto it = reg.find(name); it != reg.end()) return *it->second;
  // Only the outermost call records: the new name, then each ancestor not
  // known yet, nearest first (the recursion below makes the ancestors).
  static int depth = 0;
  if (depth == 0) {
    for (std::string_view n = name; reg.find(n) == reg.end();) {
      known_order().emplace_back(n);
      const auto d = n.rfind('.');
      if (d == std::string_view::npos) break;
      n = n.substr(0, d);
    }
  }
  const auto dot = name.rfind('.');
  ++depth;
  Logger* parent = nullptr;
  // Restores depth when making an ancestor throws, so a later outermost call still records names.
  try {
    parent = dot == std::string_view::npos ? &get_logger("") : &get_logger(name.substr(0, dot));
  } catch (...) {
    --depth;
    throw;
  }
  --depth;
  // Ancestors exist by now, so parent points into the registry.
  auto logger = std::unique_ptr<Logger>(new Logger(std::string(name), parent));
  return *reg.emplace(std::string(name), std::move(logger)).first->second;
}

std::vector<std::string> logger_names() {
  std::lock_guard lock(log_mutex());
  return known_order();
}

void set_colored_formatter_factory(ColoredFormatterFactory factory) {
  colored_factory() = std::move(factory);
}

std::unique_ptr<Formatter> make_colored_formatter(const std::string& fmt) {
  return colored_factory()(fmt);
}

// The level goes on the logger; the handler keeps NOTSET and passes all that reaches it.
std::shared_ptr<Handler> install_colored_output(Logger& logger, int level, const std::string& fmt) {
  auto h = std::make_shared<StreamHandler>();
  h->set_formatter(make_colored_formatter(fmt));
  logger.set_level(level);
  logger.add_handler(h);
  return h;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

ScopedCapture::ScopedCapture(std::string_view logger, int level)
    : logger_(get_logger(logger)), old_level_(logger_.level()),
      handler_(std::make_shared<CaptureHandler>()) {
  logger_.set_level(level);
  logger_.add_handler(handler_);
}

// Undoes the constructor; the level saved then is restored even if it was changed meanwhile.
ScopedCapture::~ScopedCapture() {
  logger_.remove_handler(handler_);
  logger_.set_level(old_level_);
}

}  // namespace tavrik::logging
