/*
 * Passes once os_cosservices.h compiles and the test program links.
 */
#include <gtest/gtest.h>
#include "os_cosservices.h"
TEST(Services, Placeholder) {}
