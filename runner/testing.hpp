// What a test file includes: the marker of a test and the checks.
#pragma once

#include "runner/check.hpp"
#include "runner/test_table.hpp"
