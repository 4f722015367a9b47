// The one error hierarchy of the daemon.
//
// Every error the daemon raises derives from tavrik::Error (a std::runtime_error),
// so a generic guard can catch "anything of ours". The kinds mirror the
// conditions the daemon tells apart. KeyboardInterrupt deliberately does NOT
// derive from std::exception: generic guards let it through to the top.
#pragma once

#include <stdexcept>
#include <string>

namespace tavrik {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the wrong kind (a wrong device type given to a controller, an
// unknown key in a configuration record, a wrongly typed JSON value).
class TypeError : public Error {
 public:
  using Error::Error;
};

// An argument or value of the right kind but an unacceptable value.
class ValueError : public Error {
 public:
  using Error::Error;
};

// A position outside a sequence.
class IndexError : public Error {
 public:
  using Error::Error;
};

// A key or name that is not there (a missing JSON key, an unknown state type).
class KeyError : public Error {
 public:
  using Error::Error;
};

// A member or state that the object does not hold (e.g. an optional device
// state absent from the snapshot, read through an accessor). Capability
// tests treat it as "the member is missing".
class AttributeError : public Error {
 public:
  using Error::Error;
};

// An operation that the object does not implement.
class NotImplementedError : public Error {
 public:
  using Error::Error;
};

// A record built from key-value data whose required fields are missing or
// cannot be converted to their declared type.
class ValidationError : public Error {
 public:
  using Error::Error;
};

// A value was asked for that does not exist (e.g. a schedule name without
// points and without default).
class MissingValueError : public Error {
 public:
  using Error::Error;
};

// A query outside the range of some data (e.g. interpolation outside the points).
class RangeError : public Error {
 public:
  using Error::Error;
};

// Division by zero where the daemon divides by a caller's value.
class ZeroDivisionError : public Error {
 public:
  using Error::Error;
};

// An internal consistency check failed (what the system calls an assertion).
class AssertionError : public Error {
 public:
  using Error::Error;
};

// A configured thing is missing in nymea. Defined fully with the device
// registry; declared here so low layers can throw and catch it by kind.
class ThingNotFoundError : public Error {
 public:
  using Error::Error;
};

// The configured device set changed; ends a run of the control loop.
class DeviceAddedRemovedError : public Error {
 public:
  using Error::Error;
};

// Errors of talking to nymea. Subclasses tell the transport failures apart.
class NymeaError : public Error {
 public:
  using Error::Error;
};

// An interrupt from the keyboard (SIGINT, and SIGTERM: see interrupt.hpp).
// Not a std::exception on purpose.
struct KeyboardInterrupt {};

// A request to end the process with `status`, raised where the decision is
// taken (the cleanup's time-out) and turned into the exit status by the
// daemon's main. Not a std::exception, so generic guards let it through.
struct SystemExit {
  int status = 1;
};

// Throws AssertionError with `message` when `condition` is false. Use for
// runtime checks the system calls assertions; never assert().
inline void check(bool condition, const std::string& message) {
  if (!condition) throw AssertionError(message);
}

}  // namespace tavrik
