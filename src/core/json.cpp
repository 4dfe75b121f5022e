/*
 * Parses and writes JSON for the Json alias. Parsing drives nlohmann's SAX reader into Builder,
 * which keeps a stack of open containers, caps nesting at max_json_depth, lets a repeated key keep
 * its last value and stores integers too large for 64 bits as binary values holding their digits.
 * Writing goes through Writer, whose Layout selects key sorting, separators, indentation and ASCII
 * escaping; canonical, to_line and to_indented are its three fixed layouts. Strings are checked as
 * UTF-8 while written, and doubles are written by format_float.
 */
#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"

namespace tarnwick {
namespace {

// Builds the value from SAX events so that depth is bounded and big integers keep their text.
class Builder {
public:
    explicit Builder(Json& root) : root_(root) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
    // For example 123456789012345678901234 has no '.', 'e' or 'E', so its 24 digit bytes are kept
    // as a big integer, while 1.5 stays a double.
    bool number_float(Json::number_float_t value, const std::string& text) {
        // The reader falls back to a double when an integer overflows 64 bits; keep its digits.
        if (text.find_first_of(".eE") == std::string::npos) {
            return scalar(
                Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), big_integer_subtype));
        }
        return scalar(Json(value));
    }
    bool string(std::string& value) { return scalar(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return scalar(Json(std::move(value))); }

    // Every scalar and every new container goes through place, which sets the root, appends to an
    // array or inserts under pending_key_.
    bool scalar(Json&& value) {
        place(std::move(value));
        return true;
    }

    bool start_object(std::size_t) { return open(Json::object()); }
    // A key arrives as its own event just before its value, so the next place into an object files
    // the value under it.
    bool key(std::string& name) {
        pending_key_ = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    // Returning false stops sax_parse, which then returns false and parse_json throws with
    // message_.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        message_ = error.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (const auto end = message_.find("] ");
            message_.starts_with("[json.exception") && end != std::string::npos) {
            message_.erase(0, end + 2);
        }
        return false;
    }

    const std::string& message() const { return message_; }

private:
    // Objects keep their members in a vector; past a few members a hash index keeps inserts linear.
    static constexpr std::size_t indexed_from = 16;

    // container points at the Json being filled; index maps each key to its position in the member
    // vector and stays empty until the object reaches indexed_from members.
    struct Frame {
        Json* container;
        std::unordered_map<std::string, std::size_t> index;
    };

    // Overwrites the value of an existing member named pending_key_ in place, keeping its
    // position, or appends a new member. Below 16 members a linear scan decides; when the 17th
    // value arrives (size 16, index empty) the index is built from the 16 existing members and
    // then kept current, so later lookups do not rescan the vector.
    Json& insert_member(Frame& frame, Json&& value) {
        auto& members = frame.container->get_ref<Json::object_t&>();
        if (members.size() >= indexed_from && frame.index.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                frame.index.emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
            }
        }
        if (!frame.index.empty()) {
            // try_emplace records members.size() as the position the new member is about to take;
            // when the key already exists, the stored position leads to the member to overwrite.
            const auto [slot, inserted] = frame.index.try_emplace(pending_key_, members.size());
            if (!inserted) {
                return (members.begin() + static_cast<std::ptrdiff_t>(slot->second))->second =
                           std::move(value);
            }
            return members.emplace_back(pending_key_, std::move(value)).second;
        }
        for (auto& member : members) {
            if (member.first == pending_key_) {
                return member.second = std::move(value);  // duplicate key: the last value wins
            }
        }
        return members.emplace_back(pending_key_, std::move(value)).second;
    }

    Json& place(Json&& value) {
        if (stack_.empty()) {
            return root_ = std::move(value);
        }
        Frame& frame = stack_.back();
        if (frame.container->is_array()) {
            return frame.container->emplace_back(std::move(value));
        }
        return insert_member(frame, std::move(value));
    }

    // The depth test runs before anything is placed, so at most max_json_depth containers are ever
    // open. Placing the empty container first and keeping a pointer to it lets its children be
    // added where it already sits.
    bool open(Json&& empty) {
        if (stack_.size() >= max_json_depth) {
            message_ = "JSON nesting is deeper than " + std::to_string(max_json_depth) + " levels";
            return false;
        }
        // The parent is not touched again until this container closes, so the pointer stays valid.
        stack_.push_back(Frame{&place(std::move(empty)), {}});
        return true;
    }

    // Closing only forgets the frame; the finished container is already in its parent.
    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Frame> stack_;
    std::string pending_key_;
    std::string message_;
};

constexpr std::array<char, 16> hex_digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += hex_digits[(unit >> shift) & 0xF];
    }
}

// The single failure raised for every malformed, truncated, overlong or surrogate UTF-8 sequence
// met while writing.
[[noreturn]] void throw_bad_utf8() {
    throw CheckError("文本包含无法编码为 UTF-8 的字符");
}

// Length of the UTF-8 sequence at text[i] and its code point; throws for invalid or surrogate encodings.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& code_point) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 could
    // only encode values beyond 0x10FFFF, so both are refused here.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07u;
    } else {
        throw_bad_utf8();
    }
    // A sequence cut off by the end of the text is refused before any byte past the end is read.
    if (i + length > text.size()) {
        throw_bad_utf8();
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            throw_bad_utf8();
        }
        code_point = (code_point << 6) | (next & 0x3Fu);
    }
    // The smallest code point for each length refuses overlong forms that the lead ranges let
    // through, e.g. E0 80 80 decodes to 0 but three bytes must encode at least 0x800; the table is
    // indexed by length, so entries 0 and 1 are unused.
    constexpr std::array<std::uint32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < smallest[length] || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        throw_bad_utf8();
    }
    return length;
}

bool needs_no_escape(unsigned char byte, Escaping escaping) {
    return byte >= 0x20 && byte != '"' && byte != '\\' && byte < (escaping == Escaping::ascii ? 0x7F : 0x80);
}

void write_string(std::string& out, std::string_view text, Escaping escaping) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the longest run that needs no escaping in one step.
        std::size_t run_end = i;
        while (run_end < text.size() && needs_no_escape(static_cast<unsigned char>(text[run_end]), escaping)) {
            ++run_end;
        }
        out.append(text.substr(i, run_end - i));
        i = run_end;
        if (i == text.size()) {
            break;
        }
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        // Every non-ASCII byte starts a multi-byte sequence that is decoded, so the text is
        // validated even in none mode, where the bytes are then copied unchanged.
        if (byte >= 0x80) {
            std::uint32_t code_point = 0;
            const std::size_t length = decode_utf8(text, i, code_point);
            if (escaping == Escaping::ascii) {
                // Code points above the Basic Multilingual Plane become a UTF-16 surrogate pair;
                // e.g. U+1F600 gives offset 0xF600, high 0xD800 + 0x3D = 0xD83D and low 0xDC00 +
                // 0x200 = 0xDE00.
                if (code_point >= 0x10000) {
                    const std::uint32_t offset = code_point - 0x10000;
                    append_u_escape(out, 0xD800 + (offset >> 10));
                    append_u_escape(out, 0xDC00 + (offset & 0x3FF));
                } else {
                    append_u_escape(out, code_point);
                }
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20 || (byte == 0x7F && escaping == Escaping::ascii)) {
                    append_u_escape(out, byte);
                } else {
                    out += c;
                }
        }
        ++i;
    }
    out += '"';
}

// item_separator is used only when indent is 0; indented output always puts a bare comma and a new
// line between elements, while key_separator is used in every layout.
struct Layout {
    bool sort_keys;
    Escaping escaping;
    const char* item_separator;  // between elements on one line
    const char* key_separator;
    int indent;  // 0: single line
};

// Appends the whole value to one string. layout_ is held by reference, so the Layout must outlive
// the Writer; each public writer builds and uses the Writer within one expression.
class Writer {
public:
    explicit Writer(const Layout& layout) : layout_(layout) {}

    std::string write(const Json& value) {
        write_value(value, 0);
        return std::move(out_);
    }

private:
    // Starts a new line indented by depth times layout_.indent spaces.
    void newline(int depth) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth * layout_.indent), ' ');
    }

    // Called before each element: indented layouts put a comma after the previous element and
    // start a new line at the element's depth, single-line layouts put item_separator between
    // elements only.
    void separator(bool first, int depth) {
        if (layout_.indent > 0) {
            if (!first) {
                out_ += ',';
            }
            newline(depth);
        } else if (!first) {
            out_ += layout_.item_separator;
        }
    }

    // Empty objects are written as {} even in indented form. Sorting works on pointers to the
    // members, so the stored member order of value is never changed.
    void write_object(const Json& value, int depth) {
        if (value.empty()) {
            out_ += "{}";
            return;
        }
        std::vector<const Json::object_t::value_type*> members;
        members.reserve(value.size());
        for (const auto& member : value.get_ref<const Json::object_t&>()) {
            members.push_back(&member);
        }
        if (layout_.sort_keys) {
            // Byte order of UTF-8 is code-point order.
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->first < b->first; });
        }
        out_ += '{';
        bool first = true;
        for (const auto* member : members) {
            separator(first, depth + 1);
            first = false;
            write_string(out_, member->first, layout_.escaping);
            out_ += layout_.key_separator;
            write_value(member->second, depth + 1);
        }
        // Indented form closes on its own line at the parent's depth, e.g. {, then two spaces and
        // "a": 1, then } on the last line.
        if (layout_.indent > 0) {
            newline(depth);
        }
        out_ += '}';
    }

    void write_array(const Json& value, int depth) {
        if (value.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& element : value) {
            separator(first, depth + 1);
            first = false;
            write_value(element, depth + 1);
        }
        if (layout_.indent > 0) {
            newline(depth);
        }
        out_ += ']';
    }

    // depth counts the containers entered, with the root at 0; a value nested deeper than
    // max_json_depth throws, which also bounds the recursion for values built in code rather than
    // parsed.
    void write_value(const Json& value, int depth) {
        if (static_cast<std::size_t>(depth) > max_json_depth) {
            throw CheckError("JSON nesting is deeper than " + std::to_string(max_json_depth) + " levels");
        }
        switch (value.type()) {
            case Json::value_t::object:
                write_object(value, depth);
                break;
            case Json::value_t::array:
                write_array(value, depth);
                break;
            case Json::value_t::string:
                write_string(out_, value.get_ref<const std::string&>(), layout_.escaping);
                break;
            case Json::value_t::boolean:
                out_ += value.get<bool>() ? "true" : "false";
                break;
            case Json::value_t::number_integer:
                out_ += std::to_string(value.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned:
                out_ += std::to_string(value.get<std::uint64_t>());
                break;
            case Json::value_t::number_float:
                out_ += format_float(value.get<double>());
                break;
            // A big integer is written as its stored digits without quotes, so parse_json turns
            // the text back into the same binary value; any other binary is refused.
            case Json::value_t::binary:
                if (!is_big_integer(value)) {
                    throw CheckError("binary values have no JSON form");
                }
                out_.append(value.get_binary().begin(), value.get_binary().end());
                break;
            case Json::value_t::null:
            case Json::value_t::discarded:
                out_ += "null";
                break;
        }
    }

    const Layout& layout_;
    std::string out_;
};

}  // namespace

// Only a binary that carries a subtype equal to big_integer_subtype counts; binary without a
// subtype does not.
bool is_big_integer(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == big_integer_subtype;
}

// sax_parse returns false when Builder stops it at the depth limit or the reader reports an error;
// an empty message falls back to "invalid JSON".
Json parse_json(std::string_view text) {
    Json root;
    Builder builder(root);
    if (!Json::sax_parse(text, &builder)) {
        throw CheckError(builder.message().empty() ? "invalid JSON" : builder.message());
    }
    return root;
}

std::string format_float(double value) {
    // Non-finite values are written as the bare words NaN, Infinity and -Infinity.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+17", then laid out by the exponent.
    std::array<char, 32> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    // digits collects every mantissa digit without sign or decimal point, e.g. "1.2345e+17" gives
    // "12345".
    const std::size_t e_pos = scientific.find('e');
    const bool negative = scientific.front() == '-';
    std::string digits;
    for (const char c : scientific.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    const auto exponent_text = scientific.substr(e_pos + 1);
    // from_chars does not accept a leading '+', so it is skipped; a '-' is read as part of the
    // exponent.
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);

    std::string out = negative ? "-" : "";
    // Exponents -4 through 15 are written positionally: 0.001 ("1e-03") becomes 0.001, 123.0
    // ("1.23e+02") becomes 123.0 with ".0" added because all digits are integer digits, and 0.0
    // ("0e+00") becomes 0.0.
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const auto integer_digits = static_cast<std::size_t>(exponent + 1);
            if (digits.size() <= integer_digits) {
                out += digits;
                out.append(integer_digits - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, integer_digits);
                out += '.';
                out += digits.substr(integer_digits);
            }
        }
        return out;
    }
    // Other exponents keep scientific form with a point only when there is more than one digit and
    // at least two exponent digits, e.g. 1e16 becomes 1e+16 and 1.5e-5 becomes 1.5e-05.
    out += digits.front();
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
    if (magnitude.size() < 2) {
        out += '0';
    }
    out += magnitude;
    return out;
}

// The shared null lives for the whole program, so the reference returned for a missing key or a
// non-object never dangles.
const Json& member_or_null(const Json& value, std::string_view key) {
    static const Json null_value;
    if (!value.is_object()) {
        return null_value;
    }
    const auto found = value.find(key);
    return found == value.end() ? null_value : *found;
}

// Sorted keys, no white space and unescaped UTF-8 make the text depend only on content, not on
// member order, which suits digests and stored snapshot text.
std::string canonical(const Json& value) {
    static constexpr Layout layout{true, Escaping::none, ",", ":", 0};
    return Writer(layout).write(value);
}

// Gives output such as {"a": 1, "b": [1, 2]}.
std::string to_line(const Json& value, Escaping escaping) {
    const Layout layout{false, escaping, ", ", ": ", 0};
    return Writer(layout).write(value);
}

std::string to_indented(const Json& value, Escaping escaping) {
    const Layout layout{false, escaping, ",", ": ", 2};
    return Writer(layout).write(value);
}

}  // namespace tarnwick
