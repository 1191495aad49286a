// The API description: content from route records, and validity as an
// OpenAPI 3.0 document by a structural check of our own.
#include "core/http/openapi.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <regex>
#include <set>

namespace itemgate {
namespace openapi_fixture {

struct ScanReq {
  static constexpr http::RouteMeta kMeta{"/articulo/scan", "post,get", "t_item_info",
                                         "查询商品信息"};
  static constexpr http::FieldDoc kUsercodeDoc{"Usercode", "商品编码，条码 tm，sxx"};
  static constexpr std::span<const http::FieldDoc> kFieldDocs{&kUsercodeDoc, 1};
  std::string Usercode;
};
struct ScanRes {};

struct GetClassReq {
  static constexpr http::RouteMeta kMeta{"/articulo/getClass", "POST, get", "t_item_lb",
                                         "类别"};
  static constexpr std::span<const http::FieldDoc> kFieldDocs{};
};
struct GetClassRes {};

struct HelloReq {
  static constexpr http::RouteMeta kMeta{"/hello", "get", "Hello", "You first hello api"};
};
struct HelloRes {
  static constexpr std::string_view kLine = "Hello World!";
  static constexpr std::string_view kExample = "string";
};

}  // namespace openapi_fixture

template <>
std::span<const Field<openapi_fixture::ScanReq>> FieldsOf<openapi_fixture::ScanReq>() {
  static const Field<openapi_fixture::ScanReq> kFields[] = {
      {"Usercode", "", "usercode", &openapi_fixture::ScanReq::Usercode}};
  return kFields;
}
template <>
std::span<const Field<openapi_fixture::GetClassReq>> FieldsOf<openapi_fixture::GetClassReq>() {
  return {};
}
template <>
std::span<const Field<openapi_fixture::HelloReq>> FieldsOf<openapi_fixture::HelloReq>() {
  return {};
}

namespace http {
namespace {

using rapidjson::Value;

// Structural rules of OpenAPI 3.0 documents: required members, allowed
// member names, enumerations, unique operation ids and parameters, and
// references that resolve. Returns one line per problem.
class Checker {
 public:
  explicit Checker(const rapidjson::Document& doc) : doc_(doc) {}

  std::vector<std::string> Run() {
    if (!doc_.IsObject()) return {"document is not an object"};
    Allowed(doc_, "", {"openapi", "info", "servers", "paths", "components", "security", "tags",
                       "externalDocs"});
    const Value* v = Member(doc_, "openapi", "");
    if (v && (!v->IsString() || !std::regex_match(v->GetString(), std::regex(R"(3\.0\.\d+)")))) {
      Problem("openapi: not 3.0.x");
    }
    if (const Value* info = Object(doc_, "info", "")) {
      Allowed(*info, "info", {"title", "description", "termsOfService", "contact", "license",
                              "version"});
      String(*info, "title", "info");
      String(*info, "version", "info");
    }
    if (const Value* comps = doc_.FindMember("components") != doc_.MemberEnd()
                                 ? &doc_["components"]
                                 : nullptr) {
      if (comps->HasMember("schemas")) {
        for (const auto& s : (*comps)["schemas"].GetObject()) {
          const std::string name = s.name.GetString();
          if (!std::regex_match(name, std::regex(R"([A-Za-z0-9.\-_]+)"))) {
            Problem("bad schema name " + name);
          }
          Schema(s.value, "components.schemas." + name);
        }
      }
    }
    if (const Value* paths = Object(doc_, "paths", "")) {
      for (const auto& p : paths->GetObject()) {
        const std::string path = p.name.GetString();
        if (path.empty() || path[0] != '/') Problem("path does not start with /: " + path);
        if (!p.value.IsObject()) {
          Problem(path + ": not an object");
          continue;
        }
        Allowed(p.value, path, {"summary", "description", "get", "put", "post", "delete",
                                "options", "head", "patch", "trace", "servers", "parameters",
                                "$ref"});
        for (const auto& op : p.value.GetObject()) {
          const std::string m = op.name.GetString();
          if (kMethods.count(m)) Operation(op.value, path + "." + m);
        }
      }
    }
    return problems_;
  }

 private:
  inline static const std::set<std::string> kMethods = {"get", "put", "post", "delete",
                                                        "options", "head", "patch", "trace"};

  void Problem(std::string p) { problems_.push_back(std::move(p)); }

  void Allowed(const Value& obj, const std::string& at, std::set<std::string> names) {
    for (const auto& m : obj.GetObject()) {
      const std::string n = m.name.GetString();
      if (!names.count(n) && n.rfind("x-", 0) != 0) Problem(at + ": unknown member " + n);
    }
  }
  const Value* Member(const Value& obj, const char* name, const std::string& at) {
    auto it = obj.FindMember(name);
    if (it == obj.MemberEnd()) {
      Problem(at + ": missing " + name);
      return nullptr;
    }
    return &it->value;
  }
  const Value* Object(const Value& obj, const char* name, const std::string& at) {
    const Value* v = Member(obj, name, at);
    if (v && !v->IsObject()) {
      Problem(at + "." + name + ": not an object");
      return nullptr;
    }
    return v;
  }
  void String(const Value& obj, const char* name, const std::string& at) {
    const Value* v = Member(obj, name, at);
    if (v && !v->IsString()) Problem(at + "." + name + ": not a string");
  }

  void Operation(const Value& op, const std::string& at) {
    if (!op.IsObject()) return Problem(at + ": not an object");
    Allowed(op, at, {"tags", "summary", "description", "externalDocs", "operationId",
                     "parameters", "requestBody", "responses", "callbacks", "deprecated",
                     "security", "servers"});
    if (op.HasMember("tags")) {
      if (!op["tags"].IsArray()) Problem(at + ".tags: not an array");
      else for (const auto& t : op["tags"].GetArray()) if (!t.IsString()) Problem(at + ".tags: not text");
    }
    if (op.HasMember("operationId")) {
      if (!op["operationId"].IsString()) Problem(at + ".operationId: not text");
      else if (!operation_ids_.insert(op["operationId"].GetString()).second) {
        Problem(at + ": operationId repeated");
      }
    }
    if (op.HasMember("parameters")) {
      std::set<std::string> seen;
      for (const auto& p : op["parameters"].GetArray()) {
        if (!p.IsObject()) {
          Problem(at + ".parameters: not an object");
          continue;
        }
        Allowed(p, at + ".parameters", {"name", "in", "description", "required", "deprecated",
                                        "allowEmptyValue", "style", "explode", "allowReserved",
                                        "schema", "example", "examples", "content"});
        String(p, "name", at + ".parameters");
        const Value* in = Member(p, "in", at + ".parameters");
        static const std::set<std::string> kIn = {"query", "header", "path", "cookie"};
        if (in && (!in->IsString() || !kIn.count(in->GetString()))) Problem(at + ": bad in");
        if (in && in->IsString() && std::string(in->GetString()) == "path" &&
            !(p.HasMember("required") && p["required"].IsTrue())) {
          Problem(at + ": path parameter not required");
        }
        if (p.HasMember("schema") == p.HasMember("content")) {
          Problem(at + ": parameter needs exactly one of schema and content");
        }
        if (p.HasMember("schema")) Schema(p["schema"], at + ".parameters.schema");
        if (p.HasMember("name") && p["name"].IsString() && in && in->IsString() &&
            !seen.insert(std::string(p["name"].GetString()) + "/" + in->GetString()).second) {
          Problem(at + ": parameter repeated");
        }
      }
    }
    if (op.HasMember("requestBody")) {
      const Value& body = op["requestBody"];
      Allowed(body, at + ".requestBody", {"description", "content", "required"});
      if (const Value* content = Object(body, "content", at + ".requestBody")) {
        if (content->ObjectEmpty()) Problem(at + ".requestBody: empty content");
        Content(*content, at + ".requestBody");
      }
    }
    if (const Value* responses = Object(op, "responses", at)) {
      if (responses->ObjectEmpty()) Problem(at + ": no responses");
      for (const auto& r : responses->GetObject()) {
        const std::string code = r.name.GetString();
        if (code != "default" && !std::regex_match(code, std::regex(R"([1-5](\d\d|XX))"))) {
          Problem(at + ": bad response code " + code);
        }
        Allowed(r.value, at + "." + code, {"description", "headers", "content", "links"});
        String(r.value, "description", at + "." + code);
        if (r.value.HasMember("content")) Content(r.value["content"], at + "." + code);
      }
    }
  }

  void Content(const Value& content, const std::string& at) {
    for (const auto& media : content.GetObject()) {
      Allowed(media.value, at, {"schema", "example", "examples", "encoding"});
      if (media.value.HasMember("schema")) Schema(media.value["schema"], at + ".schema");
    }
  }

  void Schema(const Value& s, const std::string& at) {
    if (!s.IsObject()) return Problem(at + ": schema not an object");
    if (s.HasMember("$ref")) {
      if (s.MemberCount() != 1) Problem(at + ": $ref with siblings");
      const std::string ref = s["$ref"].GetString();
      if (rapidjson::Pointer(ref.substr(1).c_str()).Get(doc_) == nullptr || ref[0] != '#') {
        Problem(at + ": unresolved " + ref);
      }
      return;
    }
    Allowed(s, at, {"type", "format", "description", "properties", "required", "items",
                    "nullable", "example", "enum", "default", "additionalProperties", "title"});
    static const std::set<std::string> kTypes = {"string", "number", "integer", "boolean",
                                                 "array", "object"};
    if (s.HasMember("type") && (!s["type"].IsString() || !kTypes.count(s["type"].GetString()))) {
      Problem(at + ": bad type");
    }
    if (s.HasMember("type") && s["type"].IsString() && std::string(s["type"].GetString()) == "array" &&
        !s.HasMember("items")) {
      Problem(at + ": array without items");
    }
    if (s.HasMember("properties")) {
      for (const auto& p : s["properties"].GetObject()) {
        Schema(p.value, at + "." + p.name.GetString());
      }
    }
    if (s.HasMember("required")) {
      for (const auto& r : s["required"].GetArray()) {
        if (!r.IsString() || !s.HasMember("properties") || !s["properties"].HasMember(r)) {
          Problem(at + ": required names no property");
        }
      }
    }
  }

  const rapidjson::Document& doc_;
  std::set<std::string> operation_ids_;
  std::vector<std::string> problems_;
};

std::vector<ApiRoute> FixtureRoutes() {
  using namespace openapi_fixture;
  return {DescribeRoute<HelloReq, HelloRes>(), DescribeRoute<ScanReq, ScanRes>(),
          DescribeRoute<GetClassReq, GetClassRes>()};
}

rapidjson::Document Parse(const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.c_str(), json.size());
  EXPECT_FALSE(doc.HasParseError()) << json;
  return doc;
}

std::string At(const rapidjson::Document& doc, const char* pointer) {
  const Value* v = rapidjson::Pointer(pointer).Get(doc);
  if (v == nullptr) return "<missing>";
  if (v->IsString()) return v->GetString();
  if (v->IsBool()) return v->GetBool() ? "true" : "false";
  return "<not text>";
}

TEST(OpenApi, DescribesTheRoutes) {
  const auto routes = FixtureRoutes();
  const rapidjson::Document doc = Parse(OpenApiJson(routes));
  EXPECT_EQ(Checker(doc).Run(), std::vector<std::string>{});

  struct Case {
    const char* pointer;
    const char* want;
  };
  const Case cases[] = {
      {"/openapi", "3.0.3"},
      {"/paths/~1articulo~1scan/post/tags/0", "t_item_info"},
      {"/paths/~1articulo~1scan/get/summary", "查询商品信息"},
      {"/paths/~1articulo~1scan/get/parameters/0/name", "usercode"},
      {"/paths/~1articulo~1scan/get/parameters/0/in", "query"},
      {"/paths/~1articulo~1scan/get/parameters/0/description", "商品编码，条码 tm，sxx"},
      {"/paths/~1articulo~1scan/get/parameters/0/schema/type", "string"},
      {"/paths/~1articulo~1scan/post/requestBody/content/application~1json/schema/$ref",
       "#/components/schemas/ArticuloScanReq"},
      {"/paths/~1articulo~1scan/post/requestBody/content/application~1x-www-form-urlencoded/"
       "schema/$ref",
       "#/components/schemas/ArticuloScanReq"},
      {"/components/schemas/ArticuloScanReq/properties/usercode/type", "string"},
      {"/components/schemas/ArticuloScanReq/properties/usercode/description",
       "商品编码，条码 tm，sxx"},
      {"/paths/~1articulo~1scan/post/responses/200/content/application~1json/schema/$ref",
       "#/components/schemas/Envelope"},
      {"/components/schemas/Envelope/properties/code/type", "integer"},
      {"/paths/~1articulo~1getClass/post/tags/0", "t_item_lb"},
      {"/paths/~1articulo~1getClass/get/summary", "类别"},
      {"/paths/~1articulo~1getClass/post/requestBody", "<missing>"},  // no fields, no body
      // The media type the server derives for the line the handler writes.
      {"/paths/~1hello/get/responses/200/content/text~1plain; charset=utf-8/example", "string"},
      {"/paths/~1hello/get/responses/200/content/text~1html", "<missing>"},
      {"/paths/~1hello/post", "<missing>"},
  };
  for (const auto& c : cases) EXPECT_EQ(At(doc, c.pointer), c.want) << c.pointer;
  // The methods in the order written.
  const Value& scan = doc["paths"]["/articulo/scan"];
  EXPECT_EQ(std::string(scan.MemberBegin()->name.GetString()), "post");
}

TEST(OpenApi, MethodsAndNames) {
  ApiRoute a{"/x", "ALL", "t", "s", "", {{"f", ""}}, "", ""};
  ApiRoute b{"/x", "get, connect", "t", "again", "", {}, "", ""};  // get already there
  ApiRoute c{"/a-b", "post", "", "", "", {{"g", ""}}, "", ""};
  ApiRoute d{"/a/b", "post", "", "", "", {{"h", ""}}, "", ""};      // same derived name
  const std::vector<ApiRoute> routes{a, b, c, d};
  const rapidjson::Document doc = Parse(OpenApiJson(routes));
  EXPECT_EQ(Checker(doc).Run(), std::vector<std::string>{});
  std::vector<std::string> methods;
  for (const auto& m : doc["paths"]["/x"].GetObject()) methods.push_back(m.name.GetString());
  EXPECT_EQ(methods, (std::vector<std::string>{"get", "post", "put", "delete", "patch"}));
  EXPECT_EQ(At(doc, "/paths/~1x/get/summary"), "s");
  EXPECT_EQ(At(doc, "/components/schemas/ABReq/properties/g/type"), "string");
  EXPECT_EQ(At(doc, "/components/schemas/ABReq2/properties/h/type"), "string");
}

// The check itself must catch broken documents, or the tests above prove
// nothing.
TEST(OpenApi, CheckerCatchesFaults) {
  const std::string good = OpenApiJson(FixtureRoutes());
  struct Case {
    const char* name;
    const char* pointer;
    const char* json;  // replacement value; nullptr removes the member
  };
  const Case cases[] = {
      {"version", "/openapi", R"("2.0")"},
      {"no title", "/info/title", nullptr},
      {"no responses", "/paths/~1hello/get/responses", nullptr},
      {"response without description", "/paths/~1hello/get/responses/200/description", nullptr},
      {"bad parameter place", "/paths/~1articulo~1scan/get/parameters/0/in", R"("body")"},
      {"dangling reference", "/components/schemas/ArticuloScanReq", nullptr},
      {"bad type", "/components/schemas/Envelope/properties/code/type", R"("int")"},
      {"unknown member", "/paths/~1hello/get/produces", R"(["text/html"])"},
  };
  for (const auto& c : cases) {
    rapidjson::Document doc = Parse(good);
    if (c.json == nullptr) {
      ASSERT_TRUE(rapidjson::Pointer(c.pointer).Erase(doc)) << c.name;
    } else {
      rapidjson::Document v(&doc.GetAllocator());
      v.Parse(c.json);
      rapidjson::Pointer(c.pointer).Set(doc, v);
    }
    EXPECT_FALSE(Checker(doc).Run().empty()) << c.name;
  }
}

}  // namespace
}  // namespace http
}  // namespace itemgate
