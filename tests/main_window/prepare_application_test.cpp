// What the program's start-up installs before its first window: checked in a child run of this test
// program whose QApplication is as bare as the program's own (no guard from the test set-up).

#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QProcess>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "main_window/main_window.h"
#include "support/bare_application.h"
#include "support/wheel_event.h"

namespace {

// Any scroll area of any window, built after start-up by no window code of the program.
void expect_wheel_passes_over_a_box()
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* area = new QScrollArea();
    area->setWidgetResizable(true);
    auto* content = new QWidget();
    auto* content_layout = new QVBoxLayout(content);
    auto* spin = new QDoubleSpinBox();
    spin->setValue(5);
    content_layout->addWidget(spin);
    content->setMinimumHeight(3000);
    area->setWidget(content);
    layout->addWidget(area);
    window.resize(300, 200);
    window.show();
    EXPECT_FALSE(takes_wheel_focus(spin));
    EXPECT_FALSE(wheel_down(spin));
    EXPECT_EQ(spin->value(), 5.0);
}

}  // namespace

TEST(PrepareApplication, GuardsTheWheelInScrollAreasBeforeAnyWindowIsBuilt)
{
    if (qEnvironmentVariableIsSet(BARE_APPLICATION_VARIABLE)) {
        // The child: the program's own start-up, then a window of nobody's.
        prepare_application();
        expect_wheel_passes_over_a_box();
        return;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(BARE_APPLICATION_VARIABLE), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=PrepareApplication.GuardsTheWheelInScrollAreasBeforeAnyWindowIsBuilt")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
}
