#pragma once
// A widget test program started with this variable set leaves its QApplication as bare as the
// program's own before prepare_application(): a child run of the test program checks what the
// program installs at start-up itself.

constexpr const char* BARE_APPLICATION_VARIABLE = "TORVANE_TEST_BARE_APPLICATION";
