#pragma once

#include <QStringList>

class QQuickWindow;

// Looks over the texts a window shows, as a person would on a screenshot:
// text cut off by its own box, by its dialog or by the window, glyphs that no
// installed font has (drawn as boxes), and texts drawn over each other.
// Returns one line per problem found.
QStringList checkLayout(QQuickWindow *window);
