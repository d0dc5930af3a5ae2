/*
 * Binds one file to one given loop node and, at the end, lets go of the node only if it still
 * serves that file.
 */
#include "loop_at_node.h"

#include "run_command.h"
#include "scratch_loop_device.h"

LoopAtNode::LoopAtNode(const QString &node, const QString &backingFile)
    : m_node(node)
    , m_backingFile(backingFile)
{
    const CommandResult attached = runCommand(QStringLiteral("losetup"), {node, backingFile});
    // Success also needs the file to be listed under this very node.
    m_attached = attached.succeeded() && ScratchLoopDevice::deviceOfBackingFile(backingFile) == node;
}

LoopAtNode::~LoopAtNode()
{
    if (ScratchLoopDevice::deviceOfBackingFile(m_backingFile) == m_node)
        runCommand(QStringLiteral("losetup"), {QStringLiteral("-d"), m_node});
}
