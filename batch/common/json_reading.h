// Reading JSON documents with messages that name the file and the place:
// "scene.json: nodes[1].keys[0].frame: expected a number".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

/// The deepest nesting of arrays and objects a document may have. Scene and
/// settings files need four levels; the bound keeps what a hostile document
/// costs (the library builds every level it opens) to little more than its size.
constexpr int kMaxJsonDepth = 64;
/// The longest number a document may write, in characters. A double needs a few
/// dozen; the bound keeps what one costs to read linear in its length (a C
/// runtime's reader of a number of a million digits takes a minute).
constexpr size_t kMaxJsonNumberChars = 1000;

/// Parses `text`; throws BatchError "name: not valid JSON: line L, column C:
/// problem" (what the library quotes of the document cut to a few dozen
/// characters), "name: not valid here: arrays and objects nested more than 64
/// deep, at line L, column C", "name: not valid here: a number of more than 1000
/// characters, at line L, column C", "name: place: the field "KEY" is given
/// twice" (a key twice in one object, compared as decoded: "fps" and
/// "f\u0070s" are one), or "name: out of memory while reading it".
nlohmann::json ParseJsonText(const std::string& text, const std::string& name);

/// A place in a document, for messages and typed reads. Every read throws
/// BatchError "file: place: problem" when the value is not as expected.
class JsonPlace {
public:
    JsonPlace(const std::string& file, const nlohmann::json& value) : file_(file), path_(), value_(value) {}

    JsonPlace Field(const std::string& key) const;  ///< value must be an object holding key
    JsonPlace Item(size_t i) const;                 ///< value must be an array
    bool Has(const std::string& key) const { return value_.is_object() && value_.contains(key); }

    const nlohmann::json& Value() const { return value_; }
    [[noreturn]] void Fail(const std::string& problem) const;

    /// value must be an object of no other keys than these
    void ExpectObject(std::initializer_list<const char*> allowedKeys) const;
    void ExpectObject(const std::vector<std::string>& allowedKeys) const;
    const nlohmann::json& Array() const;
    double Number() const;  ///< a finite number
    int64_t Integer(int64_t lo, int64_t hi) const;
    bool Boolean() const;
    std::string String() const;
    std::string Where() const { return path_.empty() ? "(top level)" : path_; }

private:
    JsonPlace(const std::string& file, const std::string& path, const nlohmann::json& value)
        : file_(file), path_(path), value_(value)
    {
    }

    std::string file_;
    std::string path_;
    const nlohmann::json& value_;
};
