#pragma once

#include "terminal/term_log_file.h"
#include "terminal/term_render.h"
#include "toolkit/component.h"
#include "toolkit/widgets/rich_pane.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QTabWidget>
#include <QTime>
#include <cstdint>
#include <functional>
#include <vector>

class QButtonGroup;
class QEvent;
class QGroupBox;
class QKeyEvent;
class QLineEdit;
class QPushButton;

class QWidget;

// The traffic terminal: a component that builds and owns its own window with
// a coloured traffic pane, a manual send line, a hex line and a mode group.
// The window floats on its own or sits on a sheet of a page control
// (QTabWidget) of the owning form.
//
// Output: AddData / AddText / EndLine write messages of a kind 0..15 (see
// term_render.h for the table) as lines with optional counter and time
// headers; the pane is kept under MaxLines / MaxChars, and a log file, when
// named, receives the same characters.
//
// Input: what the operator types or enters as hex is handed to
// OnTermSendData; the terminal sends nothing itself.
class VLumTerminal : public QObject, public toolkit::Component {
    Q_OBJECT
public:
    enum TTermCloseAction { trmcaDock, trmcaHide, trmcaFree, trmcaMinimize };
    Q_ENUM(TTermCloseAction)
    enum VLumTerminal_ShowOption { vltsoShowLineCounts = 0x1, vltsoShowTimes = 0x2 };
    Q_DECLARE_FLAGS(VLumTerminal_ShowOptions, VLumTerminal_ShowOption)
    Q_FLAG(VLumTerminal_ShowOptions)

    // Published properties, in stored order.
    Q_PROPERTY(QString Caption READ Caption WRITE setCaption)
    Q_PROPERTY(bool DebugWindowsVisible READ DebugWindowsVisible WRITE setDebugWindowsVisible)
    Q_CLASSINFO("Default.DebugWindowsVisible", "False")
    Q_PROPERTY(bool Docked READ Docked WRITE setDocked)
    Q_CLASSINFO("Default.Docked", "True")
    Q_PROPERTY(bool Visible READ Visible WRITE setVisible)
    Q_CLASSINFO("Default.Visible", "False")
    Q_PROPERTY(bool IgnoreAddChars READ IgnoreAddChars WRITE setIgnoreAddChars)
    Q_CLASSINFO("Default.IgnoreAddChars", "False")
    Q_PROPERTY(qint32 FormLeft READ FormLeft WRITE setFormLeft)
    Q_CLASSINFO("Default.FormLeft", "500")
    Q_PROPERTY(qint32 FormTop READ FormTop WRITE setFormTop)
    Q_CLASSINFO("Default.FormTop", "300")
    Q_PROPERTY(qint32 FormWidth READ FormWidth WRITE setFormWidth)
    Q_CLASSINFO("Default.FormWidth", "400")
    Q_PROPERTY(qint32 FormHeight READ FormHeight WRITE setFormHeight)
    Q_CLASSINFO("Default.FormHeight", "450")
    Q_PROPERTY(qint32 ModeIndex READ ModeIndex WRITE setModeIndex)
    Q_PROPERTY(qint32 MaxLines READ MaxLines WRITE setMaxLines)
    Q_CLASSINFO("Default.MaxLines", "1100")
    Q_PROPERTY(qint32 MaxChars READ MaxChars WRITE setMaxChars)
    Q_CLASSINFO("Default.MaxChars", "65535")
    Q_PROPERTY(qint32 MaxCharsPerLine READ MaxCharsPerLine WRITE setMaxCharsPerLine)
    Q_CLASSINFO("Default.MaxCharsPerLine", "500")
    // A reference into the owner's tree; the form definition cannot store
    // object references, so it is set in code (or read back by name through
    // readLegacyProperty).
    Q_PROPERTY(QTabWidget* ParentPageControl READ ParentPageControl WRITE setParentPageControl
                   STORED false)
    Q_PROPERTY(TTermCloseAction TermCloseAction READ TermCloseAction WRITE setTermCloseAction)
    Q_CLASSINFO("Default.TermCloseAction", "trmcaDock")
    Q_PROPERTY(QStringList ModeItems READ ModeItems WRITE setModeItems)
    Q_PROPERTY(bool ShowOnTaskbar READ ShowOnTaskbar WRITE setShowOnTaskbar)
    Q_CLASSINFO("Default.ShowOnTaskbar", "False")
    Q_PROPERTY(bool ShowHexEdit READ ShowHexEdit WRITE setShowHexEdit)
    Q_CLASSINFO("Default.ShowHexEdit", "False")
    Q_PROPERTY(VLumTerminal_ShowOptions ShowOptions READ ShowOptions WRITE setShowOptions)
    Q_CLASSINFO("Default.ShowOptions", "[]")
    Q_PROPERTY(bool FormOnTop READ FormOnTop WRITE setFormOnTop)
    Q_CLASSINFO("Default.FormOnTop", "False")
    Q_PROPERTY(QString LogFileName READ LogFileName WRITE setLogFileName)
    Q_PROPERTY(qint32 LogFileMaxLen READ LogFileMaxLen WRITE setLogFileMaxLen)
    Q_CLASSINFO("Default.LogFileMaxLen", "1000000")

public:
    // owner should be (or sit below) the form the terminal belongs to.
    explicit VLumTerminal(QObject* owner = nullptr);
    ~VLumTerminal() override;

    // --- Output ---------------------------------------------------------------
    // Appends count bytes as a message of kind (0..15). The line stays open:
    // further data of the same kind continues it.
    void AddData(const void* buffer, std::int32_t count, std::uint8_t kind);
    void AddData(const QByteArray& bytes, std::uint8_t kind) {
        AddData(bytes.constData(), std::int32_t(bytes.size()), kind);
    }
    // A complete message: AddData and EndLine. The QString form is written in
    // the Windows-1250 code page.
    void AddText(const QByteArray& text, std::uint8_t kind);
    void AddText(const QString& text, std::uint8_t kind);
    void EndLine();
    // Empties the pane and restarts the line counters; the log is kept.
    void Clear();

    // --- Manual sending ---------------------------------------------------------
    void SendLine();
    void SendDirect();
    void LayoutManualLines();

    // --- Window ------------------------------------------------------------------
    void ApplyDocking();
    void ApplyTaskbarStyle(bool twice = false);
    // The terminal window; null once it has been freed.
    QWidget* Form() const;
    toolkit::RichPane* RichEdit() const;

    // --- Properties ----------------------------------------------------------------
    QString Caption() const { return m_caption; }
    void setCaption(const QString& caption);
    bool DebugWindowsVisible() const { return m_debugWindowsVisible; }
    void setDebugWindowsVisible(bool on);
    bool Docked() const;
    void setDocked(bool docked);
    bool Visible() const;
    void setVisible(bool visible);
    bool IgnoreAddChars() const { return m_ignoreAddChars; }
    void setIgnoreAddChars(bool on) { m_ignoreAddChars = on; }
    qint32 FormLeft() const;
    void setFormLeft(qint32 left);
    qint32 FormTop() const;
    void setFormTop(qint32 top);
    qint32 FormWidth() const;
    void setFormWidth(qint32 width);
    qint32 FormHeight() const;
    void setFormHeight(qint32 height);
    qint32 ModeIndex() const;
    void setModeIndex(qint32 index);
    qint32 MaxLines() const { return m_maxLines; }
    void setMaxLines(qint32 lines);
    qint32 MaxChars() const { return m_maxChars; }
    void setMaxChars(qint32 chars);
    qint32 EffectiveMaxChars() const { return m_effectiveMaxChars; }
    qint32 MaxCharsPerLine() const { return m_maxCharsPerLine; }
    void setMaxCharsPerLine(qint32 chars) { m_maxCharsPerLine = chars; }
    QTabWidget* ParentPageControl() const { return m_pageControl; }
    void setParentPageControl(QTabWidget* pageControl);
    TTermCloseAction TermCloseAction() const { return m_closeAction; }
    void setTermCloseAction(TTermCloseAction action) { m_closeAction = action; }
    QStringList ModeItems() const { return m_modeItems; }
    void setModeItems(const QStringList& items);
    bool ShowOnTaskbar() const { return m_showOnTaskbar; }
    void setShowOnTaskbar(bool on);
    bool ShowHexEdit() const { return m_showHexEdit; }
    void setShowHexEdit(bool on);
    VLumTerminal_ShowOptions ShowOptions() const { return m_showOptions; }
    void setShowOptions(VLumTerminal_ShowOptions options) { m_showOptions = options; }
    bool FormOnTop() const { return m_formOnTop; }
    void setFormOnTop(bool on);
    QString LogFileName() const { return m_logFileName; }
    void setLogFileName(const QString& fileName);
    qint32 LogFileMaxLen() const { return m_logFileMaxLen; }
    void setLogFileMaxLen(qint32 maxLen) { m_logFileMaxLen = maxLen; }

    // --- State, for the owner and for tests -----------------------------------------
    int OpenLineKind() const { return m_openLineKind; }
    std::uint32_t LineCounter(int kind) const;
    bool LogFileOpen() const { return m_log.IsOpen(); }
    // The clock of the line headers (local time of day by default).
    void setTimeOfDaySource(std::function<QTime()> source);

    bool readLegacyProperty(const QString& name, const QVariant& value) override;

    // --- Events -------------------------------------------------------------------
    // Bytes the operator wants sent; the owner sends them (and may echo them
    // with AddData, kind 5).
    std::function<void(const char* data, std::int32_t count)> OnTermSendData;
    // Part of the stored interface; the terminal itself never raises it.
    std::function<void(std::int32_t modeNo)> OnTermWantModeChange;
    // Called with the window once loading has finished.
    std::function<void(QWidget* form)> OnFormCreate;

protected:
    void loaded() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // AddData, and with endLine the EndLine that follows, as one insertion.
    void addMessage(const void* buffer, std::int32_t count, std::uint8_t kind, bool endLine);
    struct PaneViewState {
        bool HadFocus = false;
        int SelectionAnchor = 0;
        int SelectionPosition = 0;
        int FirstVisibleLine = 0;
        int HorizontalScroll = 0;
        int DeletedLines = 0;
        int DeletedChars = 0;
    };
    // A control that keeps its distances to the anchored edges of the window.
    struct Anchored {
        QPointer<QWidget> widget;
        Qt::Edges anchors;
        QRect rect;        // geometry at the last placement
        int rightGap = 0;  // distance of the right edge from the client's right
        int bottomGap = 0; // distance of the bottom edge from the client's bottom
    };

    void buildWindow();
    void placeControl(QWidget* control, const QRect& rect, Qt::Edges anchors);
    void moveControl(QWidget* control, const QRect& rect);
    // Places the anchored controls for the window's current size.
    void relayoutControls();
    void renameControls();
    void forgetWindow();
    QWidget* floatingParent() const;
    Qt::WindowFlags floatingFlags() const;
    bool isFloating() const;
    void showWindow(bool visible);
    void dockInto(QTabWidget* pageControl);
    void floatWindow();
    void reparentFloating(QWidget* parent, Qt::WindowFlags flags);
    void rememberFloatingBounds();
    void undockClicked();
    bool handleClose(QEvent* event);
    bool handleKey(QObject* receiver, QKeyEvent* event);
    QByteArray hexLineBytes() const;

    void TrimPane(qint64 adding, PaneViewState& state);
    void RestoreView(const PaneViewState& state);

    void mirrorManualLine();
    void mirrorHexLine();
    bool RouteKey(QChar c);
    bool ScrollKeys(const QKeyEvent* event);
    static int typedChar(const QKeyEvent* event);
    void clearHexLine();
    void raiseSendData(const QByteArray& bytes);
    void applyModeItems();
    void applyModeIndexToGroup();

    // Window and controls (children of the window).
    QPointer<QWidget> m_form;
    QPointer<QWidget> m_sheet;
    QPointer<toolkit::RichPane> m_pane;
    QPointer<QLineEdit> m_manualLine;
    QPointer<QLineEdit> m_hexManualLine;
    QPointer<QGroupBox> m_groupMode;
    QPointer<QButtonGroup> m_modeButtons;
    QPointer<QPushButton> m_btnSendLine;
    QPointer<QPushButton> m_btnDirect;
    QPointer<QPushButton> m_btnClear;
    QPointer<QPushButton> m_btnUndock;
    QPointer<QLineEdit> m_debugInTime;
    QPointer<QLineEdit> m_debugOutTime;
    std::vector<Anchored> m_anchored;
    QSize m_layoutSize; // window size the anchored controls were last placed for

    // Properties.
    QString m_caption;
    bool m_debugWindowsVisible = false;
    mutable bool m_docked = true;
    mutable bool m_visible = false;
    bool m_ignoreAddChars = false;
    // Remembered bounds of the floating window.
    mutable qint32 m_formLeft = 500;
    mutable qint32 m_formTop = 300;
    mutable qint32 m_formWidth = 400;
    mutable qint32 m_formHeight = 450;
    QSize m_undockSize{400, 450}; // size the window takes when it floats again
    qint32 m_modeIndex = -1;
    qint32 m_maxLines = 1100;
    qint32 m_maxChars = 65535;
    qint32 m_effectiveMaxChars = 65535;
    qint32 m_maxCharsPerLine = 500;
    QPointer<QTabWidget> m_pageControl;
    TTermCloseAction m_closeAction = trmcaDock;
    QStringList m_modeItems;
    bool m_showOnTaskbar = false;
    bool m_showHexEdit = false;
    VLumTerminal_ShowOptions m_showOptions;
    bool m_formOnTop = false;
    QString m_logFileName;
    qint32 m_logFileMaxLen = 1000000;

    // Pane and sending state.
    int m_openLineKind = TermNoLine;
    TTermLineCounters m_lineCounters;
    std::uint32_t m_lastDataTick = 0;
    TTermLogFile m_log;
    TTermRendered m_rendered;
    std::vector<toolkit::PaneColourRun> m_runs;
    std::function<QTime()> m_timeOfDay;
    int m_mirrorDepth = 0;
    std::uint8_t m_lineEndChar = 0;
    bool m_destroying = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(VLumTerminal::VLumTerminal_ShowOptions)
