// SPDX-License-Identifier: GPL-3.0-or-later
// A strict reader of JSON for the tests: what a game engine's loader reads
// back from a file the program wrote.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tilvane::testing {

struct JsonValue {
    enum class Type { null, boolean, number, string, array, object } type = Type::null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    // Throws std::runtime_error for a missing member or index.
    const JsonValue& operator[](const std::string& key) const;
    const JsonValue& operator[](size_t index) const;
    int as_int() const;
};

// Throws std::runtime_error on anything that is not one well-formed JSON
// value (with only white space around it).
JsonValue parse_json(const std::string& text);

}  // namespace tilvane::testing
