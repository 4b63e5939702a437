// annotation.h: a stamp added to a page as an annotation (--annotation) instead of content.
#pragma once

#include "orvik/stamp/stamp.h"

// Stands for the reference to a page's annotation in its dictionary text until the driver
// numbers the annotation.
inline constexpr const char* k_annot_placeholder = "{orvik-annot}";

// The annotation's name (/NM) starts so; the label and the page follow.
inline constexpr const char* k_annot_name_prefix = "orvik:";

// Composes one selected page as an annotation whose appearance is the shared form: the page's
// content and resources stay as they are, its /Annots gets the annotation. False with the
// error text set.
bool compose_annotation(PageComposer& pc, const PageEntry& page, int page_no,
                        const char* input_path, PageState& state);

// Puts the numbered annotation's reference into its page's dictionary text.
void place_annotation_ref(PageState& state);
