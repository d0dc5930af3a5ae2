#pragma once

namespace tavix {

// Registers the module "TavixObrel" 1.0: the types its qmldir lists (the Style
// singleton and the composite types of the wizard), from their resource URLs,
// and the C++ classes it declares. Shared by the application and the QML
// tests, so both see the same module.
void registerQmlTypes();

} // namespace tavix
