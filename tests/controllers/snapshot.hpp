// Moved to fakes/device_snapshot.hpp; kept until every suite includes that.
#pragma once
#include "fakes/device_snapshot.hpp"
