// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/json_reader.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tilvane::testing {

// Parses JSON text into a tree of JsonValue by recursive descent and gives checked access to it.
// parse_json makes one Parser, whose cursor at_ only moves forward as value() reads an item and
// calls itself for each array item or member value. A parse error is thrown, so a half-built tree
// is never returned. The lookups throw too, rather than hand back a default, so a test stops at
// the first wrong name, index or type.
const JsonValue& JsonValue::operator[](const std::string& key) const {
    const auto found = members.find(key);
    if (type != Type::object || found == members.end())
        throw std::runtime_error("no member '" + key + "'");
    return found->second;
}

const JsonValue& JsonValue::operator[](size_t index) const {
    if (type != Type::array || index >= items.size())
        throw std::runtime_error("no item " + std::to_string(index));
    return items[index];
}

int JsonValue::as_int() const {
    // The test is on the value, not the spelling: 3.0 and 1e2 pass, 3.5 throws.
    if (type != Type::number || number != std::floor(number))
        throw std::runtime_error("not a whole number");
    return static_cast<int>(number);
}

namespace {

class Parser {
  public:
    explicit Parser(const std::string& text) : s_(text) {}

    JsonValue document() {
        JsonValue v = value();
        space();
        if (at_ != s_.size()) fail("text after the value");
        return v;
    }

  private:
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error("bad JSON at " + std::to_string(at_) + ": " + why);
    }
    void space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t'))
            ++at_;
    }
    // Skips white space even when c is not found, but steps over c only on a match.
    bool take(char c) {
        space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail(std::string("expected '") + c + "'");
    }
    bool word(const char* w) {
        const std::string t(w);
        // Near the end of the text compare sees fewer characters, so a cut word such as "tru" does
        // not match.
        if (s_.compare(at_, t.size(), t) != 0) return false;
        at_ += t.size();
        return true;
    }

    JsonValue value() {
        space();
        if (at_ >= s_.size()) fail("no value");
        JsonValue v;
        const char c = s_[at_];
        if (c == '{') {
            v.type = JsonValue::Type::object;
            ++at_;
            // The loop below demands a key on every turn, so an empty object has to be taken here;
            // {"a":1,} fails for the same reason.
            if (take('}')) return v;
            do {
                space();
                const std::string key = string();
                expect(':');
                if (!v.members.emplace(key, value()).second) fail("repeated key " + key);
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            v.type = JsonValue::Type::array;
            ++at_;
            if (take(']')) return v;
            do v.items.push_back(value());
            while (take(','));
            expect(']');
        } else if (c == '"') {
            v.type = JsonValue::Type::string;
            v.text = string();
        } else if (word("true") || word("false")) {
            v.type = JsonValue::Type::boolean;
            // The word just passed ends in "ue" or "se", which tells true from false.
            v.boolean = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';
        } else if (word("null")) {
        } else {
            const char* begin = s_.c_str() + at_;
            char* end = nullptr;
            // strtod would by itself also take "inf" or a leading plus sign, so the first
            // character is checked beforehand.
            if (!(c == '-' || (c >= '0' && c <= '9'))) fail("unexpected character");
            v.type = JsonValue::Type::number;
            v.number = std::strtod(begin, &end);
            at_ += static_cast<size_t>(end - begin);
        }
        return v;
    }

    std::string string() {
        if (at_ >= s_.size() || s_[at_] != '"') fail("expected a string");
        ++at_;
        std::string out;
        while (at_ < s_.size() && s_[at_] != '"') {
            // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20.
            const unsigned char c = static_cast<unsigned char>(s_[at_++]);
            if (c < 0x20) fail("control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ >= s_.size()) fail("cut escape");
            const char e = s_[at_++];
            if (e == 'u') {
                if (at_ + 4 > s_.size()) fail("cut \\u");
                const unsigned code = std::stoul(s_.substr(at_, 4), nullptr, 16);
                at_ += 4;
                if (code >= 0x80) fail("the tests read only \\u escapes below 0x80");
                out += static_cast<char>(code);
            } else {
                const std::string from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
                // from and to pair up by position: n is at index 5 of one and the line feed at
                // index 5 of the other.
                const auto k = from.find(e);
                if (k == std::string::npos) fail("unknown escape");
                out += to[k];
            }
        }
        if (at_ >= s_.size()) fail("unterminated string");
        ++at_;
        return out;
    }

    // A reference, so the text must outlive the parser; parse_json uses both within one
    // expression.
    const std::string& s_;
    size_t at_ = 0;
};

}  // namespace

JsonValue parse_json(const std::string& text) {
    return Parser(text).document();
}

}  // namespace tilvane::testing
