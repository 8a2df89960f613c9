#include "shared/lists/sort_list_ctrl.h"
#include <gtest/gtest.h>
TEST(SortTexts, Basic) { EXPECT_LT(hv::lists::CompareSortTexts("9", "10"), 0); }
