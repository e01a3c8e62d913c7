#pragma once
// A field supply that stops reading its line: the line fills, and the next write times out.
#include "platform/serial/serial_port.h"
#include "sim/sim.h"

#include <gtest/gtest.h>

#include <memory>

struct StalledLine {
    StalledLine(SimFieldSupply& supply, const std::shared_ptr<SerialPort>& port) : sim(supply)
    {
        sim.hold_input();
        // Line feeds only: the supply ignores blank lines once it reads again. The terminal may
        // free a little room once after it first refused more: full is when it refuses twice.
        EXPECT_THROW(port->write(QByteArray(1 << 20, '\n')), SerialError);
        int refused_in_a_row = 0;
        for (int i = 0; i < 10000 && refused_in_a_row < 2; ++i) {
            try {
                port->write("\n");
                refused_in_a_row = 0;
            } catch (const SerialError&) {
                ++refused_in_a_row;
            }
        }
        EXPECT_EQ(refused_in_a_row, 2);
    }
    ~StalledLine() { sim.release_input(); }
    StalledLine(const StalledLine&) = delete;
    StalledLine& operator=(const StalledLine&) = delete;
    SimFieldSupply& sim;
};
