#include "settings.hpp"

#include <gtest/gtest.h>

namespace s2b {
namespace {
TEST(Settings, Placeholder) { EXPECT_EQ(toInt("FF", 0), 255); }
}
}
