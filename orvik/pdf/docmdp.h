// docmdp.h: what a certified document's author allows to change after certifying it.
#pragma once

#include "orvik/pdf/doc.h"

// The access permission of the file's certifying signature: 1 no change, 2 form filling and
// signing, 3 those and annotations. 0 when no signature certifies the file; 2 when one does
// without saying (its default).
int docmdp_permission(const PdfDoc& doc);
