/*
 * Checks how Windows path texts are split into drive and base name, using plain strings with
 * either kind of slash.
 */
#include <gtest/gtest.h>

#include "common/windows_path.h"

// The drive or share goes first, so "C:wave.csv" needs no slash and a bare share has no base name.
TEST(WindowsPath, BaseNameAsNtpath)
{
    const std::vector<std::pair<const char*, const char*>> rows{
        {"D:/scans/run1.csv", "run1.csv"}, {"C:wave.csv", "wave.csv"}, {"a\\b.csv", "b.csv"},
        {"dir/", ""},                      {"\\\\srv\\share", ""},    {"\\\\srv\\share\\x.png", "x.png"},
        {"//srv/share/y", "y"},            {"plain.csv", "plain.csv"}, {"", ""},
        {"C:", ""},                        {"/home/u/Desktop/a b.png", "a b.png"},
    };
    for (const auto& [path, base] : rows)
        EXPECT_EQ(windows_basename(QString::fromUtf8(path)), QString::fromUtf8(base)) << path;
}

TEST(WindowsPath, DriveByEitherRule)
{
    EXPECT_EQ(path_drive("C:/x"), QStringLiteral("C:"));
    EXPECT_EQ(path_drive("\\\\srv\\share\\x"), QStringLiteral("\\\\srv\\share"));
    // With false, backslashes no longer introduce a share, while forward slashes still do.
    EXPECT_EQ(path_drive("\\\\srv\\share\\x", false), QString());
    EXPECT_EQ(path_drive("//srv/share/x", false), QStringLiteral("//srv/share"));
    EXPECT_EQ(path_drive("//srv"), QString());
    EXPECT_EQ(path_drive("///x"), QString());
}
