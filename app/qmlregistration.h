#pragma once

namespace tavix {

// Registers the module "TavixObrel" 1.0: the Style singleton and the composite
// types of the wizard, from their resource URLs. Shared by the application and
// the QML tests, so both see the same module.
void registerQmlTypes();

} // namespace tavix
