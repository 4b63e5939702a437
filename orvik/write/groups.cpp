// groups.cpp: the stamp's optional-content group listed in the document's /OCProperties, so
// that viewers show it among the layers and follow its print and view states.
#include "orvik/write/writer.h"

#include "orvik/pdf/edit.h"

bool list_stamp_group(const OutputPlan& p, const ObjEntry& e, std::string& text) {
    const AddedObjects& a = p.added;
    if (a.group_obj <= 0 || e.has_stream)
        return false;
    const bool in_catalog = a.group_props_obj < 0;
    if (e.num != (in_catalog ? p.doc.root_obj : a.group_props_obj))
        return false;
    std::string dict = text;
    if (dict.empty() && !get_obj_dict_text(p.doc, e, dict))
        return false;
    const StampVisibility vis = p.job.features.visibility;
    if (!in_catalog) {
        if (!add_group_to_properties(dict, a.group_obj, vis))
            return false;
        text.swap(dict);
        return true;
    }
    if (!has_entry(dict, "OCProperties")) {
        std::string props;
        add_group_to_properties(props, a.group_obj, vis);
        if (!dict_append_before_close(dict, " /OCProperties " + props))
            return false;
        text.swap(dict);
        return true;
    }
    std::string props = entry_text(dict, "OCProperties");
    if (props.empty())
        return false;
    if (!add_group_to_properties(props, a.group_obj, vis) ||
        !replace_entry_value(dict, "OCProperties", props))
        return false;
    text.swap(dict);
    return true;
}
