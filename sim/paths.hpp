// Where this build's sources, household files and the shared nymea material
// lie, and where its programs were built. Used by tests, benchmarks and tools
// to find their inputs without compiling a path into every file.
#pragma once

#include <string>

namespace tavrik::sim {

std::string source_dir();
std::string households_dir();
std::string shared_dir();
std::string binary_dir();

}  // namespace tavrik::sim
