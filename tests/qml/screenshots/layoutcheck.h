#pragma once

#include <QStringList>

class QQuickWindow;

// Looks over the texts a window shows, as a person would on a screenshot:
// text cut off by its own box, by its dialog or by the window, glyphs that no
// installed font has (drawn as boxes), and texts drawn over each other.
// Returns one line per problem found.
QStringList checkLayout(QQuickWindow *window);

// Looks over the texts a window shows for words of the other language: a
// Chinese character in the English window, a text of English words alone in
// the Chinese one. What the window shows of the outside world (the given
// texts: names, descriptions and messages of a server, a disk or the
// system) and keys, paths, addresses, hashes, sizes and versions are no
// words of either. Returns one line per text found.
QStringList checkLanguage(QQuickWindow *window, const QString &language, const QStringList &outsideTexts);
