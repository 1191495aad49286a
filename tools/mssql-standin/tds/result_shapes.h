// The column metadata of the result sets a connection sends, kept per
// result shape (column names, declared types, nullability, TDS version), so
// that an answer of a shape seen before neither resolves its column types
// nor writes its COLMETADATA token again.
//
//   ResultShapes shapes;                       // one per connection
//   const ResultShapes::Shape* s = shapes.Get(rs.columns, version);
//   if (s && shapes.Fits(*s, rs.rows)) { w.Raw(s->metadata); ... s->types ... }
//   else { resolve the types from the values as usual }
//
// Thread rule: used by one connection's thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "tds/types.h"
#include "tds/wire.h"

namespace standin::tds {

// COLMETADATA: the column count, then per column its user type, flags,
// TYPE_INFO and name.
void WriteColMetadata(Writer& w, const std::vector<Column>& columns,
                      const std::vector<WireType>& types,
                      std::uint32_t version);

class ResultShapes {
 public:
  struct Shape {
    std::vector<Column> columns;
    std::uint32_t version = 0;
    // The wire types as no value widens them; a value of column i longer
    // than fits_up_to[i] wire bytes would (SIZE_MAX: none does).
    std::vector<WireType> types;
    std::vector<std::size_t> fits_up_to;
    Bytes metadata;  // the whole COLMETADATA token
  };

  explicit ResultShapes(std::size_t limit = 64) : limit_(limit) {}
  ResultShapes(const ResultShapes&) = delete;
  ResultShapes& operator=(const ResultShapes&) = delete;

  // The shape of `columns` at `version`, worked out on first sight; nullptr
  // when a column has no declared type (its values decide it).
  const Shape* Get(const std::vector<Column>& columns, std::uint32_t version);

  // Whether every value of `rows` leaves the shape's types as they are.
  static bool Fits(const Shape& shape,
                   const std::vector<std::vector<Cell>>& rows);

 private:
  const std::size_t limit_;
  // By hash of the shape; a list for the rare collision.
  std::unordered_map<std::size_t, std::vector<Shape>> shapes_;
  std::size_t count_ = 0;
};

}  // namespace standin::tds
