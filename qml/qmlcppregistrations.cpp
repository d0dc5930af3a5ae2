/*
 * Gives the application one namespaced call that registers the module's types.
 */
#include "qmlcppregistrations.h"

void qml_register_types_TavixObrel();

namespace tavix {

void registerDeclaredQmlTypes()
{
    qml_register_types_TavixObrel();
}

} // namespace tavix
