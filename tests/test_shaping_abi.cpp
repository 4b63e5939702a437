// test_shaping_abi.cpp: the declarations of shaping_abi.h against HarfBuzz's and FriBidi's own
// headers: every function's type, every record's layout, every constant. It compiles only when
// they agree, so the checks are static and the one test merely records that it built.
#include "orvik/stamp/shaping_abi.h"

#include <cstddef>
#include <fribidi.h>
#include <hb.h>
#include <type_traits>

#include <gtest/gtest.h>

// The functions' types spelled with the system headers' types.
namespace system_abi {
using ::FriBidiBracketType;
using ::FriBidiChar;
using ::FriBidiCharType;
using ::FriBidiLevel;
using ::FriBidiParType;
using ::FriBidiStrIndex;
using ::hb_blob_t;
using ::hb_bool_t;
using ::hb_buffer_cluster_level_t;
using ::hb_buffer_t;
using ::hb_codepoint_t;
using ::hb_destroy_func_t;
using ::hb_direction_t;
using ::hb_face_t;
using ::hb_feature_t;
using ::hb_font_t;
using ::hb_glyph_info_t;
using ::hb_glyph_position_t;
using ::hb_language_t;
using ::hb_memory_mode_t;
using ::hb_script_t;
using ::hb_unicode_funcs_t;
// Turns one entry of a function list into an alias for a function type. An entry with name f,
// return type int and params (hb_buffer_t *) becomes using f_fn = int (hb_buffer_t *). The params
// argument carries its own parentheses.
#define SYSTEM_DECLARE_TYPE(name, ret, params) using name##_fn = ret params;
// The type names in the lists are looked up where the macro expands, so here they resolve to the
// using declarations above and thus to the system headers' types.
SHAPING_HB_FUNCTIONS(SYSTEM_DECLARE_TYPE)
SHAPING_FRIBIDI_FUNCTIONS(SYSTEM_DECLARE_TYPE)
#undef SYSTEM_DECLARE_TYPE
} // namespace system_abi

// A function's warn-unused-result attribute is no part of its type.
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define CHECK_FUNCTION(name, ret, params)                                                          \
    static_assert(std::is_same_v<decltype(::name), system_abi::name##_fn>, #name);
// The comparison is exact: a pointer that differs only in the constness of what it points to
// fails. decltype doesn't evaluate its operand, so no library function is called here.
SHAPING_HB_FUNCTIONS(CHECK_FUNCTION)
SHAPING_FRIBIDI_FUNCTIONS(CHECK_FUNCTION)
#undef CHECK_FUNCTION

namespace {

namespace abi = shaping_abi;

// Our records and the system's, field by field.
#define CHECK_FIELD(record, field)                                                                 \
    static_assert(offsetof(abi::record, field) == offsetof(::record, field) &&                     \
                  sizeof(abi::record::field) == sizeof(::record::field))
// Arrays of this record are stepped through by its size, so the size must match as well as the
// named fields. The three fields checked below take 12 bytes, but HarfBuzz's record ends with
// private members that bring it to 20.
static_assert(sizeof(abi::hb_glyph_info_t) == sizeof(::hb_glyph_info_t));
CHECK_FIELD(hb_glyph_info_t, codepoint);
CHECK_FIELD(hb_glyph_info_t, mask);
CHECK_FIELD(hb_glyph_info_t, cluster);
// Equal sizes alone would not reveal two fields in the wrong order. With y_advance and x_offset
// swapped the total stays the same, but y_advance would sit at offset 8 instead of 4 and its check
// fails.
static_assert(sizeof(abi::hb_glyph_position_t) == sizeof(::hb_glyph_position_t));
CHECK_FIELD(hb_glyph_position_t, x_advance);
CHECK_FIELD(hb_glyph_position_t, y_advance);
CHECK_FIELD(hb_glyph_position_t, x_offset);
CHECK_FIELD(hb_glyph_position_t, y_offset);
static_assert(sizeof(abi::hb_feature_t) == sizeof(::hb_feature_t));
CHECK_FIELD(hb_feature_t, tag);
CHECK_FIELD(hb_feature_t, value);
CHECK_FIELD(hb_feature_t, start);
CHECK_FIELD(hb_feature_t, end);
#undef CHECK_FIELD

// Scalars and enumerations: the same size and the same values.
static_assert(sizeof(abi::hb_bool_t) == sizeof(::hb_bool_t));
static_assert(sizeof(abi::hb_position_t) == sizeof(::hb_position_t));
static_assert(sizeof(abi::hb_direction_t) == sizeof(::hb_direction_t));
static_assert(sizeof(abi::hb_script_t) == sizeof(::hb_script_t));
static_assert(sizeof(abi::hb_memory_mode_t) == sizeof(::hb_memory_mode_t));
static_assert(sizeof(abi::hb_buffer_cluster_level_t) == sizeof(::hb_buffer_cluster_level_t));
// Each side is an enumerator of a different enum type, so both are cast to int before they are
// compared.
static_assert(int(abi::HB_MEMORY_MODE_READONLY) == int(::HB_MEMORY_MODE_READONLY));
static_assert(int(abi::HB_DIRECTION_LTR) == int(::HB_DIRECTION_LTR));
static_assert(int(abi::HB_DIRECTION_RTL) == int(::HB_DIRECTION_RTL));
static_assert(int(abi::HB_DIRECTION_TTB) == int(::HB_DIRECTION_TTB));
static_assert(int(abi::HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS) ==
              int(::HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS));
// Script values are four-letter tags packed into 32 bits, 'Zyyy' being 0x5A797979, so they are
// compared as unsigned 32-bit numbers.
static_assert(uint32_t(abi::HB_SCRIPT_COMMON) == uint32_t(::HB_SCRIPT_COMMON));
static_assert(uint32_t(abi::HB_SCRIPT_INHERITED) == uint32_t(::HB_SCRIPT_INHERITED));
static_assert(uint32_t(abi::HB_SCRIPT_UNKNOWN) == uint32_t(::HB_SCRIPT_UNKNOWN));
static_assert(uint32_t(abi::HB_SCRIPT_INVALID) == uint32_t(::HB_SCRIPT_INVALID));
// Identity is stricter than the size checks above: a signed type in place of an unsigned one of
// equal width fails here.
static_assert(std::is_same_v<abi::FriBidiChar, ::FriBidiChar>);
static_assert(std::is_same_v<abi::FriBidiStrIndex, ::FriBidiStrIndex>);
static_assert(std::is_same_v<abi::FriBidiCharType, ::FriBidiCharType>);
static_assert(std::is_same_v<abi::FriBidiParType, ::FriBidiParType>);
static_assert(std::is_same_v<abi::FriBidiLevel, ::FriBidiLevel>);
static_assert(abi::k_fribidi_par_ltr == FRIBIDI_PAR_LTR);
static_assert(abi::k_fribidi_par_rtl == FRIBIDI_PAR_RTL);
static_assert(abi::k_fribidi_par_on == FRIBIDI_PAR_ON);

} // namespace

TEST(ShapingAbi, DeclarationsMatchTheLibrariesHeaders) { SUCCEED(); }
