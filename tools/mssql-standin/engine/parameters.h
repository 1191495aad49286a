// The parameters of an sp_executesql call: its declaration list read into
// names and types, and the JSON the journal keeps of the values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace standin::parameters {

// One declaration of an sp_executesql parameter list.
struct Declaration {
  std::string name;  // lower case, with '@'
  std::string text;  // type as declared, "nvarchar(4000)"
  SqlType type;
  bool output = false;
};

// Reads "@p1 bigint, @p2 nvarchar(4000) OUTPUT" into `out`.
std::optional<ServerError> ParseDeclarations(const std::string& text,
                                             std::vector<Declaration>* out);

// The journal's JSON of `params`; names and declarations missing from a
// value are taken from `decls` when given.
std::string ParamsJson(const std::vector<Param>& params,
                       const std::vector<Declaration>* decls);

}  // namespace standin::parameters
