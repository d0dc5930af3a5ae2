#pragma once

#include <QString>

// `backingFile` attached to the free loop device `node`, as a card swapped into
// the same reader: the node the user chose now leads to another medium. Detached
// again when this goes, but only while the node still serves that file.
class LoopAtNode
{
public:
    LoopAtNode(const QString &node, const QString &backingFile);
    ~LoopAtNode();
    LoopAtNode(const LoopAtNode &) = delete;
    LoopAtNode &operator=(const LoopAtNode &) = delete;

    // False when another process took the node in the moment it was free.
    bool isAttached() const { return m_attached; }

private:
    QString m_node;
    QString m_backingFile;
    bool m_attached = false;
};
