// driver.h: one stamp job from reading the input to writing the output.
#pragma once

#include "orvik/stamp/job.h"

// Returns 1 when the output file was written completely, 0 with the error text set.
int execute_stamp(const char* input_path, const char* output_path, StampJob* job);
