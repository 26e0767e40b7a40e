#include "appinfo/file_version_info.h"

#include "appinfo/logging.h"
#include "toolkit/class_registry.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>

namespace {

const bool registered = toolkit::RegisterClassOf<TFileVersionInfo>();

// Names in the order they are read; the index is the property's slot.
const char* const StringNames[] = {
    "CompanyName",     "FileDescription",  "FileVersion", "InternalName",   "LegalCopyright",
    "LegalTradeMarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments"};

constexpr qsizetype FixedInfoSize = 52;
constexpr quint32 FixedInfoSignature = 0xFEEF04BD;

// One node of the block: offsets are into the whole data, alignment is
// counted from the block's first byte. A node read by BlockReader::node
// lies wholly inside the data: start <= value <= children <= end <= size.
struct Node {
    qsizetype start = 0;
    qsizetype end = 0;
    quint16 valueLength = 0;
    quint16 type = 0;
    QString key;
    qsizetype value = 0;
    qsizetype children = 0;
};

// Reads the block's parts from data it does not trust: every read is
// checked against the data's end, whatever the lengths in the block claim.
class BlockReader {
public:
    BlockReader(QByteArrayView data, qsizetype base) : m_data(data), m_base(base) {}

    // True when count bytes from at lie inside the data.
    bool has(qsizetype at, qsizetype count) const {
        return at >= 0 && count >= 0 && at <= m_data.size() && count <= m_data.size() - at;
    }

    // Little-endian values; false, leaving v alone, past the data's end.
    bool u16(qsizetype at, quint16& v) const {
        if (!has(at, 2))
            return false;
        v = static_cast<quint16>(static_cast<quint8>(m_data[at]) |
                                 (static_cast<quint8>(m_data[at + 1]) << 8));
        return true;
    }
    bool u32(qsizetype at, quint32& v) const {
        quint16 low = 0;
        quint16 high = 0;
        if (!u16(at, low) || !u16(at + 2, high))
            return false;
        v = low | (quint32{high} << 16);
        return true;
    }

    qsizetype aligned(qsizetype at) const { return m_base + ((at - m_base + 3) & ~qsizetype{3}); }

    // Zero-terminated UTF-16 text from at, not beyond limit nor the data's
    // end; -1 in next when the terminator is missing.
    QString text(qsizetype at, qsizetype limit, qsizetype& next) const {
        QString s;
        quint16 c = 0;
        for (qsizetype p = at; p + 2 <= limit && u16(p, c); p += 2) {
            if (c == 0) {
                next = p + 2;
                return s;
            }
            s.append(QChar(c));
        }
        next = -1;
        return s;
    }

    // The node at at, which must end by limit (and by the data's end).
    bool node(qsizetype at, qsizetype limit, Node& n) const {
        limit = std::min(limit, m_data.size());
        quint16 length = 0;
        if (at < 0 || at + 6 > limit || !u16(at, length) || !u16(at + 2, n.valueLength) ||
            !u16(at + 4, n.type))
            return false;
        if (length < 6 || length > limit - at)
            return false;
        n.start = at;
        n.end = at + length;
        qsizetype afterKey = 0;
        n.key = text(at + 6, n.end, afterKey);
        if (afterKey < 0)
            return false;
        n.value = aligned(afterKey);
        const qsizetype valueBytes = n.type == 1 ? 2 * qsizetype{n.valueLength} : n.valueLength;
        if (n.value > n.end || valueBytes > n.end - n.value) {
            if (valueBytes != 0)
                return false;
            n.value = n.children = n.end;
            return true;
        }
        n.children = std::min(aligned(n.value + valueBytes), n.end);
        return true;
    }

    // Calls visit(child) for each well-formed child of parent, up to the
    // first malformed one.
    template <class Visit> void children(const Node& parent, Visit visit) const {
        qsizetype at = parent.children;
        Node child;
        while (at < parent.end && node(at, parent.end, child)) {
            visit(child);
            at = aligned(child.end);
        }
    }

    // A text value: valueLength characters with their terminator; some
    // writers leave the terminator out of the count, so one character more
    // is looked at, but never beyond the node.
    QString stringValue(const Node& n) const {
        qsizetype next = 0;
        const qsizetype limit = std::min(n.end, n.value + 2 * qsizetype{n.valueLength} + 2);
        return text(n.value, limit, next);
    }

    // count bytes from at; empty when they are not all inside the data.
    QByteArrayView bytes(qsizetype at, qsizetype count) const {
        return has(at, count) ? m_data.sliced(at, count) : QByteArrayView();
    }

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
    quint32 signature = 0;
    if (!r.node(start, data.size(), root) || root.key != QLatin1String("VS_VERSION_INFO") ||
        root.valueLength != FixedInfoSize || root.end - root.value < FixedInfoSize ||
        !r.u32(root.value, signature) || signature != FixedInfoSignature)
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
            if (entry.size() != 4)
                return;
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
