// options.h: the one table of stamp options. A job takes an option by its name and value text,
// whether it comes from orvik_job_set or from orvik-stamp's command line ("--NAME VALUE").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvik/stamp/job.h"

// What a job stamps; chosen by the orvik_job_stamp_* functions.
// `remove` takes stamps out instead.
enum class JobContent { none, text, datetime, image, pdf, remove };

// Every setting the options make. The stamp record's content fields (text, picture) are filled
// when the job runs; the options fill the rest of it and the fields beside it.
struct JobSettings {
    StampJob stamp;             // position, size, colour, opacity, rotation, scale, features
    std::vector<int32_t> pages; // --pages; empty: every page
    std::string format;         // --format, for the date and time
    bool have_format = false;
    std::string font;             // --font: a standard face or a font file; empty: Helvetica
    std::string language;         // --language: a BCP 47 tag; empty: guessed from the script
    std::string shaping_features; // --features: HarfBuzz feature settings; empty: defaults
    std::string link;             // --link: the URL of the stamp's link; empty: none
    std::string stamp_password;   // --stamp-password, for an encrypted stamp file
    bool have_stamp_password = false;
    // --password or --password-file: the password of an encrypted input (the stamp record
    // points into it while the job runs); absent, the empty password is tried.
    std::string password;
    bool have_password = false;
    bool have_color = false; // --color was given: it means nothing for a picture or a page
    float dpi = 0;           // --dpi; 0: not given (it sets the scale)
    std::string name;        // --name: the stamp's label
    bool have_name = false;
    bool replace = false; // --replace: the stamps of the same label go first
};

// A fresh record: what a job starts with before any option is set (opacity 1).
JobSettings default_settings();

// One option. `value` is the option's value text; a flag (value_name null) gets null from the
// command line, and through orvik_job_set null, "", 1/0, true/false, yes/no or on/off.
// `parse` returns false for a value it does not take, leaving the settings as they were.
struct OptionDef {
    const char* name;       // without the leading "--"
    const char* value_name; // as the usage text shows it ("X,Y"); null for a flag
    bool (*parse)(const char* value, JobSettings& s);
    const char* usage; // the option's lines of the usage text, each ending in "\n"
    // The values it takes, as a message after a bad one lists them ("one of left, center,
    // right"); null where the usage text says it well enough.
    const char* accepted;
};

// The option of that name ("anchor", "--anchor" and "strict_text" all name theirs), or null.
const OptionDef* find_option(const char* name);

// Applies one option. False with `problem` set to the command line's message: "unknown
// option --NAME" or "bad value for --NAME: VALUE".
bool apply_option(const char* name, const char* value, JobSettings& s, std::string& problem);

// The usage lines of every option, in the table's order.
const std::string& options_usage();

// The message for options that do not apply to what the job stamps; empty when they all do.
std::string check_option_use(const JobSettings& s, JobContent content);
