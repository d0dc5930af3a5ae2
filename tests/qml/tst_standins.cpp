// The stand-ins that the QML tests publish in place of objects whose states
// they script must show QML what the real classes show: the same properties,
// signals (with their parameter names, which signal handlers use), invokable
// methods and enums. Types are compared as the meta-type system names them,
// so that spellings of one type (quint8, uint8_t, uchar) are the same.

#include "standins/apiclient.h"
#include "standins/taviximagewriter.h"
#include "standins/updatedownloader.h"

#include <apiclient.h>
#include <taviximagewriter.h>
#include <updatedownloader.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSet>
#include <QTest>

namespace {

// The first Qt class above the given one: members below it are Qt's own.
const QMetaObject *qtBase(const QMetaObject *metaObject)
{
    const QMetaObject *base = metaObject->superClass();
    // A leading Q in the class name marks a Qt class; a namespaced name such as
    // tavix::standin::ApiClient has none. For a class derived from QObject the walk ends at
    // QObject at the latest.
    while (base && !QByteArray(base->className()).startsWith('Q'))
        base = base->superClass();
    return base;
}

QString unqualified(const char *className)
{
    const QString name = QString::fromLatin1(className);
    return name.mid(name.lastIndexOf(QLatin1Char(':')) + 1);
}

// The members of one class, each flattened to a string, so that a change of type, name or
// attribute makes a different element and plain set subtraction finds it. The order in which
// members are declared does not count.
struct Face {
    QSet<QString> properties;
    QSet<QString> signalsWithNames;
    QSet<QString> invokables;
    QSet<QString> callables; // invokables and public slots
    QSet<QString> enums;
};

// A type unknown to the meta-type system has no common name, so its spelling in the source is
// compared instead.
QString typeName(QMetaType type, const char *spelled)
{
    return type.isValid() ? QString::fromLatin1(type.name()) : QString::fromLatin1(spelled);
}

// Return type, name and parameter types of a method, each type by its meta-type.
QString signatureOf(const QMetaMethod &method)
{
    QStringList parameters;
    const QList<QByteArray> spelled = method.parameterTypes();
    for (int i = 0; i < method.parameterCount(); ++i)
        parameters << typeName(method.parameterMetaType(i), spelled.at(i).constData());
    return QStringLiteral("%1 %2(%3)").arg(typeName(method.returnMetaType(), method.typeName()),
                                           QString::fromLatin1(method.name()), parameters.join(QLatin1Char(',')));
}

Face faceOf(const QMetaObject *metaObject)
{
    Face face;
    const QMetaObject *base = qtBase(metaObject);
    // Counts and indexes of a meta-object include the inherited members, so starting at the base's
    // count leaves out what Qt itself declares.
    for (int i = base->propertyCount(); i < metaObject->propertyCount(); ++i) {
        const QMetaProperty property = metaObject->property(i);
        // A writable int x with the notifier xChanged becomes "int x writable notify xChanged";
        // losing the notifier in one class alone would make the two strings differ.
        face.properties << QStringLiteral("%1 %2%3%4%5")
                               .arg(typeName(property.metaType(), property.typeName()), QString::fromLatin1(property.name()),
                                    property.isWritable() ? QStringLiteral(" writable") : QString(),
                                    property.hasNotifySignal()
                                        ? QStringLiteral(" notify ") + QString::fromLatin1(property.notifySignal().name())
                                        : QString(),
                                    property.isConstant() ? QStringLiteral(" constant") : QString());
    }
    // A method with default arguments is listed once more for each shorter form, so the defaults
    // must match as well.
    for (int i = base->methodCount(); i < metaObject->methodCount(); ++i) {
        const QMetaMethod method = metaObject->method(i);
        // Protected and private slots are out of reach for QML; signals count as public.
        if (method.access() != QMetaMethod::Public)
            continue;
        const QString signature = signatureOf(method);
        switch (method.methodType()) {
        case QMetaMethod::Signal:
            // The names follow the signature, so a renamed parameter counts as a difference even
            // when the types agree.
            face.signalsWithNames << signature + QLatin1Char(' ') + QString::fromLatin1(method.parameterNames().join(','));
            break;
        case QMetaMethod::Method:
            face.invokables << signature;
            face.callables << signature;
            break;
        case QMetaMethod::Slot:
            face.callables << signature;
            break;
        // Invokable constructors are listed by constructor(), not method(); the case only
        // completes the switch.
        case QMetaMethod::Constructor:
            break;
        }
    }
    for (int i = base->enumeratorCount(); i < metaObject->enumeratorCount(); ++i) {
        const QMetaEnum enumerator = metaObject->enumerator(i);
        QStringList keys;
        for (int k = 0; k < enumerator.keyCount(); ++k)
            keys << QStringLiteral("%1=%2").arg(QString::fromLatin1(enumerator.key(k))).arg(enumerator.value(k));
        // Keys stay in declared order with their values, as in "State Idle=0,Busy=1", so reordered
        // or renumbered keys differ.
        face.enums << QString::fromLatin1(enumerator.name()) + QLatin1Char(' ') + keys.join(QLatin1Char(','));
    }
    return face;
}

// Appends to out and never clears it, so successive calls build one report. A member whose type
// changed appears twice, once from each side.
void differences(QStringList &out, const QString &what, const QSet<QString> &standIn, const QSet<QString> &real)
{
    for (const QString &member : standIn - real)
        out << QStringLiteral("only the stand-in has %1 %2").arg(what, member);
    for (const QString &member : real - standIn)
        out << QStringLiteral("only the real class has %1 %2").arg(what, member);
}

} // namespace

// Qt Test runs the private slots; the one ending in _data supplies the rows for the other.
class StandInTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void matchesTheRealClass_data();
    void matchesTheRealClass();
};

void StandInTest::matchesTheRealClass_data()
{
    // The column names must match those in QFETCH, and each row must stream its values in this
    // order.
    QTest::addColumn<const QMetaObject *>("standIn");
    QTest::addColumn<const QMetaObject *>("real");
    const struct {
        const QMetaObject *standIn;
        const QMetaObject *real;
    } classes[] = {
        {&tavix::standin::TavixImageWriter::staticMetaObject, &::TavixImageWriter::staticMetaObject},
        {&tavix::standin::ApiClient::staticMetaObject, &::ApiClient::staticMetaObject},
        {&tavix::standin::UpdateDownloader::staticMetaObject, &::UpdateDownloader::staticMetaObject},
    };
    for (const auto &entry : classes)
        QTest::newRow(qPrintable(unqualified(entry.standIn->className()))) << entry.standIn << entry.real;
}

void StandInTest::matchesTheRealClass()
{
    QFETCH(const QMetaObject *, standIn);
    QFETCH(const QMetaObject *, real);

    // Guards against a row that pairs two unrelated classes.
    QCOMPARE(unqualified(real->className()), unqualified(standIn->className()));
    // faceOf() counts from the Qt base, so two faces are comparable only if both start above the
    // same Qt class.
    QCOMPARE(QString::fromLatin1(qtBase(real)->className()), QString::fromLatin1(qtBase(standIn)->className()));
    const Face standInFace = faceOf(standIn);
    const Face realFace = faceOf(real);
    QStringList out;
    differences(out, QStringLiteral("property"), standInFace.properties, realFace.properties);
    differences(out, QStringLiteral("signal"), standInFace.signalsWithNames, realFace.signalsWithNames);
    differences(out, QStringLiteral("enum"), standInFace.enums, realFace.enums);
    // A real slot may stand for an invokable of the stand-in; every invokable
    // of the real class must be there.
    differences(out, QStringLiteral("invokable"), standInFace.invokables & realFace.invokables, realFace.invokables);
    for (const QString &member : standInFace.callables - realFace.callables)
        out << QStringLiteral("only the stand-in has method %1").arg(member);
    // One check at the end, so that a failure lists all the differences found and not just the
    // first.
    QVERIFY2(out.isEmpty(), qPrintable(out.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(StandInTest)

#include "tst_standins.moc"
