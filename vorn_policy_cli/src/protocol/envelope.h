#pragma once

// The three records of one exchange with the daemon, and the JSON type the
// whole client reads answers with. Built whole and never changed
// afterwards; any thread may read them.

#include <string>

#include <nlohmann/json.hpp>

namespace vorn_cli {

// Any JSON value; members of objects keep their insertion or decoding
// order.
using Json = nlohmann::ordered_json;
// A Json that holds an object: the data of a request or an answer, and a
// whole decoded packet.
using JsonObject = Json;

struct RequestEnvelope {
  std::string id;
  std::string module;
  std::string action;
  JsonObject data = JsonObject::object();

  // "id", "module", "action", "data" in this order; data goes in unchanged.
  JsonObject to_json_object() const {
    JsonObject out = JsonObject::object();
    out["id"] = id;
    out["module"] = module;
    out["action"] = action;
    out["data"] = data.is_null() ? JsonObject::object() : data;
    return out;
  }
};

struct ProgressEnvelope {
  std::string id;
  std::string stage;
  std::string policy_id;
  std::string status;
  std::string message;
};

struct FinalEnvelope {
  std::string id;
  bool ok = false;
  std::string code;
  std::string message;
  JsonObject data = JsonObject::object();
  // The whole final packet as decoded, members the client does not read included.
  JsonObject raw = JsonObject::object();
};

}  // namespace vorn_cli
