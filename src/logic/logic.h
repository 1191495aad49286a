// Registration of every service implementation in its slot.
//
//   int main(...) { itemgate::logic::RegisterAll(); ... }
//
// Called explicitly rather than from static initialisers: a static library's
// object that nothing references is dropped by the linker, and its
// registration with it.
#pragma once

namespace itemgate::logic {

// Fills the item, category and supplier service slots. Touches no database.
// Call on the start-up thread before any request is served; calling again
// is harmless.
void RegisterAll();

}  // namespace itemgate::logic
