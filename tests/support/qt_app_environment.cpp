// The one QApplication of a widget test program (offscreen platform unless the caller chose one).

#include <QApplication>

#include <gtest/gtest.h>

namespace {

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        _app = new QApplication(_argc, _argv);
    }
    void TearDown() override
    {
        delete _app;
        _app = nullptr;
    }

private:
    int _argc = 1;
    char _name[16] = "torvane_test";
    char* _argv[2] = {_name, nullptr};
    QApplication* _app = nullptr;
};

[[maybe_unused]] ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace
