// Column metadata kept per result shape: the key (names, declared types,
// nullability, version), the wire types as resolved without values and the
// COLMETADATA bytes written from them.
#include "tds/result_shapes.h"

#include <functional>
#include <string_view>

namespace standin::tds {
namespace {

void Mix(std::size_t& h, std::size_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
}

std::size_t HashOf(const std::vector<Column>& columns, std::uint32_t version) {
  std::hash<std::string_view> text;
  std::size_t h = version;
  for (const Column& c : columns) {
    Mix(h, text(c.name));
    Mix(h, text(c.type.name));
    Mix(h, static_cast<std::size_t>(c.type.max_length));
    Mix(h, static_cast<std::size_t>(c.type.precision) << 16 |
               static_cast<std::size_t>(c.type.scale) << 1 |
               (c.nullable ? 1 : 0));
    Mix(h, static_cast<std::size_t>(c.type.code_page));
    if (!c.type.collation.empty()) Mix(h, text(c.type.collation));
  }
  return h;
}

bool SameColumns(const std::vector<Column>& a, const std::vector<Column>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Column& x = a[i];
    const Column& y = b[i];
    if (x.nullable != y.nullable || x.name != y.name ||
        x.type.name != y.type.name || x.type.max_length != y.type.max_length ||
        x.type.precision != y.type.precision || x.type.scale != y.type.scale ||
        x.type.code_page != y.type.code_page ||
        x.type.collation != y.type.collation)
      return false;
  }
  return true;
}

}  // namespace

void WriteColMetadata(Writer& w, const std::vector<Column>& columns,
                      const std::vector<WireType>& types,
                      std::uint32_t version) {
  w.U8(0x81);
  w.U16(static_cast<std::uint16_t>(columns.size()));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (AtLeast72(version))
      w.U32(0);
    else
      w.U16(0);
    std::uint16_t flags = columns[i].nullable ? 0x0001 : 0x0000;
    flags |= 0x0008;  // read/write unknown
    w.U16(flags);
    WriteTypeInfo(w, types[i], version);
    w.BVarchar(columns[i].name);
  }
}

const ResultShapes::Shape* ResultShapes::Get(const std::vector<Column>& columns,
                                             std::uint32_t version) {
  for (const Column& c : columns)
    if (c.type.name.empty()) return nullptr;
  const std::size_t h = HashOf(columns, version);
  if (auto it = shapes_.find(h); it != shapes_.end())
    for (const Shape& s : it->second)
      if (s.version == version && SameColumns(s.columns, columns)) return &s;
  // A full cache starts over, as the engine's text caches do.
  if (count_ >= limit_) {
    shapes_.clear();
    count_ = 0;
  }
  Shape s;
  s.columns = columns;
  s.version = version;
  s.types.reserve(columns.size());
  s.fits_up_to.resize(columns.size());
  static const std::vector<const Cell*> kNoValues;
  for (std::size_t i = 0; i < columns.size(); ++i)
    s.types.push_back(
        ResolveColumn(columns[i].type, kNoValues, version, &s.fits_up_to[i]));
  Writer w;
  WriteColMetadata(w, s.columns, s.types, version);
  s.metadata = w.Take();
  std::vector<Shape>& list = shapes_[h];
  list.push_back(std::move(s));
  ++count_;
  return &list.back();
}

bool ResultShapes::Fits(const Shape& shape,
                        const std::vector<std::vector<Cell>>& rows) {
  for (std::size_t i = 0; i < shape.types.size(); ++i) {
    const std::size_t up_to = shape.fits_up_to[i];
    if (up_to == SIZE_MAX) continue;
    for (const auto& row : rows)
      if (i < row.size() && !ValueFits(shape.types[i], row[i], up_to))
        return false;
  }
  return true;
}

}  // namespace standin::tds
