// The conversion driver moved into the library; lumivert-batch still names its outputs with the
// driver's suffix rule, output_suffix_position, through this header.
#pragma once

#include "lib/driver.h"
