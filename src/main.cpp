// Program entry: checks that the VISA layer can be used, then runs the main window.

#include "main_window/main_window.h"
#include "main_window/program_entry.h"

int main(int argc, char** argv)
{
    return program_entry(argc, argv, visa_layer_available, run_app);
}
