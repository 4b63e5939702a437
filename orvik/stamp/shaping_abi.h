// shaping_abi.h: the few types and functions of the shaping library (HarfBuzz) and of the
// bidirectional-order library (FriBidi) that text stamps call. Both are loaded at run time,
// so nothing here is linked; tests/test_shaping_abi.cpp checks every line against the
// libraries' own headers.
#pragma once

#include <cstdint>

namespace shaping_abi {

// HarfBuzz.
struct hb_blob_t;
// These structs stay incomplete, so code here can hold and pass the library's pointers but cannot
// create, copy or size one by value.
struct hb_face_t;
struct hb_font_t;
struct hb_buffer_t;
struct hb_unicode_funcs_t;
struct hb_language_impl_t;
using hb_bool_t = int;
using hb_codepoint_t = uint32_t;
using hb_position_t = int32_t;
using hb_mask_t = uint32_t;
using hb_tag_t = uint32_t;
using hb_language_t = const hb_language_impl_t*;
using hb_destroy_func_t = void (*)(void*);
enum hb_memory_mode_t : int { HB_MEMORY_MODE_READONLY = 1 };
// The low bit marks a backward direction: 4 and 5 are the horizontal pair, and 6 runs forward down
// the line.
enum hb_direction_t : int { HB_DIRECTION_LTR = 4, HB_DIRECTION_RTL = 5, HB_DIRECTION_TTB = 6 };
// At this level a combining mark starts with a cluster value of its own instead of sharing its
// base's.
enum hb_buffer_cluster_level_t : int { HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS = 1 };
// Script tags, four letters big-endian.
enum hb_script_t : uint32_t {
    HB_SCRIPT_COMMON = 0x5A797979,    // Zyyy
    HB_SCRIPT_INHERITED = 0x5A696E68, // Zinh
    HB_SCRIPT_UNKNOWN = 0x5A7A7A7A,   // Zzzz
    // Zero spells no four letters, so it cannot equal a real script's tag.
    HB_SCRIPT_INVALID = 0,
};

union hb_var_int_t {
    uint32_t u32;
    int32_t i32;
    uint16_t u16[2];
    int16_t i16[2];
    uint8_t u8[4];
    int8_t i8[4];
};
struct hb_glyph_info_t {
    // Holds a character before hb_shape and a glyph index after it.
    hb_codepoint_t codepoint;
    hb_mask_t mask;
    uint32_t cluster;
    // The library's own scratch space, declared to keep the array stride: three 4-byte fields and
    // these two make 20 bytes, so without them element 1 would be read from byte 12.
    hb_var_int_t var1;
    hb_var_int_t var2;
};
// Parallel to the glyph infos: the same index in both arrays describes the same glyph.
struct hb_glyph_position_t {
    hb_position_t x_advance;
    hb_position_t y_advance;
    hb_position_t x_offset;
    hb_position_t y_offset;
    hb_var_int_t var;
};
// ShapingSettings keeps these records as raw bytes, so its vector's length must be a multiple of
// this struct's size.
struct hb_feature_t {
    hb_tag_t tag;
    uint32_t value;
    // The feature applies to clusters from start up to but not including end.
    unsigned int start;
    unsigned int end;
};

// FriBidi.
using FriBidiChar = uint32_t;
using FriBidiStrIndex = int;
using FriBidiCharType = uint32_t;
using FriBidiParType = uint32_t;
using FriBidiBracketType = FriBidiChar;
using FriBidiLevel = signed char;
constexpr FriBidiParType k_fribidi_par_ltr = 0x110;
constexpr FriBidiParType k_fribidi_par_rtl = 0x111;
// Neutral: the level call takes the direction from the first strong character and writes its
// result back through the pointer, so the variable must be set again before each line.
constexpr FriBidiParType k_fribidi_par_on = 0x40;

// X(name, return type, parameters) for every function called, HarfBuzz's then FriBidi's.
#define SHAPING_HB_FUNCTIONS(X)                                                                    \
    X(hb_blob_create, hb_blob_t*,                                                                  \
      (const char*, unsigned int, hb_memory_mode_t, void*, hb_destroy_func_t))                     \
    X(hb_blob_destroy, void, (hb_blob_t*))                                                         \
    X(hb_face_create, hb_face_t*, (hb_blob_t*, unsigned int))                                      \
    X(hb_face_destroy, void, (hb_face_t*))                                                         \
    X(hb_font_create, hb_font_t*, (hb_face_t*))                                                    \
    X(hb_font_destroy, void, (hb_font_t*))                                                         \
    X(hb_buffer_create, hb_buffer_t*, ())                                                          \
    X(hb_buffer_destroy, void, (hb_buffer_t*))                                                     \
    X(hb_buffer_clear_contents, void, (hb_buffer_t*))                                              \
    X(hb_buffer_add_utf32, void, (hb_buffer_t*, const uint32_t*, int, unsigned int, int))          \
    X(hb_buffer_set_direction, void, (hb_buffer_t*, hb_direction_t))                               \
    X(hb_buffer_set_script, void, (hb_buffer_t*, hb_script_t))                                     \
    X(hb_buffer_set_language, void, (hb_buffer_t*, hb_language_t))                                 \
    X(hb_buffer_set_cluster_level, void, (hb_buffer_t*, hb_buffer_cluster_level_t))                \
    X(hb_buffer_get_glyph_infos, hb_glyph_info_t*, (hb_buffer_t*, unsigned int*))                  \
    X(hb_buffer_get_glyph_positions, hb_glyph_position_t*, (hb_buffer_t*, unsigned int*))          \
    X(hb_language_from_string, hb_language_t, (const char*, int))                                  \
    X(hb_feature_from_string, hb_bool_t, (const char*, int, hb_feature_t*))                        \
    X(hb_shape, void, (hb_font_t*, hb_buffer_t*, const hb_feature_t*, unsigned int))               \
    X(hb_unicode_funcs_get_default, hb_unicode_funcs_t*, ())                                       \
    X(hb_unicode_script, hb_script_t, (hb_unicode_funcs_t*, hb_codepoint_t))

// Called in this order, since bracket types need the character types and levels need both. The
// caller supplies each output array, one element per character. The last call returns the highest
// level plus one, or 0 on failure; an odd level means right to left.
#define SHAPING_FRIBIDI_FUNCTIONS(X)                                                               \
    X(fribidi_get_bidi_types, void, (const FriBidiChar*, const FriBidiStrIndex, FriBidiCharType*)) \
    X(fribidi_get_bracket_types, void,                                                             \
      (const FriBidiChar*, const FriBidiStrIndex, const FriBidiCharType*, FriBidiBracketType*))    \
    X(fribidi_get_par_embedding_levels_ex, FriBidiLevel,                                           \
      (const FriBidiCharType*, const FriBidiBracketType*, const FriBidiStrIndex, FriBidiParType*,  \
       FriBidiLevel*))

// Makes a function type, not a pointer: X(hb_blob_destroy, void, (hb_blob_t*)) becomes using
// hb_blob_destroy_fn = void (hb_blob_t*), so a loaded address is held as hb_blob_destroy_fn*. The
// parentheses around the parameters keep their commas inside one macro argument.
#define SHAPING_DECLARE_TYPE(name, ret, params) using name##_fn = ret params;
SHAPING_HB_FUNCTIONS(SHAPING_DECLARE_TYPE)
SHAPING_FRIBIDI_FUNCTIONS(SHAPING_DECLARE_TYPE)
#undef SHAPING_DECLARE_TYPE

} // namespace shaping_abi
