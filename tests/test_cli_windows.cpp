// placeholder
#include <gtest/gtest.h>
TEST(CliWindows, Placeholder) {}
