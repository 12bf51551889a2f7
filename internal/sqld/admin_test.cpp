// Tests of the sqld admin API's shared parts are with the calls that use them.
#include <gtest/gtest.h>

#include "internal/sqld/sqld.h"
