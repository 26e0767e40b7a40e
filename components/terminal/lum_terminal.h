#pragma once

#include "terminal/log/term_line_record.h"
#include "terminal/log/term_rotating_log.h"
#include "terminal/term_log_file.h"
#include "terminal/term_render.h"
#include "toolkit/component.h"
#include "toolkit/widgets/rich_pane.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QTabWidget>
#include <QTime>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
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
// For long watches the window adds a find bar (Ctrl+F, F3 / Shift+F3), a
// filter by kind, station and text that hides lines in the view only, a
// pause that holds the view while traffic is still captured, export of the
// pane or a selection as text or CSV, and a continuous log in a folder of
// rotating files beside the single trimmed log file.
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
    // Continuous log: a folder of rotating files; empty means none.
    Q_PROPERTY(QString RotatingLogFolder READ RotatingLogFolder WRITE setRotatingLogFolder)
    Q_PROPERTY(qint32 RotatingLogFileSize READ RotatingLogFileSize WRITE setRotatingLogFileSize)
    Q_CLASSINFO("Default.RotatingLogFileSize", "10485760")
    Q_PROPERTY(qint32 RotatingLogFileCount READ RotatingLogFileCount WRITE setRotatingLogFileCount)
    Q_CLASSINFO("Default.RotatingLogFileCount", "10")
    Q_PROPERTY(bool FindMatchCase READ FindMatchCase WRITE setFindMatchCase)
    Q_CLASSINFO("Default.FindMatchCase", "False")
    // Kinds shown: bit k for kind k (16 for stray messages); all by default.
    Q_PROPERTY(qint32 FilterKinds READ FilterKinds WRITE setFilterKinds)
    Q_CLASSINFO("Default.FilterKinds", "131071")
    Q_PROPERTY(QString FilterStation READ FilterStation WRITE setFilterStation)
    Q_PROPERTY(QString FilterText READ FilterText WRITE setFilterText)
    // Each line that belongs to a station names it after the line header:
    // "[address:port name] ". For a fleet, where lines of many stations mix.
    Q_PROPERTY(bool ShowStations READ ShowStations WRITE setShowStations)
    Q_CLASSINFO("Default.ShowStations", "False")

public:
    // owner should be (or sit below) the form the terminal belongs to.
    explicit VLumTerminal(QObject* owner = nullptr);
    ~VLumTerminal() override;

    // --- Output ---------------------------------------------------------------
    // Appends count bytes as a message of kind (0..15). The line stays open:
    // further data of the same kind continues it.
    // station ("address:port") tells which station the bytes came from or
    // went to; a message of another station than the open line's starts a
    // new line, so that every line belongs to one station.
    void AddData(const void* buffer, std::int32_t count, std::uint8_t kind,
                 const QString& station = {});
    void AddData(const QByteArray& bytes, std::uint8_t kind, const QString& station = {}) {
        AddData(bytes.constData(), std::int32_t(bytes.size()), kind, station);
    }
    // A complete message: AddData and EndLine. The QString form is written in
    // the Windows-1250 code page.
    void AddText(const QByteArray& text, std::uint8_t kind, const QString& station = {});
    void AddText(const QString& text, std::uint8_t kind, const QString& station = {});
    void EndLine();
    // Empties the pane and restarts the line counters; the log is kept.
    void Clear();

    // --- Find, filter, pause, export -------------------------------------------------
    // Opens the find bar with the focus in its text.
    void OpenFind();
    void CloseFind();
    // Finds text, or with hex the bytes written as hex pairs ("02 30 31") as
    // the pane shows them in text or hex rendering. Highlights every match
    // and selects the next (or previous) one after the current, wrapping.
    // Returns the number of matches.
    int Find(const QString& text, bool hex, bool forward = true);
    void FindNext();
    void FindPrevious();
    int FindMatchCount() const { return int(m_matches.size()); }
    int FindCurrent() const { return m_currentMatch; } // -1 when none
    void OpenFilter();
    bool FilterActive() const;
    // Freezes the view; traffic goes on being rendered, logged and counted,
    // and appears when the pause ends.
    void setPaused(bool paused);
    bool Paused() const { return m_paused; }
    int PausedLines() const { return m_pausedLines; }
    // Export of the lines shown (a filter applies), or of the selection.
    bool ExportText(const QString& fileName, bool selectionOnly = false) const;
    bool ExportCsv(const QString& fileName, bool selectionOnly = false) const;
    // The line records kept for the pane's lines, oldest first.
    std::vector<TTermLineRecord> LineRecords() const;
    // The message of the continuous log's last failure, empty when none.
    QString RotatingLogError() const { return m_rotatingLogError; }
    // Waits until the continuous log has written everything so far.
    void FlushRotatingLog() { m_rotatingLog.Flush(); }
    QStringList RotatingLogFiles() const { return m_rotatingLog.Files(); }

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
    QString RotatingLogFolder() const { return m_rotatingLogFolder; }
    void setRotatingLogFolder(const QString& folder);
    qint32 RotatingLogFileSize() const { return m_rotatingLogFileSize; }
    void setRotatingLogFileSize(qint32 size);
    qint32 RotatingLogFileCount() const { return m_rotatingLogFileCount; }
    void setRotatingLogFileCount(qint32 count);
    bool FindMatchCase() const { return m_findMatchCase; }
    void setFindMatchCase(bool on);
    qint32 FilterKinds() const { return m_filterKinds; }
    void setFilterKinds(qint32 kinds);
    QString FilterStation() const { return m_filterStation; }
    void setFilterStation(const QString& station);
    QString FilterText() const { return m_filterText; }
    void setFilterText(const QString& text);
    bool ShowStations() const { return m_showStations; }
    void setShowStations(bool show) { m_showStations = show; }
    // The name shown beside a station's "address:port" from now on (its key
    // once its replies showed it); empty shows the address alone.
    void SetStationName(const QString& station, const QString& name);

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

signals:
    // The continuous log could not write; message says where and why.
    void rotatingLogError(const QString& message);

protected:
    void loaded() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // AddData, and with endLine the EndLine that follows, as one insertion.
    void addMessage(const void* buffer, std::int32_t count, std::uint8_t kind, bool endLine,
                    const QString& station);
    // While paused, rendered text is held here with its colours.
    void appendPending(const QByteArray& text, QRgb colour,
                       const std::vector<TTermColourRun>& marks);
    void trimPending();
    void flushPending();
    // A line of the pane with what it showed: kind, station, raw bytes.
    struct PaneRecord {
        TTermLineRecord line;
        qint64 firstLine = 0; // absolute number of its first pane line
    };
    qint64 lastLineNumber() const;
    void dropTrimmedRecords();
    bool recordShown(const PaneRecord& record) const;
    void applyFilter();
    void applyFilterToLast();
    bool isBarControl(QObject* object) const;
    void noteStation(const QString& station);
    void restartRotatingLog();
    void rotatingLogFailed(const QString& message);
    void buildBars();
    void layoutBars();
    void updatePauseLabel();
    void refreshFind();
    void selectMatch(int index);
    void showPaneMenu(const QPoint& pos);
    void exportDialog(bool csv, bool selectionOnly);
    // Pane lines [first, last] of the export, and the positions of a selection.
    bool exportRange(bool selectionOnly, int& firstBlock, int& lastBlock, int& from, int& to) const;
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
    QPointer<QWidget> m_findBar;
    QPointer<QLineEdit> m_findText;
    QPointer<QCheckBox> m_findHex;
    QPointer<QCheckBox> m_findCase;
    QPointer<QLabel> m_findCount;
    QPointer<QWidget> m_filterBar;
    QPointer<QMenu> m_filterKindMenu;
    QPointer<QComboBox> m_filterStationBox;
    QPointer<QLineEdit> m_filterTextEdit;
    QPointer<QWidget> m_pauseBar;
    QPointer<QLabel> m_pauseLabel;
    int m_paneTop = 0; // pane top without bars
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
    QString m_rotatingLogFolder;
    qint32 m_rotatingLogFileSize = 10485760;
    qint32 m_rotatingLogFileCount = 10;
    bool m_findMatchCase = false;
    qint32 m_filterKinds = 0x1FFFF;
    QString m_filterStation;
    QString m_filterText;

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

    // Line records and the find, filter and pause state.
    std::deque<PaneRecord> m_records;
    qint64 m_paneBase = 0; // absolute number of the pane's first line
    QString m_openStation; // station of the open line
    bool m_showStations = false;
    QHash<QString, QByteArray> m_stationTags; // "[address:port name] " by station
    std::set<QString> m_stations;
    std::vector<std::pair<int, int>> m_matches; // start, length in pane positions
    int m_currentMatch = -1;
    QTimer m_findRefresh;
    bool m_paused = false;
    int m_pausedLines = 0;
    QByteArray m_pendingText;
    std::vector<toolkit::PaneColourRun> m_pendingRuns;
    qint64 m_pendingFirstLine = 0; // absolute line the held text starts in
    qint64 m_pendingBreaks = 0;
    bool m_pendingOverflow = false; // the held text alone fills the pane
    QTimer m_pauseLabelTimer;
    TTermRotatingLog m_rotatingLog;
    QString m_rotatingLogError;
    TTermRendered m_logRendered;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(VLumTerminal::VLumTerminal_ShowOptions)
