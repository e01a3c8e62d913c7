// Program entry: checks that the VISA layer can be used, then runs the main window.

#include "main_window/main_window.h"
#include "main_window/program_entry.h"

#include <csignal>

int main(int argc, char** argv)
{
    // A write past the file-size limit then fails with EFBIG, which every writer reports, instead of ending
    // the program.
    std::signal(SIGXFSZ, SIG_IGN);
    return program_entry(argc, argv, visa_layer_available, run_app);
}
