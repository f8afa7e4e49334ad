// The test sources' precompiled header: the standard headers and the test framework.
#include "std.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
