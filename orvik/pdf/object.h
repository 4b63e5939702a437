// object.h: the one view through which PDF objects are read. A PdfValue is one value of a
// text (a dictionary, array, number, name, string, boolean, null or reference) by its bounds;
// reading it never reads outside them. Lookups in a dictionary see its own keys only, never
// those of a dictionary nested in it; a key given twice reads as its last entry, as the
// value a reader uses. A damaged value reads as absent, never as an error, and every reading
// is linear in the bytes it covers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct PdfDoc;

class PdfValue {
  public:
    enum class Kind : uint8_t {
        absent, // no value: a missing key, a damaged value, a reference that leads nowhere
        null,
        boolean,
        number,
        name,
        string, // a literal "(...)" or hex "<...>" string
        array,
        dict,
        ref, // "N G R"
        other,
    };

    PdfValue() = default;

    // The value that starts at or after pos (blanks and comments skipped) in t[0, len); absent
    // when there is none. `owner`/`owner_gen` name the object whose text t is, so that its
    // strings decrypt with its key.
    static PdfValue at(const uint8_t* t, int64_t len, int64_t pos, int64_t owner = -1,
                       int64_t owner_gen = 0);
    // The dictionary whose "<<" starts at or after pos in t[0, len), read as a damaged file's
    // dictionaries are read for their keys: its entries run up to its first ">>" between
    // entries, or up to len when it does not close; a stray ">" or a value where a key belongs
    // is passed over, and a value that does not close runs to the end. Its values that are
    // dictionaries are read the same way. Absent when no "<<" stands there. Its bounds
    // (raw, end) run to len: where it closes is known only to the walk over its entries.
    static PdfValue dict_at(const uint8_t* t, int64_t len, int64_t pos, int64_t owner = -1,
                            int64_t owner_gen = 0);

    Kind kind() const { return kind_; }
    bool present() const { return kind_ != Kind::absent; }
    bool is_dict() const { return kind_ == Kind::dict; }
    bool is_array() const { return kind_ == Kind::array; }
    bool is_ref() const { return kind_ == Kind::ref; }
    // The value's bytes, as written.
    std::string_view raw() const;
    int64_t begin() const { return begin_; }
    int64_t end() const { return end_; }
    int64_t owner() const { return owner_; }

    // Typed readings; false (out unchanged) when the value is of another kind or malformed.
    bool as_int(int64_t& out) const; // an integer (a real is not taken)
    // The integer that a damaged number or a reference starts with ("3Ty" reads 3, "12 0 R"
    // reads 12), saturating; false when the value starts with no digit after its sign.
    bool as_leading_int(int64_t& out) const;
    bool as_real(double& out) const; // an integer or a real
    bool as_bool(bool& out) const;
    bool as_ref(int64_t& num, int64_t& gen) const;
    // A name, without its slash and with #xx escapes decoded; empty for any other kind.
    std::string name() const;
    // Whether the value is the name `n` (given without its slash).
    bool is_name(std::string_view n) const;
    // A string's bytes: escapes of a literal and the digits of a hex string decoded. Not
    // decrypted; PdfDoc's string_bytes does that.
    bool as_string(std::string& out) const;

    // The entry under `key` (without its slash) of a dictionary; absent when the value is not a
    // dictionary or has no such key.
    PdfValue get(std::string_view key) const;
    // get() of several keys in one walk over the dictionary: out[i] receives the entry under
    // keys[i] (absent when there is none).
    void get_each(const std::string_view* keys, size_t count, PdfValue* out) const;
    // Calls fn(key, value) for each entry of a dictionary, in order; fn returns false to stop.
    template <class Fn> void each_entry(Fn&& fn) const;

    // The number of elements of an array (0 for any other kind), and element i (absent past
    // the end). Walking an array by index is linear per call; each_element walks it once.
    int64_t size() const;
    PdfValue element(int64_t i) const;
    template <class Fn> void each_element(Fn&& fn) const;
    // An array of four numbers, as a box; false otherwise.
    bool as_box(double box[4]) const;

  private:
    PdfValue(const uint8_t* t, int64_t b, int64_t e, Kind k, int64_t owner, int64_t owner_gen)
        : text_(t), begin_(b), end_(e), kind_(k), owner_(owner), owner_gen_(owner_gen) {}
    // The next value of an array or dictionary body at pos, and where the walk goes on.
    PdfValue next_in(int64_t& pos, int64_t limit) const;
    // The next entry of a dict_at dictionary's body at pos; false at its close or at limit.
    bool next_lenient_entry(int64_t& pos, int64_t limit, PdfValue& key, PdfValue& value) const;
    // The value of an entry of a dict_at dictionary, from where the entry walk measured it.
    PdfValue lenient_value(int64_t value_at, int64_t value_end, int64_t limit) const;
    friend PdfValue resolve(const PdfDoc& doc, const PdfValue& v);
    friend bool string_bytes(const PdfDoc& doc, const PdfValue& v, std::string& out);
    friend int64_t find_nested_name(const uint8_t* t, int64_t len, int64_t pos,
                                    std::string_view key, PdfValue* value);

    const uint8_t* text_ = nullptr;
    int64_t begin_ = 0, end_ = 0;
    Kind kind_ = Kind::absent;
    int64_t owner_ = -1;
    int64_t owner_gen_ = 0;
    bool unclosed_ = false; // a value without its close: the body runs to end_
    bool lenient_ = false;  // a dictionary read as dict_at reads it
};

// The value of object num of the document: its dictionary for a stream, else its value;
// absent when there is no such object.
PdfValue object_value(const PdfDoc& doc, int64_t num);

// A reference followed through the object table (chains of references included, at most 32
// steps); any other value as it is. A reference to no object is absent, as a reader takes it.
PdfValue resolve(const PdfDoc& doc, const PdfValue& v);

// dict.get(key), resolved; absent for a null entry, which stands for no entry.
PdfValue lookup(const PdfDoc& doc, const PdfValue& dict, std::string_view key);

// A string's bytes, decrypted with its object's key when the document is encrypted. False
// when the value is not a string.
bool string_bytes(const PdfDoc& doc, const PdfValue& v, std::string& out);

// Where the name `key` (as written, without its slash) first stands among the values of
// t[pos, len) at any depth: nested dictionaries and arrays are entered, and a name standing as
// a value counts as well as a key. Returns the offset after that name, or -1 when there is
// none; `value`, when given, receives the value after it (absent when the name ends the text;
// a dictionary or array that does not close runs to len). For the few readings that take a
// damaged object's key wherever its text holds it; every other lookup is PdfValue::get.
// Linear in the bytes it passes.
int64_t find_nested_name(const uint8_t* t, int64_t len, int64_t pos, std::string_view key,
                         PdfValue* value = nullptr);

template <class Fn> void PdfValue::each_entry(Fn&& fn) const {
    if (kind_ != Kind::dict)
        return;
    int64_t pos = begin_ + 2, limit = unclosed_ ? end_ : end_ - 2;
    if (lenient_) {
        PdfValue key, value;
        while (next_lenient_entry(pos, limit, key, value))
            if (!fn(key, value))
                return;
        return;
    }
    while (pos < limit) {
        PdfValue key = next_in(pos, limit);
        if (!key.present())
            return;
        if (key.kind_ != Kind::name)
            continue; // a stray token between entries is passed over
        PdfValue value = next_in(pos, limit);
        if (!fn(key, value))
            return;
        if (!value.present())
            return;
    }
}

template <class Fn> void PdfValue::each_element(Fn&& fn) const {
    if (kind_ != Kind::array)
        return;
    int64_t pos = begin_ + 1, limit = unclosed_ ? end_ : end_ - 1;
    while (pos < limit) {
        PdfValue v = next_in(pos, limit);
        if (!v.present() || !fn(v))
            return;
    }
}
