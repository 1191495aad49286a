// XML reader on pugixml. The root element's children become the tree: an
// element with neither children nor attributes is a text, any other a map
// of its attributes and children; an element name that repeats becomes a
// list. Document type declarations are refused (no DTD, no entities).
#include <string>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/config/format.h"
#include "core/config/internal/parsers.h"

namespace itemgate::config::internal {
namespace {

bool HasElementChild(const pugi::xml_node& node) {
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

Result<Value> Element(const pugi::xml_node& node, int depth);

Result<Value> Members(const pugi::xml_node& node, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  Value out = Value::MakeMap();
  for (const auto& attr : node.attributes()) {
    out.Set(attr.name(), Value::Text(attr.value()));
  }
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    Result<Value> v = Element(child, depth + 1);
    if (!v) return v.error();
    Value* existing = nullptr;
    for (auto& [k, e] : out.map()) {
      if (k == child.name()) existing = &e;
    }
    if (existing == nullptr) {
      out.map().emplace_back(child.name(), std::move(*v));
    } else {
      if (!existing->IsList()) {
        Value first = std::move(*existing);
        *existing = Value::MakeList();
        existing->list().push_back(std::move(first));
      }
      existing->list().push_back(std::move(*v));
    }
  }
  return out;
}

Result<Value> Element(const pugi::xml_node& node, int depth) {
  if (!HasElementChild(node) && node.first_attribute().empty()) {
    return Value::Text(node.text().get());
  }
  return Members(node, depth);
}

}  // namespace

Result<Value> ParseXml(std::string_view text) {
  pugi::xml_document doc;
  const pugi::xml_parse_result r = doc.load_buffer(
      text.data(), text.size(), pugi::parse_default | pugi::parse_doctype,
      pugi::encoding_utf8);
  if (!r) {
    return Error::New(fmt::format("{} (at offset {})", r.description(), r.offset));
  }
  for (const auto& child : doc.children()) {
    if (child.type() == pugi::node_doctype) {
      return Error::New("document type declarations are not allowed");
    }
  }
  const pugi::xml_node root = doc.document_element();
  if (!root) return Value::MakeMap();
  return Members(root, 0);
}

}  // namespace itemgate::config::internal
