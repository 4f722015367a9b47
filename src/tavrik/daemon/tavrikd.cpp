/*
 * Turns the command line into an exit status: makes the module loggers, parses the options, serves
 * the print-only options, sets up logging, detaches unless asked not to, installs the interrupt
 * handlers and runs the runner. What escapes the runner becomes the status through the catch
 * clauses, with a type name demangled for the unhandled report.
 */
#include "tavrik/daemon/tavrikd.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <iostream>
#include <typeinfo>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/interrupt.hpp"
#include "tavrik/daemon/daemonize.hpp"
#include "tavrik/daemon/logging_setup.hpp"
#include "tavrik/daemon/runner.hpp"

namespace tavrik {

namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  // Demangles the dynamic type name; on failure the raw mangled name is used.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  // The buffer comes from malloc inside __cxa_demangle, hence free; free(nullptr) does nothing.
  std::free(name);
  return out;
}

// The descriptors of the interrupt's self-pipe, which must survive detaching.
std::vector<int> interrupt_descriptors() {
  std::vector<int> keep;
  // A negative descriptor is an absent pipe end and is left out.
  for (int fd : interrupt::pipe_fds())
    if (fd >= 0) keep.push_back(fd);
  return keep;
}

}  // namespace

std::string version() { return TAVRIK_VERSION; }

void print_version(std::ostream& out) { out << version() << "\n" << std::flush; }

int tavrikd_main(int argc, const char* const* argv, const MainEnv& env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  std::ostream& err = env.err ? *env.err : std::cerr;
  make_module_loggers();

  ParseResult parsed = parse_command_line(argc, argv, env.config_files, out, err);
  if (!parsed.options) return parsed.exit_status;
  const DaemonOptions& args = *parsed.options;

  if (args.print_version) {
    print_version(out);
    return 0;
  }
  if (args.list_log_filters) {
    print_log_filters(out);
    return 0;
  }

  // Held in an optional so the logger set-up lives through the runner and ends when tavrikd_main
  // returns; it is built inside the try, so its failure gets the unhandled report.
  std::optional<LoggerSetup> logging_setup;
  try {
    logging_setup.emplace(prepare_logger(args));
    // The interrupt pipe's descriptors are named so detaching keeps them open.
    if (!args.no_daemon) daemonize(interrupt_descriptors());
    interrupt::install_handlers();
    // env.runner replaces run_daemon when it is set.
    return env.runner ? env.runner(args) : run_daemon(args);
  } catch (const KeyboardInterrupt&) {
    daemon_log().info("Interrupted by user. Exiting gracefully...");
    return 0;
  } catch (const SystemExit& e) {
    return e.status;
  } catch (const std::exception& e) {
    err << "tavrikd: unhandled " << type_name(typeid(e)) << ": " << e.what() << std::endl;
    return 1;
  } catch (...) {
    err << "tavrikd: unhandled exception of unknown type" << std::endl;
    return 1;
  }
}

int tavrikd_main(int argc, char** argv) {
  // Before anything opens a descriptor of its own. Without /dev/null there is
  // no stream to say so on.
  if (!open_closed_standard_descriptors()) return 1;
  return tavrikd_main(argc, argv, MainEnv{});
}

}  // namespace tavrik
