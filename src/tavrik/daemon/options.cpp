#include "tavrik/daemon/options.hpp"

#include <CLI/CLI.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "tavrik/core/errors.hpp"

namespace tavrik {

namespace {

constexpr const char* PROGRAM = "tavrikd";
constexpr const char* LOGLEVEL_VARIABLE = "TAVRIK_LOGLEVEL";

// The INI reader of CLI11 that also keeps what each file held, in the order
// the files are read (highest precedence first), for the log-level rule.
class RecordingConfig : public CLI::ConfigINI {
 public:
  explicit RecordingConfig(std::vector<std::vector<CLI::ConfigItem>>& files) : files_(files) {}
  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    auto items = CLI::ConfigINI::from_config(input);
    files_.push_back(items);
    return items;
  }

 private:
  std::vector<std::vector<CLI::ConfigItem>>& files_;
};

bool exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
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
std::optional<int> level_from_files(const std::vector<std::vector<CLI::ConfigItem>>& files) {
  for (const auto& items : files) {
    std::optional<int> level;
    for (const auto& item : items) {
      if (!item.parents.empty() || item.inputs.size() != 1) continue;
      if (item.name != "debug" && item.name != "verbose") continue;
      std::int64_t on = 0;
      try {
        on = CLI::detail::to_flag_value(item.inputs.front());
      } catch (const std::exception&) {
        continue;  // CLI11 has already refused the value
      }
      if (on > 0) level = item.name == "debug" ? logging::DEBUG : logging::INFO;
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

  std::vector<std::vector<CLI::ConfigItem>> file_items;
  app.config_formatter(std::make_shared<RecordingConfig>(file_items));
  app.allow_config_extras(CLI::config_extras_mode::error);
  CLI::Option* config = app.set_config("-c,--config", "", "config file path");
  config->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // The default files that exist join the list ahead of "-c"; CLI11 reads the
  // list from its end, and a value read first is kept.
  app.preparse_callback([&](std::size_t) {
    for (const std::string* path : {&files.system_file, &files.user_file})
      if (exists(*path)) config->add_result(*path);
  });

  int port = 0;
  std::string user, password, opti_user, opti_password, fingerprint;
  bool debug = false, verbose = false;

  app.add_option("-H,--host", o.host, "Nymea host address")->required();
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

  try {
    app.parse(argc, argv);
    if (*fingerprint_opt) o.nymea_cert_sha256 = normalise_fingerprint(fingerprint);
    if (auto level = level_from_command_line(app, debug_opt, verbose_opt)) {
      o.loglevel = *level;
    } else if (auto from_files = level_from_files(file_items)) {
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
    return ParseResult{std::nullopt, app.exit(e, out, err)};
  } catch (const CLI::CallForAllHelp& e) {
    return ParseResult{std::nullopt, app.exit(e, out, err)};
  } catch (const CLI::ParseError& e) {
    err << usage_error(e.what());
    return ParseResult{std::nullopt, 2};
  }

  for (const CLI::Option* opt : app.parse_order())
    if (opt == config) o.config = config->as<std::vector<std::string>>().back();
  if (*port_opt) o.port = port;
  if (*user_opt) o.user = user;
  if (*password_opt) o.password = password;
  if (*opti_user_opt) o.opti_user = opti_user;
  if (*opti_password_opt) o.opti_password = opti_password;
  return ParseResult{std::move(o), 0};
}

}  // namespace tavrik
