// ApiDocs: the answers of the API-description paths — the OpenAPI document
// at openapiPath, and at swaggerPath an interactive page for it with its
// front-end assets (served from a local folder, never from another site).
//
//   internal::ApiDocs docs(settings.openapi_path, settings.swagger_path,
//                          OpenApiJson(routes), assets_dir);
//   if (const internal::StaticAnswer* a = docs.Find(path)) ... // 200, a->type
//
// Built once at server start; read-only and thread-safe afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace itemgate::http::internal {

struct StaticAnswer {
  std::string content_type;
  std::string body;
};

// The files of the front-end package that the page uses.
inline constexpr std::string_view kSwaggerAssets[] = {
    "swagger-ui.css", "swagger-ui-bundle.js", "favicon-32x32.png", "favicon-16x16.png"};

class ApiDocs {
 public:
  // `openapi_path` and `swagger_path` empty: that part is not served.
  // `assets_dir`: the folder holding kSwaggerAssets; when a file is missing
  // there, the page is a plain one that links to the document.
  ApiDocs(const std::string& openapi_path, const std::string& swagger_path,
          std::string openapi_json, const std::string& assets_dir);

  // The answer for a GET of `path` (as matched: decoded, no trailing "/");
  // nullptr when the path is none of ours.
  const StaticAnswer* Find(std::string_view path) const;

  bool assets_found() const { return assets_found_; }

 private:
  std::map<std::string, StaticAnswer, std::less<>> answers_;
  bool assets_found_ = false;
};

// The folder of the front-end assets: `configured` when not empty, else
// "swagger-ui" beside the executable.
std::string SwaggerAssetsDir(const std::string& configured);

}  // namespace itemgate::http::internal
