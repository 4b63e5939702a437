// font_find.cpp: fonts by name: the standard faces and their aliases, and a scan of the font
// folders that reads each font file's name tables (no font configuration library is used).
#include "orvik/stamp/font_find.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "font/sfnt_names.h"

namespace {

constexpr uint64_t k_scan_file_max = uint64_t{256} << 20;
constexpr size_t k_key_max = 64; // names compared for closeness are cut here

// "DejaVu Sans-Bold_1" -> "dejavusansbold1": case, blanks, hyphens and underscores do not
// tell two names apart.
std::string name_key(std::string_view s) {
    std::string k;
    for (char c : s) {
        if (c == ' ' || c == '-' || c == '_' || c == '\t')
            continue;
        k += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return k;
}

// A style's key with its synonyms merged: "Book", "Normal", "Roman" and "" are "regular",
// "Oblique" is "italic".
std::string style_key(std::string_view style) {
    std::string k = name_key(style);
    if (k.empty() || k == "book" || k == "normal" || k == "roman" || k == "plain")
        return "regular";
    for (size_t at = k.find("oblique"); at != std::string::npos; at = k.find("oblique"))
        k.replace(at, 7, "italic");
    return k;
}

constexpr const char* s_standard_names[] = {
    "Helvetica",   "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique",
    "Times-Roman", "Times-Bold",     "Times-Italic",      "Times-BoldItalic",
    "Courier",     "Courier-Bold",   "Courier-Oblique",   "Courier-BoldOblique",
    "Symbol",      "ZapfDingbats",
};

// The four faces of a standard family: regular, bold, italic, bold italic.
struct StandardFamily {
    const char* faces[4];
};
constexpr StandardFamily s_helvetica = {
    {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique"}};
constexpr StandardFamily s_times = {
    {"Times-Roman", "Times-Bold", "Times-Italic", "Times-BoldItalic"}};
constexpr StandardFamily s_courier = {
    {"Courier", "Courier-Bold", "Courier-Oblique", "Courier-BoldOblique"}};

// Families drawn with the same widths as a standard family, so they stand for it without
// embedding anything.
struct FamilyAlias {
    const char* name;
    const StandardFamily* family;
};
constexpr FamilyAlias s_aliases[] = {
    {"Arial", &s_helvetica},           {"Helvetica Neue", &s_helvetica},
    {"Liberation Sans", &s_helvetica}, {"Times New Roman", &s_times},
    {"Liberation Serif", &s_times},    {"Courier New", &s_courier},
    {"Liberation Mono", &s_courier},
};

// The face of a family for a style key; null for a style the family does not have.
const char* family_face(const StandardFamily& f, const std::string& style) {
    if (style == "regular")
        return f.faces[0];
    if (style == "bold")
        return f.faces[1];
    if (style == "italic")
        return f.faces[2];
    if (style == "bolditalic" || style == "italicbold")
        return f.faces[3];
    return nullptr;
}

struct FileSource {
    int fd;
};

bool read_file_range(void* ctx, uint64_t offset, uint32_t len, std::vector<uint8_t>& out) {
    const int fd = static_cast<FileSource*>(ctx)->fd;
    out.resize(len);
    size_t got = 0;
    while (got < len) {
        ssize_t r = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void index_font_file(const std::string& path, uint64_t size, FontIndex& index) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    FileSource fs{fd};
    SfntSource src{read_file_range, &fs, size};
    std::vector<SfntFaceNames> faces;
    std::string error;
    bool ok = sfnt_list_faces(src, faces, error);
    ::close(fd);
    if (!ok)
        return;
    for (SfntFaceNames& f : faces) {
        IndexedFace e;
        e.family_key = name_key(f.family);
        e.style_key = style_key(f.style);
        e.full_key = name_key(f.full_name);
        e.postscript_key = name_key(f.postscript_name);
        e.family = std::move(f.family);
        e.style = std::move(f.style);
        e.path = path;
        e.index = f.index;
        index.faces.push_back(std::move(e));
    }
}

// Bounded edit distance between two keys, each cut at k_key_max characters.
size_t edit_distance(std::string_view a, std::string_view b) {
    a = a.substr(0, k_key_max);
    b = b.substr(0, k_key_max);
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

// How far a typed key is from a candidate's: the edit distance, or, when the candidate begins
// with something close to what was typed, one more than that (a family typed without its
// style, "dejavu" for "DejaVu Sans").
size_t closeness(const std::string& typed, const std::string& cand) {
    size_t d = edit_distance(typed, cand);
    if (cand.size() > typed.size())
        d = std::min(d, edit_distance(typed, std::string_view(cand).substr(0, typed.size())) + 1);
    return d;
}

} // namespace

bool has_font_file_name(std::string_view name) {
    if (name.size() < 4 || name[name.size() - 4] != '.')
        return false;
    std::string ext = name_key(name.substr(name.size() - 3));
    return ext == "ttf" || ext == "otf" || ext == "ttc" || ext == "otc";
}

FontIndex build_font_index(const std::vector<std::string>& dirs) {
    FontIndex index;
    std::set<std::pair<dev_t, ino_t>> seen_dirs, seen_files;
    size_t entries = 0, files = 0;
    struct Pending {
        std::string path;
        int depth;
    };
    for (const std::string& root : dirs) {
        // Depth first, each folder's entries by name, so the order does not depend on the
        // file system's.
        std::vector<Pending> stack{{root, 0}};
        while (!stack.empty() && files < k_font_scan_files && entries < k_font_scan_entries) {
            Pending at = std::move(stack.back());
            stack.pop_back();
            struct stat st;
            if (::stat(at.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                !seen_dirs.insert({st.st_dev, st.st_ino}).second)
                continue;
            DIR* d = ::opendir(at.path.c_str());
            if (!d)
                continue;
            std::vector<std::string> names;
            while (const dirent* e = ::readdir(d)) {
                if (++entries > k_font_scan_entries)
                    break;
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.emplace_back(e->d_name);
            }
            ::closedir(d);
            std::sort(names.begin(), names.end());
            std::vector<Pending> subdirs;
            for (const std::string& name : names) {
                std::string path = at.path + "/" + name;
                if (::stat(path.c_str(), &st) != 0)
                    continue;
                if (S_ISDIR(st.st_mode)) {
                    if (at.depth + 1 <= k_font_scan_depth)
                        subdirs.push_back({path, at.depth + 1});
                } else if (S_ISREG(st.st_mode) && has_font_file_name(name) &&
                           static_cast<uint64_t>(st.st_size) <= k_scan_file_max &&
                           seen_files.insert({st.st_dev, st.st_ino}).second &&
                           files < k_font_scan_files) {
                    ++files;
                    index_font_file(path, static_cast<uint64_t>(st.st_size), index);
                }
            }
            // Pushed in reverse, so the first subfolder by name is walked first.
            for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it)
                stack.push_back(std::move(*it));
        }
    }
    return index;
}

std::vector<std::string> system_font_dirs() {
    std::vector<std::string> dirs = {"/usr/share/fonts", "/usr/local/share/fonts"};
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data_home && data_home[0] == '/')
        dirs.push_back(std::string(data_home) + "/fonts");
    else if (home && home[0] == '/')
        dirs.push_back(std::string(home) + "/.local/share/fonts");
    if (const char* data_dirs = std::getenv("XDG_DATA_DIRS")) {
        std::string_view list = data_dirs;
        while (!list.empty()) {
            size_t colon = list.find(':');
            std::string_view dir = list.substr(0, colon);
            if (!dir.empty() && dir[0] == '/')
                dirs.push_back(std::string(dir) + "/fonts");
            if (colon == std::string_view::npos)
                break;
            list.remove_prefix(colon + 1);
        }
    }
    return dirs;
}

const FontIndex& system_font_index() {
    static const FontIndex index = build_font_index(system_font_dirs());
    return index;
}

const char* standard_face_for(std::string_view name) {
    std::string family = std::string(name), style;
    if (size_t colon = family.rfind(':'); colon != std::string::npos) {
        style = family.substr(colon + 1);
        family.resize(colon);
    }
    const std::string key = name_key(family);
    if (style.empty())
        for (const char* s : s_standard_names)
            if (key == name_key(s))
                return s;
    for (const FamilyAlias& a : s_aliases) {
        const std::string alias = name_key(a.name);
        if (key.compare(0, alias.size(), alias) != 0)
            continue;
        // The style follows the family in the name ("Arial Bold"), after a colon, or both.
        std::string rest = key.substr(alias.size()) + name_key(style);
        if (const char* face = family_face(*a.family, style_key(rest)))
            return face;
    }
    return nullptr;
}

bool find_indexed_face(const FontIndex& index, std::string_view name, const IndexedFace*& face) {
    face = nullptr;
    std::string family(name);
    size_t colon = family.rfind(':');
    if (colon != std::string::npos) {
        const std::string fam = name_key(family.substr(0, colon));
        const std::string want = style_key(family.substr(colon + 1));
        for (const IndexedFace& f : index.faces)
            if (f.family_key == fam && f.style_key == want)
                return (face = &f), true;
        return false;
    }
    const std::string key = name_key(family);
    if (key.empty())
        return false;
    for (const IndexedFace& f : index.faces)
        if (f.full_key == key || f.postscript_key == key)
            return (face = &f), true;
    for (const IndexedFace& f : index.faces)
        if (f.family_key == key && f.style_key == "regular")
            return (face = &f), true;
    for (const IndexedFace& f : index.faces)
        if (f.family_key == key)
            return (face = &f), true;
    return false;
}

std::vector<std::string> closest_font_names(const FontIndex& index, std::string_view name,
                                            size_t count) {
    const std::string typed = name_key(name);
    std::vector<std::string> names(std::begin(s_standard_names), std::end(s_standard_names));
    for (const FamilyAlias& a : s_aliases)
        names.emplace_back(a.name);
    std::set<std::string> seen(names.begin(), names.end());
    for (const IndexedFace& f : index.faces) {
        for (std::string n : {f.family, f.family + ":" + f.style})
            if (seen.insert(n).second)
                names.push_back(std::move(n));
    }
    std::vector<std::pair<size_t, std::string>> scored;
    const size_t limit = std::max<size_t>(2, std::min(typed.size(), k_key_max) / 3);
    for (std::string& n : names) {
        size_t d = closeness(typed, name_key(n));
        if (d <= limit)
            scored.emplace_back(d, std::move(n));
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (size_t i = 0; i < scored.size() && out.size() < count; ++i)
        out.push_back(std::move(scored[i].second));
    return out;
}
