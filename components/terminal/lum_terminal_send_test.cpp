/*
 * Drives the terminal's manual line, hex line, send buttons, scroll keys and mode group with
 * simulated keys and clicks, and checks what reaches OnTermSendData. Each test starts from
 * TerminalSending, which loads a visible terminal, shows it active and records every handler call
 * in sent, so a test can read the bytes of each send in order. The hex cases run as a
 * parameterised suite, and each generated test takes the name field of its case.
 */
#include "terminal/terminal_test_support.h"
#include "toolkit/error_handler.h"

#include <QGroupBox>
#include <QRadioButton>
#include <QScrollBar>
#include <stdexcept>
#include <vector>

namespace {

// A terminal on screen with a recording send handler.
class TerminalSending : public TerminalFixture {
protected:
    // Loads a definition with Visible = True and shows the window active before installing the
    // handler, so key events reach focused widgets. The handler copies count bytes from data, so
    // embedded zero bytes are kept.
    void SetUp() override {
        load(QStringLiteral("    Visible = True\n"));
        showActive();
        term->OnTermSendData = [this](const char* data, std::int32_t count) {
            sent.emplace_back(data, count);
        };
    }
    // Returns a marker instead of indexing an empty vector, so a test expecting a send that never
    // came fails on a readable value.
    QByteArray lastSent() const { return sent.empty() ? QByteArray("<nothing>") : sent.back(); }
    // keyClicks sends one key event per Latin-1 character, so "AT" arrives as two typed keys
    // rather than as set text.
    void typeInto(QWidget* w, const char* keys) { QTest::keyClicks(w, QString::fromLatin1(keys)); }

    // One entry per handler call, in call order; an empty QByteArray records a send with zero
    // bytes.
    std::vector<QByteArray> sent;
};

// Builds a byte array from ints, each truncated to char, so bytes above 0x7F such as 0xAB can be
// written as numbers; {0x41, 0x54, 0x0D} gives "AT" followed by CR.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// Each typed byte appears in the hex line as two uppercase hex digits and a space: 'A' and 'T'
// give "41 54 ". Return sends the line plus 0x0D in a single call and empties both lines.
TEST_F(TerminalSending, TypedTextShowsAsHexAndEnterSendsItWithCr) {
    manualLine()->setFocus();
    typeInto(manualLine(), "AT");
    EXPECT_EQ(hexLine()->text(), QStringLiteral("41 54 "));
    QTest::keyClick(manualLine(), Qt::Key_Return);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], bytes({0x41, 0x54, 0x0D}));
    EXPECT_EQ(manualLine()->text(), QString());
    EXPECT_EQ(hexLine()->text(), QString());
}

// Ctrl+Z and Esc each send the line at once, with 0x1A or 0x1B where Enter would put CR.
TEST_F(TerminalSending, CtrlZAndEscEndTheLineWithTheirOwnByte) {
    typeInto(manualLine(), "AT");
    QTest::keyClick(manualLine(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(lastSent(), bytes({0x41, 0x54, 0x1A}));
    typeInto(manualLine(), "AT");
    QTest::keyClick(manualLine(), Qt::Key_Escape);
    EXPECT_EQ(lastSent(), bytes({0x41, 0x54, 0x1B}));
    // The line end goes back to CR after each send.
    typeInto(manualLine(), "AT");
    // Key_Enter from the keypad ends the line the same way as Return.
    QTest::keyClick(manualLine(), Qt::Key_Enter);
    EXPECT_EQ(lastSent(), bytes({0x41, 0x54, 0x0D}));
}

// Ctrl+B inserts byte 0x02 into the line instead of sending. Backspace removes the last byte, and
// the hex line follows the edit; none of these keys sends.
TEST_F(TerminalSending, ControlKeysTypeTheirBytesAndBackspaceEdits) {
    typeInto(manualLine(), "A");
    QTest::keyClick(manualLine(), Qt::Key_B, Qt::ControlModifier);
    typeInto(manualLine(), "C");
    EXPECT_EQ(hexLine()->text(), QStringLiteral("41 02 43 "));
    QTest::keyClick(manualLine(), Qt::Key_Backspace);
    EXPECT_EQ(hexLine()->text(), QStringLiteral("41 02 "));
    EXPECT_TRUE(sent.empty());
}

// Typing "41 42" into the hex line fills the manual line with "AB". Esc in the hex line, unlike
// Esc in the manual line, discards both lines, sends nothing and moves focus to the manual line.
TEST_F(TerminalSending, EscInTheHexLineClearsWithoutSending) {
    hexLine()->setFocus();
    typeInto(hexLine(), "41 42");
    EXPECT_EQ(manualLine()->text(), QStringLiteral("AB"));
    QTest::keyClick(hexLine(), Qt::Key_Escape);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(hexLine()->text(), QString());
    EXPECT_EQ(manualLine()->text(), QString());
    EXPECT_TRUE(manualLine()->hasFocus());
}

// With both lines empty, "_BtnDirect" still calls the handler, with zero bytes, and
// "_SendLinebutton" sends CR alone.
TEST_F(TerminalSending, ButtonsWithEmptyLines) {
    button("_BtnDirect")->click();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], QByteArray());
    button("_SendLinebutton")->click();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], bytes({0x0D}));
}

// One hex-line case: name labels the generated test, typed goes into the hex line, manual is the
// text the manual line must show, and sent is the bytes expected on Return.
struct HexCase {
    const char* name;
    const char* typed;
    QString manual;
    QByteArray sent;
};

class TerminalHexLine : public TerminalSending, public ::testing::WithParamInterface<HexCase> {};

// Types into the hex line without focusing it first, checks the mirrored manual line, then sends
// with Return and expects both lines empty afterwards.
TEST_P(TerminalHexLine, EnterSendsTheHexLineAsItsBytes) {
    const HexCase& c = GetParam();
    typeInto(hexLine(), c.typed);
    EXPECT_EQ(manualLine()->text(), c.manual);
    QTest::keyClick(hexLine(), Qt::Key_Return);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.sent);
    EXPECT_EQ(hexLine()->text(), QString());
    EXPECT_EQ(manualLine()->text(), QString());
}

// A lone digit becomes one byte ("A" gives 0x0A). A pair followed by a single digit gives two
// bytes (0xAB, 0x0C). A token that is not hex, "x", is sent as its own character.
INSTANTIATE_TEST_SUITE_P(
    Texts, TerminalHexLine,
    ::testing::Values(
        HexCase{"control_bytes", "02 31 03",
                QStringLiteral("\x02"
                               "1\x03"),
                bytes({0x02, 0x31, 0x03})},
        // The text line ends at a zero byte; the hex line keeps all.
        HexCase{"zero_byte", "41 00 42", QStringLiteral("A"), bytes({0x41, 0x00, 0x42})},
        HexCase{"single_digit", "A", QStringLiteral("\n"), bytes({0x0A})},
        HexCase{"pair_and_digit", "AB C", QStringLiteral("\xab\x0c"), bytes({0xAB, 0x0C})},
        HexCase{"not_hex", "41 x 42", QStringLiteral("AxB"), bytes({0x41, 'x', 0x42})}),
    [](const auto& info) { return std::string(info.param.name); });

// Printable keys typed on the pane or on the Direct button go into the manual line while focus
// stays where it was.
TEST_F(TerminalSending, KeysInThePaneAndOnTheSendButtonsGoToTheManualLine) {
    pane()->setFocus();
    typeInto(pane(), "x");
    EXPECT_EQ(manualLine()->text(), QStringLiteral("x"));
    EXPECT_TRUE(pane()->hasFocus()); // the manual line does not take the focus
    QTest::keyClick(pane(), Qt::Key_Return);
    EXPECT_EQ(lastSent(), bytes({'x', 0x0D}));

    QPushButton* direct = button("_BtnDirect");
    direct->setFocus();
    typeInto(direct, "y");
    EXPECT_EQ(manualLine()->text(), QStringLiteral("y"));
    // Enter on "Přímo" still sends with a line end; the blank presses the button.
    QTest::keyClick(direct, Qt::Key_Return);
    EXPECT_EQ(lastSent(), bytes({'y', 0x0D}));
    typeInto(manualLine(), "z");
    // Space clicks the focused button, so Direct sends "z" without a line end. Send, reached the
    // same way with an empty line, sends CR alone.
    QTest::keyClick(direct, Qt::Key_Space);
    EXPECT_EQ(lastSent(), bytes({'z'}));

    QPushButton* sendLine = button("_SendLinebutton");
    sendLine->setFocus();
    QTest::keyClick(sendLine, Qt::Key_Space);
    EXPECT_EQ(lastSent(), bytes({0x0D}));

    // Other controls keep their keys.
    QPushButton* clear = button("_Clear");
    // "q" is sent to "_Clear" without focusing it first.
    typeInto(clear, "q");
    EXPECT_EQ(manualLine()->text(), QString());
}

// Ctrl+A on the pane still selects all of its text rather than being forwarded to the manual line.
// The selection includes the "E " prefix that kind 6 adds, and the line break is reported as
// QChar::ParagraphSeparator.
TEST_F(TerminalSending, CopyingFromThePaneStaysPossible) {
    term->AddText(QByteArray("traffic"), 6);
    pane()->setFocus();
    QTest::keyClick(pane(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(pane()->textCursor().selectedText(),
              QStringLiteral("E traffic") + QChar::ParagraphSeparator);
    EXPECT_EQ(manualLine()->text(), QString());
}

// With no handler set, ending a line with Ctrl+Z, or calling SendLine directly, still clears the
// lines.
TEST_F(TerminalSending, WithoutAHandlerSendingOnlyEmptiesTheLines) {
    term->OnTermSendData = nullptr;
    typeInto(manualLine(), "AT");
    QTest::keyClick(manualLine(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(manualLine()->text(), QString());
    typeInto(manualLine(), "AT");
    term->SendLine();
    EXPECT_EQ(hexLine()->text(), QString());
}

TEST_F(TerminalSending, FailingHandlerStillEmptiesTheLines) {
    std::vector<QString> shown;
    // SetErrorPresenter returns the presenter it replaces, which is put back at the end. The
    // throwing handler must give exactly one presented message and still leave the manual line
    // empty.
    auto previous = toolkit::SetErrorPresenter([&shown](const QString& m) { shown.push_back(m); });
    term->OnTermSendData = [](const char*, std::int32_t) {
        throw std::runtime_error("no station");
    };
    typeInto(manualLine(), "AT");
    QTest::keyClick(manualLine(), Qt::Key_Escape);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(manualLine()->text(), QString());
    typeInto(manualLine(), "B");
    term->OnTermSendData = [this](const char* data, std::int32_t count) {
        sent.emplace_back(data, count);
    };
    QTest::keyClick(manualLine(), Qt::Key_Return);
    EXPECT_EQ(lastSent(), bytes({'B', 0x0D})); // the line end is CR again
    toolkit::SetErrorPresenter(previous);
}

// 200 lines give the pane room to scroll. processEvents lets the view settle on the newest line
// before bottom is read. Up, Down, PageUp and PageDown scroll the pane whether the manual line,
// the hex line, a button or the pane itself receives them. Up and Down move one line; the page
// keys move more than ten.
TEST_F(TerminalSending, ScrollKeysMoveThePaneFromAnyLine) {
    manualLine()->setFocus();
    for (int i = 0; i < 200; ++i)
        term->AddText(QByteArray("line ") + QByteArray::number(i), 6);
    QApplication::processEvents();
    const int bottom = pane()->firstVisibleLine();
    QTest::keyClick(manualLine(), Qt::Key_Up);
    EXPECT_EQ(pane()->firstVisibleLine(), bottom - 1);
    QTest::keyClick(hexLine(), Qt::Key_PageUp);
    const int pageUp = pane()->firstVisibleLine();
    EXPECT_LT(pageUp, bottom - 10);
    QTest::keyClick(button("_Clear"), Qt::Key_Down);
    EXPECT_EQ(pane()->firstVisibleLine(), pageUp + 1);
    QTest::keyClick(pane(), Qt::Key_PageDown);
    EXPECT_GT(pane()->firstVisibleLine(), pageUp + 10);
    // With a modifier the key is left alone.
    const int before = pane()->firstVisibleLine();
    QTest::keyClick(manualLine(), Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(pane()->firstVisibleLine(), before);
}

// The hex line takes 23 pixels. Shown, it puts the manual line top at 335 and the pane height at
// 333; hidden, the manual line top is 358 and the pane height 356.
TEST_F(TerminalSending, HexLineLayoutMovesTheManualLineAndThePane) {
    term->setShowHexEdit(true);
    EXPECT_FALSE(hexLine()->isHidden());
    EXPECT_EQ(manualLine()->geometry().top(), 335);
    EXPECT_EQ(pane()->height(), 333);
    EXPECT_EQ(hexLine()->geometry().top(), 358);
    term->setShowHexEdit(false);
    EXPECT_TRUE(hexLine()->isHidden());
    EXPECT_EQ(manualLine()->geometry().top(), 358);
    EXPECT_EQ(pane()->height(), 356);
}

// Setting items shows the group and selects index 0. setModeIndex clamps the index: 5 with three
// items gives 2, and -7 gives -1. Clearing the items hides the group and resets the index to -1.
TEST_F(TerminalSending, ModeGroupFollowsItemsAndIndex) {
    auto* group = control<QGroupBox>("_RGroupMode");
    EXPECT_TRUE(group->isHidden());
    term->setModeItems({QStringLiteral("Text"), QStringLiteral("Hex"), QStringLiteral("Modbus")});
    EXPECT_FALSE(group->isHidden());
    EXPECT_EQ(term->ModeIndex(), 0);
    EXPECT_EQ(group->findChildren<QRadioButton*>().size(), 3);
    term->setModeIndex(5);
    EXPECT_EQ(term->ModeIndex(), 2);
    term->setModeIndex(-7);
    EXPECT_EQ(term->ModeIndex(), -1);

    // A click is all it takes to change the mode; nothing is raised.
    bool raised = false;
    term->OnTermWantModeChange = [&raised](std::int32_t) { raised = true; };
    group->findChildren<QRadioButton*>().at(1)->click();
    EXPECT_EQ(term->ModeIndex(), 1);
    EXPECT_FALSE(raised);

    term->setModeItems({});
    EXPECT_TRUE(group->isHidden());
    EXPECT_EQ(term->ModeIndex(), -1);
}

} // namespace
