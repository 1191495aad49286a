// Database handle (being built).
#include "core/db/database.h"

#include "core/log/logger.h"

namespace itemgate::db {

struct Database::Impl {
  std::string group;
  NodeSettings node;
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

Result<Database*> Database::Instance(std::string_view) {
  return Error::WithCode(codes::kDbOperationError, "database access is not available yet");
}

Result<std::unique_ptr<Database>> Database::Open(const SectionInput&, std::string_view) {
  return Error::WithCode(codes::kDbOperationError, "database access is not available yet");
}

Model Database::NewModel(Ctx& ctx, std::string_view table) {
  return Model(this, Error(), impl_->node.prefix + std::string(table), ctx);
}
Result<ResultSet> Database::Query(Ctx&, const Statement&) {
  return Error::WithCode(codes::kDbOperationError, "not available");
}
Result<std::int64_t> Database::Exec(Ctx&, const Statement&) {
  return Error::WithCode(codes::kDbOperationError, "not available");
}
Error Database::ExecQuery(Ctx&, const Statement&) {
  return Error::WithCode(codes::kDbOperationError, "not available");
}
Result<std::shared_ptr<const ColumnList>> Database::Columns(Ctx&, std::string_view) {
  return Error::WithCode(codes::kDbOperationError, "not available");
}
const std::string& Database::group() const { return impl_->group; }
const NodeSettings& Database::node() const { return impl_->node; }

void SetSectionLoader(SectionLoader) {}
void ResetForTesting() {}

}  // namespace itemgate::db
