// remove_driver.h: one removal of stamps from reading the input to writing the output.
#pragma once

#include "orvik/driver.h"

// Takes the stamps of `label` (null: every stamp) out of the input. Returns 1 when the output
// was written completely, 0 with the error text set: "no stamp named LABEL in FILE" when no
// page holds such a stamp, and nothing is written then; `found` (when given) tells that case
// apart from the others. `report`, when given, receives what the run did.
int execute_remove_io(const StampIo& io, StampJob* job, StampReport* report, const char* label,
                      bool* found = nullptr);
