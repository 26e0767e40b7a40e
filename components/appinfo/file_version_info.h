#pragma once

#include "toolkit/component.h"

#include <QByteArrayView>
#include <QHash>
#include <QObject>
#include <QString>

// What a version block holds for its first translation.
struct TVersionBlockContents {
    // Language id and code page of the first translation as 8 upper-case hex
    // digits; empty when the block has no translation table.
    QString CountryCode;
    // The strings of that translation's table, keyed by lower-case name: the
    // names match without regard to letter case, as the system's own
    // version-resource lookup does.
    QHash<QString, QString> Strings;
};

// Finds the first well-formed version block in data (an executable, a shared
// library, or a bare block) and reads it. False when there is none.
bool ReadVersionBlock(QByteArrayView data, TVersionBlockContents& contents);

// Reads the version block of a file and offers its standard strings.
class TFileVersionInfo : public QObject, public toolkit::Component {
    Q_OBJECT
    Q_PROPERTY(QString ExecutableFile READ ExecutableFile WRITE setExecutableFile)
    Q_PROPERTY(QString CountryCode READ CountryCode WRITE setCountryCode)
    Q_PROPERTY(QString CompanyName READ CompanyName WRITE setCompanyName)
    Q_PROPERTY(QString FileDescription READ FileDescription WRITE setFileDescription)
    Q_PROPERTY(QString FileVersion READ FileVersion WRITE setFileVersion)
    Q_PROPERTY(QString InternalName READ InternalName WRITE setInternalName)
    Q_PROPERTY(QString LegalCopyright READ LegalCopyright WRITE setLegalCopyright)
    Q_PROPERTY(QString LegalTradeMarks READ LegalTradeMarks WRITE setLegalTradeMarks)
    Q_PROPERTY(QString OriginalFilename READ OriginalFilename WRITE setOriginalFilename)
    Q_PROPERTY(QString ProductName READ ProductName WRITE setProductName)
    Q_PROPERTY(QString ProductVersion READ ProductVersion WRITE setProductVersion)
    Q_PROPERTY(QString Comments READ Comments WRITE setComments)
public:
    // Reads the running program's own executable.
    explicit TFileVersionInfo(QObject* owner = nullptr);

    QString ExecutableFile() const { return m_executableFile; }
    // Stores the path and reads that file's block.
    void setExecutableFile(const QString& path);

    QString CountryCode() const { return m_countryCode; }
    void setCountryCode(const QString& v) { m_countryCode = v; }
    QString CompanyName() const { return m_values[CompanyNameIndex]; }
    void setCompanyName(const QString& v) { m_values[CompanyNameIndex] = v; }
    QString FileDescription() const { return m_values[FileDescriptionIndex]; }
    void setFileDescription(const QString& v) { m_values[FileDescriptionIndex] = v; }
    QString FileVersion() const { return m_values[FileVersionIndex]; }
    void setFileVersion(const QString& v) { m_values[FileVersionIndex] = v; }
    QString InternalName() const { return m_values[InternalNameIndex]; }
    void setInternalName(const QString& v) { m_values[InternalNameIndex] = v; }
    QString LegalCopyright() const { return m_values[LegalCopyrightIndex]; }
    void setLegalCopyright(const QString& v) { m_values[LegalCopyrightIndex] = v; }
    QString LegalTradeMarks() const { return m_values[LegalTradeMarksIndex]; }
    void setLegalTradeMarks(const QString& v) { m_values[LegalTradeMarksIndex] = v; }
    QString OriginalFilename() const { return m_values[OriginalFilenameIndex]; }
    void setOriginalFilename(const QString& v) { m_values[OriginalFilenameIndex] = v; }
    QString ProductName() const { return m_values[ProductNameIndex]; }
    void setProductName(const QString& v) { m_values[ProductNameIndex] = v; }
    QString ProductVersion() const { return m_values[ProductVersionIndex]; }
    void setProductVersion(const QString& v) { m_values[ProductVersionIndex] = v; }
    QString Comments() const { return m_values[CommentsIndex]; }
    void setComments(const QString& v) { m_values[CommentsIndex] = v; }

private:
    enum {
        CompanyNameIndex,
        FileDescriptionIndex,
        FileVersionIndex,
        InternalNameIndex,
        LegalCopyrightIndex,
        LegalTradeMarksIndex,
        OriginalFilenameIndex,
        ProductNameIndex,
        ProductVersionIndex,
        CommentsIndex,
        ValueCount
    };

    void ReadVersionInfo();

    QString m_executableFile;
    QString m_countryCode;
    QString m_values[ValueCount];
};
