#include <gtest/gtest.h>
#include "zelk/dirblock.h"
TEST(DirBlock, Size) { EXPECT_EQ(sizeof(CDirBlock), 32768u); }
