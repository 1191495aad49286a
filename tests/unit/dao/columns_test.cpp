#include "dao/internal/columns.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <string_view>

#include "model/entity/entity.h"

namespace itemgate::dao::internal {
namespace {

// The column-name records hold one name a column; they must list exactly
// the columns of the entity's field table, in the same order, spelt the
// same way, or a query would name a column the record does not read.
template <class Entity, class Columns>
void ExpectColumnsOfEntity(const Columns& record, const char* table) {
  constexpr std::size_t kCount = sizeof(Columns) / sizeof(std::string_view);
  static_assert(sizeof(Columns) == kCount * sizeof(std::string_view));
  const auto names =
      std::bit_cast<std::array<std::string_view, kCount>>(record);
  const auto fields = FieldsOf<Entity>();
  ASSERT_EQ(names.size(), fields.size()) << table;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], fields[i].column) << table << " column " << i;
  }
}

TEST(ColumnRecords, MatchEntityFieldTables) {
  ExpectColumnsOfEntity<entity::TItemInfo>(kTItemInfoColumns, "t_item_info");
  ExpectColumnsOfEntity<entity::TItemStorage>(kTItemStorageColumns,
                                              "t_item_storage");
  ExpectColumnsOfEntity<entity::TItemLb>(kTItemLbColumns, "t_item_lb");
  ExpectColumnsOfEntity<entity::TSysSupInfo>(kTSysSupInfoColumns,
                                             "t_sys_sup_info");
}

}  // namespace
}  // namespace itemgate::dao::internal
