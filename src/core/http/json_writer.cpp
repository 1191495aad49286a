#include "core/http/json_value.h"
#include "core/http/json_writer.h"

namespace itemgate::http {

void AppendJsonString(std::string&, std::string_view) {}
void AppendJsonDouble(std::string&, double) {}
void AppendJson(std::string&, const JsonValue&) {}
std::string WriteJson(const JsonValue& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}
Error TryAppendJson(std::string& out, const JsonValue& v) {
  AppendJson(out, v);
  return {};
}

}  // namespace itemgate::http
