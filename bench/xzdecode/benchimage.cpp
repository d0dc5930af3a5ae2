/*
 * Builds the benchmark images by running short bash scripts, with paths passed as positional
 * parameters so that spaces in them do no harm. Both steps return early when a fitting result is
 * already on disk. A raw image has to exist before it is compressed, since its modification time
 * decides whether the xz file is stale.
 */
#include "benchimage.h"

#include <QFileInfo>
#include <QProcess>

namespace BenchImage {

namespace {

bool runShell(const QString &script, const QStringList &args, QString *error)
{
    QProcess sh;
    sh.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The second bash becomes $0 of the script, so args starts at $1.
    sh.start(QStringLiteral("bash"), QStringList{QStringLiteral("-c"), script, QStringLiteral("bash")} + args);
    if (!sh.waitForStarted() || !sh.waitForFinished(-1) || sh.exitStatus() != QProcess::NormalExit
        || sh.exitCode() != 0) {
        *error = QStringLiteral("failed: %1 %2").arg(script, args.join(QLatin1Char(' ')));
        return false;
    }
    return true;
}

} // namespace

bool makeRaw(const QString &path, qint64 size, QString *error)
{
    if (QFileInfo(path).size() == size)
        return true;
    const qint64 boot = 1024 * 1024;
    const qint64 zeros = size / 5;
    // For 768 MiB this gives 1 MiB random, about 613.4 MiB of tar and 153.6 MiB of zeros.
    const qint64 files = size - boot - zeros;
    // tar stops with SIGPIPE once head has enough; pipefail would report that, so it is off.
    const QString script = QStringLiteral(
        "set -e; out=$1; { head -c %1 /dev/urandom;"
        " tar -cf - --ignore-failed-read /usr/bin /usr/lib 2>/dev/null | head -c %2;"
        " head -c %3 /dev/zero; } > \"$out\";"
        " test $(stat -c %s \"$out\") -eq %4")
                               .arg(boot)
                               .arg(files)
                               .arg(zeros)
                               .arg(size);
    return runShell(script, {path}, error);
}

bool compress(const QString &source, const QString &target, const QStringList &args, QString *error)
{
    const QFileInfo t(target);
    if (t.exists() && t.size() > 0 && t.lastModified() >= QFileInfo(source).lastModified())
        return true;
    // Writing to .part and renaming on success keeps an interrupted run from leaving a
    // half-written target that looks up to date.
    const QString script = QStringLiteral(
        "src=$1; dst=$2; shift 2; xz -c \"$@\" < \"$src\" > \"$dst.part\" && mv \"$dst.part\" \"$dst\"");
    return runShell(script, QStringList{source, target} + args, error);
}

} // namespace BenchImage
