/*
 * Tests TFormPlacementStore against real settings files in a temporary folder, and tests
 * FitRectToArea on its own. SetUp points the native user-scope settings path at that folder, so
 * each store and each raw QSettings opened there share the file under it. Values are written
 * through one store, edited through plain QSettings, and read back through a new store. A further
 * test provokes a failed write and expects the error to be raised.
 */
#include "appinfo/form_placement_store.h"
#include "test_messages.h"
#include "toolkit/errors.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class PlacementStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Every QSettings opened afterwards at this format and scope resolves its file inside the
        // temporary folder instead of the user's real settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    }
    QTemporaryDir dir;
};

TEST_F(PlacementStoreTest, RegistryPathNamesTheOrganization) {
    EXPECT_EQ(TFormPlacementStore::OrganizationOf(QStringLiteral("Software\\Lum\\")),
              QStringLiteral("Lum"));
    EXPECT_EQ(TFormPlacementStore::OrganizationOf(QStringLiteral("Software\\A\\B\\")),
              QStringLiteral("A/B"));
    EXPECT_EQ(TFormPlacementStore::OrganizationOf(QStringLiteral("Lum\\")), QStringLiteral("Lum"));
    TFormPlacementStore store(QStringLiteral("Software\\Lum\\"), QStringLiteral("Brantle"));
    // The file is named by organisation and application under the redirected path.
    EXPECT_EQ(QDir::cleanPath(store.FileName()),
              QDir::cleanPath(dir.filePath(QStringLiteral("Lum/Brantle.conf"))));
}

TEST_F(PlacementStoreTest, NumbersRoundTripAndTextIsReadAsNumberOrDefault) {
    {
        TFormPlacementStore store(QStringLiteral("Software\\Lum\\"), QStringLiteral("Brantle"));
        store.WriteInteger(QStringLiteral("frmMain"), QStringLiteral("Left"), -12);
        store.SetZOrder(QStringLiteral("termData_Form|frmMain"));
        store.Flush();
    }
    QSettings raw(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Lum"),
                  QStringLiteral("Brantle"));
    // Both values are written as text, the way a hand-edited file would hold them.
    raw.setValue(QStringLiteral("Options/Forms/frmMain/Top"), QStringLiteral(" 40 "));
    raw.setValue(QStringLiteral("Options/Forms/frmMain/Width"), QStringLiteral("wide"));
    raw.sync();

    const testsupport::ExpectedMessage notANumber(
        QtWarningMsg, QRegularExpression(QStringLiteral("frmMain/Width in .* is not a number")));
    TFormPlacementStore store(QStringLiteral("Software\\Lum\\"), QStringLiteral("Brantle"));
    EXPECT_EQ(store.ZOrder(), QStringLiteral("termData_Form|frmMain"));
    EXPECT_EQ(store.ReadInteger(QStringLiteral("frmMain"), QStringLiteral("Left"), 0), -12);
    EXPECT_EQ(store.ReadInteger(QStringLiteral("frmMain"), QStringLiteral("Top"), 0), 40);
    EXPECT_EQ(store.ReadInteger(QStringLiteral("frmMain"), QStringLiteral("Width"), 7), 7);
    // Height was never written, so the default comes back without a warning.
    EXPECT_EQ(store.ReadInteger(QStringLiteral("frmMain"), QStringLiteral("Height"), 8), 8);
    EXPECT_EQ(store.ReadInteger(QStringLiteral("nothing"), QStringLiteral("Left"), 9), 9);
}

TEST_F(PlacementStoreTest, AFailedWriteIsRaisedToTheCaller) {
    // A plain file where the organisation's folder should be.
    QFile blocker(dir.filePath(QStringLiteral("Lum")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TFormPlacementStore store(QStringLiteral("Software\\Lum\\"), QStringLiteral("Brantle"));
    store.WriteInteger(QStringLiteral("frmMain"), QStringLiteral("Left"), 1);
    EXPECT_THROW(store.Flush(), toolkit::EError);
}

TEST(FitRectToArea, ShrinksThenMovesInside) {
    const QRect area(0, 0, 1280, 994);
    struct Case {
        QRect in, out;
    } cases[] = {
        {{100, 50, 281, 376}, {100, 50, 281, 376}},
        {{1200, 900, 281, 376}, {999, 618, 281, 376}},
        {{-50, -20, 281, 376}, {0, 0, 281, 376}},
        {{300, 100, 2000, 1500}, {0, 0, 1280, 994}},
        {{5000, 5000, 100, 100}, {1180, 894, 100, 100}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FitRectToArea(c.in, area), c.out) << c.in.x() << "," << c.in.y();
}

} // namespace
