// How a body reader may use the memory of the text it reads: the request's
// body buffer is parsed in place where nothing else needs its text.
#pragma once

namespace itemgate::http::internal {

// How a reader may use the memory of the text it reads.
enum class Memory {
  kReadOnly,  // not at all: it reads a copy
  kScratch,   // it parses in place; the text is lost
  kKeep,      // it parses in place only once it knows the text gives
              // parameters; a text that gives none stays as it was (it is
              // then read as a form)
};

}  // namespace itemgate::http::internal
