#pragma once
// What a native command body answers: a JSON value, a raw byte body (the
// preview frame), or a CommandError whose text rejects the page's promise.
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace chorvia {

struct CommandError {
  std::string text;
};

struct RawBytes {
  std::string data;
};

// ordered_json keeps its keys in insertion order on the wire (records such as
// DesktopSource whose key order is part of the contract).
using Outcome = std::variant<nlohmann::json, nlohmann::ordered_json, RawBytes, CommandError>;

inline Outcome ok_null() { return nlohmann::json(nullptr); }

}  // namespace chorvia
