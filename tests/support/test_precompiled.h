// Heavy headers shared by nearly every test translation unit, compiled once for all test programs.
#pragma once

#include "../../src/support/precompiled.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/json_lines.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"
