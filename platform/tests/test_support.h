// Helpers of the platform and framework tests: a private temporary folder and small file helpers.
#pragma once
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv::test {

using TempDir = kvtest::TempDir;

}  // namespace kv::test
