#include "appinfo/file_version_info.h"

#include "appinfo/logging.h"
#include "toolkit/class_registry.h"

#include <QCoreApplication>
#include <QFile>

namespace {

const bool registered = toolkit::RegisterClassOf<TFileVersionInfo>();

// Names in the order they are read; the index is the property's slot.
const char* const StringNames[] = {
    "CompanyName",     "FileDescription",  "FileVersion", "InternalName",   "LegalCopyright",
    "LegalTradeMarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments"};

constexpr qsizetype FixedInfoSize = 52;
constexpr quint32 FixedInfoSignature = 0xFEEF04BD;

// One node of the block: offsets are into the whole data, alignment is
// counted from the block's first byte.
struct Node {
    qsizetype start = 0;
    qsizetype end = 0;
    quint16 valueLength = 0;
    quint16 type = 0;
    QString key;
    qsizetype value = 0;
    qsizetype children = 0;
};

class BlockReader {
public:
    BlockReader(QByteArrayView data, qsizetype base) : m_data(data), m_base(base) {}

    quint16 u16(qsizetype at) const {
        return static_cast<quint16>(static_cast<quint8>(m_data[at]) |
                                    (static_cast<quint8>(m_data[at + 1]) << 8));
    }
    quint32 u32(qsizetype at) const { return u16(at) | (quint32{u16(at + 2)} << 16); }

    qsizetype aligned(qsizetype at) const { return m_base + ((at - m_base + 3) & ~qsizetype{3}); }

    // Zero-terminated UTF-16 text from at, not beyond limit; -1 in next when
    // the terminator is missing.
    QString text(qsizetype at, qsizetype limit, qsizetype& next) const {
        QString s;
        for (qsizetype p = at; p + 1 < limit; p += 2) {
            const quint16 c = u16(p);
            if (c == 0) {
                next = p + 2;
                return s;
            }
            s.append(QChar(c));
        }
        next = -1;
        return s;
    }

    bool node(qsizetype at, qsizetype limit, Node& n) const {
        if (at + 6 > limit)
            return false;
        const quint16 length = u16(at);
        if (length < 6 || at + length > limit)
            return false;
        n.start = at;
        n.end = at + length;
        n.valueLength = u16(at + 2);
        n.type = u16(at + 4);
        qsizetype afterKey = 0;
        n.key = text(at + 6, n.end, afterKey);
        if (afterKey < 0)
            return false;
        n.value = aligned(afterKey);
        const qsizetype valueBytes = n.type == 1 ? 2 * qsizetype{n.valueLength} : n.valueLength;
        if (n.value + valueBytes > n.end)
            return valueBytes == 0 ? (n.value = n.children = n.end, true) : false;
        n.children = aligned(n.value + valueBytes);
        return true;
    }

    // Calls visit(child) for each well-formed child of parent.
    template <class Visit> void children(const Node& parent, Visit visit) const {
        qsizetype at = parent.children;
        Node child;
        while (at < parent.end && node(at, parent.end, child)) {
            visit(child);
            at = aligned(child.end);
        }
    }

    QString stringValue(const Node& n) const {
        qsizetype next = 0;
        return text(n.value, std::min(n.end, n.value + 2 * qsizetype{n.valueLength}) + 2, next);
    }

    QByteArrayView bytes(qsizetype at, qsizetype count) const { return m_data.sliced(at, count); }

private:
    QByteArrayView m_data;
    qsizetype m_base;
};

QByteArray utf16Key(const char* key) {
    QByteArray pattern;
    for (const char* p = key; *p; ++p) {
        pattern.append(*p);
        pattern.append('\0');
    }
    pattern.append(2, '\0');
    return pattern;
}

bool parseBlock(QByteArrayView data, qsizetype start, TVersionBlockContents& contents) {
    const BlockReader r(data, start);
    Node root;
    if (!r.node(start, data.size(), root) || root.key != QLatin1String("VS_VERSION_INFO") ||
        root.valueLength != FixedInfoSize || root.value + FixedInfoSize > root.end ||
        r.u32(root.value) != FixedInfoSignature)
        return false;

    contents = {};
    r.children(root, [&](const Node& n) {
        if (n.key != QLatin1String("VarFileInfo") || !contents.CountryCode.isEmpty())
            return;
        r.children(n, [&](const Node& var) {
            if (var.key != QLatin1String("Translation") || var.valueLength < 4 ||
                !contents.CountryCode.isEmpty())
                return;
            // Language id, then code page, each little-endian: bytes 1, 0, 3, 2.
            const QByteArrayView entry = r.bytes(var.value, 4);
            for (int i : {1, 0, 3, 2})
                contents.CountryCode +=
                    QStringLiteral("%1").arg(static_cast<quint8>(entry[i]), 2, 16, QChar(u'0'));
            contents.CountryCode = contents.CountryCode.toUpper();
        });
    });
    if (contents.CountryCode.isEmpty())
        return true;
    r.children(root, [&](const Node& n) {
        if (n.key != QLatin1String("StringFileInfo"))
            return;
        r.children(n, [&](const Node& table) {
            if (table.key.compare(contents.CountryCode, Qt::CaseInsensitive) != 0)
                return;
            r.children(table, [&](const Node& item) {
                const QString name = item.key.toLower();
                if (!contents.Strings.contains(name))
                    contents.Strings.insert(name, r.stringValue(item));
            });
        });
    });
    return true;
}

} // namespace

bool ReadVersionBlock(QByteArrayView data, TVersionBlockContents& contents) {
    static const QByteArray key = utf16Key("VS_VERSION_INFO");
    // The key sits 6 bytes into the block, after length, value length and type.
    for (qsizetype at = data.indexOf(key); at >= 0; at = data.indexOf(key, at + 1)) {
        if (at >= 6 && parseBlock(data, at - 6, contents))
            return true;
    }
    contents = {};
    return false;
}

TFileVersionInfo::TFileVersionInfo(QObject* owner) : QObject(owner) {
    setExecutableFile(QCoreApplication::applicationFilePath());
}

void TFileVersionInfo::setExecutableFile(const QString& path) {
    m_executableFile = path;
    ReadVersionInfo();
}

void TFileVersionInfo::ReadVersionInfo() {
    m_countryCode.clear();
    for (QString& v : m_values)
        v.clear();

    if (m_executableFile.isEmpty())
        return;
    QFile file(m_executableFile);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcAppInfo, "Cannot read the version block of %s: %s",
                  qPrintable(m_executableFile), qPrintable(file.errorString()));
        return;
    }
    // Mapping spares reading a large executable into memory.
    QByteArray copy;
    QByteArrayView data;
    if (uchar* mapped = file.map(0, file.size()))
        data = QByteArrayView(mapped, file.size());
    else
        data = copy = file.readAll();

    TVersionBlockContents contents;
    if (!ReadVersionBlock(data, contents) || contents.CountryCode.isEmpty())
        return;
    m_countryCode = contents.CountryCode;
    for (int i = 0; i < ValueCount; ++i)
        m_values[i] = contents.Strings.value(QString::fromLatin1(StringNames[i]).toLower());
}
