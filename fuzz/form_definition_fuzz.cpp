// Stored form definitions. Any text is read into a small tree of components
// that publish one property of every stored kind (texts, Booleans, numbers
// with and without a default, lists, an enumeration, a set, a colour).
// A text the reader rejects must leave every value at its default. A text it
// accepts is written out again; that definition must be accepted by a fresh
// tree, give every property the same value, and be written identically.
//
// The first input byte's bit 0 reads the rest as UTF-16 instead of Latin-1.

#include "fuzz_check.h"
#include "toolkit/component.h"
#include "toolkit/form_definition.h"

#include <QColor>
#include <QCoreApplication>
#include <QDebug>
#include <QMetaProperty>
#include <QObject>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <memory>

class FuzzPart : public QObject, public toolkit::Component {
    Q_OBJECT
public:
    enum TMode { mdOff, mdOn, mdAuto = 5 };
    Q_ENUM(TMode)
    enum TOption { opA = 0x1, opB = 0x2, opC = 0x8 };
    Q_DECLARE_FLAGS(TOptions, TOption)
    Q_FLAG(TOptions)

    Q_PROPERTY(QString Caption MEMBER Caption)
    Q_PROPERTY(QString Units MEMBER Units)
    Q_CLASSINFO("Default.Units", "mA")
    Q_PROPERTY(bool Enabled MEMBER Enabled)
    Q_CLASSINFO("Default.Enabled", "True")
    Q_PROPERTY(bool Docked MEMBER Docked)
    Q_PROPERTY(int MaxLines MEMBER MaxLines)
    Q_CLASSINFO("Default.MaxLines", "1100")
    Q_PROPERTY(int Port MEMBER Port)
    Q_PROPERTY(QStringList Items MEMBER Items)
    Q_PROPERTY(TMode Mode MEMBER Mode)
    Q_CLASSINFO("Default.Mode", "mdOff")
    Q_PROPERTY(TOptions Options READ options WRITE setOptions)
    Q_CLASSINFO("Default.Options", "[]")
    Q_PROPERTY(QColor Color MEMBER Color)

public:
    explicit FuzzPart(QObject* owner = nullptr) : QObject(owner) {}

    // moc cannot read a set through MEMBER.
    TOptions options() const { return m_options; }
    void setOptions(TOptions options) { m_options = options; }

    QString Caption;
    QString Units = QStringLiteral("mA");
    bool Enabled = true;
    bool Docked = false;
    int MaxLines = 1100;
    int Port = -1;
    QStringList Items;
    TMode Mode = mdOff;
    QColor Color = QColor(Qt::black);

private:
    TOptions m_options;
};

namespace {

// frmMain with partA (holding partC) and, below a plain object, partB.
struct Tree {
    Tree() {
        root.setObjectName(QStringLiteral("frmMain"));
        auto* a = new FuzzPart(&root);
        a->setObjectName(QStringLiteral("partA"));
        auto* c = new FuzzPart(a);
        c->setObjectName(QStringLiteral("partC"));
        auto* holder = new QObject(&root);
        auto* b = new FuzzPart(holder);
        b->setObjectName(QStringLiteral("partB"));
        parts = {&root, a, b, c};
    }
    FuzzPart root;
    std::vector<FuzzPart*> parts;
};

bool sameValues(const Tree& x, const Tree& y) {
    const QMetaObject& mo = FuzzPart::staticMetaObject;
    for (std::size_t i = 0; i < x.parts.size(); ++i) {
        for (int p = mo.propertyOffset(); p < mo.propertyCount(); ++p) {
            const QMetaProperty prop = mo.property(p);
            const QVariant a = prop.read(x.parts[i]), b = prop.read(y.parts[i]);
            if (a != b) {
                QString shown;
                QDebug(&shown) << prop.name() << a << b;
                std::fprintf(stderr, "%s\n", qPrintable(shown));
                return false;
            }
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Never destroyed, like the application of the widget targets.
    static const QCoreApplication* const app = new QCoreApplication(*argc, *argv);
    Q_UNUSED(app);
    SilenceQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const QString text = DecodeFuzzText(data + 1, size - 1, data[0] & 1);

    const Tree fresh;
    Tree read;
    if (!toolkit::ReadDefinition(&read.root, text)) {
        FUZZ_CHECK(sameValues(read, fresh));
        return 0;
    }
    const QString written = toolkit::WriteDefinition(&read.root);

    Tree again;
    FUZZ_CHECK(toolkit::ReadDefinition(&again.root, written));
    if (!sameValues(again, read))
        std::fprintf(stderr, "written:\n%s\nagain:\n%s\n", qPrintable(written),
                     qPrintable(toolkit::WriteDefinition(&again.root)));
    FUZZ_CHECK(sameValues(again, read));
    FUZZ_CHECK(toolkit::WriteDefinition(&again.root) == written);
    return 0;
}

#include "form_definition_fuzz.moc"
