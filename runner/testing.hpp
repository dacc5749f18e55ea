// What a test file includes: the marker of a test and the checks, those that show values too.
#pragma once

#include "runner/check.hpp"
#include "runner/expression.hpp"
#include "runner/test_table.hpp"
