// The API description document.
#include "core/http/openapi.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/base/ascii.h"

namespace itemgate::http {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr std::string_view kEnvelope = "Envelope";
constexpr std::string_view kAllMethods[] = {"get", "post", "put", "delete",
                                            "patch"};

void Str(Writer& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void Key(Writer& w, std::string_view s) {
  w.Key(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// The methods of a route in written order, each once; "all" and "*" stand
// for every common method. Names OpenAPI does not know are left out.
std::vector<std::string> Methods(std::string_view list) {
  static const std::set<std::string, std::less<>> kKnown = {
      "get", "put", "post", "delete", "options", "head", "patch", "trace"};
  std::vector<std::string> out;
  auto add = [&out](std::string m) {
    if (std::find(out.begin(), out.end(), m) == out.end())
      out.push_back(std::move(m));
  };
  while (true) {
    const auto comma = list.find(',');
    const std::string m =
        ascii::Lowered(ascii::TrimSpace(list.substr(0, comma)));
    if (m == "all" || m == "*") {
      for (auto a : kAllMethods) add(std::string(a));
    } else if (kKnown.count(m) != 0) {
      add(m);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool HasBody(std::string_view method) {
  return method == "post" || method == "put" || method == "patch" ||
         method == "delete";
}

// "/articulo/scan" → "ArticuloScanReq".
std::string SchemaName(const ApiRoute& r) {
  if (!r.schema_name.empty()) return r.schema_name;
  std::string out;
  bool upper = true;
  for (char c : r.path) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += upper ? ascii::Upper(c) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return (out.empty() ? std::string("Root") : out) + "Req";
}

// "get" + "/articulo/scan" → "get_articulo_scan".
std::string OperationId(std::string_view method, std::string_view path) {
  std::string out(method);
  for (char c : path) {
    out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  while (out.find("__") != std::string::npos) out.erase(out.find("__"), 1);
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

void Ref(Writer& w, std::string_view schema) {
  w.StartObject();
  Key(w, "$ref");
  Str(w, "#/components/schemas/" + std::string(schema));
  w.EndObject();
}

void TextSchema(Writer& w, const std::string& description) {
  w.StartObject();
  Key(w, "type");
  Str(w, "string");
  if (!description.empty()) {
    Key(w, "description");
    Str(w, description);
  }
  w.EndObject();
}

void Security(Writer& w) {
  // Either scheme will do.
  Key(w, "security");
  w.StartArray();
  for (const char* scheme : {"ApiKeyHeader", "BearerKey"}) {
    w.StartObject();
    Key(w, scheme);
    w.StartArray();
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

// The route's fields as optional query parameters.
void Parameters(Writer& w, const ApiRoute& r) {
  Key(w, "parameters");
  w.StartArray();
  for (const ApiField& f : r.fields) {
    w.StartObject();
    Key(w, "name");
    Str(w, f.name);
    Key(w, "in");
    Str(w, "query");
    if (!f.description.empty()) {
      Key(w, "description");
      Str(w, f.description);
    }
    Key(w, "required");
    w.Bool(false);
    Key(w, "schema");
    TextSchema(w, "");
    w.EndObject();
  }
  w.EndArray();
}

// The same fields as an optional body of any media type the binding reads.
void RequestBody(Writer& w, const std::string& schema) {
  Key(w, "requestBody");
  w.StartObject();
  Key(w, "required");
  w.Bool(false);
  Key(w, "content");
  w.StartObject();
  for (const char* media :
       {"application/json", "application/x-www-form-urlencoded",
        "multipart/form-data"}) {
    Key(w, media);
    w.StartObject();
    Key(w, "schema");
    Ref(w, schema);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

// The one answer of a route: the envelope, or the route's own media type.
void Responses(Writer& w, const ApiRoute& r) {
  Key(w, "responses");
  w.StartObject();
  Key(w, "200");
  w.StartObject();
  Key(w, "description");
  Str(w, r.response_media_type.empty()
             ? "The envelope: code 200 and the data on success, "
               "the error's code and text otherwise."
             : "The answer.");
  Key(w, "content");
  w.StartObject();
  if (r.response_media_type.empty()) {
    Key(w, "application/json");
    w.StartObject();
    Key(w, "schema");
    Ref(w, kEnvelope);
    w.EndObject();
  } else {
    Key(w, r.response_media_type);
    w.StartObject();
    Key(w, "schema");
    TextSchema(w, "");
    if (!r.response_example.empty()) {
      Key(w, "example");
      Str(w, r.response_example);
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  w.EndObject();
}

void Operation(Writer& w, const ApiRoute& r, const std::string& method,
               const std::string& schema, std::set<std::string>& operation_ids,
               bool secured) {
  w.StartObject();
  if (secured) Security(w);
  if (!r.tag.empty()) {
    Key(w, "tags");
    w.StartArray();
    Str(w, r.tag);
    w.EndArray();
  }
  if (!r.summary.empty()) {
    Key(w, "summary");
    Str(w, r.summary);
  }
  std::string id = OperationId(method, r.path);
  for (int n = 2; !operation_ids.insert(id).second; ++n) {
    id = OperationId(method, r.path) + "_" + std::to_string(n);
  }
  Key(w, "operationId");
  Str(w, id);
  if (!r.fields.empty()) {
    Parameters(w, r);
    if (HasBody(method)) RequestBody(w, schema);
  }
  Responses(w, r);
  w.EndObject();
}

void EnvelopeSchema(Writer& w) {
  w.StartObject();
  Key(w, "type");
  Str(w, "object");
  Key(w, "required");
  w.StartArray();
  for (const char* k : {"code", "message", "data"}) Str(w, k);
  w.EndArray();
  Key(w, "properties");
  w.StartObject();
  Key(w, "code");
  w.StartObject();
  Key(w, "type");
  Str(w, "integer");
  Key(w, "format");
  Str(w, "int32");
  Key(w, "description");
  Str(w, "200 on success, else the error's code (50 when it has none)");
  w.EndObject();
  Key(w, "message");
  TextSchema(w, "\"OK\" on success, else the error's text");
  Key(w, "data");
  w.StartObject();
  Key(w, "description");
  Str(w, "The route's answer; every value inside it is a text");
  Key(w, "nullable");
  w.Bool(true);
  w.EndObject();
  w.EndObject();
  w.EndObject();
}

void Info(Writer& w, const ApiInfo& info) {
  Key(w, "info");
  w.StartObject();
  Key(w, "title");
  Str(w, info.title);
  if (!info.description.empty()) {
    Key(w, "description");
    Str(w, info.description);
  }
  Key(w, "version");
  Str(w, info.version);
  w.EndObject();
}

// The request schema name of each route, in route order, made unique.
std::vector<std::string> SchemaNames(std::span<const ApiRoute> routes) {
  std::vector<std::string> names;
  for (const ApiRoute& r : routes) {
    std::string name = SchemaName(r);
    const std::string base = name;
    for (int n = 2; name == kEnvelope ||
                    std::find(names.begin(), names.end(), name) != names.end();
         ++n) {
      name = base + std::to_string(n);
    }
    names.push_back(std::move(name));
  }
  return names;
}

// A route whose request schema a body refers to, by that schema's name.
using UsedSchema = std::pair<std::string, const ApiRoute*>;

// The "paths" object; returns the request schemas its operations refer to.
std::vector<UsedSchema> Paths(Writer& w, std::span<const ApiRoute> routes,
                              const ApiInfo& info) {
  // Routes sharing a path are one path item; paths keep their first order.
  std::vector<std::string> paths;
  for (const ApiRoute& r : routes) {
    if (std::find(paths.begin(), paths.end(), r.path) == paths.end())
      paths.push_back(r.path);
  }
  const std::vector<std::string> names = SchemaNames(routes);
  std::set<std::string> operation_ids;
  std::vector<UsedSchema> schemas;
  Key(w, "paths");
  w.StartObject();
  for (const std::string& path : paths) {
    Key(w, path);
    w.StartObject();
    std::set<std::string> done;
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const ApiRoute& r = routes[i];
      if (r.path != path) continue;
      bool used = false;
      for (const std::string& m : Methods(r.methods)) {
        if (!done.insert(m).second) continue;
        Key(w, m);
        Operation(w, r, m, names[i], operation_ids,
                  info.api_key_schemes && r.path.starts_with("/articulo/"));
        used = used || (HasBody(m) && !r.fields.empty());
      }
      if (used) schemas.emplace_back(names[i], &r);
    }
    w.EndObject();
  }
  w.EndObject();
  return schemas;
}

void SecuritySchemes(Writer& w) {
  Key(w, "securitySchemes");
  w.StartObject();
  Key(w, "ApiKeyHeader");
  w.StartObject();
  Key(w, "type");
  Str(w, "apiKey");
  Key(w, "in");
  Str(w, "header");
  Key(w, "name");
  Str(w, "X-API-Key");
  w.EndObject();
  Key(w, "BearerKey");
  w.StartObject();
  Key(w, "type");
  Str(w, "http");
  Key(w, "scheme");
  Str(w, "bearer");
  w.EndObject();
  w.EndObject();
}

void Components(Writer& w, const ApiInfo& info,
                const std::vector<UsedSchema>& schemas) {
  Key(w, "components");
  w.StartObject();
  if (info.api_key_schemes) SecuritySchemes(w);
  Key(w, "schemas");
  w.StartObject();
  Key(w, kEnvelope);
  EnvelopeSchema(w);
  for (const auto& [name, r] : schemas) {
    Key(w, name);
    w.StartObject();
    Key(w, "type");
    Str(w, "object");
    Key(w, "properties");
    w.StartObject();
    for (const ApiField& f : r->fields) {
      Key(w, f.name);
      TextSchema(w, f.description);
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

std::string OpenApiJson(std::span<const ApiRoute> routes, const ApiInfo& info) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  Key(w, "openapi");
  Str(w, "3.0.3");
  Info(w, info);
  const std::vector<UsedSchema> schemas = Paths(w, routes, info);
  Components(w, info, schemas);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace itemgate::http
