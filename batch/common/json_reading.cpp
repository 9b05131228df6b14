#include "batch/common/json_reading.h"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/common/message_text.h"

namespace {

// Worded with its article to complete "expected ..., found ...". The library's signed, unsigned
// and floating number types share the default case.
const char* KindOf(const nlohmann::json& v)
{
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "true or false";
    default: return "a number";
    }
}

/// Throws BatchError when `text` nests arrays and objects deeper than
/// kMaxJsonDepth, or writes a number of more than kMaxJsonNumberChars, naming
/// the line and column (in bytes, from 1) of the first bracket too deep or of
/// the number. Brackets and digits in strings do not count; a document that
/// does not balance is left to the parser to report.
void CheckShape(const std::string& text, const std::string& name)
{
    int depth = 0;
    size_t line = 1, lineStart = 0;
    bool inString = false;
    size_t numberStart = 0, numberChars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        // A number starts with a digit or a minus sign.
        if (numberChars > 0 ? (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'
                            : (c >= '0' && c <= '9') || c == '-') {
            if (numberChars++ == 0)
                numberStart = i;
            if (numberChars > kMaxJsonNumberChars)
                throw BatchError(name + ": not valid here: a number of more than " +
                                 std::to_string(kMaxJsonNumberChars) + " characters, at line " + std::to_string(line) +
                                 ", column " + std::to_string(numberStart - lineStart + 1));
            continue;
        }
        numberChars = 0;
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > kMaxJsonDepth)
                throw BatchError(name + ": not valid here: arrays and objects nested more than " +
                                 std::to_string(kMaxJsonDepth) + " deep, at line " + std::to_string(line) +
                                 ", column " + std::to_string(i - lineStart + 1));
            break;
        case ']':
        case '}': --depth; break;
        case '\n':
            ++line;
            lineStart = i + 1;
            break;
        default: break;
        }
    }
}

/// The library's message with what it quotes of the document ("last read:
/// '...'", "number overflow parsing '...'") cut to kQuotedChars, at a character.
std::string ShortenedQuote(std::string message)
{
    constexpr size_t kQuotedChars = 60;
    size_t open = message.find("last read: '");
    if (open != std::string::npos)
        open += std::strlen("last read: ");
    else if ((open = message.find("parsing '")) != std::string::npos)
        open += std::strlen("parsing ");
    else
        return message;
    // The quoted text may hold apostrophes itself, so the longer ending is looked for first and
    // the last apostrophe is only the fallback.
    size_t close = message.find("'; expected", open + 1);
    if (close == std::string::npos)
        close = message.rfind('\'');
    // When the opening quote is the only one, close equals open; testing that first also keeps the
    // unsigned subtraction from wrapping.
    if (close <= open || close - open - 1 <= kQuotedChars)
        return message;
    // A quote of 100 bytes keeps its first 60, then "...", then the closing quote and what
    // follows. Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to a
    // character's first byte rather than splitting it.
    size_t cut = open + 1 + kQuotedChars;
    while (cut > open + 1 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
        --cut;
    return message.substr(0, cut) + "..." + message.substr(close);
}

/// The document as the library's parser builds it (its SAX events into the
/// same values), but for a key given twice in one object, which the library
/// would take with the last value and drop the other without a word: that
/// throws BatchError "name: place: the field "KEY" is given twice", the place
/// being the object's ("nodes[1]"; none at the top level). Keys compare as
/// the parser decodes them.
class DocumentWithoutDuplicateKeys {
public:
    using json = nlohmann::json;

    DocumentWithoutDuplicateKeys(const std::string& name, json& root) : name_(name), root_(root) {}

    bool null() { return Put(nullptr); }
    bool boolean(bool v) { return Put(v); }
    bool number_integer(json::number_integer_t v) { return Put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return Put(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return Put(v); }
    bool string(json::string_t& v) { return Put(std::move(v)); }
    bool binary(json::binary_t& v) { return Put(json::binary(std::move(v))); }
    bool start_object(std::size_t) { return Open(json::object()); }
    bool start_array(std::size_t) { return Open(json::array()); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool key(json::string_t& k)
    {
        const auto placed = levels_.back().value->get_ref<json::object_t&>().emplace(k, nullptr);
        if (!placed.second) {
            const std::string place = Place();
            throw BatchError(name_ + ": " + (place.empty() ? std::string() : place + ": ") + "the field " + Quoted(k) +
                             " is given twice");
        }
        levels_.back().key = &placed.first->first;
        next_ = &placed.first->second;
        return true;
    }

    /// The parser's own exception, of its own type, as its DOM builder throws it.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e)
    {
        throw e;
    }

private:
    struct Level {
        json* value;             ///< an object or an array of the document
        const std::string* key;  ///< of an object, the last key read
    };

    /// Puts `v` where the next value goes; the place it took.
    json* Emplace(json&& v)
    {
        if (levels_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& container = *levels_.back().value;
        if (container.is_array()) {
            auto& items = container.get_ref<json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *next_ = std::move(v);
        return next_;
    }
    template <class T>
    bool Put(T&& v)
    {
        Emplace(json(std::forward<T>(v)));
        return true;
    }
    bool Open(json&& container)
    {
        json* at = Emplace(std::move(container));
        levels_.push_back(Level{at, nullptr});
        return true;
    }
    bool Close()
    {
        levels_.pop_back();
        return true;
    }

    /// The innermost object's place, as JsonPlace names it ("nodes[1].keys[0]").
    std::string Place() const
    {
        std::string place;
        for (size_t i = 0; i + 1 < levels_.size(); ++i) {
            const json& v = *levels_[i].value;
            if (v.is_object())
                place += (place.empty() ? "" : ".") + *levels_[i].key;
            else
                place += "[" + std::to_string(v.size() - 1) + "]";
        }
        return place;
    }

    const std::string& name_;
    json& root_;
    std::vector<Level> levels_;
    json* next_ = nullptr;  ///< in the innermost object, the value of its last key
};

}  // namespace

nlohmann::json ParseJsonText(const std::string& text, const std::string& name)
{
    CheckShape(text, name);
    try {
        nlohmann::json doc;
        DocumentWithoutDuplicateKeys sax(name, doc);
        nlohmann::json::sax_parse(text, &sax);
        return doc;
    } catch (const std::bad_alloc&) {
        throw BatchError(name + ": out of memory while reading it");
    } catch (const nlohmann::json::parse_error& e) {
        // The library's message reads "[json.exception.parse_error.N] parse error at line L,
        // column C: ..."; keep the part from "line".
        std::string message = e.what();
        const size_t at = message.find("at line ");
        if (at != std::string::npos)
            message = message.substr(at + 3);
        else if (message.find("] ") != std::string::npos)
            message = message.substr(message.find("] ") + 2);
        throw BatchError(name + ": not valid JSON: " + ShortenedQuote(message));
    } catch (const nlohmann::json::exception& e) {
        // A number beyond the double range ("1e400") is the one such case.
        std::string message = e.what();
        if (message.find("] ") != std::string::npos)
            message = message.substr(message.find("] ") + 2);
        throw BatchError(name + ": not valid JSON: " + ShortenedQuote(message));
    }
}

JsonPlace JsonPlace::Field(const std::string& key) const
{
    if (!value_.is_object())
        Fail("expected an object");
    if (!value_.contains(key))
        Fail("missing field " + Quoted(key));
    // The root has an empty path, so its fields start without a dot: "a", then "a.b".
    return JsonPlace(file_, path_.empty() ? key : path_ + "." + key, value_.at(key));
}

JsonPlace JsonPlace::Item(size_t i) const
{
    // Array() rejects a value of another kind first. `i` must be below the array's size, since
    // at() answers a larger one with the library's own exception, not a BatchError.
    return JsonPlace(file_, path_ + "[" + std::to_string(i) + "]", Array().at(i));
}

void JsonPlace::Fail(const std::string& problem) const
{
    // Always throws; the checks in the other methods count on it not returning, as they go
    // straight on to use the value.
    throw BatchError(path_.empty() ? file_ + ": " + problem : file_ + ": " + path_ + ": " + problem);
}

void JsonPlace::ExpectObject(std::initializer_list<const char*> allowedKeys) const
{
    ExpectObject(std::vector<std::string>(allowedKeys.begin(), allowedKeys.end()));
}

void JsonPlace::ExpectObject(const std::vector<std::string>& allowedKeys) const
{
    if (!value_.is_object())
        Fail(std::string("expected an object, found ") + KindOf(value_));
    // Only unknown keys are refused, at the first one met. An absent key passes here and is
    // reported by Field when it is asked for; an empty object passes too.
    for (auto it = value_.begin(); it != value_.end(); ++it) {
        bool known = false;
        for (const std::string& k : allowedKeys)
            known = known || it.key() == k;
        if (!known) {
            std::string list;
            for (const std::string& k : allowedKeys)
                list += (list.empty() ? "" : ", ") + k;
            Fail("unknown field " + Quoted(it.key()) + " (known: " + list + ")");
        }
    }
}

const nlohmann::json& JsonPlace::Array() const
{
    if (!value_.is_array())
        Fail(std::string("expected an array, found ") + KindOf(value_));
    return value_;
}

double JsonPlace::Number() const
{
    if (!value_.is_number())
        Fail(std::string("expected a number, found ") + KindOf(value_));
    const double v = value_.get<double>();
    if (!std::isfinite(v))
        Fail("expected a finite number");
    return v;
}

int64_t JsonPlace::Integer(int64_t lo, int64_t hi) const
{
    const double v = Number();
    if (std::trunc(v) != v)
        Fail("expected a whole number, found " + value_.dump());
    if (v < double(lo) || v > double(hi))
        Fail("out of range: " + value_.dump() + " is not in " + std::to_string(lo) + " to " + std::to_string(hi));
    return value_.is_number_unsigned()  ? int64_t(value_.get<uint64_t>())
           : value_.is_number_integer() ? value_.get<int64_t>()
                                        : int64_t(v);
}

bool JsonPlace::Boolean() const
{
    if (!value_.is_boolean())
        Fail(std::string("expected true or false, found ") + KindOf(value_));
    return value_.get<bool>();
}

std::string JsonPlace::String() const
{
    if (!value_.is_string())
        Fail(std::string("expected a string, found ") + KindOf(value_));
    return value_.get<std::string>();
}
