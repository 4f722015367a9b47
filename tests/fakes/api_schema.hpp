// Checks JSON values against the notation of nymea's published API schema
// (api.json): basic type names, "$ref:" into types, enums and flags, lists
// as one-element arrays, objects whose keys may carry the prefixes "o:"
// (optional), "r:" (read-only) and "d:" (deprecated).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavrik/core/json.hpp"

namespace tavrik::testing {

class ApiSchema {
 public:
  // The schema at `path`; nullopt when the file is not there.
  static std::optional<ApiSchema> load(const std::string& path);

  bool has_method(const std::string& method) const;
  // Problems of a request's params against the method's "params" shape;
  // empty when they fit.
  std::vector<std::string> check_params(const std::string& method, const json& params) const;
  // Problems of a reply's params against the method's "returns" shape.
  std::vector<std::string> check_returns(const std::string& method, const json& params) const;
  // Problems of any value against a schema fragment (e.g. "$ref:Thing").
  std::vector<std::string> check(const json& value, const json& schema,
                                 const std::string& path = "$") const {
    std::vector<std::string> problems;
    check(schema, value, path, problems);
    return problems;
  }
  // The method's entry of the schema (with "params" and "returns").
  const json& method(const std::string& name) const { return api_.at("methods").at(name); }

 private:
  explicit ApiSchema(json api) : api_(std::move(api)) {}
  void check(const json& schema, const json& value, const std::string& path,
             std::vector<std::string>& problems) const;
  json api_;
};

}  // namespace tavrik::testing
