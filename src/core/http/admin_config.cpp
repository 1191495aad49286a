// The `admin` section of the configuration file.
#include "core/http/admin_config.h"

#include "core/base/ascii.h"
#include "core/config/reader.h"
#include "core/config/value.h"

namespace itemgate::http {
namespace {

using config::Value;

Error Invalid(std::string_view key, const Value& v, std::string_view expected) {
  return Error::New(config::InvalidValueText("admin", key, v, expected));
}

Error ApplyDuration(std::string_view key, const Value& v,
                    AdminSettings::Duration& out) {
  if (v.IsMap() || v.IsList())
    return Invalid(key, v, "a single value, not a section or list");
  const auto ns = config::ParseDuration(v.Scalar());
  if (!ns) return Invalid(key, v, "a duration such as 2s, 500ms or 1m30s");
  out = AdminSettings::Duration(*ns);
  return {};
}

}  // namespace

Error ApplyAdminConfig(AdminSettings& settings) {
  return ApplyAdminConfig(config::Default(), settings);
}

Error ApplyAdminConfig(config::Reader& reader, AdminSettings& settings) {
  Result<std::shared_ptr<const Value>> section =
      config::FindSection(reader, "admin");
  if (!section) return section.error();
  if (*section == nullptr) return {};
  const Value* map = &config::InstanceSettings(**section);
  if (const Value* v = map->FindKey("address")) {
    if (v->IsMap() || v->IsList()) {
      return Invalid("address", *v, "a single value, not a section or list");
    }
    std::string a(ascii::TrimBlanks(v->Scalar()));
    if (!a.empty() && a.find(':') == std::string::npos) a = ":" + a;
    settings.address = std::move(a);
  }
  if (const Value* v = map->FindKey("readyTimeout")) {
    if (Error e = ApplyDuration("readyTimeout", *v, settings.ready_timeout))
      return e;
  }
  if (const Value* v = map->FindKey("readyCacheTime")) {
    if (Error e =
            ApplyDuration("readyCacheTime", *v, settings.ready_cache_time))
      return e;
  }
  return {};
}

}  // namespace itemgate::http
