#pragma once

#include <any>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "korvalith/util/errors.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith {

// JSON keeps insertion order everywhere: wire messages and payload bodies are compared by it.
using Json = nlohmann::ordered_json;

// The payload of a message between agents.
using Payload = std::any;

// A JSON value handed on without copying: whoever holds it only reads it. A payload holding one
// reads as a Json through payload_as, so receivers take either.
using SharedJson = std::shared_ptr<const Json>;

// Readable name of a type, for error and log texts.
std::string type_name(const std::type_info& type);

// Checks a payload's type; a mismatch is an assertion naming the expected type.
template <class T>
const T& payload_as(const Payload& payload) {
  if (const T* value = std::any_cast<T>(&payload)) return *value;
  if constexpr (std::is_same_v<T, Json>) {
    if (const SharedJson* shared = std::any_cast<SharedJson>(&payload); shared != nullptr && *shared)
      return **shared;
  }
  throw AssertionError("payload is not " + type_name(typeid(T)) + " but " +
                       (payload.has_value() ? type_name(payload.type()) : std::string(NONE_TEXT)));
}

}  // namespace korvalith
